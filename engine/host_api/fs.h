// The engine's window on files of the device: `HostFs`, a file system rooted at one folder, and
// `HostFile`, a file opened from it for random-access reading. `NativeHostFs` implements both over a
// folder through the operating system; the host plug-in supplies its own `HostFs` for the save folder
// and resolves paths with `resolve_path`, so every implementation refuses the same paths.
//
// Failures are a bare `HostErrorKind`; callers compose the messages ("open {}: {}").
#pragma once

#include "engine/utils/error.h"

#include <fmt/format.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::host_api {

// The error of every `HostFs` and `HostFile` operation. Its text is its name.
enum class HostErrorKind : uint8_t {
    Io = 0,
    NotFound = 1,
    InvalidData = 2,
    InvalidArgument = 3,
    Unsupported = 4,
    OutOfMemory = 5,
    CapacityExceeded = 6,
    EndOfFile = 7,
    Backend = 8,
};

// "Io", "NotFound", ... exactly as the enumerator is named.
std::string_view host_error_name(HostErrorKind kind);

template <typename T>
using HostResult = utils::Result<T, HostErrorKind>;

// Why a write failed: the kind the interface answers, and the operating system's error behind it
// when a system call failed (none for a refused path).
struct HostWriteFailure {
    HostErrorKind kind = HostErrorKind::Io;
    std::error_code os_error;
};

// The failure as the engine reports it: the system's text with its number ("No space left on device
// (os error 28)") when there is one, else the kind's name.
std::string host_write_reason(const HostWriteFailure& failure);

// Default upper bound for reading a whole file into memory (`HostFs::read` callers pass their own).
inline constexpr uint64_t kHostReadLimit = uint64_t{1} << 30;

// A file opened for random-access reading; owned by one user at a time.
class HostFile {
public:
    virtual ~HostFile() = default;

    // Length in bytes.
    virtual HostResult<uint64_t> len() const = 0;
    // One read at `offset`; the count may be short, 0 at or beyond the end.
    virtual HostResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) = 0;
    // Fills the buffer completely (`EndOfFile` when the file ends early, `InvalidArgument` when the
    // offset would overflow). The default loops over `read_at`.
    virtual HostResult<void> read_exact_at(uint64_t offset, std::span<uint8_t> buffer);
    // The whole file; `CapacityExceeded` when it is longer than `limit`. The default sizes the buffer
    // from `len` and fills it with `read_exact_at`.
    virtual HostResult<std::vector<uint8_t>> read_to_end_limited(uint64_t limit);
};

// A file system rooted at one folder; shared and usable from any thread. Paths are relative to the
// root and use '/' or '\' as separators.
class HostFs {
public:
    virtual ~HostFs() = default;

    // The whole file; `CapacityExceeded` when it is longer than `limit`.
    virtual HostResult<std::vector<uint8_t>> read(std::string_view path, uint64_t limit) const = 0;
    // At most `limit` bytes from the start of the file (a longer file is not an error).
    virtual HostResult<std::vector<uint8_t>> read_limited(std::string_view path, uint64_t limit) const = 0;
    // Afterwards the file holds exactly `bytes`, or is unchanged on failure.
    virtual HostResult<void> write_atomic(std::string_view path, std::span<const uint8_t> bytes) const = 0;
    // `write_atomic` with the reason of a failure kept, as the engine's save code reports it: "write
    // {path}: {reason}" (`host_write_reason`). The default knows only the kind; implementations that
    // call the operating system keep its error.
    virtual utils::VoidResult write_file(std::string_view path, std::span<const uint8_t> bytes) const;
    virtual bool is_file(std::string_view path) const = 0;
    virtual HostResult<void> remove(std::string_view path) const = 0;
    // Names of the regular files in the folder (the empty path lists the root), unsorted.
    virtual HostResult<std::vector<std::string>> list_dir(std::string_view path) const = 0;
    // `Unsupported` from an implementation without random access: callers then `read` whole files.
    virtual HostResult<std::unique_ptr<HostFile>> open(std::string_view path) const = 0;
};

// Turns a relative path into a path on the device under `root`, or refuses it with
// `InvalidArgument`: a 0x00 byte, a leading '/' or '\', a ".." component or a component holding ':';
// the empty path unless `allow_empty`; a component that is a symbolic link or that lies outside the
// root. A component that does not exist is matched to the folder's unique entry equal to it ignoring
// ASCII case, when there is one. An empty root is refused as well.
HostResult<std::string> resolve_path(std::string_view root, std::string_view path, bool allow_empty);

// `resolve_path`, answering the resolved components below the root instead of the joined path (for
// implementations that open files relative to a folder descriptor, see `open_beneath`).
HostResult<std::vector<std::string>> resolve_components(std::string_view root, std::string_view path,
                                                        bool allow_empty);

// Opens root/components... with openat, one component at a time, never following a symbolic link
// below the root (a component swapped for a link after `resolve_path` checked it cannot escape).
// `flags` apply to the last component (O_NOFOLLOW and O_CLOEXEC are added). Returns the descriptor or
// the errno of the failing step.
utils::Result<int, std::error_code> open_beneath(std::string_view root, std::span<const std::string> components,
                                                 int flags, unsigned mode = 0);

// Creates or truncates the file (0666 less the umask), writes all bytes, flushes it to the device and
// closes it.
utils::Result<void, std::error_code> write_file_synced(const std::string& device_path, std::span<const uint8_t> bytes);

// The permissions (less the umask) of the folders and files a `NativeHostFs` creates.
struct CreateModes {
    mode_t folder = 0777;
    mode_t file = 0666;
};

// `HostFs` over a folder of the device.
class NativeHostFs final : public HostFs {
public:
    explicit NativeHostFs(std::string root, CreateModes modes = {}) : root_(std::move(root)), modes_(modes) {}

    const std::string& root() const { return root_; }

    HostResult<std::vector<uint8_t>> read(std::string_view path, uint64_t limit) const override;
    HostResult<std::vector<uint8_t>> read_limited(std::string_view path, uint64_t limit) const override;
    HostResult<void> write_atomic(std::string_view path, std::span<const uint8_t> bytes) const override;
    utils::VoidResult write_file(std::string_view path, std::span<const uint8_t> bytes) const override;
    bool is_file(std::string_view path) const override;
    HostResult<void> remove(std::string_view path) const override;
    HostResult<std::vector<std::string>> list_dir(std::string_view path) const override;
    HostResult<std::unique_ptr<HostFile>> open(std::string_view path) const override;

    // `write_atomic` with the operating system's error of a failure kept. The root and the folders on
    // the path are created as needed; the path is resolved as `resolve_components` does, the folder
    // written into must lie inside the root once resolved, and the target must not be a symbolic link.
    // A non-zero `injected_error` then fails the write with that error (tests of a failing device).
    utils::Result<void, HostWriteFailure> write(std::string_view path, std::span<const uint8_t> bytes,
                                                int injected_error = 0) const;

private:
    std::string root_;
    CreateModes modes_;
};

// A `NativeHostFs` rooted at the game root (`utils::app_base_path`, copied now); fails when there is
// no game root.
utils::Result<std::shared_ptr<HostFs>> native_host_fs();

}  // namespace lumo::host_api

template <>
struct fmt::formatter<lumo::host_api::HostErrorKind> : fmt::formatter<std::string_view> {
    auto format(lumo::host_api::HostErrorKind kind, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::host_api::host_error_name(kind), ctx);
    }
};

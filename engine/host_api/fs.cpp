#include "engine/host_api/fs.h"
#include "engine/utils/utf8.h"

#include "engine/utils/ascii.h"
#include "engine/utils/atomic_file.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/file.h"
#include "engine/utils/path.h"
#include "engine/utils/read_file.h"
#include "engine/utils/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::host_api {
namespace {

using utils::Result;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

using Fd = lumo::utils::UniqueFd;

// The unique entry of `folder` that equals `name` ignoring ASCII case (valid UTF-8 names only).
std::optional<std::string> unique_case_match(const std::string& folder, std::string_view name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> match;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry(e->d_name);
        if (entry.size() != name.size() || !utils::is_valid_utf8(entry) || !utils::ascii_iequals(entry, name)) continue;
        if (++count == 1) match = std::string(entry);
    }
    ::closedir(dir);
    if (count != 1) return std::nullopt;
    return match;
}

std::string join_components(std::string_view root, std::span<const std::string> components) {
    std::string out(root);
    for (const auto& c : components) out = utils::join_path(out, c);
    return out;
}

// Creates the folder and its missing parents (`mode` less the umask); existing folders are accepted as
// they are. Answers the system's error of the step that failed.
std::error_code make_folders(const std::string& path, mode_t mode) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return last_error();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

// Opens the folder root/components..., creating missing folders (`create` less the umask) when asked,
// never following a symbolic link below the root.
Result<Fd, std::error_code> open_dir_beneath(std::string_view root, std::span<const std::string> components,
                                             std::optional<mode_t> create) {
    Fd dir(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return last_error();
    for (const auto& c : components) {
        int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), c.c_str(), *create) != 0 && errno != EEXIST) return last_error();
            fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return last_error();
        dir = Fd(fd);
    }
    return dir;
}

// Writes every byte and flushes.
Result<void, std::error_code> write_all_synced(int fd, std::span<const uint8_t> bytes) {
    TRY(utils::write_all(fd, bytes));
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// Opens a regular file for reading (non-blocking open, so a FIFO cannot hang the caller).
Result<Fd, std::error_code> open_regular(std::string_view root, std::span<const std::string> components) {
    auto fd = open_beneath(root, components, O_RDONLY | O_NONBLOCK);
    if (fd.is_error()) return fd.release_error();
    Fd file(fd.value());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

class NativeHostFile final : public HostFile {
public:
    explicit NativeHostFile(Fd fd) : fd_(std::move(fd)) {}

    HostResult<uint64_t> len() const override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return HostErrorKind::Io;
        return static_cast<uint64_t>(st.st_size);
    }

    HostResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return HostErrorKind::Io;
        size_t want = std::min<size_t>(buffer.size(), SSIZE_MAX);
        for (;;) {
            ssize_t n = ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return HostErrorKind::Io;
        }
    }

private:
    Fd fd_;
};

}  // namespace

std::string_view host_error_name(HostErrorKind kind) {
    switch (kind) {
        case HostErrorKind::Io: return "Io";
        case HostErrorKind::NotFound: return "NotFound";
        case HostErrorKind::InvalidData: return "InvalidData";
        case HostErrorKind::InvalidArgument: return "InvalidArgument";
        case HostErrorKind::Unsupported: return "Unsupported";
        case HostErrorKind::OutOfMemory: return "OutOfMemory";
        case HostErrorKind::CapacityExceeded: return "CapacityExceeded";
        case HostErrorKind::EndOfFile: return "EndOfFile";
        case HostErrorKind::Backend: return "Backend";
    }
    return "Backend";
}

HostResult<void> HostFile::read_exact_at(uint64_t offset, std::span<uint8_t> buffer) {
    while (!buffer.empty()) {
        size_t n = TRY(read_at(offset, buffer));
        if (n == 0) return HostErrorKind::EndOfFile;
        n = std::min(n, buffer.size());
        if (n > std::numeric_limits<uint64_t>::max() - offset) return HostErrorKind::InvalidArgument;
        offset += n;
        buffer = buffer.subspan(n);
    }
    return {};
}

HostResult<std::vector<uint8_t>> HostFile::read_to_end_limited(uint64_t limit) {
    uint64_t size = TRY(len());
    if (size > limit) return HostErrorKind::CapacityExceeded;
    std::vector<uint8_t> out(static_cast<size_t>(size));
    TRY(read_exact_at(0, out));
    return out;
}

HostResult<std::vector<std::string>> resolve_components(std::string_view root, std::string_view path, bool allow_empty) {
    if (root.empty()) return HostErrorKind::InvalidArgument;
    if (path.find('\0') != std::string_view::npos) return HostErrorKind::InvalidArgument;
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return HostErrorKind::InvalidArgument;

    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= normal.size()) {
        size_t end = normal.find('/', start);
        if (end == std::string::npos) end = normal.size();
        std::string_view c(normal.data() + start, end - start);
        start = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == ".." || c.find(':') != std::string_view::npos) return HostErrorKind::InvalidArgument;
        parts.emplace_back(c);
    }
    if (parts.empty()) {
        if (allow_empty) return parts;
        return HostErrorKind::InvalidArgument;
    }

    const std::string root_text(root);
    const std::optional<std::string> canonical_root = utils::canonical_path(root_text);
    std::string current = root_text;
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (auto& c : parts) {
        std::string name = c;
        std::string candidate = utils::join_path(current, name);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (auto match = unique_case_match(current, c)) {
                name = *match;
                candidate = utils::join_path(current, name);
            }
        }
        if (::lstat(candidate.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return HostErrorKind::InvalidArgument;
            if (canonical_root) {
                auto canon = utils::canonical_path(candidate);
                if (!canon || !utils::path_inside(*canon, *canonical_root)) return HostErrorKind::InvalidArgument;
            }
        }
        current = std::move(candidate);
        out.push_back(std::move(name));
    }
    return out;
}

HostResult<std::string> resolve_path(std::string_view root, std::string_view path, bool allow_empty) {
    auto parts = TRY(resolve_components(root, path, allow_empty));
    return join_components(root, parts);
}

Result<int, std::error_code> open_beneath(std::string_view root, std::span<const std::string> components, int flags,
                                          unsigned mode) {
    if (components.empty()) {
        int fd = ::open(std::string(root).c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return last_error();
        return fd;
    }
    auto dir = open_dir_beneath(root, components.first(components.size() - 1), std::nullopt);
    if (dir.is_error()) return dir.release_error();
    int fd = ::openat(dir.value().get(), components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    return fd;
}

Result<void, std::error_code> write_file_synced(const std::string& device_path, std::span<const uint8_t> bytes) {
    Fd fd(::open(device_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    auto written = write_all_synced(fd.get(), bytes);
    if (written.is_error()) return written;
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

HostResult<std::vector<uint8_t>> NativeHostFs::read(std::string_view path, uint64_t limit) const {
    auto parts = TRY(resolve_components(root_, path, false));
    auto file = open_regular(root_, parts);
    if (file.is_error()) return HostErrorKind::NotFound;
    auto bytes = utils::read_whole_fd(file.value().get(), limit);
    if (bytes.is_error())
        return bytes.error().kind == utils::ReadFileError::Kind::TooLarge ? HostErrorKind::CapacityExceeded
                                                                          : HostErrorKind::NotFound;
    return bytes.release_value();
}

HostResult<std::vector<uint8_t>> NativeHostFs::read_limited(std::string_view path, uint64_t limit) const {
    auto parts = TRY(resolve_components(root_, path, false));
    auto file = open_regular(root_, parts);
    if (file.is_error()) return HostErrorKind::NotFound;
    struct stat st {};
    uint64_t hint = ::fstat(file.value().get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    auto bytes = utils::read_up_to(file.value().get(), limit, hint);
    if (bytes.is_error()) return HostErrorKind::Io;
    return bytes.release_value();
}

std::string host_write_reason(const HostWriteFailure& failure) {
    if (!failure.os_error) return std::string(host_error_name(failure.kind));
    return utils::os_error_text(failure.os_error.value());
}

utils::VoidResult HostFs::write_file(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write_atomic(path, bytes);
    if (written.is_error()) return utils::Error::format("write {}: {}", path, host_error_name(written.error()));
    return {};
}

utils::Result<void, HostWriteFailure> NativeHostFs::write(std::string_view path, std::span<const uint8_t> bytes,
                                                          int injected_error) const {
    using Failure = HostWriteFailure;
    if (root_.empty() || root_.find('\0') != std::string::npos) return Failure{HostErrorKind::InvalidArgument, {}};
    if (auto made = make_folders(root_, modes_.folder)) return Failure{HostErrorKind::Io, made};
    auto resolved = resolve_components(root_, path, false);
    if (resolved.is_error()) return Failure{resolved.error(), {}};
    const auto& parts = resolved.value();
    const std::string& name = parts.back();
    auto parent_parts = std::span<const std::string>(parts).first(parts.size() - 1);

    auto parent = open_dir_beneath(root_, parent_parts, modes_.folder);
    if (parent.is_error()) return Failure{HostErrorKind::Io, parent.error()};
    const int dir = parent.value().get();
    {
        auto root_canon = utils::canonical_path(root_);
        auto parent_canon = utils::canonical_path(join_components(root_, parent_parts));
        if (!root_canon || !parent_canon) return Failure{HostErrorKind::Io, {}};
        if (!utils::path_inside(*parent_canon, *root_canon)) return Failure{HostErrorKind::InvalidArgument, {}};
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Failure{HostErrorKind::InvalidArgument, {}};

    if (injected_error != 0) return Failure{HostErrorKind::Io, std::error_code(injected_error, std::generic_category())};
    auto written = utils::write_file_atomic(dir, name, bytes, utils::Durability::Synced, modes_.file);
    if (written.is_error()) return Failure{HostErrorKind::Io, written.error()};
    return {};
}

HostResult<void> NativeHostFs::write_atomic(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write(path, bytes);
    if (written.is_error()) return written.error().kind;
    return {};
}

utils::VoidResult NativeHostFs::write_file(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write(path, bytes);
    if (written.is_error()) return utils::Error::format("write {}: {}", path, host_write_reason(written.error()));
    return {};
}

bool NativeHostFs::is_file(std::string_view path) const {
    auto parts = resolve_components(root_, path, false);
    if (parts.is_error()) return false;
    auto fd = open_beneath(root_, parts.value(), O_PATH);
    if (fd.is_error()) return false;
    Fd file(fd.value());
    struct stat st {};
    return ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
}

HostResult<void> NativeHostFs::remove(std::string_view path) const {
    auto parts = TRY(resolve_components(root_, path, false));
    auto parent = open_dir_beneath(root_, std::span<const std::string>(parts).first(parts.size() - 1), std::nullopt);
    if (parent.is_error()) return HostErrorKind::Io;
    if (::unlinkat(parent.value().get(), parts.back().c_str(), 0) != 0) return HostErrorKind::Io;
    return {};
}

HostResult<std::vector<std::string>> NativeHostFs::list_dir(std::string_view path) const {
    auto parts = TRY(resolve_components(root_, path, true));
    auto fd = open_beneath(root_, parts, O_RDONLY | O_DIRECTORY);
    if (fd.is_error()) return HostErrorKind::NotFound;
    DIR* dir = ::fdopendir(fd.value());
    if (dir == nullptr) {
        ::close(fd.value());
        return HostErrorKind::NotFound;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        std::string_view name(e->d_name);
        if (name == "." || name == ".." || !utils::is_valid_utf8(name)) continue;
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.emplace_back(name);
    }
    bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return HostErrorKind::Io;
    return names;
}

HostResult<std::unique_ptr<HostFile>> NativeHostFs::open(std::string_view path) const {
    auto parts = TRY(resolve_components(root_, path, false));
    auto file = open_regular(root_, parts);
    if (file.is_error()) return HostErrorKind::NotFound;
    return std::unique_ptr<HostFile>(std::make_unique<NativeHostFile>(file.release_value()));
}

utils::Result<std::shared_ptr<HostFs>> native_host_fs() {
    auto root = TRY(utils::app_base_path());
    return std::shared_ptr<HostFs>(std::make_shared<NativeHostFs>(std::move(root)));
}

}  // namespace lumo::host_api

// The game's file system: turns a game path as scripts and engine code name it (bgm/b01.ogg,
// BG\title.hzc) into a readable stream of known length. A loose file in the game folder wins, with the
// case of its name ignored; otherwise the pack named after the path's first component serves it. The
// `Vfs` also remembers the last 32 paths it could not find and lists its packs, for the host's reports.
// It never writes.
#pragma once

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/pack.h"
#include "engine/utils/byte_source.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::subsystem::resources {

// A `HostFile` behind a mutex (a positioned read may move the file's own position), with its length
// read once when opened. Fails a read with "pack read failed at offset {}: {}".
class LockedHostFile final : public utils::RandomAccessSource {
public:
    LockedHostFile(std::unique_ptr<host_api::HostFile> file, uint64_t len) : file_(std::move(file)), len_(len) {}
    uint64_t size() const override { return len_; }
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<host_api::HostFile> file_;
    uint64_t len_ = 0;
};

class Vfs final : public utils::ByteSourceOpener {
public:
    // Upper bound of `read_file` (images, masks and gaiji are far below it).
    static constexpr uint64_t kReadFileLimit = uint64_t{256} << 20;
    // Upper bound for reading a host file whole when its file system gives no random access.
    static constexpr uint64_t kWholeFileLimit = uint64_t{1} << 30;
    static constexpr size_t kMissingCapacity = 32;
    static constexpr size_t kMissingEntryBytes = 256;

    // An empty `Vfs` (`Vfs::empty`): no packs, no host file system, code page ShiftJIS. Every path
    // gets the pack steps' errors.
    Vfs();
    ~Vfs() override;
    Vfs(Vfs&&) noexcept;
    Vfs& operator=(Vfs&&) noexcept;
    Vfs(const Vfs&) = delete;
    Vfs& operator=(const Vfs&) = delete;

    static Vfs empty();

    // Lists the game folder, mounts every *.bin pack in it (a pack that cannot be opened or indexed, or
    // that would pass what the game's packs may index together (`PackIndexBudget`), is skipped with
    // the warning "skipping pack {}: {}") and attaches the host file system. Fails with
    // "list the game directory: {}" when the folder cannot be listed.
    static Result<Vfs> create(utils::Nls nls, std::shared_ptr<host_api::HostFs> host_fs);

    // Mounts a pack under its folder key: the base name without a trailing ".bin", ASCII-lower-cased.
    // A pack already mounted under the key is replaced. With a `budget` the index is taken from it.
    VoidResult mount_pack(std::string_view base_name, utils::SharedSource source,
                          PackIndexBudget* budget = nullptr);
    // Sets the host file system and empties the folder-listing cache.
    void attach_host_fs(std::shared_ptr<host_api::HostFs> host_fs);

    // A loose file (case ignored) or a pack entry. Errors: "open {}: {}" / "read {}: {}" for a loose file
    // that cannot be opened; "file not found: {}", "pack not found for folder '{}' ({})" or the pack's
    // message otherwise (those are also recorded as misses). The stream is the caller's, who may move it
    // to another thread.
    Result<utils::SourceCursor> open_stream(std::string_view path) const;
    // The same stream as a byte source (what the audio engine reads sounds from).
    Result<std::unique_ptr<utils::ByteSource>> open_source(std::string_view path) const override;
    // The whole file. Fails with "file too large: {} bytes (limit {})" above `limit`, before allocating.
    Result<std::vector<uint8_t>> read_file(std::string_view path, uint64_t limit = kReadFileLimit) const;
    // The relative path of the listed loose file matching `path` (name by `lowercase_key`, folder by
    // ASCII case), or nothing. Each folder is listed once per `Vfs`.
    std::optional<std::string> resolve_host_path(std::string_view path) const;

    // "{key}.bin" for every mounted pack, in ascending byte order.
    std::vector<std::string> pack_names() const;
    // The last 32 misses, oldest first, as "<game>/{}" with user folders redacted.
    std::vector<std::string> recent_missing_paths() const;

    utils::Nls nls() const { return nls_; }
    const std::shared_ptr<host_api::HostFs>& host_fs() const { return host_fs_; }
    // The pack mounted under a folder key, or null.
    const Pack* find_pack(std::string_view key) const;

private:
    struct Shared;
    void record_miss(std::string_view pack_form) const;
    std::optional<std::string> resolve_loose(std::string_view host_form) const;

    std::map<std::string, Pack, std::less<>> packs_;
    std::shared_ptr<host_api::HostFs> host_fs_;
    utils::Nls nls_ = utils::Nls::ShiftJIS;
    std::unique_ptr<Shared> shared_;  // directory cache and miss ring, each behind its own mutex
};

// The source for a host file: a `LockedHostFile`, or `utils::MemoryBytes` holding the whole file when
// the file system answers `Unsupported`. Errors: "open {}: {}", "read {}: {}".
Result<utils::SharedSource> open_host_file(const std::shared_ptr<host_api::HostFs>& host_fs, std::string_view path);
// A stream over a whole host file.
Result<utils::SourceCursor> open_host_stream(const std::shared_ptr<host_api::HostFs>& host_fs, std::string_view path);

// The key under which folder listings are matched: ASCII A–Z to a–z, and a kana followed by a
// combining (semi-)voiced sound mark composed into one character.
std::string lowercase_key(std::string_view name);

// `Vfs::create` over a `NativeHostFs` rooted at the game root.
Result<Vfs> open_game_vfs(utils::Nls nls);

}  // namespace lumo::subsystem::resources

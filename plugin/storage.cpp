/*
 * Forwards the engine's file operations to the native file system over the save folder and counts
 * the changes that succeed. Both public write calls go through one private write, which passes on
 * the injected error and turns exceptions into a failure value; they differ in how much of that
 * failure they return. The counters are shared atomics updated in relaxed order, so they give
 * totals and order nothing else between threads.
 */
#include "plugin/storage.h"

#include "engine/utils/ascii.h"
#include "engine/utils/atomic_file.h"
#include "engine/utils/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace ndlumo::storage {

using lumo::host_api::HostErrorKind;
using lumo::host_api::HostFile;
using lumo::host_api::HostResult;
using lumo::host_api::HostWriteFailure;

namespace {

constexpr std::string_view kGlobalSaveSuffix = "save/lumo_global.bin";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

using Fd = lumo::utils::UniqueFd;

}  // namespace

size_t remove_stale_temporary_files(const std::string& save_folder) {
    Fd root(::open(save_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened, such as one not created yet, counts as nothing removed.
    if (root.get() < 0) return 0;
    size_t removed = lumo::utils::remove_stale_temporary_files(root.get());
    // The folders directly inside (the engine writes to "save/..."), never through a symbolic link.
    std::error_code ec;
    // A listing error ends the loop, and the files removed so far still count.
    for (auto it = std::filesystem::directory_iterator(save_folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Regular files and symbolic links fail to open with these flags, so no separate type
        // check is needed. Opening relative to `root` keeps the sweep in the folder opened above.
        Fd sub(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) removed += lumo::utils::remove_stale_temporary_files(sub.get());
    }
    return removed;
}

bool is_save_file_name(std::string_view name) {
    size_t slash = name.rfind('/');
    const std::string last = lumo::utils::ascii_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (!last.ends_with(".bin")) return false;
    // Whatever stands between the prefix and ".bin" is accepted, digits or not.
    if (last.size() >= 6 && last.compare(0, 6, "lumo_s") == 0) return true;
    if (last.empty() || last[0] != 's') return false;
    // Drops the "s" and the four bytes of ".bin": "s012.bin" has 8 bytes, which leaves 3, "012".
    // The checks above guarantee at least 5 bytes, so the length cannot wrap.
    std::string_view digits = std::string_view(last).substr(1, last.size() - 1 - 4);
    // `all_of` is true for an empty range, so "s.bin" has to be refused here.
    if (digits.empty()) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `native_` is built from the member, since the parameter has been moved from by then; this relies
// on `save_folder_` being declared before it. A null `counters` gets a fresh set, so the later
// increments need no check.
PluginStorage::PluginStorage(std::string save_folder, std::shared_ptr<StorageCounters> counters)
    : save_folder_(std::move(save_folder)),
      native_(save_folder_, {kFolderMode, kFileMode}),
      counters_(counters ? std::move(counters) : std::make_shared<StorageCounters>()) {
    try {
        (void)remove_stale_temporary_files(save_folder_);
    } catch (...) {
        // Out of memory while listing: the stale files stay until the next start.
    }
}

HostResult<std::vector<uint8_t>> PluginStorage::read(std::string_view path, uint64_t limit) const {
    return native_.read(path, limit);
}

HostResult<std::vector<uint8_t>> PluginStorage::read_limited(std::string_view path, uint64_t limit) const {
    return native_.read_limited(path, limit);
}

bool PluginStorage::is_file(std::string_view path) const { return native_.is_file(path); }

HostResult<void> PluginStorage::remove(std::string_view path) const {
    TRY(native_.remove(path));
    counters_->changes.fetch_add(1, std::memory_order_relaxed);
    return {};
}

HostResult<std::vector<std::string>> PluginStorage::list_dir(std::string_view path) const {
    return native_.list_dir(path);
}

HostResult<std::unique_ptr<HostFile>> PluginStorage::open(std::string_view path) const { return native_.open(path); }

lumo::utils::Result<void, HostWriteFailure> PluginStorage::write(std::string_view path,
                                                                  std::span<const uint8_t> bytes) const {
    try {
        // The injected error is loaded for each write, so a change applies from the next write on;
        // 0 means none.
        auto written = native_.write(path, bytes, injected_write_error_.load(std::memory_order_relaxed));
        if (written.ok()) count_write(path);
        return written;
    } catch (...) {
        // Out of memory while building names.
        return HostWriteFailure{HostErrorKind::OutOfMemory, {}};
    }
}

HostResult<void> PluginStorage::write_atomic(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write(path, bytes);
    // Only the kind of error fits this result; `write_file` keeps the reason too.
    if (written.is_error()) return written.error().kind;
    return {};
}

lumo::utils::VoidResult PluginStorage::write_file(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write(path, bytes);
    if (written.is_error())
        return lumo::utils::Error::format("write {}: {}", path, lumo::host_api::host_write_reason(written.error()));
    return {};
}

void PluginStorage::inject_write_error(int os_error) { injected_write_error_.store(os_error, std::memory_order_relaxed); }

// The global save is tested first and by exact case, while slot names match in any case. Writing
// "save/lumo_s001.bin" adds one to `saves` and one to `changes`; a file of neither kind adds only
// to `changes`.
void PluginStorage::count_write(std::string_view name) const {
    if (name.ends_with(kGlobalSaveSuffix))
        counters_->global_saves.fetch_add(1, std::memory_order_relaxed);
    else if (is_save_file_name(name))
        counters_->saves.fetch_add(1, std::memory_order_relaxed);
    counters_->changes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ndlumo::storage

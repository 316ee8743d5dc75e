#include "plugin/storage.h"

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

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Creates the folder and its missing parents with mode 0700; existing folders are accepted as they
// are. Answers the system's error of the step that failed.
std::error_code make_folders(const std::string& path) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return last_error();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

// Opens root/components... as a folder, creating missing ones (0700), never following a symbolic
// link below the root.
lumo::utils::Result<Fd, std::error_code> open_folder_beneath(const std::string& root,
                                                             std::span<const std::string> components) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return last_error();
    for (const auto& c : components) {
        int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), c.c_str(), kFolderMode) != 0 && errno != EEXIST) return last_error();
            fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return last_error();
        dir = Fd(fd);
    }
    return dir;
}

std::optional<std::string> canonical(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

// `inner` lies inside `outer` (both canonical), component by component; equal counts as inside.
bool lies_inside(const std::string& inner, const std::string& outer) {
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/';
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

size_t remove_stale_temporary_files(const std::string& save_folder) {
    Fd root(::open(save_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return 0;
    size_t removed = lumo::utils::remove_stale_temporary_files(root.get());
    // The folders directly inside (the engine writes to "save/..."), never through a symbolic link.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(save_folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        Fd sub(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) removed += lumo::utils::remove_stale_temporary_files(sub.get());
    }
    return removed;
}

bool is_save_file_name(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    for (char& c : last)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!ends_with(last, ".bin")) return false;
    if (last.size() >= 6 && last.compare(0, 6, "lumo_s") == 0) return true;
    if (last.empty() || last[0] != 's') return false;
    std::string_view digits = std::string_view(last).substr(1, last.size() - 1 - 4);
    if (digits.empty()) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PluginStorage::PluginStorage(std::string save_folder, std::shared_ptr<StorageCounters> counters)
    : save_folder_(std::move(save_folder)),
      native_(save_folder_),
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
    using Failure = HostWriteFailure;
    try {
        if (save_folder_.empty() || save_folder_.find('\0') != std::string::npos)
            return Failure{HostErrorKind::InvalidArgument, {}};
        if (auto made = make_folders(save_folder_)) return Failure{HostErrorKind::Io, made};

        auto resolved = lumo::host_api::resolve_components(save_folder_, path, false);
        if (resolved.is_error()) return Failure{resolved.error(), {}};
        const auto& parts = resolved.value();
        const std::string& name = parts.back();
        auto parent_parts = std::span<const std::string>(parts).first(parts.size() - 1);

        auto parent = open_folder_beneath(save_folder_, parent_parts);
        if (parent.is_error()) return Failure{HostErrorKind::Io, parent.error()};
        const int dir = parent.value().get();
        {
            std::string parent_path = save_folder_;
            for (const auto& c : parent_parts) parent_path += "/" + c;
            auto root_canon = canonical(save_folder_);
            auto parent_canon = canonical(parent_path);
            if (!root_canon || !parent_canon) return Failure{HostErrorKind::Io, {}};
            if (!lies_inside(*parent_canon, *root_canon)) return Failure{HostErrorKind::InvalidArgument, {}};
        }
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Failure{HostErrorKind::InvalidArgument, {}};

        if (const int injected = injected_write_error_.load(std::memory_order_relaxed); injected != 0)
            return Failure{HostErrorKind::Io, std::error_code(injected, std::generic_category())};
        auto written = lumo::utils::write_file_atomic(dir, name, bytes, lumo::utils::Durability::Synced, kFileMode);
        if (written.is_error()) return Failure{HostErrorKind::Io, written.error()};
        count_write(path);
        return {};
    } catch (...) {
        // Out of memory while building names.
        return Failure{HostErrorKind::OutOfMemory, {}};
    }
}

HostResult<void> PluginStorage::write_atomic(std::string_view path, std::span<const uint8_t> bytes) const {
    auto written = write(path, bytes);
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

void PluginStorage::count_write(std::string_view name) const {
    if (name.size() >= kGlobalSaveSuffix.size() && ends_with(name, kGlobalSaveSuffix))
        counters_->global_saves.fetch_add(1, std::memory_order_relaxed);
    else if (is_save_file_name(name))
        counters_->saves.fetch_add(1, std::memory_order_relaxed);
    counters_->changes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ndlumo::storage

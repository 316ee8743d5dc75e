#include "plugin/storage.h"

#include "engine/utils/record_codec.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ndlumo::storage {

using lumo::host_api::HostErrorKind;
using lumo::host_api::HostFile;
using lumo::host_api::HostResult;

namespace {

constexpr std::string_view kGlobalSaveSuffix = "save/lumo_global.bin";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kTempNameAttempts = 16;
constexpr std::string_view kTempSuffix = ".ndlumo-tmp";

std::atomic<uint64_t> g_temp_sequence{0};

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Creates the folder and its missing parents with mode 0700; existing folders are accepted as they
// are.
bool make_folders(const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens root/components... as a folder, creating missing ones (0700), never following a symbolic
// link below the root.
std::optional<Fd> open_folder_beneath(const std::string& root, std::span<const std::string> components) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    for (const auto& c : components) {
        int fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), c.c_str(), kFolderMode) != 0 && errno != EEXIST) return std::nullopt;
            fd = ::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return std::nullopt;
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

bool write_all_synced(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Creates a temporary file of a name no other writer uses, beside the target in `dir`:
// ".{name}.{pid}-{sequence}.ndlumo-tmp", the writer's process id first so that a file left by a
// writer that died can be told from one being written (`temp_file_writer`).
std::optional<std::pair<Fd, std::string>> create_temp(int dir, const std::string& target_name) {
    const std::string base = "." + lumo::utils::repair_utf8(target_name) + ".";
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
        std::string name = fmt::format("{}{}-{}{}", base, static_cast<long>(::getpid()), seq, kTempSuffix);
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd >= 0) return std::make_pair(Fd(fd), std::move(name));
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal number of 1 to 19 digits without sign, or nothing.
std::optional<uint64_t> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The names in the open folder `dir` ("." and ".." left out); empty when it cannot be listed.
std::vector<std::string> list_names(int dir) {
    std::vector<std::string> names;
    const int list_fd = ::dup(dir);
    if (list_fd < 0) return names;
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        ::close(list_fd);
        return names;
    }
    ::rewinddir(listing);  // the duplicate shares the position of earlier listings of `dir`
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes the stale temporary files directly in the open folder `dir`: regular files of our pattern
// whose writer is gone.
size_t remove_stale_in(int dir) {
    size_t removed = 0;
    for (const std::string& name : list_names(dir)) {
        const auto pid = temp_file_writer(name);
        if (!pid || writer_alive(*pid)) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace

std::optional<pid_t> temp_file_writer(std::string_view name) {
    // "." + a non-empty target name + "." + pid + "-" + sequence + ".ndlumo-tmp"
    if (name.size() < 2 || name[0] != '.' || !ends_with(name, kTempSuffix)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kTempSuffix.size());
    const size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view unique = stem.substr(dot + 1);
    const size_t dash = unique.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = decimal(unique.substr(0, dash));
    if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    if (!decimal(unique.substr(dash + 1))) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool writer_alive(pid_t pid) {
    // A process that exists but belongs to another user (EPERM) is alive too.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

size_t remove_stale_temporary_files(const std::string& save_folder) {
    Fd root(::open(save_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return 0;
    size_t removed = remove_stale_in(root.get());
    // The folders directly inside (the engine writes to "save/..."), never through a symbolic link.
    for (const std::string& name : list_names(root.get())) {
        Fd sub(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) removed += remove_stale_in(sub.get());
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

HostResult<void> PluginStorage::write_atomic(std::string_view path, std::span<const uint8_t> bytes) const {
    try {
        if (save_folder_.empty() || save_folder_.find('\0') != std::string::npos) return HostErrorKind::InvalidArgument;
        if (!make_folders(save_folder_)) return HostErrorKind::Io;

        auto parts = TRY(lumo::host_api::resolve_components(save_folder_, path, false));
        const std::string& name = parts.back();
        auto parent_parts = std::span<const std::string>(parts).first(parts.size() - 1);

        auto parent = open_folder_beneath(save_folder_, parent_parts);
        if (!parent) return HostErrorKind::Io;
        const int dir = parent->get();
        {
            std::string parent_path = save_folder_;
            for (const auto& c : parent_parts) parent_path += "/" + c;
            auto root_canon = canonical(save_folder_);
            auto parent_canon = canonical(parent_path);
            if (!root_canon || !parent_canon) return HostErrorKind::Io;
            if (!lies_inside(*parent_canon, *root_canon)) return HostErrorKind::InvalidArgument;
        }
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return HostErrorKind::InvalidArgument;

        auto temp = create_temp(dir, name);
        if (!temp) return HostErrorKind::Io;
        auto& [out, temp_name] = *temp;
        bool ok = write_all_synced(out.get(), bytes);
        ok = ::close(out.release()) == 0 && ok;
        if (!ok || ::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
            ::unlinkat(dir, temp_name.c_str(), 0);
            return HostErrorKind::Io;
        }
        (void)::fsync(dir);  // makes the rename durable; a failure here changes nothing
        count_write(path);
        return {};
    } catch (...) {
        // Out of memory while building names.
        return HostErrorKind::OutOfMemory;
    }
}

void PluginStorage::count_write(std::string_view name) const {
    if (name.size() >= kGlobalSaveSuffix.size() && ends_with(name, kGlobalSaveSuffix))
        counters_->global_saves.fetch_add(1, std::memory_order_relaxed);
    else if (is_save_file_name(name))
        counters_->saves.fetch_add(1, std::memory_order_relaxed);
    counters_->changes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ndlumo::storage

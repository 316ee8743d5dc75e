#include "plugin/storage.h"

#include "engine/utils/record_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <utility>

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

// Creates a temporary file of a name no other writer uses, beside the target in `dir`.
std::optional<std::pair<Fd, std::string>> create_temp(int dir, const std::string& target_name) {
    const std::string base = "." + lumo::utils::repair_utf8(target_name) + ".";
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
        std::string name = fmt::format("{}{}-{}.ndlumo-tmp", base, static_cast<long>(::getpid()), seq);
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd >= 0) return std::make_pair(Fd(fd), std::move(name));
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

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
      counters_(counters ? std::move(counters) : std::make_shared<StorageCounters>()) {}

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

#include "engine/utils/atomic_file.h"

#include "engine/utils/record_codec.h"
#include "engine/utils/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

constexpr std::string_view kTempSuffix = ".lumo-tmp";
// The suffix of an older writer's names.
constexpr std::string_view kOlderTempSuffix = ".ndlumo-tmp";
constexpr int kTempNameAttempts = 16;

std::atomic<uint64_t> g_temp_sequence{0};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

using Fd = UniqueFd;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` is still the file open as `fd` (not removed or replaced meanwhile).
bool name_is_file(int dir, const std::string& name, int fd) {
    struct stat by_name {}, by_fd {};
    return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
           same_file(by_name, by_fd);
}

// Takes the writer's lock without waiting. False when another holds it; true also when the file
// system has no locks (the file is then never taken for stale).
bool lock_for_writing(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

// ".<target>.": what the temporary names of a target start with.
std::string temp_prefix(std::string_view target) {
    const std::string name = repair_utf8(target);
    std::string prefix;
    prefix.reserve(name.size() + 2);
    prefix.push_back('.');
    prefix.append(name);
    prefix.push_back('.');
    return prefix;
}

// Creates and locks a temporary file of a name no other writer uses, beside the target.
std::optional<std::pair<Fd, std::string>> create_temp(int dir, std::string_view target, mode_t mode,
                                                      std::error_code& error) {
    const std::string base = temp_prefix(target);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
        std::string name = fmt::format("{}{}-{}{}", base, static_cast<long>(::getpid()), seq, kTempSuffix);
        Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            error = last_error();
            return std::nullopt;
        }
        // Between the creation and the lock a sweep may have found the file unheld and removed it:
        // then it is no longer ours to use, and the next name is tried.
        if (lock_for_writing(fd.get()) && name_is_file(dir, name, fd.get())) return std::make_pair(std::move(fd), std::move(name));
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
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

// Removes the temporary file `name` of `dir` when it is a regular file that nobody holds.
bool remove_if_stale(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return false;  // a writer holds it, or locks cannot be tested here
    // Held by us now: no writer can take it; remove it unless the name moved on to another file.
    return name_is_file(dir, name, fd.get()) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        done += static_cast<size_t>(n);
    }
    return {};
}

bool is_temporary_file_name(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return false;
    for (std::string_view suffix : {kTempSuffix, kOlderTempSuffix})
        if (name.ends_with(suffix) && name.size() > suffix.size() + 1) return true;
    return false;
}

size_t remove_stale_temporary_files(int dir, std::string_view target) {
    const std::string prefix = target.empty() ? std::string(".") : temp_prefix(target);
    size_t removed = 0;
    for (const std::string& name : list_names(dir)) {
        if (!is_temporary_file_name(name) || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (remove_if_stale(dir, name)) ++removed;
    }
    return removed;
}

Result<void, std::error_code> write_file_atomic(int dir, std::string_view name, std::span<const uint8_t> bytes,
                                                Durability durability, mode_t mode) {
    return write_file_atomic_with(dir, name, [bytes](int fd) { return write_all(fd, bytes); }, durability, mode);
}

Result<void, std::error_code> write_file_atomic_with(int dir, std::string_view name, const FileFiller& fill,
                                                     Durability durability, mode_t mode) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::make_error_code(std::errc::invalid_argument);
    (void)remove_stale_temporary_files(dir, name);

    std::error_code created;
    auto temp = create_temp(dir, name, mode, created);
    if (!temp) return created;
    auto& out = temp->first;
    const std::string& temp_name = temp->second;
    const std::string target(name);
    auto fail = [&](std::error_code e) -> Result<void, std::error_code> {
        ::unlinkat(dir, temp_name.c_str(), 0);
        return e;
    };
    if (auto written = fill(out.get()); written.is_error()) return fail(written.error());
    if (durability == Durability::Synced) {
        while (::fsync(out.get()) != 0)
            if (errno != EINTR) return fail(last_error());
    }
    // The lock is held until the file has its final name, so the temporary name never shows an
    // unheld file while its writer lives.
    if (::renameat(dir, temp_name.c_str(), dir, target.c_str()) != 0) return fail(last_error());
    std::error_code close_error;
    if (::close(out.release()) != 0) close_error = last_error();
    if (durability == Durability::Unsynced) {
        if (close_error) return close_error;  // a deferred write error (network file systems)
        return {};
    }
    (void)::fsync(dir);  // the rename survives a power loss; the file's own flush reported its errors
    return {};
}

}  // namespace lumo::utils

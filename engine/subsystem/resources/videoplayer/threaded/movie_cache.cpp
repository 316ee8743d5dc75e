/*
 * Turns a movie's game path into a device file that a decoder can open, in two steps. The first
 * cleans the path, prefers a loose game file, then a cache copy of the right size, and otherwise
 * returns the opened pack entry together with its target path. The second writes that entry into
 * place and only then trims the cache, so the new copy counts towards the total yet is spared.
 * Between the steps the state travels in the MovieFile alone; on disk, file times record recent
 * use.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_cache.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/ascii.h"
#include "engine/utils/atomic_file.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/file.h"
#include "engine/utils/fnv1a.h"
#include "engine/utils/logger.h"
#include "engine/utils/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";
constexpr size_t kMaxExtension = 8;

uint64_t hash_text(uint64_t h, std::string_view text) {
    return utils::fnv1a64(h, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The lower-cased extension of the last component when it is short and plain ASCII letters or digits.
std::string safe_extension(std::string_view normalized_path) {
    const size_t slash = normalized_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? normalized_path : normalized_path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".mpg" gives nothing, while
    // "a/OP.MPG" gives "mpg".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > kMaxExtension) return {};
    std::string out;
    for (char ch : ext) {
        // One unusual character rejects the whole extension, so what reaches the file name on disk
        // is plain letters and digits.
        if (!utils::ascii_is_alnum(ch)) return {};
        out.push_back(utils::ascii_lower(ch));
    }
    return out;
}

bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    // An existing folder is accepted with the permissions it has; only one made here is narrowed
    // to its owner.
    if (fs::is_directory(dir, ec)) return true;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return false;
    ::chmod(dir.c_str(), 0700);
    return true;
}

using utils::errno_text;

// Copies the pack entry into the cache file, through a temporary file beside it that is renamed over
// it once whole. The data is not flushed to the device: a copy torn by a power loss has the wrong size
// and is made again.
VoidResult make_copy(utils::SourceCursor& stream, const fs::path& cache_file) {
    const fs::path dir = cache_file.parent_path();
    if (!make_private_dirs(dir)) return Error::format("create cache dir {}", dir.string());
    // O_NOFOLLOW makes the open fail when the last folder of the path is a symbolic link.
    const utils::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir_fd.get() < 0) return Error(errno_text(errno)).with_context(fmt::format("open cache dir {}", dir.string()));
    // The copy callback can only return an error code, so the pack reader's fuller error is kept
    // here for the report below.
    std::optional<Error> read_error;
    const auto copy = [&](int fd) -> Result<void, std::error_code> {
        std::array<uint8_t, kCopyBlock> block{};
        for (;;) {
            auto n = stream.read(block);
            if (!n) {
                read_error = n.release_error();
                return std::make_error_code(std::errc::io_error);
            }
            // An empty read marks the end of the entry; returning success lets the temporary file
            // take its final name.
            if (*n == 0) return {};
            if (auto w = utils::write_all(fd, std::span<const uint8_t>(block.data(), *n)); w.is_error()) return w.error();
        }
    };
    auto written = utils::write_file_atomic_with(dir_fd.get(), cache_file.filename().string(), copy,
                                                 utils::Durability::Unsynced, 0600);
    if (!written.is_error()) return {};
    // Checked before looking for an existing file, so a failed pack read is reported even when
    // some copy is already there.
    if (read_error) return std::move(read_error->with_context(fmt::format("copy movie bytes to {}", cache_file.string())));
    std::error_code ignored;
    if (fs::is_regular_file(cache_file, ignored)) {
        LOG_DEBUG(kTarget, "Movie cache race: {} already exists ({})", cache_file.string(), written.error().message());
        return {};
    }
    return Error::format("write cache copy {}: {}", cache_file.string(), written.error().message());
}

// A device file that needs no copy.
MovieFile ready_movie_file(std::string path) {
    MovieFile file;
    file.path = std::move(path);
    return file;
}

}  // namespace

Result<std::string> normalize_movie_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return Error::format("invalid vfs path for cache: {}", path);
    std::string out;
    size_t start = 0;
    // The bound includes the size itself, so an empty path or a trailing '/' yields one last empty
    // part, which is dropped. "movies//./op.mpg" becomes "movies/op.mpg".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        // Refused instead of resolved, so the result cannot climb out of the folder it is later
        // joined to.
        if (part == "..") return Error::format("invalid vfs path for cache: {}", path);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    if (out.empty()) return Error::format("empty vfs path for cache: {}", path);
    return out;
}

std::string movie_cache_root() {
    std::vector<fs::path> candidates;
    if (auto host = utils::cache_dir(); host && !host->empty()) candidates.push_back(fs::path(*host) / "video");
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code ec;
    // An empty TMPDIR counts as unset. If the system lookup fails it gives an empty path, which
    // the next line skips.
    fs::path temp = (tmpdir && *tmpdir) ? fs::path(tmpdir) : fs::temp_directory_path(ec);
    if (!temp.empty()) candidates.push_back(temp / ".lumo_cache" / "video");
    if (auto base = utils::app_base_path()) candidates.push_back(fs::path(*base) / ".lumo_cache" / "video");
    // The check also creates the folder, so the loop stops at the first success and later
    // candidates are not created needlessly.
    for (const auto& c : candidates)
        if (make_private_dirs(c)) return c.string();
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    fs::path last = cwd / ".lumo_cache" / "video";
    // The result is ignored because this is the last resort: if the folder cannot be made, the
    // error surfaces when a copy is attempted.
    make_private_dirs(last);
    return last.string();
}

std::string movie_cache_file(std::string_view root, std::string_view game_identity, std::string_view normalized_path) {
    const uint64_t game = hash_text(utils::FNV1A64_OFFSET, game_identity);
    // The path hash continues from the game hash, with a zero between the two texts, so identity
    // "ab" with path "c" is fed in differently from "a" with "bc".
    const uint64_t file = hash_text(utils::fnv1a64(game, 0), normalized_path);
    std::string name = fmt::format("{:016x}", file);
    if (std::string ext = safe_extension(normalized_path); !ext.empty()) name += "." + ext;
    return (fs::path(root) / fmt::format("{:016x}", game) / name).string();
}

Result<MovieFile> locate_movie_file(std::string_view path, const Vfs& vfs, std::string_view game_root,
                                    std::string_view cache_root, uint64_t cache_limit) {
    const std::string rel = TRY(normalize_movie_path(path));
    if (!game_root.empty()) {
        auto device = host_api::resolve_path(game_root, rel, false);
        std::error_code ec;
        // Loose files are used where they lie and carry no pack entry, so the finishing step
        // neither copies nor evicts for them.
        if (device && fs::is_regular_file(*device, ec)) return ready_movie_file(*device);
    }

    auto stream = vfs.open_stream(rel);
    if (!stream) return std::move(stream.release_error().with_context(fmt::format("vfs.open_stream({})", path)));
    const uint64_t len = stream->size();
    // Refused before anything is written; a movie of exactly the limit still passes.
    if (len > cache_limit)
        return Error::format("movie {} too large for the cache: {} bytes (limit {})", path, len, cache_limit);

    // The game folder serves as the game's identity, so the same movie path under two game folders
    // gets two separate copies.
    const fs::path cache_file = movie_cache_file(cache_root, game_root, rel);
    std::error_code ec;
    // The error code is read last because a failing size query reports through it.
    if (fs::is_regular_file(cache_file, ec) && fs::file_size(cache_file, ec) == len && !ec) {
        // Touch it so eviction sees it as recently used.
        fs::last_write_time(cache_file, fs::file_time_type::clock::now(), ec);
        return ready_movie_file(cache_file.string());
    }
    // The opened entry goes along with the path; its presence is what tells the finishing step
    // that a copy is due.
    return MovieFile{cache_file.string(), std::move(*stream), std::string(cache_root), cache_limit};
}

Result<std::string> finish_movie_file(MovieFile file) {
    if (!file.copy_from) return std::move(file.path);
    // A failed copy returns here, before the eviction, so no older copies are given up for a movie
    // that did not arrive.
    TRY(make_copy(*file.copy_from, file.path));
    file.copy_from.reset();
    // Runs after the copy is in place so that its size is counted. The cache may therefore exceed
    // its limit for a short while.
    evict_movie_cache(file.cache_root, file.cache_limit, file.path);
    return std::move(file.path);
}

Result<std::string> find_movie_file(std::string_view path, const Vfs& vfs, std::string_view game_root,
                                    std::string_view cache_root, uint64_t cache_limit) {
    return finish_movie_file(TRY(locate_movie_file(path, vfs, game_root, cache_root, cache_limit)));
}

// Gathers every candidate first, then deletes from the oldest on. With a limit of 10 and sizes 6,
// 5 and 3 from oldest to newest, the total of 14 drops to 8 after the first removal and the other
// two stay.
void evict_movie_cache(std::string_view cache_root, uint64_t limit, std::string_view keep) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
        uint64_t size;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    std::error_code ec;
    // Two levels: one folder per game, files inside; nothing else is ours to touch.
    for (fs::directory_iterator games(cache_root, ec), end; !ec && games != end; games.increment(ec)) {
        if (!games->is_directory(ec) || games->is_symlink(ec)) continue;
        // A separate error code per game folder, so one unreadable folder ends only its own scan
        // and not the outer loop.
        std::error_code inner;
        for (fs::directory_iterator files(games->path(), inner); !inner && files != end; files.increment(inner)) {
            if (!files->is_regular_file(inner) || files->is_symlink(inner)) continue;
            // Another opener's copy in progress (or one a killed copier left, which the next copy of its
            // movie removes).
            if (utils::is_temporary_file_name(files->path().filename().string())) continue;
            std::error_code e;
            const uint64_t size = files->file_size(e);
            const auto time = files->last_write_time(e);
            if (e) continue;
            entries.push_back({files->path(), time, size});
            total += size;
        }
    }
    if (total <= limit) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const Entry& e : entries) {
        if (total <= limit) break;
        // Compared as text, which works because both paths are built from the same cache root
        // string. The kept file still counts in the total, so the result can stay above the limit
        // when it is all that remains.
        if (e.path.string() == keep) continue;
        std::error_code rm;
        // Only a successful removal lowers the total; after a failure the loop goes on to the next
        // oldest file.
        if (fs::remove(e.path, rm)) {
            LOG_DEBUG(kTarget, "Movie cache: evicted {}", e.path.string());
            total -= e.size;
        }
    }
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The movie cache: the decoders read a movie from a file of the device, so a movie that lives inside a
// pack is copied once into a per-game folder of the cache and read from there. Files are named by a
// hash of the game identity and the movie path (keeping the movie's extension, which picks the
// decoder), written through a private temporary file and a rename, reused only while their size
// matches the pack entry, and the whole cache is kept under a size bound by evicting the least
// recently used copies.
#pragma once

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::subsystem::resources::videoplayer::threaded {

// Total bytes the cache may hold; a movie alone larger than this is refused.
inline constexpr uint64_t kMovieCacheLimit = uint64_t{2} << 30;
inline constexpr size_t kCopyBlock = 8 * 1024;

// The movie's game path split at '/' with empty and "." components dropped, joined with '/'.
// Errors: "invalid vfs path for cache: {}" for a leading '/' or a ".." component, "empty vfs path for
// cache: {}" when nothing is left.
Result<std::string> normalize_movie_path(std::string_view path);

// The cache's root folder: "video" under the host's cache folder, else under ".lumo_cache" in TMPDIR
// (or the system temporary folder), in the game folder, or in the working folder; the first that
// exists or can be created (private permissions).
std::string movie_cache_root();

// The cache file for a movie of a game: <root>/<game hash>/<path hash>[.ext].
std::string movie_cache_file(std::string_view root, std::string_view game_identity, std::string_view normalized_path);

// A movie's device file as found without copying anything: a loose game file or a valid cache copy
// (`copy_from` empty), or the cache file still to be made from the pack entry `copy_from`.
struct MovieFile {
    std::string path;
    std::optional<utils::SourceCursor> copy_from;
    std::string cache_root;
    uint64_t cache_limit = kMovieCacheLimit;
};

// Finds the movie's device file: the loose game file when there is one, else the cache copy (left to
// `finish_movie_file` when missing or of another size). `game_root` is the game folder (empty: no
// loose files). Cheap: existence checks and opening the pack entry.
Result<MovieFile> locate_movie_file(std::string_view path, const Vfs& vfs, std::string_view game_root,
                                    std::string_view cache_root, uint64_t cache_limit = kMovieCacheLimit);
// Makes the cache copy when one is due (then keeps the cache under its bound) and gives the device file.
// Needs no `Vfs`: it may run on another thread than the locating.
Result<std::string> finish_movie_file(MovieFile file);

// Both steps at once.
Result<std::string> find_movie_file(std::string_view path, const Vfs& vfs, std::string_view game_root,
                                    std::string_view cache_root, uint64_t cache_limit = kMovieCacheLimit);

// Removes the least recently used files under the cache root until the total is at most `limit`,
// never the file `keep`.
void evict_movie_cache(std::string_view cache_root, uint64_t limit, std::string_view keep);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The movie cache: the decoders read a movie from a file of the device, so a movie that lives inside a
// pack is copied once into a per-game folder of the cache and read from there. Files are named by a
// hash of the game identity and the movie path (keeping the movie's extension, which picks the
// decoder), written through a private temporary file and a rename, reused only while their size
// matches the pack entry, and the whole cache is kept under a size bound by evicting the least
// recently used copies.
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::subsystem::resources {
class Vfs;
}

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

// The device file of the movie: the loose game file when there is one, else the cache copy (made now
// when missing or of another size). `game_root` is the game folder (empty: no loose files).
Result<std::string> find_movie_file(std::string_view path, const Vfs& vfs, std::string_view game_root,
                                    std::string_view cache_root, uint64_t cache_limit = kMovieCacheLimit);

// Removes the least recently used files under the cache root until the total is at most `limit`,
// never the file `keep`.
void evict_movie_cache(std::string_view cache_root, uint64_t limit, std::string_view keep);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The movie syscalls: Movie and MoviePlay start a movie (with a fallback from the engine family's
// legacy movie formats to an MP4 of the same name), MovieState reports whether a movie plays or has
// shown a picture, MovieStop ends it.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> movie_syscalls();

// The paths tried for a script's movie path, in order: a legacy extension (wmv, asf, mpg, mpeg, m2v,
// ts, ps, vob, dat in any case) gives the path itself and then the path with ".mp4" in place of its
// extension; any other path is tried alone.
std::vector<std::string> movie_candidate_paths(std::string_view path);

// Backslashes become '/', and one leading "./" is removed.
std::string normalize_candidate(std::string_view path);

}  // namespace lumo::subsystem::components::syscalls

// The movie syscalls: Movie and MoviePlay start a movie (with a fallback from the engine family's
// legacy movie formats to an MP4 of the same name), MovieState reports whether a movie plays or has
// shown a picture, MovieStop ends it.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"
#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> movie_syscalls();

// The candidate paths live with the player, which tries them.
using resources::videoplayer::movie_candidate_paths;
using resources::videoplayer::normalize_candidate;

}  // namespace lumo::subsystem::components::syscalls

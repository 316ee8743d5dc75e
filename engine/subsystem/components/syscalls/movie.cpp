/*
 * Lets scripts start, query and stop the World's video player. Both start calls go through one
 * helper, which builds the player's configuration from the script arguments and the World's
 * window, scale, audio and file system; they differ only in mode, looping and use of prims. A
 * start answers true when the player accepts it and Nil otherwise, so a script can't tell a
 * missing path from a failed start.
 */
#include "engine/subsystem/components/syscalls/movie.h"

#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>
#include <cmath>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::movie";

using resources::videoplayer::MovieMode;
using resources::videoplayer::VideoStreamConfig;

// The whole-number UI scale, at least 1 (the World never stores a scale below 1).
uint32_t scale_divisor(double scale) {
    // NaN passes through std::clamp unchanged, and casting it or an out-of-range double to
    // uint32_t is undefined, so both are dealt with before the cast.
    double s = std::isnan(scale) ? 0.0 : std::clamp(scale, 0.0, 4294967295.0);
    const auto d = static_cast<uint32_t>(s);
    return d == 0 ? 1 : d;
}

int32_t to_i32(uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v); }

Result<Variant> start_movie(World& world, const SyscallArgs& args, MovieMode mode, bool looping, bool uses_prims) {
    auto path = arg_text(args, 0);
    if (!path) return Variant();
    LOG_INFO(kTarget, "Movie: path={} mode={} looping={}", *path, resources::videoplayer::movie_mode_name(mode),
             looping);
    // Integer division on both sides: a 1920 wide window at scale 2.5 gives divisor 2 and a 960
    // wide movie.
    const uint32_t divisor = scale_divisor(world.scale_factor);
    VideoStreamConfig config;
    config.path = *path;  // the player tries its candidate paths
    // Only the modal mode gets the audio backend; a layer movie is started with none.
    config.audio = mode == MovieMode::ModalWithAudio ? world.audio_backend : nullptr;
    config.vfs = &world.vfs;
    config.width = to_i32(world.window_width / divisor);
    config.height = to_i32(world.window_height / divisor);
    config.mode = mode;
    config.looping = looping;
    config.uses_prims = uses_prims;
    if (world.video_player.start(std::move(config), world.motion_manager)) return Variant::make_true();
    return Variant();
}

Result<Variant> movie(World& world, const SyscallArgs& args) {
    return start_movie(world, args, MovieMode::ModalWithAudio, arg_flag(args, 1), false);
}

Result<Variant> movie_play(World& world, const SyscallArgs& args) {
    // The flag chooses the mode here, whereas in Movie the same argument means looping.
    const MovieMode mode = arg_flag(args, 1) ? MovieMode::ModalWithAudio : MovieMode::LayerNoAudio;
    return start_movie(world, args, mode, false, true);
}

Result<Variant> movie_state(World& world, const SyscallArgs& args) {
    const Variant& query = arg(args, 0);
    if (!query.is_int()) return Variant();
    auto which = arg_int(args, 0);
    // Query 1 answers true while nothing plays, so a script can wait for the end of a movie with
    // it.
    if (which == 1) return Variant::from_bool(!world.video_player.playing);
    if (which == 0) return Variant::from_bool(world.video_player.frame_shown);
    return Variant();
}

Result<Variant> movie_stop(World& world, const SyscallArgs&) {
    world.video_player.stop(world.motion_manager);
    return Variant();
}

constexpr std::array<SyscallEntry, 4> kEntries = {{
    {"Movie", movie},
    {"MoviePlay", movie_play},
    {"MovieState", movie_state},
    {"MovieStop", movie_stop},
}};

}  // namespace

std::span<const SyscallEntry> movie_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

#include "engine/subsystem/components/syscalls/movie.h"

#include "engine/subsystem/world.h"
#include "engine/utils/ascii.h"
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
    const uint32_t divisor = scale_divisor(world.scale_factor);
    for (const std::string& candidate : movie_candidate_paths(*path)) {
        VideoStreamConfig config;
        config.path = normalize_candidate(candidate);
        config.audio = mode == MovieMode::ModalWithAudio ? world.audio_backend : nullptr;
        config.vfs = &world.vfs;
        config.width = to_i32(world.window_width / divisor);
        config.height = to_i32(world.window_height / divisor);
        config.mode = mode;
        config.looping = looping;
        config.uses_prims = uses_prims;
        const std::string shown = config.path;
        auto started = world.video_player.start(std::move(config), world.motion_manager);
        if (started) return Variant::make_true();
        LOG_DEBUG(kTarget, "Movie: start failed for {} (orig {}): {}", shown, *path, started.error().to_string());
    }
    return Variant();
}

Result<Variant> movie(World& world, const SyscallArgs& args) {
    return start_movie(world, args, MovieMode::ModalWithAudio, arg_flag(args, 1), false);
}

Result<Variant> movie_play(World& world, const SyscallArgs& args) {
    const MovieMode mode = arg_flag(args, 1) ? MovieMode::ModalWithAudio : MovieMode::LayerNoAudio;
    return start_movie(world, args, mode, false, true);
}

Result<Variant> movie_state(World& world, const SyscallArgs& args) {
    const Variant& query = arg(args, 0);
    if (!query.is_int()) return Variant();
    auto which = arg_int(args, 0);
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

std::vector<std::string> movie_candidate_paths(std::string_view path) {
    static constexpr std::array<std::string_view, 9> kLegacy = {"wmv", "asf", "mpg", "mpeg", "m2v",
                                                                "ts",  "ps",  "vob", "dat"};
    const std::string lower = utils::ascii_lower(path);
    for (std::string_view ext : kLegacy) {
        const std::string suffix = "." + std::string(ext);
        if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const size_t dot = path.rfind('.');
            return {std::string(path), std::string(path.substr(0, dot)) + ".mp4"};
        }
    }
    return {std::string(path)};
}

std::string normalize_candidate(std::string_view path) {
    std::string out(path);
    for (char& ch : out)
        if (ch == '\\') ch = '/';
    if (out.rfind("./", 0) == 0) out.erase(0, 2);
    return out;
}

std::span<const SyscallEntry> movie_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

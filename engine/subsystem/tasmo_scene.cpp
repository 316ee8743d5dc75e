/*
 * Turns the time of one frame into a signed millisecond delta and passes it through every moving
 * part of the scene. `update_after_vm` reads the frame clock and the input, settles whether the
 * player is skipping, then runs text typing, motions and dissolves on the World it is given. The
 * free functions hold the parts that need no scene object: rounding the time, sampling the music
 * channels and sizing the canvas. Text goes through a replaceable callback, `update_world_text` by
 * default.
 */
#include "engine/subsystem/tasmo_scene.h"

#include "engine/audio_player/channels.h"
#include "engine/script/global.h"
#include "engine/script/vm_request.h"
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/text_manager/fonts/registry_glyphs.h"
#include "engine/subsystem/world.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

namespace {

constexpr std::string_view kTraceTarget = "lumo::trace";

constexpr uint32_t kSkipKeyBit = 1u << 1;  // Control, in the frame's key state

// The lower bound is minus the maximum, not the i32 minimum, so a result can be negated without
// overflow: 3,000,000,000 gives 2147483647 and -3,000,000,000 gives -2147483647.
int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -std::numeric_limits<int32_t>::max(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<uint32_t> update_world_text(World& world, int64_t delta, int32_t typing, bool skip,
                                        resources::text_manager::FontRegistry& fonts) {
    // The provider is a local passed by address, so the pointer is valid only until this call
    // returns.
    resources::text_manager::RegistryGlyphProvider glyphs(fonts);
    return resources::text_manager::update_text_frame(world.motion_manager, delta, typing, skip, &glyphs);
}

// The limit on `secs` is tested by division before the multiplication, which could otherwise wrap.
// For 0 s and 16,666,667 ns the result is 16,666 microseconds, then 16 ms with a remainder, so 17.
// `FrameClock::take_frame_ms` uses the same arithmetic and the two have to agree.
uint64_t frame_duration_ms(uint64_t secs, uint32_t nanos) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Microseconds, saturating, then milliseconds rounded up.
    uint64_t micros = secs > (kMax - nanos / 1000) / 1'000'000 ? kMax : secs * 1'000'000 + nanos / 1000;
    return micros / 1000 + (micros % 1000 != 0 ? 1 : 0);
}

std::array<bool, 4> music_playing_states(const audio_player::BgmPlayer& bgm) {
    std::array<bool, 4> out{};
    if (!bgm.backend) return out;
    for (uint32_t ch = 0; ch < out.size(); ++ch) {
        out[ch] = bgm.backend->is_playing(audio_player::BgmPlayer::sound_id(ch));
    }
    return out;
}

std::pair<uint32_t, uint32_t> logical_screen_size(const World& world) {
    double f = world.scale_factor;
    uint32_t s = 1;
    // A NaN fails the first comparison and keeps the divisor at 1. The upper test comes before the
    // cast because converting an out-of-range double to an integer is undefined. With a factor of
    // 2.5, a 1920x1080 window gives 960x540.
    if (f >= 1.0) s = f >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(f);
    return {world.window_width / s, world.window_height / s};
}

TasmoScene::TasmoScene() : TasmoScene(update_world_text) {}

TasmoScene::TasmoScene(TextFrameUpdate text_update)
    : trace_frames(trace::config().vm()), text_update_(std::move(text_update)) {}

void TasmoScene::update_after_vm(World& world) {
    // Uses the clock's last reading, so `take_frame_ms` has to run earlier in the frame; otherwise
    // the previous frame's time is applied again.
    const uint64_t ms = frame_duration_ms(world.frame_clock.last_frame_secs, world.frame_clock.last_frame_nanos);
    if (trace_frames && utils::log_enabled(utils::LogLevel::Info, kTraceTarget)) {
        LOG_INFO(kTraceTarget, "TasmoScene::update_after_vm frame_duration={}", ms);
    }

    const bool skip = world.input.control_pulse || (world.input.state & kSkipKeyBit) != 0;
    // Capped before the cast, so the value stays non-negative and the negation below cannot
    // overflow.
    const int64_t ms64 = static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max()));
    const int64_t delta64 = skip ? -ms64 : ms64;
    // Every update below takes the delta as i32; a frame longer than that saturates (it never flips
    // into a skip).
    const int32_t delta = clamp_i32(delta64);

    // Text typing, under the script-globals mutex (World lock first, then the globals).
    if (text_update_) {
        // Thread ids are collected here and queued only after the inner scope has released the
        // globals mutex.
        std::vector<uint32_t> resumed;
        {
            script::LockedGlobals globals = script::lock_globals();
            // A global that is missing or not an integer counts as typing value 0.
            const script::Variant* typing_value = globals->find(static_cast<int16_t>(globals->non_volatile));
            int32_t typing = typing_value != nullptr && typing_value->is_int() ? typing_value->int_unchecked() : 0;
            resumed = text_update_(world, delta64, typing, delta64 < 0, world.fonts);
        }
        for (uint32_t thread : resumed) world.push_request(script::VmRequest::text_resume(thread));
    }

    // Cleared only after `skip` was computed from it, so one pulse affects one frame.
    world.input.control_pulse = false;

    auto& mm = world.motion_manager;
    mm.alpha_motions.update(mm.prims, delta);
    mm.move_motions.update(mm.prims, delta);
    mm.rotation_motions.update(mm.prims, delta);
    mm.scale_motions.update(mm.prims, delta);
    mm.z_motions.update(mm.prims, delta);
    mm.v3d.update(mm.prims, delta);
    resources::motion_manager::update_anims(mm.anims, mm.prims, delta);
    const std::array<bool, 4> playing = music_playing_states(world.bgm_player);
    resources::motion_manager::update_lips(mm.lips, mm.prims, delta, playing);
    mm.update_parts_motions(delta, world.vfs);
    const auto [screen_w, screen_h] = logical_screen_size(world);
    resources::motion_manager::update_snow(mm.snow, delta, screen_w, screen_h);

    // Dissolves: finished at once when skipping, else advanced by a non-zero frame.
    using resources::motion_manager::kDissolveFinishNow;
    // Dissolves take an unsigned time, so a skip is passed as a special value instead of a
    // negative delta.
    if (skip) {
        mm.dissolve.tick(kDissolveFinishNow);
        mm.dissolve2.advance(kDissolveFinishNow);
    } else if (ms > 0) {
        // The cap keeps the cast in range; a frame at least that long reaches the finish value and
        // ends the dissolve as a skip does.
        const auto ms32 = static_cast<uint32_t>(std::min<uint64_t>(ms, kDissolveFinishNow));
        mm.dissolve.tick(ms32);
        mm.dissolve2.advance(ms32);
    }
}

}  // namespace lumo::subsystem

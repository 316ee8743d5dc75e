/*
 * Turns script arguments into changes to the motion manager's animation, lip, snow and dissolve
 * state. The handlers check arguments first and touch that state only once the required ones are
 * good, so a rejected call leaves the effects as they were. Animations and lips live in lists
 * searched by prim id, while snow systems are indexed directly. A dissolve is started by one
 * handler, and a second one reports whether it is still running or queues a wait request for the
 * script scheduler.
 */
#include "engine/subsystem/components/syscalls/effect.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace effects = resources::motion_manager;
using resources::kMaxGraphId;
using resources::kMaxPrimId;
using resources::motion_manager::AnimMode;
using resources::motion_manager::kMaxAnimStepMs;
using resources::motion_manager::kMaxAnimSteps;
using resources::motion_manager::kMaxDissolveMs;
using resources::motion_manager::LipFrame;
using resources::motion_manager::SnowParams;

namespace {

// These limits are the highest accepted values, not counts: lip channels run from 0 to 3 and snow
// ids from 0 to 1.
constexpr uint32_t kMaxLipChannel = 3;
constexpr uint32_t kMaxLipMs = 300000;
constexpr uint32_t kMaxSnowId = 1;
constexpr uint32_t kMaxDissolveColor = 255;

// ---- sprite animation

Result<Variant> motion_anim(World& world, const SyscallArgs& args) {
    auto prim = arg_id(args, 0, kMaxPrimId);
    auto sprt = arg_id(args, 1, kMaxPrimId);
    auto time = arg_int_in(args, 2, 1, kMaxAnimStepMs);
    if (!prim || !sprt || !time) return Variant();
    auto& anims = world.motion_manager.anims;
    const auto p = static_cast<uint32_t>(*prim);
    const auto s = static_cast<uint32_t>(*sprt);
    // Modes 0 and 1 start a looping animation and mode 2 one that plays once. Any other value, or
    // one that is not an Int, adds a step to the prim's animation instead, so a script builds a
    // sequence with one starting call and further calls in another mode.
    auto mode = arg_int(args, 3);
    // The resource's errors repeat the range checks above, so they cannot occur here.
    if (mode && (*mode == 0 || *mode == 1)) {
        (void)effects::start_anim(anims, p, s, *time, AnimMode::Loop);
    } else if (mode && *mode == 2) {
        (void)effects::start_anim(anims, p, s, *time, AnimMode::Once);
    } else {
        // This search serves only the log: it finds the prim's active animation to see whether its
        // step list is full. The add call below is made in either case.
        auto it = std::find_if(anims.begin(), anims.end(),
                               [&](const auto& m) { return m.active && m.prim_id == *prim; });
        if (it != anims.end() && it->steps.size() >= kMaxAnimSteps) {
            LOG_WARN(kEffectLogTarget, "motion_anim: prim {} already has {} steps; step (sprt {}, {} ms) dropped",
                     *prim, it->steps.size(), *sprt, *time);
        }
        (void)effects::add_anim_step(anims, p, s, *time);
    }
    return Variant();
}

Result<Variant> motion_anim_stop(World& world, const SyscallArgs& args) {
    if (auto prim = arg_id(args, 0, kMaxPrimId)) effects::stop_anim(world.motion_manager.anims, *prim);
    return Variant();
}

Result<Variant> motion_anim_test(World& world, const SyscallArgs& args) {
    auto prim = arg_id(args, 0, kMaxPrimId);
    // A bad prim id short-circuits to the same answer as a prim with no running animation.
    return Variant::from_bool(prim && effects::anim_running(world.motion_manager.anims, *prim));
}

// ---- lip sync

Result<Variant> lip_anim(World& world, const SyscallArgs& args) {
    auto prim = arg_id(args, 0, kMaxPrimId);
    if (!prim) return Variant();
    auto& lips = world.motion_manager.lips;
    // Nil has to be handled before the channel is parsed, because as a channel it would count as
    // bad and the call would return without clearing the prim's entry.
    if (arg(args, 1).is_nil()) {
        effects::clear_lip(lips, *prim);
        return Variant();
    }
    auto channel = arg_index(args, 1, kMaxLipChannel);
    // Reads one lip frame from two neighbouring arguments, the graph id and its duration, so the
    // three frames use arguments 2 and 3, 4 and 5, and 6 and 7. If either half is bad the whole
    // frame is absent. The first two frames are required; the third may be missing.
    auto frame = [&](size_t graph_index) -> std::optional<LipFrame> {
        auto graph = arg_id(args, graph_index, kMaxGraphId);
        auto ms = arg_int_in(args, graph_index + 1, 1, kMaxLipMs);
        if (!graph || !ms) return std::nullopt;
        return LipFrame{*graph, *ms};
    };
    auto a = frame(2);
    auto b = frame(4);
    if (!channel || !a || !b) return Variant();
    // An entry is usable when it already belongs to this prim, has a negative prim id or is marked
    // free. A prim that owns an entry can therefore be set up again even when the list is full.
    const bool has_entry = std::any_of(lips.begin(), lips.end(), [&](const auto& l) {
        return l.prim_id == *prim || l.prim_id < 0 || l.state == effects::kLipFree;
    });
    if (!has_entry) {
        LOG_WARN(kEffectLogTarget, "lip_anim: all {} lip entries are in use; prim {} not set up", lips.size(), *prim);
        return Variant();
    }
    effects::set_lip(lips, *prim, static_cast<int32_t>(*channel), *a, *b, frame(6));
    return Variant();
}

Result<Variant> lip_sync(World& world, const SyscallArgs& args) {
    if (auto prim = arg_id(args, 0, kMaxPrimId)) {
        auto& mm = world.motion_manager;
        effects::lip_sync(mm.lips, mm.prims, *prim, arg_flag(args, 1));
    }
    return Variant();
}

// ---- snow

Result<Variant> snow(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxSnowId);
    auto area_w = arg_int_in(args, 1, 0, 4096);
    auto area_h = arg_int_in(args, 2, 0, 4096);
    auto graph_id = arg_int_in(args, 3, 0, 4095);
    auto flake_w = arg_int_in(args, 4, 2, 64);
    auto flake_h = arg_int_in(args, 5, 2, 64);
    auto variants = arg_int_in(args, 6, 1, 16);
    auto period_min = arg_int_in(args, 7, 10, 10000);
    auto period_max = arg_int_in(args, 8, 10, 10000);
    auto flake_count = arg_int_in(args, 9, 1, 1024);
    auto speed_y = arg_int_in(args, 10, -4096, 4096);
    auto speed_x = arg_int_in(args, 11, -4096, 4096);
    auto depth_speed = arg_int_in(args, 12, -4096, 4096);
    auto jitter = arg_int_in(args, 13, 0, 1024);
    // All or nothing: one bad required value keeps the system's former setup. The periods are also
    // compared with each other, so a minimum of 500 with a maximum of 200 is refused although both
    // lie within 10 to 10000.
    if (!id || !area_w || !area_h || !graph_id || !flake_w || !flake_h || !variants || !period_min || !period_max ||
        !flake_count || !speed_y || !speed_x || !depth_speed || !jitter || *period_max < *period_min)
        return Variant();
    auto& systems = world.motion_manager.snow;
    if (*id >= systems.size()) return Variant();

    SnowParams p;
    p.area_w = *area_w;
    p.area_h = *area_h;
    p.graph_id = *graph_id;
    p.flake_w = *flake_w;
    p.flake_h = *flake_h;
    p.variants = *variants;
    p.period_min = *period_min;
    p.period_max = *period_max;
    // Optional: a missing or out-of-range value falls back to the minimum period.
    p.period_mid = arg_int_in(args, 16, 10, 10000).value_or(*period_min);
    p.flake_count = *flake_count;
    p.speed_y = *speed_y;
    p.speed_x = *speed_x;
    p.depth_speed = *depth_speed;
    p.jitter = *jitter;
    // The first two colours accept 0 to 254 and otherwise become 255, so passing 255 gives 255 as
    // well. The third falls back to the first: with 10 in argument 14 and nothing usable in 15 and
    // 17, the result is {10, 255, 10}.
    const int32_t near_color = arg_int_in(args, 14, 0, 254).value_or(255);
    p.color = {near_color, arg_int_in(args, 15, 0, 254).value_or(255), arg_int_in(args, 17, 0, 255).value_or(near_color)};

    const auto [screen_w, screen_h] = logical_screen_size(world);
    systems[*id].configure(p, screen_w, screen_h);
    return Variant();
}

Result<Variant> snow_start(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxSnowId);
    auto& systems = world.motion_manager.snow;
    if (id && *id < systems.size()) systems[*id].start();
    return Variant();
}

Result<Variant> snow_stop(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxSnowId);
    auto& systems = world.motion_manager.snow;
    if (id && *id < systems.size()) systems[*id].stop();
    return Variant();
}

// ---- screen dissolve

Result<Variant> dissolve(World& world, const SyscallArgs& args) {
    auto duration = arg_int_in(args, 0, 1, static_cast<int32_t>(kMaxDissolveMs));
    if (!duration) return Variant();
    const auto ms = static_cast<uint32_t>(*duration);
    auto& mm = world.motion_manager;
    // The second argument picks the kind of dissolve: text names a mask image, a number from 0 to
    // 255 is a colour to cover the screen with, and everything else starts the colour-in form. A
    // colour of 300 thus lands in the last branch and is not rejected.
    if (auto mask = arg_text(args, 1)) {
        // Only the True value selects the fade in and out (an Int flag does not).
        TRY(mm.dissolve.start_mask(ms, *mask, arg(args, 2).is_true(), mm.dissolve_mask, world.vfs));
    } else if (auto color = arg_id(args, 1, kMaxDissolveColor)) {
        const auto [screen_w, screen_h] = logical_screen_size(world);
        const int16_t x = arg_low16(args, 3).value_or(0);
        const int16_t y = arg_low16(args, 4).value_or(0);
        // The screen size as the rectangle's 16-bit fields hold it.
        const int16_t w = arg_low16(args, 5).value_or(static_cast<int16_t>(static_cast<uint16_t>(screen_w)));
        const int16_t h = arg_low16(args, 6).value_or(static_cast<int16_t>(static_cast<uint16_t>(screen_h)));
        mm.dissolve.start_color_out(ms, static_cast<uint32_t>(*color), mm.overlay_prim, mm.overlay_color_id, x, y, w,
                                    h);
    } else {
        mm.dissolve.start_color_in(ms);
    }
    return Variant();
}

Result<Variant> dissolve_wait(World& world, const SyscallArgs& args) {
    const bool busy = world.motion_manager.dissolve.running();  // a covered (Static) screen counts
    // With Nil the call is a plain query. With another value it asks the scheduler to wait, and
    // only while a dissolve is busy, so otherwise no request is queued.
    if (arg(args, 0).is_nil()) return Variant::from_bool(busy);
    if (busy) world.push_request(script::VmRequest::dissolve_wait());
    return Variant();
}

constexpr std::array<SyscallEntry, 10> kEntries = {{
    {"Dissolve", dissolve},
    {"DissolveWait", dissolve_wait},
    {"LipAnim", lip_anim},
    {"LipSync", lip_sync},
    {"MotionAnim", motion_anim},
    {"MotionAnimStop", motion_anim_stop},
    {"MotionAnimTest", motion_anim_test},
    {"Snow", snow},
    {"SnowStart", snow_start},
    {"SnowStop", snow_stop},
}};

}  // namespace

std::span<const SyscallEntry> effect_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

/*
 * Starts, reads and pauses the timers held in the World. A timer set here is read back either raw
 * or as a share of its limit, and one pause flag covers them all. Invalid ids or limits change
 * nothing and give Nil.
 */
#include "engine/subsystem/components/syscalls/timer.h"

#include "engine/subsystem/world.h"

#include <algorithm>
#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr uint32_t kMaxTimerId = kScriptTimerCount - 1;
constexpr int32_t kMaxLimit = 100000;
constexpr int32_t kMaxScale = 10000;

Result<Variant> timer_set(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxTimerId);
    auto limit = arg_int(args, 1);
    if (!id || !limit || *limit < 1 || *limit > kMaxLimit) return Variant();
    world.timers[*id] = ScriptTimer{0, static_cast<uint32_t>(*limit), true};
    return Variant();
}

Result<Variant> timer_get(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxTimerId);
    if (!id) return Variant();
    const ScriptTimer& timer = world.timers[*id];
    auto scale = arg_int(args, 1);
    if (scale && *scale >= 1 && *scale <= kMaxScale) {
        // An inactive timer reads as complete when scaled, so it gives the full scale; read raw it
        // gives 0.
        if (!timer.active) return Variant::from_int(*scale);
        // A 32-bit product, as the timers' values and limits (at most 100,000) keep it in range.
        auto product = static_cast<int32_t>(timer.value * static_cast<uint32_t>(*scale));
        // The lower bound of 1 prevents division by zero. With value 2500, limit 10000 and scale
        // 100, the result is 250000 / 10000 = 25; fractions are cut off.
        auto limit = static_cast<int32_t>(std::min<uint32_t>(std::max<uint32_t>(timer.limit, 1), 0x7FFFFFFF));
        return Variant::from_int(product / limit);
    }
    return Variant::from_int(timer.active ? static_cast<int32_t>(timer.value) : 0);
}

Result<Variant> timer_suspend(World& world, const SyscallArgs& args) {
    // The argument is inverted: true lets the timers run, anything else pauses them.
    world.timers_paused = !arg(args, 0).is_true();
    return Variant();
}

constexpr std::array<SyscallEntry, 3> kEntries = {{
    {"TimerGet", timer_get},
    {"TimerSet", timer_set},
    {"TimerSuspend", timer_suspend},
}};

}  // namespace

std::span<const SyscallEntry> timer_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

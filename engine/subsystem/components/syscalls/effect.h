// The effect syscalls: sprite animations (MotionAnim, MotionAnimStop, MotionAnimTest), lip sync
// (LipAnim, LipSync), the two snow systems (Snow, SnowStart, SnowStop) and the screen dissolve
// (Dissolve, DissolveWait). They set up the MotionManager's effects; the per-frame scene update
// advances them.
//
// Arguments follow the registry's conventions: a number outside its range makes the call do nothing
// and give Nil, unless the argument has a default (Snow's colours and middle depth, Dissolve's
// rectangle). Snow and the coloured Dissolve use the logical screen size: the window size divided by
// the integer part of the scale factor, at least 1.
//
// Only Dissolve returns an error value: a mask image that cannot be read or decoded (the running
// dissolve stays as it was). A request these effects cannot hold (a fifth lip prim, a sprite
// animation step beyond the step limit) is dropped with the same Nil and logged at warn level under
// "lumo::subsystem::components::syscalls::effect".
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>
#include <string_view>

namespace lumo::subsystem::components::syscalls {

inline constexpr std::string_view kEffectLogTarget = "lumo::subsystem::components::syscalls::effect";

std::span<const SyscallEntry> effect_syscalls();

}  // namespace lumo::subsystem::components::syscalls

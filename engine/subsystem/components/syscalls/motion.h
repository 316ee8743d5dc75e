// The motion syscalls: start, stop and test the prim motions (alpha, move, rotation, scale, z), pause
// the motions of a subtree (MotionPause) and drive the 3-D camera (V3DMotion, V3DMotionStop,
// V3DMotionTest, V3DMotionPause, V3DSet).
//
// The prim id is checked first (1..4095; MotionPause also takes the root, 0). Durations are Int
// 1..300000 milliseconds and easing types Int 1..5; a bad prim, duration or type makes the call do
// nothing. A source or destination the script leaves out (or gives as a non-Int) is read from the prim
// when the call is made; alpha and scale values outside their ranges take that default too, move,
// rotation and z values keep their low 16 bits. The reverse flag (the motion ignores skipping) is true
// for anything but Nil.
//
// MotionAlpha fails with "Failed to allocate new motion" when all 256 alpha slots are in use; the other
// starts silently start nothing when their 512 slots are taken. Test calls answer True or Nil, the
// pause queries Int 0 or 1, everything else Nil.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> motion_syscalls();

}  // namespace lumo::subsystem::components::syscalls

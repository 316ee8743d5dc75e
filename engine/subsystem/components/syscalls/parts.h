// The parts syscalls over the MotionManager's PartsManager: load a multi-frame sheet into a parts
// entry or empty it (PartsLoad), bind the entry to a graph buffer (PartsAssign), tint its frames
// (PartsRGB), draw one of its frames into that graph at once (PartsSelect) or when a parts motion runs
// out (PartsMotion), and pause, stop and test those motions. Loading, binding and selecting stop the
// entry's running motion.
//
// Parts ids are 0..63, except for PartsMotionTest and PartsMotionStop, which take 1..63: a motion on
// parts id 0 is never reported and ends only by running out or by a call that stops it on the way.
//
// No parts syscall fails the VM or changes its result on a failure. What the scene drops (a sheet that
// cannot be read or decoded, a draw that copies nothing, a tone for an entry that is not loaded, a
// motion that finds no free slot) is logged at warn level under kPartsLogTarget, so a scene that shows
// the wrong frame can be traced to its cause.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>
#include <string_view>

namespace lumo::subsystem::components::syscalls {

inline constexpr std::string_view kPartsLogTarget = "lumo::subsystem::components::syscalls::parts";

std::span<const SyscallEntry> parts_syscalls();

}  // namespace lumo::subsystem::components::syscalls

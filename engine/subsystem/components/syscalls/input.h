// The input and cursor syscalls. Input: the masks, wheel and pointer latched for the current frame
// (InputGetDown, InputGetUp, InputGetState, InputGetRepeat, InputGetWheel, InputGetCursX, InputGetCursY,
// InputGetCursIn), the queued events (InputGetEvent, InputFlash) and the input settings (InputSetClick,
// ControlPulse, ControlMask). Cursor: the show/hide and warp requests the frame loop applies
// (CursorShow, CursorMove) and the cursor image choice (CursorChange).
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> input_syscalls();

}  // namespace lumo::subsystem::components::syscalls

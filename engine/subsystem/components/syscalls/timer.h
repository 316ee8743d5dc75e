// The script timer syscalls over the World's 16 timers: TimerSet starts one, TimerGet reads it (raw
// milliseconds or scaled to its limit), TimerSuspend stops or resumes all of them. The timers advance
// in the frame loop, not here.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> timer_syscalls();

}  // namespace lumo::subsystem::components::syscalls

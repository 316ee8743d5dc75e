// The flag syscalls over the World's 2048 script flags: FlagSet sets or clears one (any value but Nil
// sets it), FlagGet answers True for a set flag and Nil otherwise (also for a bad flag number).
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> flag_syscalls();

}  // namespace lumo::subsystem::components::syscalls

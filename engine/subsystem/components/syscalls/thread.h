// The Thread syscalls: ThreadStart, ThreadWait, ThreadSleep, ThreadRaise, ThreadNext, ThreadExit. A
// handler never touches a thread itself: it appends one VmRequest to the World's request queue, which
// the VM step applies right after the syscall instruction. A failed argument check appends nothing.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> thread_syscalls();

Result<Variant> thread_start(World& world, const SyscallArgs& args);
Result<Variant> thread_wait(World& world, const SyscallArgs& args);
Result<Variant> thread_sleep(World& world, const SyscallArgs& args);
Result<Variant> thread_raise(World& world, const SyscallArgs& args);
// Yields; True once in the thread that a loaded save marked (the save manager's thread_next_marker).
Result<Variant> thread_next(World& world, const SyscallArgs& args);
Result<Variant> thread_exit(World& world, const SyscallArgs& args);

}  // namespace lumo::subsystem::components::syscalls

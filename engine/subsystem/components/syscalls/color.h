// The colour syscall ColorSet: replaces the bytes of one palette entry (0..255); each of red, green,
// blue and alpha that is an Int gives its low 8 bits, the others stay.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> color_syscalls();

}  // namespace lumo::subsystem::components::syscalls

// The message-history syscalls over the World's backlog. HistorySet: no kind starts a new message;
// kind 0 sets the current message's speaker, 1 its text, 2 its number (>= 0). HistoryGet: no kind
// gives the number of messages; kind 0, 1 or 2 with an index (0 = newest) gives that message's
// speaker, text (both "" when unset) or number (Nil when unset). The pending message of an empty
// history is never read back.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> history_syscalls();

}  // namespace lumo::subsystem::components::syscalls

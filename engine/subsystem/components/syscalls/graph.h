// The graph syscalls: load a graph buffer from a game image or release it (GraphLoad, GraphLoad2), tint
// it (GraphRGB) and load a gaiji glyph image into the gaiji table (GaijiLoad). A read or decode
// failure of GraphLoad and GaijiLoad is the handler's error value (the VM logs it and uses Nil); the
// graph or table entry then keeps its former contents.
//
// The gaiji table is filled by script-supplied names and sizes, so it is bounded: names of at most
// kGaijiNameLimit bytes, at most kGaijiEntryLimit entries (replacing an existing entry always works).
// A refused entry is logged at warn level and the call gives Nil; so is GraphRGB on a graph that is not
// loaded (nothing is tinted).
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"
#include "engine/subsystem/resources/scene_limits.h"

#include <cstddef>
#include <span>

namespace lumo::subsystem::components::syscalls {

inline constexpr size_t kGaijiNameLimit = 256;
using resources::kGaijiEntryLimit;

std::span<const SyscallEntry> graph_syscalls();

}  // namespace lumo::subsystem::components::syscalls

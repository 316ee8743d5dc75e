// Text dumps of the scene for the trace log: the prim tree and the motion state. The frame loop writes
// them when the prim-tree or motion trace switch is on, every N frames, with the limits of its trace
// settings. Both return one text of lines ending in "\n"; numbers are decimal, flags true/false.
#pragma once

#include "engine/subsystem/resources/prim.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumo::subsystem::resources::motion_manager {

// The tree below `root` (the frame loop passes the custom root), depth first in child-list order:
//   PrimTree(root=R, custom_root=C, max_nodes=N, max_depth=D)
//   #0 type=PrimTypeGroup draw=true alpha=255 ... attr=0x00000040
//     #1 ...
// Two spaces of indent per level. At most max_nodes node lines; deeper than max_depth prints
// "<truncated: max_depth reached>"; a child list cut by max_nodes ends with "<truncated children:
// max_nodes reached>"; an id outside the table prints "<invalid prim id N>" and a prim met twice
// "<cycle detected at N>" (its list is not followed again), so a damaged tree never loops. A root
// outside 0..4095 prints "  <invalid root>".
std::string dump_tree(const PrimManager& prims, int16_t root, size_t max_nodes, size_t max_depth);

}  // namespace lumo::subsystem::resources::motion_manager

// The capture of the text-layout snapshot from the scene: every visible text prim whose slot shows
// laid-out text contributes one block, "slot-{slot}-p{prim}", with the characters shown so far and
// each character's rectangle mapped to canvas pixels through the prim's transform.
#pragma once

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/text_manager/layout_export/text_layout.h"

#include <cstdint>

namespace lumo::subsystem::resources::text_manager::inline layout_export {

// The blocks of the prims reachable from prim 0 and, when a custom root is set, again from it (a prim
// reachable from both contributes twice, the later block replacing the earlier one of the same key).
TextLayoutSnapshot capture_text_layout(const motion_manager::MotionManager& mm, uint32_t canvas_width,
                                       uint32_t canvas_height);

}  // namespace lumo::subsystem::resources::text_manager::inline layout_export

// The 3-D camera: the position from which prims in depth mode (attr 0x04) are placed, and at most one
// camera motion. The V3D syscalls set the position or start, stop, pause and test the motion; the scene
// update advances it once per frame after the z motions.
#pragma once

#include "engine/subsystem/resources/motion_manager/prim_motion.h"
#include "engine/subsystem/resources/prim.h"

#include <cstdint>

namespace lumo::subsystem::resources::motion_manager {

struct V3dPoint {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    bool operator==(const V3dPoint&) const = default;
};

// All zero at construction: camera at (0, 0, 0), no motion, not paused.
struct V3dMotion {
    V3dPoint current;  // the camera position used for placing depth-mode prims
    int32_t src_x = 0;
    int32_t dst_x = 0;
    int32_t src_y = 0;
    int32_t dst_y = 0;
    int32_t src_z = 0;
    int32_t dst_z = 0;
    int32_t duration = 0;  // milliseconds
    int32_t elapsed = 0;   // milliseconds
    MotionType type = MotionType::None;  // None = no motion running
    bool reverse = false;  // ignores skipping: advances by |delta|
    bool paused = false;   // not advanced while set; kept across motions

    V3dPoint src() const { return {src_x, src_y, src_z}; }
    V3dPoint dst() const { return {dst_x, dst_y, dst_z}; }

    // V3DMotion: a running motion is first completed (current = its target); then the motion runs from
    // current to the target.
    void start(int32_t x, int32_t y, int32_t z, int32_t duration_ms, MotionType motion_type, bool reverse_flag);
    // V3DMotionStop: a running motion ends at its target.
    void stop();
    // V3DMotionTest: a motion is set (paused or not).
    bool running() const { return type != MotionType::None; }
    void set_paused(bool value) { paused = value; }
    // V3DSet: writes current; a running motion overwrites it again at its next advance.
    void set_position(int32_t x, int32_t y, int32_t z) { current = {x, y, z}; }

    // Once per frame: marks every depth-mode prim 1..4095 changed while the motion runs, then advances
    // it (a negative delta without `reverse` ends it at its target). Idle or paused: nothing.
    void update(PrimManager& prims, int32_t delta);

    bool operator==(const V3dMotion&) const = default;
};

}  // namespace lumo::subsystem::resources::motion_manager

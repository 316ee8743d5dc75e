/*
 * Runs the camera's single motion from its current position to a target. Starting or stopping
 * while a motion runs first puts the camera on the old target; each update then flags the
 * depth-mode prims, advances the time and eases the three axes. Reaching the end clears the type,
 * which is what marks the camera idle.
 */
#include "engine/subsystem/resources/motion_manager/v3d.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::motion_manager {

namespace {

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

void V3dMotion::start(int32_t x, int32_t y, int32_t z, int32_t duration_ms, MotionType motion_type,
                      bool reverse_flag) {
    if (running()) current = dst();
    src_x = current.x;
    src_y = current.y;
    src_z = current.z;
    dst_x = x;
    dst_y = y;
    dst_z = z;
    duration = duration_ms;
    type = motion_type;
    reverse = reverse_flag;
    elapsed = 0;
}

void V3dMotion::stop() {
    if (!running()) return;
    type = MotionType::None;
    current = dst();
}

void V3dMotion::update(PrimManager& prims, int32_t delta) {
    if (type == MotionType::None || paused) return;
    // Flagged before the end check, so that the frame that lands on the target marks the prims
    // too.
    for (int16_t id = 1; id < static_cast<int16_t>(kPrimCount); ++id) {
        if ((prims.get(id).attr & kPrimAttrDepth) == 0) continue;
        PrimMut p = prims.borrow_mut(id);
        p->attr |= kPrimAttrChanged;
    }
    int32_t step = delta;
    if (reverse && delta < 0) step = delta == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -delta;
    elapsed = advance_elapsed(elapsed, step);
    // Past this test elapsed is below duration, as ease() requires; a duration of 0 ends here at
    // once.
    if (step < 0 || elapsed >= duration) {
        type = MotionType::None;
        current = dst();
        return;
    }
    current.x = low32(ease(type, src_x, dst_x, elapsed, duration));
    current.y = low32(ease(type, src_y, dst_y, elapsed, duration));
    current.z = low32(ease(type, src_z, dst_z, elapsed, duration));
}

}  // namespace lumo::subsystem::resources::motion_manager

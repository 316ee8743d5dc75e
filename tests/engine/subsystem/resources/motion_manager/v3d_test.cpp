/*
 * Checks a single moving 3D point: start() takes a target, a duration and a curve, update() moves
 * `current` from source to target, and stop() or the end of the time leaves it at the target. An
 * update that advances the motion also marks the prims in depth mode as changed. The point is
 * worked out anew from source, target and elapsed time, so a position set during a motion is lost
 * at the next advance.
 */
#include "engine/subsystem/resources/motion_manager/v3d.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumo::subsystem::resources::motion_manager {
namespace {

// Prims 2 and 3 in depth mode, prim 4 flat; every changed bit cleared.
PrimManager depth_scene() {
    PrimManager prims;
    for (int16_t id : {2, 3, 4}) prims.add_child(0, id);
    prims.get_mut(2).attr |= kPrimAttrDepth;
    prims.get_mut(3).attr |= kPrimAttrDepth;
    // The root and prim 4 are cleared too, since a test checks that they stay unmarked.
    for (int16_t id = 0; id < 5; ++id) prims.get_mut(id).attr &= ~kPrimAttrChanged;
    return prims;
}

bool changed(const PrimManager& prims, int16_t id) { return (prims.get(id).attr & kPrimAttrChanged) != 0; }

TEST(V3dMotion, StartsIdleAtTheOrigin) {
    V3dMotion cam;
    EXPECT_EQ(cam, V3dMotion{});
    EXPECT_EQ(cam.current, (V3dPoint{0, 0, 0}));
    EXPECT_FALSE(cam.running());
}

TEST(V3dMotion, MovesAlongTheCurveAndMarksDepthPrims) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.start(100, -200, 1000, 1000, MotionType::Linear, false);
    cam.update(prims, 250);
    EXPECT_EQ(cam.current, (V3dPoint{25, -50, 250}));
    EXPECT_TRUE(changed(prims, 2));
    EXPECT_TRUE(changed(prims, 3));
    EXPECT_FALSE(changed(prims, 4));
    EXPECT_FALSE(changed(prims, 0));
    cam.update(prims, 750);
    EXPECT_EQ(cam.current, (V3dPoint{100, -200, 1000}));
    EXPECT_FALSE(cam.running());
}

TEST(V3dMotion, SkipFrameEndsANonReverseMotionAtItsTarget) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.start(10, 20, 30, 1000, MotionType::Decelerate, false);
    cam.update(prims, -16);
    EXPECT_EQ(cam.current, (V3dPoint{10, 20, 30}));
    EXPECT_FALSE(cam.running());

    // The second motion starts where the first ended: half of the way from 10 to 110 is 60.
    cam.start(110, 20, 30, 1000, MotionType::Linear, true);
    cam.update(prims, -500);  // reverse: advances by 500
    EXPECT_EQ(cam.current, (V3dPoint{60, 20, 30}));
    EXPECT_TRUE(cam.running());
}

TEST(V3dMotion, PausedMotionKeepsItsTimeAndStillRuns) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.start(100, 0, 0, 1000, MotionType::Linear, false);
    cam.update(prims, 100);
    for (int16_t id = 0; id < 5; ++id) prims.get_mut(id).attr &= ~kPrimAttrChanged;
    cam.set_paused(true);
    // The 500 ms while paused are dropped, so after resuming, elapsed goes from 100 to 200 and x
    // to 20, not 70.
    cam.update(prims, 500);
    EXPECT_EQ(cam.elapsed, 100);
    EXPECT_EQ(cam.current.x, 10);
    EXPECT_FALSE(changed(prims, 2));
    EXPECT_TRUE(cam.running());
    cam.set_paused(false);
    cam.update(prims, 100);
    EXPECT_EQ(cam.current.x, 20);
}

TEST(V3dMotion, SetPositionHoldsOnlyUntilTheNextAdvance) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.start(100, 0, 0, 1000, MotionType::Linear, false);
    cam.update(prims, 100);
    cam.set_position(-5, -5, -5);
    EXPECT_EQ(cam.current, (V3dPoint{-5, -5, -5}));
    cam.update(prims, 100);
    EXPECT_EQ(cam.current, (V3dPoint{20, 0, 0}));
}

TEST(V3dMotion, StartWhileRunningJumpsToTheOldTargetFirst) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.start(10, 20, 30, 1000, MotionType::Linear, false);
    cam.update(prims, 500);
    ASSERT_EQ(cam.current, (V3dPoint{5, 10, 15}));
    // The running motion is completed first, so the new one starts from (10, 20, 30) and not from
    // (5, 10, 15).
    cam.start(5, 10, 500, 1000, MotionType::Linear, false);
    EXPECT_EQ(cam.current, (V3dPoint{10, 20, 30}));
    EXPECT_EQ(cam.src(), (V3dPoint{10, 20, 30}));
    cam.update(prims, 500);
    // x is 10 - 2.5 with the 2.5 cut to 2, giving 8; z is 30 + 470 / 2 = 265.
    EXPECT_EQ(cam.current, (V3dPoint{8, 15, 265}));
}

TEST(V3dMotion, StopEndsAtTheTarget) {
    V3dMotion cam;
    cam.start(1, 2, 3, 1000, MotionType::Linear, false);
    cam.stop();
    EXPECT_EQ(cam.current, (V3dPoint{1, 2, 3}));
    EXPECT_FALSE(cam.running());
    // Moving away from the old target shows that a second stop() does not jump back to it.
    cam.set_position(9, 9, 9);
    cam.stop();  // idle: nothing
    EXPECT_EQ(cam.current, (V3dPoint{9, 9, 9}));
}

TEST(V3dMotion, FullRangeAxesAreExactAndKeepTheLow32Bits) {
    PrimManager prims = depth_scene();
    V3dMotion cam;
    cam.set_position(std::numeric_limits<int32_t>::min(), 0, 0);
    cam.start(std::numeric_limits<int32_t>::max(), 0, 0, 300000, MotionType::Accelerate, false);
    // The x distance of 4294967295 exceeds an i32, and one ms before the end the value is 28634
    // short of the target.
    cam.update(prims, 299999);
    EXPECT_EQ(cam.current.x, 2147455013);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

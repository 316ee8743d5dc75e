/*
 * Drives sprite animations held as a plain list of records, each with a prim id, timed steps and a
 * mode. start_anim replaces the prim's records, add_anim_step extends the active one, and
 * update_anims spends the frame time on the steps and writes the current sprt into the
 * PrimManager. A Once animation leaves the list when its time is up, while a Loop starts over. The
 * records are also built by hand to reach states the functions do not produce.
 */
#include "engine/subsystem/resources/motion_manager/anim.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::subsystem::resources::motion_manager {
namespace {

TEST(AnimStart, ChecksArgumentsInOrder) {
    struct Case {
        uint32_t prim, sprt;
        int32_t time;
        const char* error;  // nullptr: accepted
    };
    // The first row breaks all three rules and reports the prim id, so that check comes first,
    // then the sprt id, then the time. The accepted rows mark the limits: ids from 1 to 4095 and
    // times from 1 to 300000.
    const Case cases[] = {
        {0, 0, 0, "MotionAnim: invalid prim_id 0"},
        {4096, 5, 100, "MotionAnim: invalid prim_id 4096"},
        {5, 0, 0, "MotionAnim: invalid sprt prim id 0"},
        {5, 4096, 100, "MotionAnim: invalid sprt prim id 4096"},
        {5, 6, 0, "MotionAnim: invalid time 0"},
        {5, 6, 300001, "MotionAnim: invalid time 300001"},
        {5, 6, -3, "MotionAnim: invalid time -3"},
        {4095, 4095, 300000, nullptr},
        {1, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        AnimMotions anims;
        auto r = start_anim(anims, c.prim, c.sprt, c.time, AnimMode::Loop);
        // The step must pass the same checks with the same messages. After an accepted start it is
        // added to that animation, which then has two steps.
        auto s = add_anim_step(anims, c.prim, c.sprt, c.time);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.prim;
            EXPECT_TRUE(s.ok()) << c.prim;
            ASSERT_EQ(anims.size(), 1u);
            EXPECT_EQ(anims[0].steps.size(), 2u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), c.error);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().to_string(), c.error);
            EXPECT_TRUE(anims.empty());
        }
    }
    AnimMotions anims;
    // This id is accepted and does nothing. It has to be tested before the other checks, since a
    // sprt id and a time of 0 would be refused.
    EXPECT_TRUE(start_anim(anims, 0xFFFFFFFFu, 0, 0, AnimMode::Once).ok());
    EXPECT_TRUE(anims.empty());
}

TEST(AnimStart, ReplacesThePrimsAnimationsAndKeepsOthersInOrder) {
    AnimMotions anims;
    ASSERT_TRUE(start_anim(anims, 10, 20, 100, AnimMode::Loop).ok());
    ASSERT_TRUE(start_anim(anims, 11, 21, 100, AnimMode::Loop).ok());
    ASSERT_TRUE(start_anim(anims, 12, 22, 100, AnimMode::Loop).ok());
    // Starting prim 10 again removes its old record and appends the new one, so it moves behind 11
    // and 12.
    ASSERT_TRUE(start_anim(anims, 10, 30, 50, AnimMode::Once).ok());
    ASSERT_EQ(anims.size(), 3u);
    EXPECT_EQ(anims[0].prim_id, 11);
    EXPECT_EQ(anims[1].prim_id, 12);
    EXPECT_EQ(anims[2].prim_id, 10);
    // A step is its time in milliseconds followed by the sprt id.
    EXPECT_EQ(anims[2].steps, (std::vector<AnimStep>{{50, 30}}));
    EXPECT_EQ(anims[2].time_left_ms, 50);
    EXPECT_EQ(anims[2].mode, AnimMode::Once);

    // A step goes to the prim's active animation; without one nothing happens.
    ASSERT_TRUE(add_anim_step(anims, 10, 31, 70).ok());
    EXPECT_EQ(anims[2].steps, (std::vector<AnimStep>{{50, 30}, {70, 31}}));
    ASSERT_TRUE(add_anim_step(anims, 13, 31, 70).ok());
    EXPECT_EQ(anims.size(), 3u);

    EXPECT_TRUE(anim_running(anims, 11));
    stop_anim(anims, 11);
    EXPECT_FALSE(anim_running(anims, 11));
    EXPECT_EQ(anims.size(), 2u);
}

TEST(AnimUpdate, OnceStepFinishesAndKeepsItsSprt) {
    PrimManager prims;
    AnimMotions anims;
    ASSERT_TRUE(start_anim(anims, 10, 20, 100, AnimMode::Once).ok());
    update_anims(anims, prims, 60);
    EXPECT_EQ(prims.get(10).sprt, 20);
    EXPECT_EQ(anims[0].time_left_ms, 40);
    EXPECT_TRUE(prims.get(10).attr & kPrimAttrChanged);
    // 50 ms is more than the 40 left, so the animation ends, and the sprt stays what it last was.
    update_anims(anims, prims, 50);
    EXPECT_TRUE(anims.empty());
    EXPECT_EQ(prims.get(10).sprt, 20);

    // Two steps: the last step's sprt stays once finished, also when a frame jumps past the end.
    ASSERT_TRUE(start_anim(anims, 10, 20, 100, AnimMode::Once).ok());
    ASSERT_TRUE(add_anim_step(anims, 10, 21, 100).ok());
    // The first step takes 100 of the 150 ms. The other 50 come off the second step, which leaves
    // 50.
    update_anims(anims, prims, 150);
    EXPECT_EQ(prims.get(10).sprt, 21);
    EXPECT_EQ(anims[0].time_left_ms, 50);
    update_anims(anims, prims, 1000);
    EXPECT_TRUE(anims.empty());
    EXPECT_EQ(prims.get(10).sprt, 21);
}

TEST(AnimUpdate, LoopAdvancesByWholeCyclesAndTheAbsoluteDelta) {
    struct Case {
        int64_t delta;
        uint64_t current;
        int32_t left;
    };
    // Steps of 100 and 50 ms, fresh.
    const Case cases[] = {
        {400, 1, 50},   // 400 - 100 - 50 - 100 - 50 - 100 = 0
        {-400, 1, 50},  // skipping does not shorten sprite animations
        {99, 0, 1},
        {100, 1, 50},
        {150, 0, 100},
        {1'500'000'149, 1, 1},  // ten million cycles in one frame
    };
    for (const Case& c : cases) {
        PrimManager prims;
        AnimMotions anims;
        ASSERT_TRUE(start_anim(anims, 10, 20, 100, AnimMode::Loop).ok());
        ASSERT_TRUE(add_anim_step(anims, 10, 21, 50).ok());
        update_anims(anims, prims, c.delta);
        ASSERT_EQ(anims.size(), 1u) << c.delta;
        EXPECT_EQ(anims[0].current, c.current) << c.delta;
        EXPECT_EQ(anims[0].time_left_ms, c.left) << c.delta;
        EXPECT_EQ(prims.get(10).sprt, c.current == 0 ? 20 : 21) << c.delta;
    }
}

TEST(AnimUpdate, ZeroDeltaPausedPrimsAndBadPrimIds) {
    PrimManager prims;
    prims.set_type(5, PrimTypeGroup);
    prims.add_child(0, 5);
    prims.set_type(10, PrimTypeSprt);
    prims.add_child(5, 10);
    // Cleared so that any change mark set by an update would show in the checks below.
    prims.get_mut(10).attr = 0;
    AnimMotions anims;
    ASSERT_TRUE(start_anim(anims, 10, 20, 100, AnimMode::Loop).ok());

    update_anims(anims, prims, 0);
    EXPECT_EQ(anims[0].time_left_ms, 100);
    // With no time passed, the sprt is not written either, so the prim is not marked as changed.
    EXPECT_EQ(prims.get(10).attr, 0u);

    prims.get_mut(5).paused = true;  // an ancestor pauses the prim's motions
    // The pause is set on group 5, and the animation belongs to its child 10. The 30 ms are
    // dropped, not saved up for later.
    update_anims(anims, prims, 30);
    EXPECT_EQ(anims[0].time_left_ms, 100);
    EXPECT_EQ(prims.get(10).attr, 0u);
    prims.get_mut(5).paused = false;
    update_anims(anims, prims, 30);
    EXPECT_EQ(anims[0].time_left_ms, 70);

    // Hand-made records with ids outside the table, no steps or zero-length steps never reach out of
    // range nor stall.
    AnimMotion bad;
    // Beyond the highest id that start_anim accepts, so looking it up without a check would leave
    // the table.
    bad.prim_id = 5000;
    bad.steps = {{10, 3}};
    bad.active = true;
    anims.push_back(bad);
    AnimMotion empty;
    empty.prim_id = 11;
    empty.active = true;
    anims.push_back(empty);
    AnimMotion zero;
    zero.prim_id = 12;
    zero.steps = {{0, 3}, {0, 4}};
    // An index past the two steps, which must be brought into range before a step is read.
    zero.current = 9;
    zero.active = true;
    anims.push_back(zero);
    update_anims(anims, prims, 1000);
    // Records that cannot run are skipped and stay in the list.
    EXPECT_EQ(anims.size(), 4u);
    EXPECT_EQ(prims.get(11).attr & kPrimAttrChanged, 0u);
    // Zero-length steps count as 1 ms: 1000 ms from a stale index ends on step 1 with 1 ms left.
    EXPECT_EQ(anims[3].current, 1u);
    EXPECT_EQ(anims[3].time_left_ms, 1);
}

TEST(AnimUpdate, FinishedPrimLosesEveryAnimationOthersKeepOrder) {
    PrimManager prims;
    AnimMotions anims;
    ASSERT_TRUE(start_anim(anims, 10, 20, 30, AnimMode::Once).ok());
    ASSERT_TRUE(start_anim(anims, 11, 21, 100, AnimMode::Loop).ok());
    AnimMotion second;  // a second animation of prim 10 (only transiently possible)
    second.prim_id = 10;
    second.steps = {{500, 22}};
    second.time_left_ms = 500;
    second.active = true;
    // Appended by hand, because start_anim would have removed the first record of prim 10.
    anims.push_back(second);
    ASSERT_TRUE(start_anim(anims, 12, 23, 100, AnimMode::Loop).ok());
    update_anims(anims, prims, 40);
    // The first record ends after 30 of the 40 ms. The second still has 460 ms left but goes with
    // it, because removal is by prim id.
    ASSERT_EQ(anims.size(), 2u);
    EXPECT_EQ(anims[0].prim_id, 11);
    EXPECT_EQ(anims[1].prim_id, 12);
    EXPECT_EQ(prims.get(10).sprt, 22);  // the later record wrote last in this frame
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

/*
 * Checks the easing curves and the containers that animate a prim's position, alpha, angle, scale
 * factor and z over time. A container keeps its motions as records in slots: push fills one,
 * update adds the frame's delta in milliseconds to the elapsed time and writes the eased value
 * into the PrimManager passed in, and stop or reaching the duration frees the slot. The tests
 * therefore read values from the prims, and the state of a motion from test(), the records and the
 * free list. Containers share nothing but the prims they write to.
 */
#include "engine/subsystem/resources/motion_manager/prim_motion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {
namespace {

// It sits two levels down, so a pause can be tried on its parent 3 as well as on the root.
constexpr int16_t kPrim = 5;

// A tree with prim 5 under group 3 under the root.
PrimManager scene() {
    PrimManager prims;
    prims.add_child(0, 3);
    prims.add_child(3, kPrim);
    prims.set_type(kPrim, PrimTypeSprt);
    return prims;
}

// update() sets this bit, so a test clears it first to prove that one particular update set it
// again.
void clear_changed(PrimManager& prims, int16_t id) { prims.get_mut(id).attr &= ~kPrimAttrChanged; }

// ---- easing ----------------------------------------------------------------------------------------

struct EaseCase {
    MotionType type;
    // Expected x on the way from 0 to 100. Accelerate gives 100 * 0.25^2 = 6.25, stored as 6.
    // Decelerate gives 44 because 56.25 is cut to 56 before it is taken from 100; cutting the
    // exact 43.75 would give 43.
    int16_t at250, at500, at750;
};

TEST(PrimMotionEasing, MoveFrom0To100Over1000MsFollowsEachCurve) {
    const EaseCase cases[] = {
        {MotionType::Linear, 25, 50, 75},     {MotionType::Accelerate, 6, 25, 56}, {MotionType::Decelerate, 44, 75, 94},
        {MotionType::Rebound, 12, 50, 88},    {MotionType::Bounce, 38, 50, 62},
    };
    for (const EaseCase& c : cases) {
        SCOPED_TRACE(motion_type_name(c.type));
        PrimManager prims = scene();
        MoveMotionContainer moves;
        moves.push(kPrim, 0, 0, 100, -100, 1000, c.type, false);
        std::vector<int16_t> xs, ys;
        for (int i = 0; i < 3; ++i) {
            moves.update(prims, 250);
            xs.push_back(prims.get(kPrim).x);
            ys.push_back(prims.get(kPrim).y);
        }
        EXPECT_EQ(xs, (std::vector<int16_t>{c.at250, c.at500, c.at750}));
        // The y axis mirrors x (truncation toward zero on the negative side).
        EXPECT_EQ(ys, (std::vector<int16_t>{static_cast<int16_t>(-c.at250), static_cast<int16_t>(-c.at500),
                                            static_cast<int16_t>(-c.at750)}));
        // The fourth step brings elapsed to 1000, where the destination itself is written and the
        // record ends.
        moves.update(prims, 250);
        EXPECT_EQ(prims.get(kPrim).x, 100);
        EXPECT_EQ(prims.get(kPrim).y, -100);
        EXPECT_FALSE(moves.test(kPrim));
    }
}

TEST(PrimMotionEasing, DivisionsTruncateTowardZero) {
    // 100 / 3 is cut to 33, and 100 - 33 = 67. Rounding the negative quotient down would give 66.
    EXPECT_EQ(ease(MotionType::Linear, 100, 0, 1, 3), 67);
    // The half-way value -50.5 is cut to -50 and the quarter -12.625 to -12, and -50 + 12 = -38.
    // Cutting the exact result -37.875 once would give -37, so the divisions are cut one by one.
    EXPECT_EQ(ease(MotionType::Bounce, 0, -101, 250, 1000), -38);
    EXPECT_EQ(ease(MotionType::Rebound, 0, -101, 250, 1000), -12);
}

TEST(PrimMotionEasing, ProductsBeyond64BitsAreExact) {
    // d * u^2 is about 3.9e20 here, far beyond 64 bits.
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    // The exact curve value lies about 28633.07 below hi; cutting the moved distance to a whole
    // number makes that 28634, so the last digit shows any rounding in the product.
    EXPECT_EQ(ease(MotionType::Accelerate, lo, hi, 299999, 300000), 2147455013);
    EXPECT_EQ(ease(MotionType::Linear, lo, hi, 1, 2), -1);
    EXPECT_EQ(ease(MotionType::Decelerate, lo, hi, 0, 300000), lo);
}

TEST(PrimMotionEasing, ZeroDivisorsGiveTheSource) {
    // Rebound and Bounce over 1 ms have a half-way point of 0; a zero delta leaves u = 0 there.
    EXPECT_EQ(ease(MotionType::Rebound, 7, 90, 0, 1), 7);
    EXPECT_EQ(ease(MotionType::Bounce, 7, 90, 0, 1), 7);
    EXPECT_EQ(ease(MotionType::Linear, 7, 90, 0, 0), 7);

    PrimManager prims = scene();
    MoveMotionContainer moves;
    moves.push(kPrim, 7, 7, 90, 90, 1, MotionType::Bounce, false);
    // A delta of 0 keeps elapsed at 0, short of the 1 ms duration, so the source is written and
    // the motion goes on.
    moves.update(prims, 0);
    EXPECT_EQ(prims.get(kPrim).x, 7);
    EXPECT_TRUE(moves.test(kPrim));
    moves.update(prims, 1);
    EXPECT_EQ(prims.get(kPrim).x, 90);
    EXPECT_FALSE(moves.test(kPrim));
}

TEST(PrimMotionEasing, ValuesAreStoredAsTheLow16Bits) {
    PrimManager prims = scene();
    MoveMotionContainer moves;
    // A destination held as i32 beyond the i16 range lands as its low 16 bits.
    moves.push(kPrim, 0, 0, 70000, 0, 10, MotionType::Linear, false);
    moves.update(prims, 10);
    EXPECT_EQ(prims.get(kPrim).x, static_cast<int16_t>(70000 - 65536));
}

// ---- advance rules ---------------------------------------------------------------------------------

TEST(PrimMotionUpdate, EachKindWritesItsFieldAndFinishesExactlyAtTheDuration) {
    PrimManager prims = scene();
    AlphaMotionContainer alpha;
    MoveMotionContainer moves;
    RotationMotionContainer rot;
    ScaleMotionContainer scale;
    ZMotionContainer z;
    ASSERT_TRUE(alpha.push(kPrim, 0, 200, 100, AlphaMotionType::Linear, false).ok());
    moves.push(kPrim, 0, 0, 10, 20, 100, MotionType::Linear, false);
    rot.push(kPrim, 0, 3000, 100, MotionType::Linear, false);
    scale.push(kPrim, 1000, 1000, 2000, 500, 100, MotionType::Linear, false);
    z.push(kPrim, 100, 300, 100, MotionType::Linear, false);

    auto step = [&](int32_t delta) {
        alpha.update(prims, delta);
        moves.update(prims, delta);
        rot.update(prims, delta);
        scale.update(prims, delta);
        z.update(prims, delta);
    };
    step(50);
    // p is a reference, so the checks after the second step see the new values without another
    // get().
    const Prim& p = prims.get(kPrim);
    EXPECT_EQ(p.alpha, 100);
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 10);
    EXPECT_EQ(p.angle, 1500);
    EXPECT_EQ(p.factor, (PrimPair{1500, 750}));
    EXPECT_EQ(p.z, 200);
    EXPECT_TRUE(alpha.test(kPrim) && moves.test(kPrim) && rot.test(kPrim) && scale.test(kPrim) && z.test(kPrim));

    step(50);  // elapsed == duration
    EXPECT_EQ(p.alpha, 200);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    EXPECT_EQ(p.angle, 3000);
    EXPECT_EQ(p.factor, (PrimPair{2000, 500}));
    EXPECT_EQ(p.z, 300);
    EXPECT_FALSE(alpha.test(kPrim) || moves.test(kPrim) || rot.test(kPrim) || scale.test(kPrim) || z.test(kPrim));
    // Finishing must also give the slot back, or finished motions would use up the table.
    EXPECT_EQ(alpha.free_list.in_use(), 0u);
}

TEST(PrimMotionUpdate, NegativeDeltaFinishesNonReverseMotionsAndAdvancesReverseOnes) {
    PrimManager prims = scene();
    prims.add_child(0, 6);
    MoveMotionContainer moves;
    moves.push(kPrim, 0, 0, 100, 100, 1000, MotionType::Linear, false);
    moves.push(6, 0, 0, 100, 100, 1000, MotionType::Linear, true);
    // The same delta sends the non-reverse motion straight to its end, while the reverse one
    // counts it as 250 ms: 100 * 250 / 1000 = 25.
    moves.update(prims, -250);
    EXPECT_EQ(prims.get(kPrim).x, 100);
    EXPECT_FALSE(moves.test(kPrim));
    EXPECT_EQ(prims.get(6).x, 25);  // |delta|
    EXPECT_TRUE(moves.test(6));

    AlphaMotionContainer alpha;
    ASSERT_TRUE(alpha.push(kPrim, 0, 255, 1000, AlphaMotionType::Linear, false).ok());
    ASSERT_TRUE(alpha.push(6, 0, 255, 1000, AlphaMotionType::Linear, true).ok());
    alpha.update(prims, -500);
    EXPECT_EQ(prims.get(kPrim).alpha, 255);
    // 255 * 500 / 1000 = 127.5, cut to 127.
    EXPECT_EQ(prims.get(6).alpha, 127);
    EXPECT_EQ(alpha.free_list.in_use(), 1u);
}

TEST(PrimMotionUpdate, ZeroDeltaRewritesTheSameValueAndMarksThePrim) {
    PrimManager prims = scene();
    RotationMotionContainer rot;
    rot.push(kPrim, 0, 1000, 1000, MotionType::Linear, false);
    rot.update(prims, 300);
    // The 300 ms step has set the bit; without clearing it the last check would prove nothing
    // about the zero delta.
    clear_changed(prims, kPrim);
    rot.update(prims, 0);
    EXPECT_EQ(prims.get(kPrim).angle, 300);
    EXPECT_EQ(rot.records[0].elapsed, 300);
    EXPECT_NE(prims.get(kPrim).attr & kPrimAttrChanged, 0u);
}

TEST(PrimMotionUpdate, PausedAncestorFreezesMotionsBelowIt) {
    PrimManager prims = scene();
    ZMotionContainer z;
    z.push(kPrim, 0, 100, 100, MotionType::Linear, false);
    prims.get_mut(3).paused = true;
    z.update(prims, 50);
    EXPECT_EQ(prims.get(kPrim).z, 0);
    // Time spent paused is not counted: the next 50 ms after unpausing give 50, not the end value
    // 100.
    EXPECT_EQ(z.records[0].elapsed, 0);
    prims.get_mut(3).paused = false;
    z.update(prims, 50);
    EXPECT_EQ(prims.get(kPrim).z, 50);

    // The root pauses everything linked below it.
    prims.get_mut(0).paused = true;
    z.update(prims, 50);
    EXPECT_EQ(prims.get(kPrim).z, 50);

    // An unlinked prim is gated by its own flag only.
    prims.add_child(0, 9);
    // With its link cut, prim 9 no longer reaches the paused root, so its motion runs.
    prims.unlink(9);
    z.push(9, 0, 100, 100, MotionType::Linear, false);
    z.update(prims, 50);
    EXPECT_EQ(prims.get(9).z, 50);
    prims.get_mut(9).paused = true;
    z.update(prims, 50);
    EXPECT_EQ(prims.get(9).z, 50);
}

TEST(PrimMotionUpdate, ParentCycleEndsThePauseWalk) {
    PrimManager prims;
    // Parents are written directly to form a loop, 1 to 2 to 1; a walk that followed them blindly
    // would never return.
    prims.get_mut(1).parent = 2;
    prims.get_mut(2).parent = 1;
    prims.get_mut(7).parent = 5000;  // out of the table
    EXPECT_FALSE(prim_motion_paused(prims, 1));
    EXPECT_FALSE(prim_motion_paused(prims, 7));
    prims.get_mut(2).paused = true;
    // The loop does not hide a pause: the walk from 1 still visits 2 before it gives up.
    EXPECT_TRUE(prim_motion_paused(prims, 1));

    MoveMotionContainer moves;
    moves.push(7, 0, 0, 10, 10, 10, MotionType::Linear, false);
    moves.update(prims, 10);
    EXPECT_EQ(prims.get(7).x, 10);
}

TEST(PrimMotionUpdate, RecordsWithoutAValidPrimIndexAreSkipped) {
    PrimManager prims = scene();
    MoveMotionContainer moves;
    moves.push(5000, 0, 0, 10, 10, 10, MotionType::Linear, false);  // low 16 bits 5000: no prim
    moves.push(0xFFFF, 0, 0, 10, 10, 10, MotionType::Linear, false);  // -1 as i16
    // 65536 + 5 = 65541 keeps 5 in its low 16 bits, so the value lands on prim 5.
    moves.push(65536 + kPrim, 0, 0, 10, 10, 10, MotionType::Linear, false);  // the prim index is the low 16 bits
    moves.update(prims, 10);
    // A skipped record does not end, even though the delta equals its duration; it still counts as
    // running.
    EXPECT_TRUE(moves.test(5000));
    EXPECT_TRUE(moves.test(0xFFFF));
    EXPECT_FALSE(moves.test(65536 + kPrim));
    EXPECT_EQ(prims.get(kPrim).x, 10);
}

TEST(PrimMotionUpdate, StopKeepsTheIntermediateValue) {
    PrimManager prims = scene();
    ScaleMotionContainer scale;
    scale.push(kPrim, 1000, 1000, 2000, 2000, 100, MotionType::Linear, false);
    scale.update(prims, 30);
    // At 30 of 100 ms the factor is 1000 + 1000 * 30 / 100 = 1300; stop() leaves it there, and the
    // later 100 ms find no motion to finish.
    scale.stop(kPrim);
    scale.update(prims, 100);
    EXPECT_EQ(prims.get(kPrim).factor, (PrimPair{1300, 1300}));
    EXPECT_FALSE(scale.test(kPrim));
}

TEST(PrimMotionUpdate, ImmediateAlphaShowsTheSourceUntilTheLastFrame) {
    PrimManager prims = scene();
    AlphaMotionContainer alpha;
    ASSERT_TRUE(alpha.push(kPrim, 0, 255, 100, AlphaMotionType::Immediate, false).ok());
    // 3 * 30 = 90 ms stays short of 100; the extra 10 ms below reach the duration and switch alpha
    // to 255 in one go.
    for (int i = 0; i < 3; ++i) {
        clear_changed(prims, kPrim);
        alpha.update(prims, 30);
        EXPECT_EQ(prims.get(kPrim).alpha, 0);
        EXPECT_NE(prims.get(kPrim).attr & kPrimAttrChanged, 0u);  // marked although unchanged
    }
    alpha.update(prims, 10);
    EXPECT_EQ(prims.get(kPrim).alpha, 255);
    EXPECT_FALSE(alpha.test(kPrim));
}

TEST(PrimMotionUpdate, HugeDeltasSaturateElapsedInsteadOfWrapping) {
    PrimManager prims = scene();
    MoveMotionContainer moves;
    moves.push(kPrim, 0, 0, 100, 0, 300000, MotionType::Linear, true);
    // Elapsed is 10 before the huge step, so adding the saturated delta would overflow an i32 if
    // the sum were not saturated too.
    moves.update(prims, 10);
    moves.update(prims, std::numeric_limits<int32_t>::min());  // reverse: |delta| saturates to i32 max
    EXPECT_EQ(prims.get(kPrim).x, 100);
    EXPECT_FALSE(moves.test(kPrim));
    EXPECT_EQ(advance_elapsed(std::numeric_limits<int32_t>::max() - 1, 5), std::numeric_limits<int32_t>::max());
}

// ---- slots -----------------------------------------------------------------------------------------

TEST(PrimMotionSlots, MoveSlotsAreHandedOutInOrderAndReusedAtOnce) {
    MoveMotionContainer moves;
    for (int32_t prim = 1; prim <= 3; ++prim) moves.push(prim, 0, 0, 1, 1, 100, MotionType::Linear, false);
    EXPECT_EQ(moves.records[0].prim_id, 1);
    EXPECT_EQ(moves.records[1].prim_id, 2);
    EXPECT_EQ(moves.records[2].prim_id, 3);
    EXPECT_EQ(moves.high_water, 3u);

    moves.stop(1);
    // Slot 0, just freed, is taken before the untouched slot 3.
    moves.push(9, 0, 0, 1, 1, 100, MotionType::Linear, false);
    EXPECT_EQ(moves.records[0].prim_id, 9);

    // A second push on the same prim replaces the first in the same slot, with the new sources.
    moves.push(2, 40, 50, 1, 1, 100, MotionType::Accelerate, false);
    EXPECT_EQ(moves.records[1].prim_id, 2);
    EXPECT_EQ(moves.records[1].src_x, 40);
    EXPECT_EQ(moves.records[1].type, MotionType::Accelerate);
    EXPECT_EQ(moves.running_count(), 3u);
    EXPECT_EQ(moves.high_water, 3u);
}

TEST(PrimMotionSlots, AlphaSlotsFollowTheCountedFreeList) {
    AlphaMotionContainer alpha;
    for (int32_t prim = 1; prim <= 3; ++prim) {
        ASSERT_TRUE(alpha.push(prim, 0, 1, 100, AlphaMotionType::Linear, false).ok());
    }
    // After three pushes the count is 3. The stop lowers it to 2 and puts slot 1 in entry [2],
    // which the next push takes.
    alpha.stop(2);  // slot 1 back
    ASSERT_TRUE(alpha.push(4, 0, 1, 100, AlphaMotionType::Linear, false).ok());
    EXPECT_EQ(alpha.records[1].prim_id, 4);

    alpha.stop(1);  // slot 0: count 3 -> 2, entry [2] = 0
    alpha.stop(3);  // slot 2: count 2 -> 1, entry [1] = 2
    // Pushes read the entries upwards from the count: [1] holds slot 2, then [2] holds slot 0, so
    // the slot freed last is reused first.
    ASSERT_TRUE(alpha.push(5, 0, 1, 100, AlphaMotionType::Linear, false).ok());
    ASSERT_TRUE(alpha.push(6, 0, 1, 100, AlphaMotionType::Linear, false).ok());
    EXPECT_EQ(alpha.records[2].prim_id, 5);
    EXPECT_EQ(alpha.records[0].prim_id, 6);
    EXPECT_EQ(alpha.records[2].slot, 2);
}

TEST(PrimMotionSlots, The257thAlphaMotionFails) {
    AlphaMotionContainer alpha;
    for (int32_t prim = 1; prim <= 256; ++prim) {
        ASSERT_TRUE(alpha.push(prim, 0, 1, 100, AlphaMotionType::Linear, false).ok());
    }
    VoidResult r = alpha.push(300, 0, 1, 100, AlphaMotionType::Linear, false);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "Failed to allocate new motion");
    EXPECT_FALSE(alpha.test(300));

    // Replacing a prim's own motion still works: its slot is given back first.
    EXPECT_TRUE(alpha.push(7, 9, 9, 100, AlphaMotionType::Linear, false).ok());
    // Prim 7 took slot 6 when the table was filled, and gets the same slot back, now with source
    // 9.
    EXPECT_EQ(alpha.records[6].src, 9);
}

TEST(PrimMotionSlots, The513thMoveIsSilentlyNotStarted) {
    MoveMotionContainer moves;
    for (int32_t prim = 1; prim <= 512; ++prim) moves.push(prim, 0, 0, 1, 1, 100, MotionType::Linear, false);
    EXPECT_EQ(moves.running_count(), 512u);
    // No error is reported here, so test() is how a caller learns that the move did not start.
    moves.push(600, 0, 0, 1, 1, 100, MotionType::Linear, false);
    EXPECT_FALSE(moves.test(600));
    EXPECT_EQ(moves.running_count(), 512u);
    EXPECT_EQ(moves.high_water, 512u);
}

TEST(PrimMotionSlots, PushWithoutACurveOnlyEndsTheRunningMotion) {
    RotationMotionContainer rot;
    rot.push(4, 0, 10, 100, MotionType::Linear, false);
    // MotionType::None is not a curve: the old motion is ended first, and no new one takes its
    // place.
    rot.push(4, 0, 10, 100, MotionType::None, false);
    EXPECT_FALSE(rot.test(4));
    EXPECT_EQ(rot.running_count(), 0u);
    // The free list holds the full number of slots again, so neither push kept one.
    EXPECT_EQ(rot.free_list.entries().size(), kPrimMotionSlots);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

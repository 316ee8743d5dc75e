/*
 * Checks the four-entry table that animates mouths. set_lip fills an entry, lip_sync switches it
 * between set up and running, and update_lips steps running entries while their channel's playing
 * flag is set, writing the frame's image into the prim's graph_id. Time left over in a frame is
 * carried to the next, and a negative delta closes the mouths at once.
 */
#include "engine/subsystem/resources/motion_manager/lip.h"

#include <gtest/gtest.h>

#include <array>

namespace lumo::subsystem::resources::motion_manager {
namespace {

// Each frame is a graph id and a duration in milliseconds. The durations differ so that elapsed
// time shows which frame was left.
constexpr LipFrame kA{100, 80};
constexpr LipFrame kB{101, 40};
constexpr LipFrame kC{102, 20};

// A negative channel leaves all four flags false, meaning silence; other values must be below 4.
std::array<bool, 4> playing_channel(int channel) {
    std::array<bool, 4> flags{};
    if (channel >= 0) flags[channel] = true;
    return flags;
}

TEST(LipSetUp, FillsFramesAndPicksEntries) {
    LipMotions lips;
    for (const auto& lip : lips) {
        EXPECT_EQ(lip.prim_id, -1);
        EXPECT_EQ(lip.state, kLipFree);
    }
    set_lip(lips, 7, 1, kA, kB, std::nullopt);
    // The cycle is A, B, C, B, and without a third frame A takes C's place.
    EXPECT_EQ(lips[0].frames, (std::array<LipFrame, 4>{kA, kB, kA, kB}));
    EXPECT_EQ(lips[0].channel, 1);
    EXPECT_EQ(lips[0].prim_id, 7);
    EXPECT_EQ(lips[0].state, kLipSetUp);

    set_lip(lips, 8, 2, kA, kB, kC);
    EXPECT_EQ(lips[1].frames, (std::array<LipFrame, 4>{kA, kB, kC, kB}));
    set_lip(lips, 9, 0, kA, kB, kC);
    set_lip(lips, 10, 0, kA, kB, kC);
    // Prims 7 to 10 now hold all four entries, so this copy shows whether the fifth call altered
    // anything.
    const LipMotions full = lips;
    set_lip(lips, 11, 0, kA, kB, kC);  // a fifth prim is ignored
    EXPECT_EQ(lips, full);

    // The prim's own entry is reused, and a running entry goes back to set up.
    PrimManager prims;
    lip_sync(lips, prims, 9, true);
    EXPECT_EQ(lips[2].state, kLipRunning);
    set_lip(lips, 9, 3, kB, kC, std::nullopt);
    EXPECT_EQ(lips[2].state, kLipSetUp);
    EXPECT_EQ(lips[2].channel, 3);
    EXPECT_EQ(lips[2].frames[0], kB);

    clear_lip(lips, 8);
    EXPECT_EQ(lips[1], LipMotion{});
    // The cleared entry is the one free place in the table, so the new prim lands there.
    set_lip(lips, 12, 0, kA, kB, kC);
    EXPECT_EQ(lips[1].prim_id, 12);
}

TEST(LipSync, OffRestoresFrameAOnlyWhenRunning) {
    PrimManager prims;
    LipMotions lips;
    set_lip(lips, 7, 1, kA, kB, std::nullopt);
    // 55 is the id of no frame, so an unwanted write to the prim would show.
    prims.get_mut(7).graph_id = 55;
    lip_sync(lips, prims, 7, false);  // only set up: the graph stays
    EXPECT_EQ(prims.get(7).graph_id, 55);
    EXPECT_EQ(lips[0].state, kLipSetUp);

    lip_sync(lips, prims, 7, true);
    // 100 ms is past A's 80, so the mouth has moved on to B before it is switched off.
    update_lips(lips, prims, 100, playing_channel(1));
    EXPECT_EQ(prims.get(7).graph_id, 101);
    lip_sync(lips, prims, 7, false);
    EXPECT_EQ(prims.get(7).graph_id, 100);
    EXPECT_EQ(lips[0].state, kLipSetUp);
    EXPECT_EQ(lips[0].frame, 0);
    EXPECT_EQ(lips[0].elapsed, 0u);
    EXPECT_FALSE(lips[0].speaking);

    lip_sync(lips, prims, 99, true);  // no entry: nothing
    EXPECT_EQ(lips[0].state, kLipSetUp);
}

TEST(LipUpdate, MouthFollowsTheChannel) {
    PrimManager prims;
    LipMotions lips;
    set_lip(lips, 7, 2, kA, kB, kC);
    lip_sync(lips, prims, 7, true);
    prims.get_mut(7).graph_id = 55;

    // Silent channel: nothing moves, elapsed does not grow.
    update_lips(lips, prims, 500, playing_channel(1));
    EXPECT_EQ(prims.get(7).graph_id, 55);
    EXPECT_EQ(lips[0].elapsed, 0u);

    // Playing: mouth opens from frame A and advances.
    update_lips(lips, prims, 50, playing_channel(2));
    EXPECT_TRUE(lips[0].speaking);
    EXPECT_EQ(prims.get(7).graph_id, 100);
    EXPECT_EQ(lips[0].elapsed, 50u);
    update_lips(lips, prims, 30, playing_channel(2));  // 80 = A's duration
    EXPECT_EQ(lips[0].frame, 1);
    EXPECT_EQ(prims.get(7).graph_id, 101);
    // 65 = 40 + 20 + 5: B and C are used up and 5 ms remain in the fourth frame, which shows B's
    // image again.
    update_lips(lips, prims, 65, playing_channel(2));  // B 40, C 20, 5 left in B
    EXPECT_EQ(lips[0].frame, 3);
    EXPECT_EQ(lips[0].elapsed, 5u);
    EXPECT_EQ(prims.get(7).graph_id, 101);

    // The channel stops: mouth closed.
    update_lips(lips, prims, 16, playing_channel(-1));
    EXPECT_FALSE(lips[0].speaking);
    EXPECT_EQ(lips[0].frame, 0);
    EXPECT_EQ(prims.get(7).graph_id, 100);

    // A channel beyond the flags counts as silent.
    lips[0].channel = 9;
    update_lips(lips, prims, 100, playing_channel(2));
    EXPECT_FALSE(lips[0].speaking);
}

TEST(LipUpdate, AtMostEightAdvancesPerFrame) {
    PrimManager prims;
    LipMotions lips;
    set_lip(lips, 7, 0, {100, 10}, {101, 10}, LipFrame{102, 10});
    lip_sync(lips, prims, 7, true);
    // Eight advances of 10 ms use 80 of the 1000, leaving 920, and two rounds of four frames end
    // at frame 0.
    update_lips(lips, prims, 1000, playing_channel(0));
    EXPECT_EQ(lips[0].frame, 0);  // 8 advances: back to frame 0
    EXPECT_EQ(lips[0].elapsed, 920u);
    // The backlog is kept: 920 + 1 - 80 = 841.
    update_lips(lips, prims, 1, playing_channel(0));
    EXPECT_EQ(lips[0].frame, 0);
    EXPECT_EQ(lips[0].elapsed, 841u);

    // Zero durations count as 1 ms; elapsed saturates.
    set_lip(lips, 8, 0, {100, 0}, {101, -5}, std::nullopt);
    lip_sync(lips, prims, 8, true);
    // With speaking already set, the update carries on from the elapsed value preset below and
    // does not open the mouth anew.
    lips[1].speaking = true;
    lips[1].elapsed = 0xFFFFFFF0u;
    update_lips(lips, prims, 0x7FFFFFFF, playing_channel(0));
    // The sum is clamped to the maximum first, then eight advances of 1 ms are taken off.
    EXPECT_EQ(lips[1].elapsed, 0xFFFFFFFFu - 8);
}

TEST(LipUpdate, SkipClosesEveryMouthZeroDoesNothing) {
    PrimManager prims;
    LipMotions lips;
    set_lip(lips, 7, 0, kA, kB, kC);
    set_lip(lips, 8, 1, {200, 10}, {201, 10}, std::nullopt);
    lip_sync(lips, prims, 7, true);
    update_lips(lips, prims, 100, playing_channel(0));
    ASSERT_EQ(prims.get(7).graph_id, 101);
    prims.get_mut(8).graph_id = 77;
    const LipMotions before = lips;

    update_lips(lips, prims, 0, playing_channel(0));
    EXPECT_EQ(lips, before);

    // Skipping resets frame, elapsed and speaking even in an entry that is not running, but leaves
    // each entry's state alone.
    update_lips(lips, prims, -16, playing_channel(0));
    EXPECT_EQ(prims.get(7).graph_id, 100);
    EXPECT_EQ(prims.get(8).graph_id, 200);  // set up only: also snapped to frame A
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lips[i].frame, 0);
        EXPECT_EQ(lips[i].elapsed, 0u);
        EXPECT_FALSE(lips[i].speaking);
    }
    EXPECT_EQ(lips[0].state, kLipRunning);
    EXPECT_EQ(lips[1].state, kLipSetUp);
}

TEST(LipUpdate, GraphIsTheLow16BitsAndBadPrimsAreNotWritten) {
    PrimManager prims;
    LipMotions lips;
    // The low 16 bits are 0xFFFE, which is -2 as a signed 16-bit number.
    set_lip(lips, 7, 0, {0x1FFFE, 10}, kB, std::nullopt);
    lip_sync(lips, prims, 7, true);
    update_lips(lips, prims, 5, playing_channel(0));
    EXPECT_EQ(prims.get(7).graph_id, -2);

    // Both the prim id and the frame index lie outside their tables. Advancing and skipping must
    // each cope with them, and the frame must end up among the four.
    lips[1].prim_id = 5000;  // restored garbage
    lips[1].state = kLipRunning;
    lips[1].frame = 200;
    update_lips(lips, prims, 100, playing_channel(0));
    update_lips(lips, prims, -1, playing_channel(0));
    EXPECT_LT(lips[1].frame, 4);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

/*
 * Feeds keys, pointer buttons and wheel steps into an InputManager and checks the two ways they
 * come out. Changes collect in the new_ fields until latch moves them to down, up, repeat and
 * wheel, while events go into a ring emptied by pop_event. Bits 2 and 3 are derived: 4 or 7 held
 * sets bit 2, and 5 or 6 held sets bit 3.
 */
#include "engine/subsystem/resources/input_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

constexpr uint32_t bit(uint32_t n) { return 1u << n; }

std::vector<InputEvent> drain(InputManager& in) {
    std::vector<InputEvent> out;
    while (auto ev = in.pop_event()) out.push_back(*ev);
    return out;
}

TEST(InputManager, PointerButtonsSetTheDerivedBits) {
    InputManager in;
    in.press(4);
    EXPECT_EQ(in.held, bit(4));
    // 0x14 is bit 4 itself plus the derived bit 2.
    EXPECT_EQ(in.new_down, 0x14u);
    in.release(4);
    EXPECT_EQ(in.new_up, 0x14u);
    InputManager b;
    b.press(5);
    EXPECT_EQ(b.new_down, bit(5) | 0x8u);
    b.key_down(6, false);  // key 6 also stands for bit 3: no second edge
    b.release(5);
    // Key 6 is still held, so derived bit 3 gets no up edge until key 6 is released as well.
    EXPECT_EQ(b.new_up, bit(5));
    b.key_up(6);
    EXPECT_EQ(b.new_up, bit(5) | bit(6) | 0x8u);
}

TEST(InputManager, DerivedBitStaysWhileAnotherSourceIsHeld) {
    InputManager in;
    in.key_down(7, false);
    in.press(4);
    in.release(4);
    EXPECT_EQ(in.new_up & bit(4), bit(4));
    // Button 4 has its own up edge, but key 7 still holds derived bit 2.
    EXPECT_EQ(in.new_up & 0x4u, 0u);
    in.latch();
    EXPECT_EQ(in.state, bit(7) | 0x4u);
}

TEST(InputManager, ClickModeChoosesPressOrReleaseEvents) {
    InputManager in;
    in.set_pointer(30, 40, true);
    in.press(4);
    EXPECT_TRUE(drain(in).empty());  // click mode 0 queues on release
    in.release(4);
    // An event is x, y, kind and inside flag. Button 4 queues kind 2, and button 5 queues kind 3.
    EXPECT_EQ(drain(in), (std::vector<InputEvent>{{30, 40, 2, 1}}));

    in.latch();
    in.click_mode = 1;
    in.set_pointer(5, 6, false);
    in.press(5);
    in.latch();
    EXPECT_EQ(in.down, bit(5) | 0x8u);
    in.press(5);  // already held: no new edge, still an event
    EXPECT_EQ(in.new_down, 0u);
    in.release(5);
    // Both events come from the two presses; in click mode 1 the release adds none.
    EXPECT_EQ(drain(in), (std::vector<InputEvent>{{5, 6, 3, 0}, {5, 6, 3, 0}}));
}

TEST(InputManager, KeyEvents) {
    InputManager in;
    in.set_pointer(7, 8, true);
    in.key_down(0, false);  // keys 0 and 1 queue nothing
    in.key_down(1, false);
    in.key_down(9, true);  // repeats queue nothing
    EXPECT_EQ(in.queued_events(), 0u);
    // A first press sets the repeat bit too, not just a press flagged as a repeat.
    EXPECT_EQ(in.new_repeat, bit(0) | bit(1) | bit(9));
    in.key_down(9, false);
    in.key_down(5, false);  // keys up to 5 carry the inside flag, never the position
    in.key_up(9);
    EXPECT_EQ(drain(in), (std::vector<InputEvent>{{0, 0, 9, 0}, {0, 0, 5, 1}}));
}

TEST(InputManager, RingHoldsSixtyThreeEvents) {
    InputManager in;
    // Keys 10 to 19 are pressed over and over without a release. Each press still queues an event
    // because it is not flagged as a repeat.
    for (int i = 0; i < 64; ++i) in.key_down(10 + (i % 10), false);
    EXPECT_EQ(in.queued_events(), 63u);
    auto events = drain(in);
    ASSERT_EQ(events.size(), 63u);
    EXPECT_EQ(events.front().kind, 10);
    EXPECT_EQ(events.back().kind, 10 + 62 % 10);  // the 64th was dropped
    // The ring wraps around cleanly.
    for (int round = 0; round < 3; ++round) {
        // Three rounds of 40 push 120 more events through the ring, enough to pass its end.
        for (int i = 0; i < 40; ++i) in.key_down(12, false);
        EXPECT_EQ(drain(in).size(), 40u);
    }
}

TEST(InputManager, LatchMovesTheCollectedChanges) {
    InputManager in;
    in.key_down(12, false);
    in.key_down(12, true);
    in.add_wheel(3);
    in.add_wheel(-1);
    in.latch();
    EXPECT_EQ(in.down, bit(12));
    EXPECT_EQ(in.repeat, bit(12));
    EXPECT_EQ(in.wheel, 2);
    EXPECT_EQ(in.state, bit(12));
    EXPECT_EQ(in.new_down | in.new_up | in.new_repeat, 0u);
    EXPECT_EQ(in.new_wheel, 0);
    // A latch without input in between.
    in.latch();
    EXPECT_EQ(in.down | in.up | in.repeat, 0u);
    EXPECT_EQ(in.wheel, 0);
    EXPECT_EQ(in.state, in.held);
}

TEST(InputManager, LatchReplacesBitsTwoAndThreeByTheDerivedOnes) {
    InputManager in;
    in.key_down(2, false);  // a raw key 2 is not a derived bit
    in.key_down(6, false);
    in.latch();
    EXPECT_EQ(in.state, bit(6) | 0x8u);
}

TEST(InputManager, ControlMaskHidesKeyOne) {
    InputManager in;
    in.control_mask = true;
    in.key_down(1, false);
    in.latch();
    EXPECT_EQ(in.state, 0u);
    EXPECT_EQ(in.down, 0u);
    EXPECT_EQ(in.held, bit(1));
    // The mask hides key 1 from state, down and up, while held and repeat still show it.
    EXPECT_EQ(in.repeat, bit(1));
    in.key_up(1);
    in.latch();
    EXPECT_EQ(in.up, 0u);
}

TEST(InputManager, FlashForgetsHeldKeysAndEvents) {
    InputManager in;
    in.key_down(12, false);
    in.key_down(13, false);
    in.add_wheel(4);
    in.latch();
    // Input after the latch, so that flash meets latched values and newly collected ones together.
    in.key_up(13);
    in.key_down(14, false);
    in.add_wheel(1);
    in.flash();
    EXPECT_EQ(in.queued_events(), 0u);
    EXPECT_FALSE(in.pop_event().has_value());
    EXPECT_EQ(in.held | in.new_down | in.new_up | in.new_repeat | in.down | in.state, 0u);
    // Keys 12 and 13 were latched as repeats and stay, while the repeat of key 14 was still being
    // collected and goes.
    EXPECT_EQ(in.repeat, bit(12) | bit(13));  // kept
    EXPECT_EQ(in.wheel, 4);
    EXPECT_EQ(in.new_wheel, 1);
}

TEST(InputManager, HostThreadAndLatchDoNotLoseEdges) {
    InputManager in;
    std::atomic<bool> done{false};
    uint32_t seen_down = 0;
    std::thread host([&] {
        // Every round ends with the key up, so held may show nothing at the time of a latch. A
        // press can then be seen through its edge alone.
        for (int i = 0; i < 2000; ++i) {
            in.key_down(12, false);
            in.key_up(12);
        }
        done = true;
    });
    while (!done) {
        in.latch();
        seen_down |= in.down;
    }
    host.join();
    // Picks up edges made after the loop's last latch, including the case where the thread
    // finished before the loop ran once.
    in.latch();
    seen_down |= in.down;
    EXPECT_EQ(seen_down, bit(12));
    EXPECT_EQ(in.busy.load(), 0);
}

}  // namespace
}  // namespace lumo::subsystem::resources

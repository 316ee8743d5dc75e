/*
 * Exercises the typewriter side of a text manager without fonts or rasters. The tests set up slots
 * through init_slot or by writing their fields, step time with advance_typing, and read the
 * visible units, the wait state and the threads that take_finished_waits hands out. The arguments
 * of advance_typing are the milliseconds passed, the speed used by slots whose own speed is
 * negative, and whether a click wait is released. The remaining tests cover snapshots, clearing,
 * the read-text bits and the history line, all of which work directly on the manager's state.
 */
#include "engine/subsystem/resources/text_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::subsystem::resources {
namespace {

// A slot laid out by hand: `units` reveal units, wait points as given, typing at `speed`.
TextManager typing_slot(uint64_t units, int32_t speed, std::vector<TextWaitPoint> waits = {}) {
    TextManager tm;
    // Has to come before the assignments below: init_slot resets settings and raises relayout,
    // which would undo a relayout flag cleared earlier.
    tm.init_slot(0, 100, 100);
    TextSlot& s = tm.slots[0];
    s.speed = speed;
    s.total_units = units;
    s.wait_points = std::move(waits);
    s.relayout = false;  // keeps reveal away: no rasters here
    return tm;
}

TEST(TextSlots, InitSlotClampsTheBoxAndResetsSettings) {
    TextManager tm;
    TextSlot& s = tm.slots[3];
    s.text_color = {1, 2, 3, 4};
    s.carried = 7;
    s.outline = 5;
    s.notify_thread = 9;
    tm.init_slot(3, -5, 70000);
    EXPECT_EQ(s.box_w, 0);
    // The height wraps at 16 bits instead of stopping at a maximum: 70000 - 65536 = 4464. The
    // negative width ends at 0 and does not wrap.
    EXPECT_EQ(s.box_h, 4464);
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.relayout);
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(s.font_id, -2);
    EXPECT_EQ(s.font_size, 16);
    EXPECT_EQ(s.ruby_size, 12);
    EXPECT_EQ(s.outline, 0);
    // Colours, the notify thread and the carried value stay.
    EXPECT_EQ(s.text_color, (Rgba{1, 2, 3, 4}));
    EXPECT_EQ(s.carried, 7u);
    EXPECT_EQ(s.notify_thread, 9u);
    tm.init_slot(40, 1, 1);  // outside the slots: nothing
}

TEST(TextSlots, ScalesAreCleanedAndSmallChangesIgnored) {
    struct Case {
        float in;
        float want;
    };
    // Finite values are held between 0.5 and 2. Infinity counts as no usable number, so it gives 1
    // like NaN and not the upper bound 2.
    for (Case c : {Case{3.0f, 2.0f}, Case{0.1f, 0.5f}, Case{NAN, 1.0f}, Case{INFINITY, 1.0f}, Case{1.5f, 1.5f}}) {
        TextSlot s;
        s.set_text_scale(c.in);
        EXPECT_FLOAT_EQ(s.text_scale, c.want) << c.in;
    }
    TextSlot s;
    s.active = true;
    // A change of 0.00005 is dropped altogether: the stored scale stays at 1 and no relayout is
    // asked for, whereas the step to 1.2 below does ask for one.
    s.set_text_scale(1.00005f);
    EXPECT_FLOAT_EQ(s.text_scale, 1.0f);
    EXPECT_FALSE(s.relayout);
    s.set_text_scale(1.2f);
    EXPECT_TRUE(s.relayout);

    // This scale has a floor of 1 and no cap at 2, so 2.5 passes unchanged where a text scale
    // would be cut.
    for (Case c : {Case{0.5f, 1.0f}, Case{NAN, 1.0f}, Case{-INFINITY, 1.0f}, Case{2.5f, 2.5f}}) {
        TextSlot h;
        h.set_hidpi_scale(c.in);
        EXPECT_FLOAT_EQ(h.hidpi_scale, c.want) << c.in;
    }
}

TEST(TextSlots, SpeedFiveRevealsOneUnitEveryFiveMilliseconds) {
    TextManager tm = typing_slot(10, 5);
    std::vector<uint64_t> seen;
    // One millisecond is less than a unit costs at this speed, so the remainder has to carry over
    // between calls: the first unit shows on the fifth call and the second on the tenth.
    for (int frame = 0; frame < 12; ++frame) {
        tm.advance_typing(1, 0, false);
        seen.push_back(tm.slots[0].visible_units);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(tm.slots[0].elapsed_ms, 12u);
}

// A larger speed is not slower throughout: 5 means five milliseconds per unit, yet 500 gives two
// units per millisecond. The second step would allow 200 more units and stops at the total of 10.
TEST(TextSlots, SpeedFiveHundredRevealsTwoUnitsPerMillisecond) {
    TextManager tm = typing_slot(10, 500);
    tm.advance_typing(1, 0, false);
    EXPECT_EQ(tm.slots[0].visible_units, 2u);
    tm.advance_typing(100, 0, false);
    EXPECT_EQ(tm.slots[0].visible_units, 10u) << "never beyond the total";
}

TEST(TextSlots, NegativeSpeedUsesTheDefaultSpeed) {
    TextManager tm = typing_slot(10, -1);
    tm.advance_typing(1, 0, false);
    EXPECT_EQ(tm.slots[0].visible_units, 10u) << "default 0 shows everything in the next step";
    TextManager slow = typing_slot(10, -1);
    // With a default of 1 the three milliseconds give three units, so the slot's -1 really takes
    // its pace from the second argument.
    slow.advance_typing(3, 1, false);
    EXPECT_EQ(slow.slots[0].visible_units, 3u);
}

TEST(TextSlots, ClickWaitHoldsUntilResume) {
    // A wait point is a unit position and a duration; the duration -1 holds at unit 4 until a
    // click, however much time passes.
    TextManager tm = typing_slot(10, 1, {{4, -1}});
    tm.slots[0].notify_thread = 2;
    tm.slots[0].notify_pending = true;
    tm.advance_typing(100, 0, false);
    TextSlot& s = tm.slots[0];
    EXPECT_EQ(s.visible_units, 4u);
    EXPECT_TRUE(s.click_wait);
    tm.advance_typing(100, 0, false);
    EXPECT_EQ(s.visible_units, 4u);
    EXPECT_TRUE(tm.take_finished_waits().empty());
    // The release and the typing happen in the same step: the wait ends and the six remaining
    // units appear within these 100 ms.
    tm.advance_typing(100, 0, true);
    EXPECT_FALSE(s.click_wait);
    EXPECT_EQ(s.visible_units, 10u);
    EXPECT_EQ(tm.take_finished_waits(), (std::vector<uint32_t>{2}));
    // Handing out the thread also clears it, so one finished text wakes its thread once.
    EXPECT_FALSE(s.notify_pending);
    EXPECT_FALSE(s.notify_thread);
}

TEST(TextSlots, TimedWaitCountsFromTheNextStep) {
    TextManager tm = typing_slot(10, 1, {{2, 300}});
    TextSlot& s = tm.slots[0];
    tm.advance_typing(5, 0, false);
    EXPECT_EQ(s.visible_units, 2u);
    // Two of the five milliseconds reach unit 2. The other three are not taken off the wait, which
    // still stands at its full 300.
    EXPECT_EQ(s.wait_ms, 300u);
    tm.advance_typing(299, 0, false);
    EXPECT_EQ(s.wait_ms, 1u);
    EXPECT_EQ(s.visible_units, 2u);
    tm.advance_typing(3, 0, false);  // the wait ends and the full 3 ms type on
    EXPECT_EQ(s.wait_ms, 0u);
    EXPECT_EQ(s.visible_units, 5u);
}

TEST(TextSlots, FinishedWaitNeedsTheLastWaitPointPassed) {
    // Every unit visible, but a wait point at the very end is still ahead.
    TextManager tm = typing_slot(4, 0, {{4, -1}});
    TextSlot& s = tm.slots[0];
    s.visible_units = 4;
    s.notify_thread = 1;
    s.notify_pending = true;
    EXPECT_TRUE(tm.take_finished_waits().empty());
    // next_wait is the index of the wait point ahead. Once it equals the number of points, here 1,
    // none is left and the thread may be reported.
    s.next_wait = 1;
    EXPECT_EQ(tm.take_finished_waits(), (std::vector<uint32_t>{1}));
}

TEST(TextSlots, CompleteTypingFinishesActiveUnpausedSlotsOnly) {
    TextManager tm;
    for (uint32_t id : {0u, 1u, 2u, 3u}) {
        tm.init_slot(id, 10, 10);
        TextSlot& s = tm.slots[id];
        s.relayout = false;
        s.speed = 5;
        s.total_units = 8;
        s.wait_points = {{3, -1}, {5, 200}};
        // Thread numbers differ from slot numbers, so the expected 10, 11, 12 shows that threads
        // are reported and not slots.
        s.notify_thread = id + 10;
        s.notify_pending = true;
    }
    // Slot 0 types freely, slot 1 waits for a click, slot 2 waits on time and slot 3 is paused;
    // the pause alone keeps a slot from being completed.
    tm.slots[1].click_wait = true;
    tm.slots[2].wait_ms = 50;
    tm.slots[3].paused = true;
    tm.complete_typing();
    for (uint32_t id : {0u, 1u, 2u}) {
        const TextSlot& s = tm.slots[id];
        EXPECT_EQ(s.visible_units, 8u) << id;
        EXPECT_EQ(s.next_wait, 2u) << id;
        EXPECT_FALSE(s.click_wait);
        EXPECT_EQ(s.wait_ms, 0u);
    }
    EXPECT_EQ(tm.slots[3].visible_units, 0u);
    EXPECT_EQ(tm.take_finished_waits(), (std::vector<uint32_t>{10, 11, 12}));
}

TEST(TextSlots, ClearSlotLeavesAnInactiveSlotAlone) {
    TextManager tm;
    tm.slots[5].source_text = "x";
    tm.clear_slot(5);
    EXPECT_EQ(tm.slots[5].source_text, "x");
    EXPECT_FALSE(tm.slots[5].dirty);
    tm.init_slot(5, 10, 10);
    tm.slots[5].font_size = 30;
    tm.slots[5].set_text("abc");
    tm.clear_slot(5);
    EXPECT_TRUE(tm.slots[5].source_text.empty());
    EXPECT_TRUE(tm.slots[5].items.empty());
    EXPECT_EQ(tm.slots[5].font_size, 30) << "settings stay";
    // An empty slot has nothing to lay out, so the relayout raised by init_slot is withdrawn,
    // while dirty stays set.
    EXPECT_FALSE(tm.slots[5].relayout);
    EXPECT_TRUE(tm.slots[5].dirty);
}

TEST(TextSlots, SnapshotRoundTripAndRestoreClampsVisibleUnits) {
    TextManager tm;
    tm.init_slot(0, 300, 80);
    TextSlot& s = tm.slots[0];
    s.wait_markup = 2;
    s.set_text("a{5}b");
    s.speed = 7;
    s.text_color = {9, 8, 7, 6};
    s.total_units = 10;
    // Beyond the total of 10 on purpose: the snapshot takes the 12 as it is, and the restore
    // brings it down.
    s.visible_units = 12;
    s.wait_points = {{1, 500}};
    TextSlotSnapshotV1 snap = snapshot_slot(s);
    TextSlot back;
    back.hidpi_scale = 3.0f;
    restore_slot(back, snap);
    EXPECT_EQ(snapshot_slot(back).source_text, "a{5}b");
    EXPECT_EQ(back.visible_units, 10u);
    // The items are rebuilt from the source text; with wait markup on, "a{5}b" gives a, the wait
    // and b.
    EXPECT_EQ(back.items.size(), 3u) << "re-tokenised with the restored switches";
    EXPECT_FLOAT_EQ(back.hidpi_scale, 1.0f);
    EXPECT_TRUE(back.relayout);
    EXPECT_TRUE(back.dirty);
    // The clamped count is the one expected difference from the first snapshot, so it is adjusted
    // before the two are compared whole.
    snap.char_shown = 10;
    EXPECT_EQ(snapshot_slot(back), snap);
}

TEST(TextSlots, ReadMarkerSetsOneBitPerLiteral) {
    TextManager tm;
    EXPECT_TRUE(tm.mark_read(0));
    EXPECT_FALSE(tm.mark_read(0));
    EXPECT_TRUE(tm.mark_read(8388607));
    EXPECT_FALSE(tm.mark_read(8388607));
    EXPECT_FALSE(tm.mark_read(8388608)) << "beyond the bit set";
    EXPECT_EQ(tm.read_text[0], 1u);
    // The bits lie in 32-bit words: 8388607 = 262143 × 32 + 31, which is the top bit of word
    // 262143, the last one.
    EXPECT_EQ(tm.read_text[262143], 0x80000000u);
}

TEST(TextSlots, HistoryLineNeedsALetter) {
    TextManager tm;
    tm.note_history_line("……！？ 123", std::string_view("A"));
    EXPECT_FALSE(tm.history_text);
    // Ruby keeps its base text, CR LF becomes LF and the outer blanks go. Two leading question
    // marks are enough to mask the name, and the mask is three marks long.
    tm.note_history_line("  [かん|漢]字\r\nです\r ", std::string_view("？？太郎"));
    EXPECT_EQ(tm.history_text, "漢字\nです");
    EXPECT_EQ(tm.history_speaker, "？？？") << "a hidden name stays hidden";
    tm.note_history_line("next", std::string_view(" {5} "));
    EXPECT_EQ(tm.history_text, "next");
    EXPECT_FALSE(tm.history_speaker) << "an empty speaker is none";
}

}  // namespace
}  // namespace lumo::subsystem::resources

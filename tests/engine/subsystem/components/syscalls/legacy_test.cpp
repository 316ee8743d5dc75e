/*
 * Checks the legacy syscalls: character records, config values, text data and page history per
 * slot, the recent line and the save titles. Their tables live outside the World, so the fixture
 * resets them before and after a test. The page history works on text slots through a
 * LegacyTextSlots object, for which FakeSlots stands in. A page leaves the live map through
 * snapshot() and returns through restore() when TextHistory shows it. Page 0 is the current page,
 * and higher numbers are older.
 */
#include "engine/subsystem/components/syscalls/legacy.h"

#include "engine/subsystem/world.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

#include <map>

namespace lumo::subsystem::components::syscalls {
namespace {

using testing::call;

Variant I(int32_t v) { return Variant::from_int(v); }
Variant S(std::string s) { return Variant::from_string(std::move(s)); }
const Variant N;

// Text slots as plain strings: enough to see which state the page history shows.
struct FakeState : LegacySlotState {
    std::string text;
    uint32_t text_color = 0;
    uint32_t outline_color = 0;
    bool complete = false;
};

class FakeSlots : public LegacyTextSlots {
public:
    LegacySlotSnapshot snapshot(World&, uint32_t slot) override {
        auto s = std::make_shared<FakeState>(live[slot]);
        return s;
    }
    // The cast holds because the states handed back were made by snapshot() or as_history_page()
    // of this same class. The page step restores without refresh, so the two counters can differ.
    void restore(World&, uint32_t slot, const LegacySlotState& state, bool refresh) override {
        live[slot] = static_cast<const FakeState&>(state);
        ++restores;
        if (refresh) ++refreshes;
    }
    // Colours a copy and leaves the stored page alone. The complete flag lets a test tell a
    // history page from the live one.
    LegacySlotSnapshot as_history_page(const LegacySlotState& state, uint32_t text, uint32_t outline) override {
        auto copy = std::make_shared<FakeState>(static_cast<const FakeState&>(state));
        copy->text_color = text;
        copy->outline_color = outline;
        copy->complete = true;
        return copy;
    }
    std::map<uint32_t, FakeState> live;
    int restores = 0;
    int refreshes = 0;
};

// The leading :: is needed: inside this namespace, plain testing finds lumo::testing, where call
// comes from, and not GoogleTest.
class LegacyTables : public ::testing::Test {
protected:
    void SetUp() override { reset_legacy_state(); }
    // Takes the slots out again, which SetUp does not do; without it a test that sets no slots
    // would inherit those of the test before.
    void TearDown() override {
        set_legacy_text_slots(nullptr);
        reset_legacy_state();
    }

    // TextClear of a slot as the text syscalls do it: the page step, then the slot is emptied.
    void clear(int32_t slot) {
        // The page step must see the slot's text, because it stores it as a page; emptying the
        // slot first would fill the history with blank pages.
        text_page_step(world, slot);
        slots->live[static_cast<uint32_t>(slot)] = FakeState{};
    }

    World world;
    std::shared_ptr<FakeSlots> slots = std::make_shared<FakeSlots>();
};

TEST_F(LegacyTables, ChrAddChecksItsArgumentsNormalisesTheFolderAndStopsAt32) {
    world.motion_manager.colors.colors[5] = 0x11223344;
    // The record takes the colour value found at index 5 and keeps the index as well. Backslashes
    // become slashes and a final slash is added, but an empty folder stays empty and c/ gets no
    // second slash.
    call(world, "ChrAdd", {S("Ann"), I(5), I(40), S("chara\\ann")});
    call(world, "ChrAdd", {S("Ben"), I(1), I(100), S("")});
    call(world, "ChrAdd", {Variant::from_const_string("Cy", 3), I(2), I(0), S("c/")});
    auto records = legacy_characters();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (CharacterRecord{"Ann", "chara/ann/", 0x11223344, 40, 5}));
    EXPECT_EQ(records[1].folder, "");
    EXPECT_EQ(records[2].folder, "c/");

    // Each row breaks one rule: volume above 100, colour index above 255 or below 0, a name or
    // folder that is no string, a missing folder.
    for (const auto& bad : std::vector<SyscallArgs>{{S("x"), I(1), I(101), S("f")},
                                                    {S("x"), I(256), I(1), S("f")},
                                                    {S("x"), I(-1), I(1), S("f")},
                                                    {N, I(1), I(1), S("f")},
                                                    {S("x"), I(1), I(1), I(3)},
                                                    {S("x"), I(1), I(1)}})
        call(world, "ChrAdd", bad);
    EXPECT_EQ(legacy_characters().size(), 3u);

    // Three records exist already, so 32 - 3 = 29 of the 40 fit: n0 to n28. Later ones are dropped
    // and push nothing out.
    for (int i = 0; i < 40; ++i) call(world, "ChrAdd", {S("n" + std::to_string(i)), I(0), I(1), S("")});
    records = legacy_characters();
    ASSERT_EQ(records.size(), kMaxCharacterRecords);
    EXPECT_EQ(records.back().name, "n28");
}

TEST_F(LegacyTables, ChrGetVolAndChrGetRgb) {
    world.motion_manager.colors.colors[9] = 0xAABBCCDD;
    call(world, "ChrAdd", {S("a"), I(9), I(10), S("")});
    call(world, "ChrAdd", {S("b"), I(0), I(20), S("")});
    call(world, "ChrAdd", {S("c"), I(0), I(30), S("")});
    EXPECT_EQ(call(world, "ChrGetVol", {I(1)}).as_int(), 20);
    EXPECT_TRUE(call(world, "ChrGetVol", {I(3)}).is_nil());
    EXPECT_TRUE(call(world, "ChrGetVol", {I(-1)}).is_nil());
    EXPECT_TRUE(call(world, "ChrGetVol", {S("0")}).is_nil());

    // Writes the record's colour into table entry 7 instead of returning it, hence the Nil. Record
    // 0 was added with colour 9, so entry 7 gets 0xAABBCCDD.
    EXPECT_TRUE(call(world, "ChrGetRGB", {I(0), I(7)}).is_nil());
    EXPECT_EQ(world.motion_manager.colors.entry(7), 0xAABBCCDDu);
    call(world, "ChrGetRGB", {I(3), I(8)});  // no record 3: nothing
    call(world, "ChrGetRGB", {I(0), I(256)});
    EXPECT_EQ(world.motion_manager.colors.entry(8), 0u);
}

TEST_F(LegacyTables, ConfigValuesOutsideTheirLimitsBecomeZero) {
    // A bad value becomes 0 and is not clamped, as 11 in the first place shows. Limits differ by
    // place: 3 passes in the fourth, 2 fails in the fifth. Strings and missing values also end as
    // 0.
    call(world, "ConfigDisplay", {I(11), I(10), I(1), I(3), I(2), I(255), I(256), I(-1), S("9")});
    call(world, "ConfigEtc", {I(1), I(2)});
    call(world, "ConfigSound", {I(50), I(100), I(101)});
    const LegacyConfig c = legacy_config();
    EXPECT_EQ(c.display, (std::array<int32_t, 9>{0, 10, 1, 3, 0, 255, 0, 0, 0}));
    EXPECT_EQ(c.etc, (std::array<int32_t, 3>{1, 0, 0}));
    EXPECT_EQ(c.sound, (std::array<int32_t, 5>{50, 100, 0, 0, 0}));
}

TEST_F(LegacyTables, ConfigSetAppliesTheSoundValuesOnceUntilReset) {
    call(world, "ConfigSound", {I(50)});
    // The volume is a percentage, 50 / 100 = 0.5, for both players alike. The four values not
    // given count as 0, so types 1 to 4 go silent.
    call(world, "ConfigSet", {});
    EXPECT_FLOAT_EQ(world.bgm_player.type_volumes[0], 0.5f);
    EXPECT_FLOAT_EQ(world.se_player.type_volumes[0], 0.5f);
    for (size_t t = 1; t < 5; ++t) {
        EXPECT_EQ(world.bgm_player.type_volumes[t], 0.0f);
        EXPECT_EQ(world.se_player.type_volumes[t], 0.0f);
    }
    EXPECT_EQ(world.bgm_player.type_volumes[5], 1.0f);  // types above 4 untouched

    call(world, "ConfigSound", {I(100), I(100)});
    call(world, "ConfigSet", {});
    EXPECT_FLOAT_EQ(world.bgm_player.type_volumes[0], 0.5f);  // second ConfigSet: nothing

    reset_legacy_state();
    EXPECT_EQ(legacy_config(), LegacyConfig{});
    call(world, "ConfigSet", {});  // before any ConfigSound: every type to 0
    EXPECT_EQ(world.bgm_player.type_volumes[0], 0.0f);
}

TEST_F(LegacyTables, TextDataOnANewEntryAndBadArgumentsCreateNothing) {
    // A fresh entry has one page. A page number equal to the page count still reads 0, and Nil
    // comes only beyond it: here page 1 gives 0 and page 2 gives Nil.
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(0), I(1)}).as_int(), 0);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(1), I(1)}).as_int(), 0);
    EXPECT_TRUE(call(world, "TextDataGet", {I(0), I(2), I(1)}).is_nil());
    EXPECT_TRUE(call(world, "TextDataGet", {I(8), I(0), I(0)}).is_nil());
    EXPECT_EQ(legacy_page_count(8), std::nullopt);
    EXPECT_TRUE(call(world, "TextDataGet", {I(1), I(-1), I(0)}).is_nil());
    EXPECT_TRUE(call(world, "TextDataGet", {I(1), I(0), I(2)}).is_nil());
    EXPECT_EQ(legacy_page_count(1), std::nullopt);

    call(world, "TextDataSet", {I(2), I(1), I(77)});
    EXPECT_EQ(call(world, "TextDataGet", {I(2), I(0), I(1)}).as_int(), 77);
    call(world, "TextDataSet", {I(2), I(1), S("x")});
    EXPECT_EQ(call(world, "TextDataGet", {I(2), I(0), I(1)}).as_int(), 0);
    call(world, "TextDataSet", {I(2), I(2), I(5)});
    call(world, "TextDataSet", {I(9), I(0), I(5)});
    EXPECT_EQ(legacy_page_count(9), std::nullopt);
}

TEST_F(LegacyTables, PageHistoryShowsOlderPagesInHistoryColoursAndBringsBackTheLiveOne) {
    set_legacy_text_slots(slots);
    world.motion_manager.colors.colors[3] = 0x03030303;
    world.motion_manager.colors.colors[4] = 0x04040404;
    EXPECT_TRUE(call(world, "TextHistory", {I(0), Variant::make_true(), I(3), I(4)}).is_nil());
    // Data is set before the clear, as it belongs to the page current at that moment. After three
    // clears page 3 is A, 2 is B, 1 is C and 0 is the live D.
    for (std::string text : {"A", "B", "C"}) {
        slots->live[0].text = text;
        call(world, "TextDataSet", {I(0), I(0), I(text[0])});
        clear(0);
    }
    slots->live[0].text = "D";

    // Page 0 is already on show, so nothing is restored; the refresh count of 3 further down comes
    // from pages 2, 1 and 0. A page outside the history returns the page count, here 4.
    EXPECT_TRUE(call(world, "TextHistory", {I(0), I(0)}).is_nil());
    EXPECT_EQ(call(world, "TextHistory", {I(0), I(5)}).as_int(), 4);
    EXPECT_EQ(call(world, "TextHistory", {I(0), I(-1)}).as_int(), 4);
    // Each page keeps its data; the current page starts at 0.
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(2), I(0)}).as_int(), 'B');
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(0), I(0)}).as_int(), 0);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(4), I(0)}).as_int(), 0);
    EXPECT_TRUE(call(world, "TextDataGet", {I(0), I(5), I(0)}).is_nil());

    EXPECT_TRUE(call(world, "TextHistory", {I(0), I(2)}).is_nil());
    EXPECT_EQ(slots->live[0].text, "B");
    EXPECT_TRUE(slots->live[0].complete);
    EXPECT_EQ(slots->live[0].text_color, 0x03030303u);
    EXPECT_EQ(slots->live[0].outline_color, 0x04040404u);
    EXPECT_TRUE(call(world, "TextHistory", {I(0), I(1)}).is_nil());
    EXPECT_EQ(slots->live[0].text, "C");

    EXPECT_TRUE(call(world, "TextHistory", {I(0), I(0)}).is_nil());
    EXPECT_EQ(slots->live[0].text, "D");
    EXPECT_FALSE(slots->live[0].complete);
    EXPECT_EQ(slots->refreshes, 3);

    // A TextClear while an older page is shown first brings the live page back.
    call(world, "TextHistory", {I(0), I(3)});
    EXPECT_EQ(slots->live[0].text, "A");
    // The order inside the step matters: D has to be back in the slot before it is stored.
    // Otherwise page 1 would hold the shown A.
    text_page_step(world, 0);
    EXPECT_EQ(legacy_page_count(0), 5u);
    EXPECT_EQ(slots->refreshes, 4);  // the page step restores without a refresh
    call(world, "TextHistory", {I(0), I(1)});
    EXPECT_EQ(slots->live[0].text, "D");
}

TEST_F(LegacyTables, HistoryOffCountsPagesOnlyAndModeNilKeepsOnePage) {
    set_legacy_text_slots(slots);
    EXPECT_EQ(call(world, "TextHistory", {I(0), I(1)}).as_int(), 1);
    EXPECT_EQ(slots->restores, 0);
    call(world, "TextDataSet", {I(0), I(1), I(9)});
    clear(0);  // history off: page 0 starts again
    EXPECT_EQ(legacy_page_count(0), 1u);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(0), I(1)}).as_int(), 0);

    call(world, "TextHistory", {I(0), Variant::make_true()});
    for (int i = 0; i < 3; ++i) clear(0);
    EXPECT_EQ(legacy_page_count(0), 4u);
    EXPECT_TRUE(call(world, "TextHistory", {I(0)}).is_nil());
    EXPECT_EQ(legacy_page_count(0), 1u);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(1), I(0)}).as_int(), 0);
    EXPECT_EQ(call(world, "TextHistory", {I(0), I(0)}).as_int(), 1);  // history is off again
    EXPECT_TRUE(call(world, "TextHistory", {I(8), Variant::make_true()}).is_nil());
    EXPECT_EQ(legacy_page_count(8), std::nullopt);
}

TEST_F(LegacyTables, PageHistoryKeepsTheNewest100Pages) {
    set_legacy_text_slots(slots);
    call(world, "TextHistory", {I(1), Variant::make_true()});
    // The limit of 100 includes the current page, which leaves 99 older ones. The newest is 149,
    // so page 99 is 149 - 98 = 51.
    for (int i = 0; i < 150; ++i) {
        slots->live[1].text = std::to_string(i);
        clear(1);
    }
    EXPECT_EQ(legacy_page_count(1), kMaxTextPages);
    call(world, "TextHistory", {I(1), I(99)});
    EXPECT_EQ(slots->live[1].text, "51");
}

TEST_F(LegacyTables, RecentLineSource) {
    EXPECT_EQ(recent_line_source(), std::nullopt);
    note_printed_literal("\u3000 \t", 3);  // blank: nothing
    EXPECT_EQ(recent_line_source(), std::nullopt);
    EXPECT_EQ(recent_line_generation(), 0u);

    note_printed_literal("first <b>line</b>", 3);
    EXPECT_EQ(recent_line_source(), std::make_optional(std::make_pair(uint64_t{1}, std::string("first <b>line</b>"))));
    note_printed_literal("x", 5);
    note_printed_literal("y", 5);
    EXPECT_EQ(recent_line_source()->second, "y");  // slot 5 printed more
    note_printed_literal("z", 3);
    EXPECT_EQ(recent_line_source()->second, "z");  // equal counts: the lower slot
    EXPECT_EQ(recent_line_source()->first, 4u);

    // A slot with its page history on and a last line wins.
    store_legacy_last_line("paged", 0);  // no entry yet: ignored
    EXPECT_EQ(recent_line_source()->second, "z");
    call(world, "TextHistory", {I(0), Variant::make_true()});
    // TextHistory has created the entry for slot 0, so this time the line is kept. The generation
    // rises just once, from 4 to 5: the ignored call before and the blank line after do not count.
    store_legacy_last_line("paged", 0);
    store_legacy_last_line("   ", 0);
    EXPECT_EQ(recent_line_source(), std::make_optional(std::make_pair(uint64_t{5}, std::string("paged"))));
    store_legacy_last_line("ten", 10);
    EXPECT_EQ(legacy_page_count(10), std::nullopt);

    reset_legacy_state();
    EXPECT_EQ(recent_line_source(), std::nullopt);
    EXPECT_EQ(recent_line_generation(), 0u);
}

TEST_F(LegacyTables, SaveNameSetsTheNextSavesTitles) {
    call(world, "SaveName", {S("Title"), Variant::from_const_string("Scene", 1)});
    EXPECT_EQ(world.save_manager.title, "Title");
    EXPECT_EQ(world.save_manager.scene_title, "Scene");
    // The two titles are set independently: the Int leaves the first as it was while the second
    // argument is still applied.
    call(world, "SaveName", {I(1), S("Other")});
    EXPECT_EQ(world.save_manager.title, "Title");
    EXPECT_EQ(world.save_manager.scene_title, "Other");
}

TEST_F(LegacyTables, ResetEmptiesEveryTable) {
    // Puts a value into the four states checked below; the config gets a 1 because a 0 would equal
    // the default.
    call(world, "ChrAdd", {S("a"), I(0), I(1), S("")});
    call(world, "ConfigEtc", {I(1)});
    call(world, "TextDataSet", {I(0), I(0), I(1)});
    note_printed_literal("line", 0);
    reset_legacy_state();
    EXPECT_TRUE(legacy_characters().empty());
    EXPECT_EQ(legacy_config(), LegacyConfig{});
    EXPECT_EQ(legacy_page_count(0), std::nullopt);
    EXPECT_EQ(recent_line_source(), std::nullopt);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

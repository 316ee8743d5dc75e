/*
 * Follows text slots from print to finished picture: text is laid out with box glyphs of known
 * size, frames of a given length are run, and the woken threads, the slot's progress and the image
 * in its graph are checked. A slot keeps its own rasters while it types and gives the last one to
 * the graph when done; graphs whose texture is no longer wanted are queued in released_graphs. The
 * later tests arrange prims instead, and check which slots are held back by a fade and how wide
 * shaped text may run.
 */
#include "engine/subsystem/resources/text_manager/layout/frame.h"

#include "engine/subsystem/world.h"
#include "tests/support/box_glyphs.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace lumo::subsystem::resources::text_manager {
namespace {

using script::Variant;
using testing::call;

Variant I(int32_t v) { return Variant::from_int(v); }

constexpr Rgba kWhite{255, 255, 255, 255};

struct Fixture {
    World world;
    testing::BoxGlyphProvider glyphs;

    motion_manager::MotionManager& mm() { return world.motion_manager; }
    TextSlot& slot(uint32_t id) { return mm().text_manager.slots[id]; }
    GraphBuff& graph(uint32_t id) { return mm().graphs[kTextGraphBase + id]; }

    // Slot `id` with a 100 x 40 box printing `text` at `speed`, its thread `id` + 10 waiting.
    void print(uint32_t id, std::string_view text, int32_t speed) {
        TextManager& tm = mm().text_manager;
        // An active slot is not initialised again, so a second print keeps the settings made in
        // between; the TextFormat case depends on this.
        if (!slot(id).active) tm.init_slot(id, 100, 40);
        TextSlot& s = slot(id);
        s.text_color = kWhite;
        s.wait_markup = 2;
        tm.set_speed(id, speed);
        s.set_text(text);
        s.notify_thread = id + 10;
        s.notify_pending = true;
        // A failed ASSERT leaves print alone, not the calling test, so later checks there may fail
        // as a consequence.
        ASSERT_TRUE(refresh_text_slot(mm(), id, &glyphs, true, 0).ok());
    }
    // A negative time also sets the flag that makes the slots complete at once.
    std::vector<uint32_t> frame(int64_t ms) { return update_text_frame(mm(), ms, 0, ms < 0, &glyphs); }
};

// Time left over from a frame carries on: 4 ms reveal nothing, 6 more make 10 ms and 2 units, and
// 60 more make 70 ms, which is the whole 14 units. That last frame returns thread 10.
TEST(TextFrame, TypesOutThenHandsTheFinalPictureToTheGraph) {
    Fixture f;
    f.print(0, "ab", 5);  // 14 units, one per 5 ms
    ASSERT_TRUE(f.graph(0).image);
    EXPECT_EQ(f.graph(0).width, 100);
    EXPECT_EQ(f.graph(0).height, 40);
    EXPECT_EQ(f.graph(0).image->pixels, std::vector<uint8_t>(100 * 40 * 4, 0)) << "nothing visible yet";
    EXPECT_TRUE(f.frame(4).empty());
    EXPECT_EQ(f.slot(0).visible_units, 0u);
    EXPECT_TRUE(f.frame(6).empty());
    EXPECT_EQ(f.slot(0).visible_units, 2u);
    EXPECT_FALSE(f.slot(0).shown_raster.empty()) << "while typing, the slot keeps its picture";
    EXPECT_EQ(f.frame(60), (std::vector<uint32_t>{10}));
    EXPECT_EQ(f.slot(0).visible_units, 14u);
    EXPECT_TRUE(f.slot(0).shown_raster.empty()) << "the final picture moved into the graph";
    EXPECT_TRUE(f.slot(0).full_raster.empty());
    EXPECT_TRUE(f.slot(0).glyph_boxes.empty());
    const auto& px = f.graph(0).image->pixels;
    // Opaque white ink sets the four bytes of a pixel to 255, hence the factor 4.
    EXPECT_EQ(std::count(px.begin(), px.end(), 255), 4 * 14 * 11) << "14 inked columns of 11 rows";
    EXPECT_TRUE(f.frame(16).empty()) << "reported once";
}

TEST(TextFrame, TextFormatKeepsTheFinishedPictureUntilTheNextPrint) {
    Fixture f;
    f.print(0, "ab", 0);
    EXPECT_EQ(f.frame(16), (std::vector<uint32_t>{10}));
    ASSERT_TRUE(f.graph(0).image);
    // Taken as a copy, because the comparisons below need the old bytes even after the graph's
    // image is replaced.
    const std::vector<uint8_t> before = f.graph(0).image->pixels;
    // Wider characters and a deeper first line: the next layout looks different.
    call(f.world, "TextFormat", {I(0), I(4), I(6), I(0), I(8), I(0), I(0)});
    EXPECT_TRUE(f.frame(16).empty());
    ASSERT_TRUE(f.graph(0).image);
    EXPECT_EQ(f.graph(0).image->pixels, before) << "the picture stays until the next print";
    EXPECT_EQ(f.slot(0).left_margin, 8);
    f.print(0, "ab", 0);
    ASSERT_TRUE(f.graph(0).image);
    EXPECT_NE(f.graph(0).image->pixels, before) << "the next print lays out with the new format";
}

// In 40 ms 8 units are due. Slot 0 is still typing its 21, and slots 1 and 2 have come to the wait
// behind the 7 units of their first letter, so no thread wakes. The negative frame then passes
// over both kinds of wait and returns the threads in slot order.
TEST(TextFrame, NegativeElapsedCompletesEverySlotAndWakesTheirThreads) {
    Fixture f;
    f.print(0, "abc", 5);
    f.print(1, "a{}b", 5);    // a click wait
    f.print(2, "a{50}b", 5);  // a timed wait
    f.print(3, "abc", 5);
    f.slot(3).paused = true;
    EXPECT_TRUE(f.frame(40).empty());
    EXPECT_TRUE(f.slot(1).click_wait);
    EXPECT_EQ(f.frame(-16), (std::vector<uint32_t>{10, 11, 12}));
    for (uint32_t id : {0u, 1u, 2u}) {
        EXPECT_EQ(f.slot(id).visible_units, f.slot(id).total_units) << id;
        EXPECT_FALSE(f.slot(id).click_wait);
        EXPECT_EQ(f.slot(id).wait_ms, 0u);
    }
    EXPECT_EQ(f.slot(3).visible_units, 0u) << "a paused slot stays as it was";
}

TEST(TextFrame, ClearingReleasesTheGraphOnlyWhenItHeldAnImage) {
    Fixture f;
    f.print(4, "ab", 0);
    ASSERT_TRUE(f.graph(4).image);
    // Emptied so that whatever the print queued does not count; the list then shows what clearing
    // adds.
    f.mm().released_graphs.clear();
    f.mm().text_manager.clear_slot(4);
    f.frame(16);
    EXPECT_FALSE(f.graph(4).image);
    EXPECT_EQ(f.mm().released_graphs, (std::vector<uint16_t>{kTextGraphBase + 4}));
    f.mm().text_manager.clear_slot(4);
    f.frame(16);
    EXPECT_EQ(f.mm().released_graphs.size(), 1u) << "an empty graph is not released again";
}

// Text shown at once is cropped to its ink plus one pixel. "ab" and "ba" are both 8 + 7 + 1 = 16
// wide, so the texture can stay; "abc" is 16 + 7 + 1 = 24, so the graph's id is queued.
TEST(TextFrame, ANewRasterSizeQueuesTheOldTexture) {
    Fixture f;
    f.print(5, "ab", 0);
    f.mm().released_graphs.clear();
    f.print(5, "ba", 0);  // the same cropped size
    EXPECT_TRUE(f.mm().released_graphs.empty());
    f.print(5, "abc", 0);
    EXPECT_EQ(f.mm().released_graphs, (std::vector<uint16_t>{kTextGraphBase + 5}));
    EXPECT_EQ(f.graph(5).width, 24);
}

// Prim 2 shows slot 6 inside prim 1, and prim 3 shows slot 7 outside it. The motion runs on prim 1
// alone, so bit 6 is reached through the parent and bit 7 stays clear.
TEST(TextFrame, FadingOutPrimsKeepTheirSlotsPicture) {
    Fixture f;
    World& w = f.world;
    call(w, "PrimSetNull", {I(1)});
    call(w, "PrimSetText", {I(2), I(6), I(0), I(0)});
    call(w, "PrimGroupIn", {I(2), I(1)});
    call(w, "PrimSetText", {I(3), I(7), I(0), I(0)});
    EXPECT_EQ(fading_text_slot_mask(f.mm()), 0u);
    call(w, "MotionAlpha", {I(1), I(0), I(255), I(500)});  // a fade-in protects nothing
    EXPECT_EQ(fading_text_slot_mask(f.mm()), 0u);
    call(w, "MotionAlpha", {I(1), I(255), I(0), I(500)});
    EXPECT_EQ(fading_text_slot_mask(f.mm()), 1u << 6);

    f.print(6, "ab", 0);
    const uint64_t generation = f.graph(6).generation;
    // set_text marks the slot without laying it out, so it is the frame that has to hold back.
    // relayout stays set afterwards, which keeps the new text pending.
    f.slot(6).set_text("abc");
    f.frame(16);
    EXPECT_EQ(f.graph(6).generation, generation) << "the fading slot keeps its old picture";
    EXPECT_TRUE(f.slot(6).relayout);
}

TEST(TextFrame, WrapWidthOfShapedTextFollowsTheTextPrimsPlaces) {
    // A text prim for slot 2 inside a group at x 100 on a canvas 800 wide, with translations shown.
    struct Case {
        const char* name;
        // Relative to the group at x 100, so 600 stands at 700 on the canvas.
        int16_t prim_x;
        bool group_drawn;
        bool translations_shown;
        TranslationMode mode;
        std::optional<uint32_t> width;
    };
    // The width is what remains right of the prim less 16, but at least 32: x 700 gives 800 - 700
    // - 16 = 84, x 751 gives 33, and x 760 would give 24 and is raised to 32. No width results
    // when the prim is hidden or off the canvas, or when no translation is on show.
    const Case cases[] = {
        {"x 700", 600, true, true, TranslationMode::Translated, 84},
        {"x 760: 40 left", 660, true, true, TranslationMode::Translated, 32},
        {"x 751: 49 left", 651, true, true, TranslationMode::Translated, 33},
        {"x 0", -100, true, true, TranslationMode::Bilingual, 784},
        {"x 800 is off the canvas", 700, true, true, TranslationMode::Translated, std::nullopt},
        {"negative x", -101, true, true, TranslationMode::Translated, std::nullopt},
        {"hidden group", 600, false, true, TranslationMode::Translated, std::nullopt},
        {"translations hidden", 600, true, false, TranslationMode::Translated, std::nullopt},
        {"original text shown", 600, true, true, TranslationMode::Original, std::nullopt},
    };
    for (const Case& c : cases) {
        Fixture f;
        TextManager& tm = f.mm().text_manager;
        tm.canvas_width = 800;
        tm.translation.enabled = true;
        tm.translation.shown = c.translations_shown;
        tm.translation.mode = c.mode;
        PrimManager& prims = f.mm().prims;
        prims.set_type(3, PrimTypeGroup);
        prims.get_mut(3).x = 100;
        prims.get_mut(3).draw = c.group_drawn;
        prims.add_child(kPrimRoot, 3);
        prims.set_type(4, PrimTypeText);
        prims.get_mut(4).text_index = 2;
        prims.get_mut(4).x = c.prim_x;
        prims.add_child(3, 4);
        EXPECT_EQ(slot_wrap_width(f.mm(), 2), c.width) << c.name;
        EXPECT_EQ(slot_wrap_widths(f.mm())[2], c.width) << c.name;
        EXPECT_EQ(slot_wrap_width(f.mm(), 1), std::nullopt) << c.name << ": no prim shows slot 1";
        // A second prim of the slot further right narrows the width.
        prims.set_type(5, PrimTypeText);
        prims.get_mut(5).text_index = 2;
        // The narrowest prim decides: 800 - 780 - 16 = 4, raised to 32. This one hangs from the
        // root, so it counts even where the first prim is hidden or off the canvas.
        prims.get_mut(5).x = 780;
        prims.add_child(kPrimRoot, 5);
        if (c.translations_shown && c.mode != TranslationMode::Original) {
            EXPECT_EQ(slot_wrap_width(f.mm(), 2), 32u) << c.name;
        }
    }
}

// The widths of all slots from one walk over the prims are those of the walk per slot, over random
// trees of groups and text prims (some hidden, some off the canvas, some naming no slot).
TEST(TextFrame, AllWrapWidthsAtOnceMatchThoseOfEachSlot) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        TextManager& tm = f.mm().text_manager;
        tm.canvas_width = 640;
        tm.translation.enabled = true;
        tm.translation.shown = true;
        tm.translation.mode = TranslationMode::Translated;
        PrimManager& prims = f.mm().prims;
        std::vector<int32_t> groups = {kPrimRoot};
        for (int32_t id = 1; id < 400; ++id) {
            const bool group = random() % 3 == 0;
            prims.set_type(id, group ? PrimTypeGroup : PrimTypeText);
            Prim& p = prims.get_mut(id);
            p.x = static_cast<int16_t>(static_cast<int32_t>(random() % 900) - 200);
            p.draw = random() % 5 != 0;
            if (!group) p.text_index = static_cast<int32_t>(random() % 36) - 2;
            // The parent is the root or a group made earlier, and a new group joins the list after
            // it has been placed, so the tree cannot contain a cycle.
            prims.add_child(groups[random() % groups.size()], id);
            if (group) groups.push_back(id);
        }
        const SlotWrapWidths all = slot_wrap_widths(f.mm());
        size_t found = 0;
        for (uint32_t n = 0; n < kTextSlotCount; ++n) {
            EXPECT_EQ(all[n], slot_wrap_width(f.mm(), n)) << "round " << round << " slot " << n;
            found += all[n].has_value();
        }
        // Without this the comparison above could pass on trees that yield no width at all.
        EXPECT_GT(found, 0u) << "round " << round;
        tm.translation.mode = TranslationMode::Original;
        EXPECT_EQ(slot_wrap_widths(f.mm()), SlotWrapWidths{}) << "no wrap width while the original is shown";
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

// The save/load list without a GPU: its layout values and the layout canvas that keeps the rows off
// the ESC button, the texts of a row from the slot headers, the pointer and key protocols, and its
// painted picture (a golden frame with the host's Gothic face).
#include "engine/legacy_save_load_ui.h"

#include "engine/subsystem/resources/save_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/support/host_font_registry.h"
#include "tests/support/golden_image.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace lumo::legacy_save_load_ui {
namespace {

using exit_confirm_ui::FaceHandle;
using exit_confirm_ui::Rgba;
using subsystem::resources::SaveDate;
using subsystem::resources::SaveManager;
namespace ecu = exit_confirm_ui;

// Puts a slot header (no thumbnail) into the manager's cache, as a written save does.
void put_slot(SaveManager& sm, uint32_t slot, std::optional<SaveDate> date, std::string_view title,
              std::string_view scene) {
    sm.target_slot = static_cast<int32_t>(slot);
    const auto header = subsystem::resources::build_save_header(date, title, scene, "", utils::Nls::UTF8);
    ASSERT_TRUE(sm.write_slot_file(header, utils::Nls::UTF8).ok());
    sm.target_slot = -1;
}

TEST(SaveListLayout, ValuesAndHitAreas) {
    const ListLayout l = ListLayout::of(800, 600);
    EXPECT_EQ(l.row_height, 17);
    EXPECT_EQ(l.tab_width, 92);
    EXPECT_EQ(l.title_column, 309);
    EXPECT_EQ(l.scene_column, 206);
    EXPECT_EQ(ListLayout::of(800, 400).row_height, 12) << "(400 − 160) / 25 = 9, raised to 12";
    EXPECT_EQ(ListLayout::of(100, 100).tab_width, 48);

    struct Case {
        int32_t x, y;
        std::optional<uint32_t> row, tab;
        bool esc;
    } cases[] = {
        {400, 117, 1, {}, false},  {400, 100, 0, {}, false},   {31, 117, {}, {}, false},  {767, 117, 1, {}, false},
        {768, 117, {}, {}, false}, {400, 524, 24, {}, false},  {400, 525, {}, {}, false}, {400, 99, {}, {}, false},
        {32, 52, {}, 0, false},    {121, 73, {}, 0, false},    {122, 60, {}, {}, false},  {124, 60, {}, 1, false},
        {765, 60, {}, 7, false},   {400, 74, {}, {}, false},   {706, 552, {}, {}, true},  {765, 573, {}, {}, true},
        {766, 560, {}, {}, false}, {705, 560, {}, {}, false},  {720, 574, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(l.row_at(c.x, c.y), c.row);
        EXPECT_EQ(l.tab_at(c.x, c.y), c.tab);
        EXPECT_EQ(l.on_esc(c.x, c.y), c.esc);
    }
}

TEST(SaveListLayout, RowsNeverReachTheEscButton) {
    // At 400 units the rows of 12 would run to 400, past the list box (bottom 340) and over the ESC
    // button (from 352): such canvases are laid out at 460 and scaled down.
    for (uint32_t w : {1u, 64u, 320u, 448u, 640u, 800u, 1920u}) {
        for (uint32_t h = 1; h <= 1200; h += 7) {
            const auto [lw, lh] = ecu::layout_canvas(w, h, kMinLayoutWidth, kMinLayoutHeight);
            const ListLayout l = ListLayout::of(lw, lh);
            const int32_t rows_end = 100 + 25 * l.row_height;
            ASSERT_LE(rows_end, l.height - 60) << w << "x" << h << ": rows past the list box";
            ASSERT_LT(rows_end, l.height - 48) << w << "x" << h << ": rows over the ESC button";
            ASSERT_GE(l.width - 64, 8 * 48) << w << "x" << h << ": page tabs past the list";
        }
    }
    EXPECT_EQ(ecu::layout_canvas(800, 600, kMinLayoutWidth, kMinLayoutHeight), (std::pair<uint32_t, uint32_t>{800, 600}));
    EXPECT_EQ(ecu::layout_canvas(800, 400, kMinLayoutWidth, kMinLayoutHeight), (std::pair<uint32_t, uint32_t>{920, 460}));
}

TEST(SaveListRows, TextsFromTheHeaderCache) {
    SaveManager sm;
    put_slot(sm, 0, SaveDate{2026, 12, 16, 3, 18, 5}, "Chapter", "Station");
    put_slot(sm, 1, SaveDate{1999, 12, 31, 5, 23, 59}, "Old", "");
    put_slot(sm, 2, SaveDate{2000, 1, 1, 6, 0, 0}, "   ", "scene");
    put_slot(sm, 3, SaveDate{2030, 13, 1, 0, 0, 0}, "", "");
    put_slot(sm, 199, std::nullopt, "Last", "");
    struct Case {
        uint32_t slot;
        RowTexts texts;
    } cases[] = {
        {0, {"001. Chapter", "Station", "2026/12/16 18:05", true}},
        {1, {"002. Old", "", "", true}},
        {2, {"003. <EMPTY>", "scene", "2000/01/01 00:00", true}},
        {3, {"004. <EMPTY>", "", "", true}},
        {4, {"005. <EMPTY>", "", "", false}},
        {199, {"200. Last", "", "", true}},
        {200, {"201. <EMPTY>", "", "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const RowTexts t = row_texts(sm, c.slot);
        EXPECT_EQ(t.title, c.texts.title);
        EXPECT_EQ(t.scene, c.texts.scene);
        EXPECT_EQ(t.time, c.texts.time);
        EXPECT_EQ(t.exists, c.texts.exists);
    }
    struct DateCase {
        SaveDate date;
        bool shown;
    } dates[] = {
        {{9999, 12, 31, 0, 23, 59}, true}, {{10000, 1, 1, 0, 0, 0}, false}, {{2020, 0, 1, 0, 0, 0}, false},
        {{2020, 1, 0, 0, 0, 0}, false},    {{2020, 1, 32, 0, 0, 0}, false}, {{2020, 1, 1, 0, 24, 0}, false},
        {{2020, 1, 1, 0, 0, 60}, false},
    };
    for (const DateCase& d : dates) EXPECT_EQ(!save_time_text(d.date).empty(), d.shown) << d.date.year;
}

// A list opened in save mode over an 800 × 600 canvas in an 800 × 600 window; events are canvas points.
struct List {
    explicit List(uint32_t target = 57) {
        ui.open_at(subsystem::SaveMenuRequest::kSave, target);
        set_menu_active(world, 1);
    }
    bool pointer(uint32_t phase, double x, double y) {
        return ui.handle_pointer(phase, 800, 600, 800, 600, x, y, world);
    }
    subsystem::World world;
    LegacySaveLoadUi ui = LegacySaveLoadUi::without_gpu();
};

TEST(SaveListPointer, RowsTabsAndTheEscButton) {
    List l;
    EXPECT_EQ(l.ui.page, 2u);
    EXPECT_EQ(l.ui.row, 7u);
    // Hover follows the pointer; a press selects, a release on the same row chooses.
    EXPECT_TRUE(l.pointer(ecu::kPointerMove, 400, 117));
    EXPECT_EQ(l.ui.hover_row, 1u);
    EXPECT_TRUE(l.pointer(ecu::kPointerPress, 400, 117));
    EXPECT_EQ(l.ui.row, 1u);
    EXPECT_FALSE(l.ui.selection.has_value()) << "a press only selects";
    EXPECT_TRUE(l.pointer(ecu::kPointerRelease, 400, 140));
    EXPECT_FALSE(l.ui.selection.has_value()) << "released on another row";
    EXPECT_TRUE(l.pointer(ecu::kPointerPress, 400, 117));
    EXPECT_TRUE(l.pointer(ecu::kPointerCancel, 400, 117));
    EXPECT_TRUE(l.pointer(ecu::kPointerRelease, 400, 117));
    EXPECT_FALSE(l.ui.selection.has_value()) << "a cancel drops the press";
    EXPECT_TRUE(l.pointer(ecu::kPointerPress, 400, 117));
    EXPECT_TRUE(l.pointer(ecu::kPointerRelease, 400, 118));
    EXPECT_EQ(l.ui.selection, 51u);
    // A press on a page tab shows that page; the selected row stays.
    l.ui.selection.reset();
    EXPECT_TRUE(l.pointer(ecu::kPointerPress, 32 + 5 * 92 + 10, 60));
    EXPECT_EQ(l.ui.page, 5u);
    EXPECT_EQ(l.ui.row, 1u);
    EXPECT_TRUE(l.pointer(ecu::kPointerRelease, 32 + 5 * 92 + 10, 60));
    EXPECT_FALSE(l.ui.selection.has_value());
    // Outside the canvas (the bar of a wider window) the hover is cleared.
    EXPECT_TRUE(l.ui.handle_pointer(ecu::kPointerMove, 1000, 600, 800, 600, 20, 300, l.world));
    EXPECT_FALSE(l.ui.hover_row.has_value());
    // Over the ESC button: hovered on a move, closed by a press with the menu.
    EXPECT_TRUE(l.pointer(ecu::kPointerMove, 720, 560));
    EXPECT_TRUE(l.ui.esc_hover);
    EXPECT_TRUE(l.ui.open);
    EXPECT_TRUE(l.pointer(ecu::kPointerPress, 720, 560));
    EXPECT_FALSE(l.ui.open);
    EXPECT_FALSE(menu_active(l.world));
    EXPECT_FALSE(l.pointer(ecu::kPointerRelease, 720, 560)) << "a closed list takes nothing";

    List released;
    EXPECT_TRUE(released.pointer(ecu::kPointerRelease, 720, 560));
    EXPECT_FALSE(released.ui.open) << "a release on ESC closes too";
}

TEST(SaveListPaint, RowColoursAndTheFooter) {
    subsystem::World world;
    List l(1);
    // The pointer over the selected row keeps the selected colour; over another row it shows.
    l.pointer(ecu::kPointerMove, 400, 117);
    auto image = l.ui.paint(world, 800, 600, 800, 600);
    EXPECT_EQ(image.pixel(5, 5), (Rgba{0, 0, 0, 160}));
    EXPECT_EQ(image.pixel(600, 110), (Rgba{248, 248, 248, 255})) << "row 0, even";
    EXPECT_EQ(image.pixel(600, 120), (Rgba{132, 164, 224, 255})) << "row 1, selected and hovered";
    EXPECT_EQ(image.pixel(600, 140), (Rgba{248, 248, 248, 255})) << "row 2";
    EXPECT_EQ(image.pixel(600, 155), (Rgba{240, 240, 240, 255})) << "row 3, odd";
    EXPECT_EQ(image.pixel(600, 116), (Rgba{220, 220, 220, 255})) << "row 0's bottom line";
    l.pointer(ecu::kPointerMove, 400, 140);
    image = l.ui.paint(world, 800, 600, 800, 600);
    EXPECT_EQ(image.pixel(600, 140), (Rgba{224, 232, 244, 255})) << "row 2 under the pointer";
    EXPECT_EQ(image.pixel(600, 60), (Rgba{188, 196, 212, 255})) << "page 7's tab is not current";
    EXPECT_EQ(image.pixel(40, 60), (Rgba{255, 255, 255, 255})) << "page 1's tab is current";
    l.pointer(ecu::kPointerMove, 720, 560);
    image = l.ui.paint(world, 800, 600, 800, 600);
    EXPECT_EQ(image.pixel(710, 555), (Rgba{184, 196, 220, 255})) << "ESC under the pointer";
    // Twice the canvas in a wider window: s = 2 with bars left and right.
    image = l.ui.paint(world, 800, 600, 1800, 1200);
    EXPECT_EQ(image.pixel(50, 600), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(image.pixel(100 + 1200, 2 * 155), (Rgba{240, 240, 240, 255}));
}

TEST(SaveListPaint, GoldenFramesWithTheGothicFace) {
    const auto face = testing::host_gothic_face();
    if (!face) GTEST_SKIP() << "KonatuTohaba.ttf is not installed";
    subsystem::World world;
    auto& sm = world.save_manager;
    put_slot(sm, 25, SaveDate{2026, 12, 16, 3, 18, 5}, "Chapter 1: The station", "Platform 9");
    put_slot(sm, 27, SaveDate{1999, 1, 1, 5, 0, 0}, "   ", "A scene title far too long for its column to hold");
    put_slot(sm, 30, SaveDate{2000, 1, 1, 6, 0, 0}, "A title far too long for the title column of this list at all",
             "");

    LegacySaveLoadUi ui = LegacySaveLoadUi::without_gpu(face);
    ui.open_at(subsystem::SaveMenuRequest::kLoad, 27);
    ui.handle_pointer(ecu::kPointerMove, 640, 480, 640, 480, 300, 100 + 3 * 12 + 5, world);  // hover row 3
    const auto image = ui.paint(world, 640, 480, 640, 480);
    EXPECT_TRUE(testing::matches_golden("save_list_load_640x480", {image.width, image.height, image.rgba}));

    // Save mode on the test apps' 64 × 36 canvas, scaled from its 818 × 460 layout into 512 × 288;
    // without a staged save the footer says the save data is being prepared.
    ui.open_at(subsystem::SaveMenuRequest::kSave, 0);
    const auto small = ui.paint(world, 64, 36, 512, 288);
    EXPECT_TRUE(testing::matches_golden("save_list_save_64x36_in_512x288", {small.width, small.height, small.rgba}));
}

}  // namespace
}  // namespace lumo::legacy_save_load_ui

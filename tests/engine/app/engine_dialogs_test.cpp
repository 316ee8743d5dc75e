// The engine dialogs' state and pointer handling (over a real App's GPU objects), the process-wide
// menu request, and the save thumbnail's box filter.
#include "engine/exit_confirm_ui.h"
#include "engine/legacy_save_load_ui.h"
#include "engine/subsystem/resources/save_manager.h"

#include "tests/engine/app/app_test_support.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::app {
namespace {

using exit_confirm_ui::ExitButton;
using exit_confirm_ui::ExitChoice;

std::vector<uint8_t> scale_thumbnail(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint32_t thumb_width,
                                     uint32_t thumb_height) {
    return subsystem::resources::scale_thumbnail(width, height, rgba, thumb_width, thumb_height);
}

std::vector<uint8_t> idle_script() {
    tools::ScriptBuilder b;
    b.globals(0, 1).entry("main");
    b.func("main").label("loop").syscall("ThreadNext", {}).jmp("loop");
    return b.build();
}

TEST(Thumbnail, BoxFilterAveragesEachCell) {
    // 4 × 2: left half (10, 20, 30, 255) / (30, 40, 50, 255), right half white.
    std::vector<uint8_t> px;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            if (x < 2) {
                px.insert(px.end(), {uint8_t(y ? 30 : 10), uint8_t(y ? 40 : 20), uint8_t(y ? 50 : 30), 255});
            } else {
                px.insert(px.end(), {255, 255, 255, 255});
            }
        }
    EXPECT_EQ(scale_thumbnail(px, 4, 2, 2, 1), (std::vector<uint8_t>{20, 30, 40, 255, 255, 255, 255, 255}));
    // Larger than the picture: each cell takes its nearest source pixel.
    auto big = scale_thumbnail(px, 4, 2, 8, 4);
    ASSERT_EQ(big.size(), 8u * 4 * 4);
    EXPECT_EQ(big[0], 10);
    EXPECT_EQ(big[(3 * 8 + 7) * 4], 255);
    // Zero sizes count as 1; a short buffer gives a blank thumbnail of the asked size.
    EXPECT_EQ(scale_thumbnail(px, 4, 2, 0, 0).size(), 4u);
    EXPECT_EQ(scale_thumbnail(std::vector<uint8_t>(5, 9), 4, 2, 2, 2), std::vector<uint8_t>(16, 0));
}

TEST(MenuRequest, TakenOnce) {
    subsystem::World world;
    legacy_save_load_ui::request_menu(world, 3);
    EXPECT_EQ(legacy_save_load_ui::take_menu_request(world), 3);
    EXPECT_EQ(legacy_save_load_ui::take_menu_request(world), legacy_save_load_ui::kNoMenuRequest);
}

TEST(EngineDialogs, QuitDialogPointerProtocol) {
    auto game = test::build_test_app(idle_script());
    LUMO_REQUIRE_APP(game);
    auto& ui = game.app->exit_confirm_ui();
    EXPECT_FALSE(ui.handle_pointer(0, 64, 36, 64, 36, 1, 1));  // closed: not consumed
    ui.open_fresh();
    EXPECT_EQ(ui.selected, ExitButton::No);
    const auto yes = exit_confirm_ui::button_rect(ExitButton::Yes, 64, 36, 640, 360);
    const auto no = exit_confirm_ui::button_rect(ExitButton::No, 64, 36, 640, 360);
    // Press on YES, release on NO: nothing chosen.
    EXPECT_TRUE(ui.handle_pointer(0, 640, 360, 64, 36, yes.x0 + 2, yes.y0 + 2));
    EXPECT_EQ(ui.pressed, ExitButton::Yes);
    EXPECT_TRUE(ui.handle_pointer(1, 640, 360, 64, 36, no.x0 + 2, no.y0 + 2));
    EXPECT_EQ(ui.hovered, ExitButton::No);
    EXPECT_TRUE(ui.handle_pointer(2, 640, 360, 64, 36, no.x0 + 2, no.y0 + 2));
    EXPECT_TRUE(ui.open);
    EXPECT_EQ(ui.take_choice(), ExitChoice::None);
    // Press and cancel: nothing.
    EXPECT_TRUE(ui.handle_pointer(0, 640, 360, 64, 36, yes.x0 + 2, yes.y0 + 2));
    EXPECT_TRUE(ui.handle_pointer(3, 640, 360, 64, 36, yes.x0 + 2, yes.y0 + 2));
    EXPECT_FALSE(ui.pressed.has_value());
    EXPECT_TRUE(ui.open);
    // Press and release on YES: chosen once, closed.
    EXPECT_TRUE(ui.handle_pointer(0, 640, 360, 64, 36, yes.x0 + 2, yes.y0 + 2));
    EXPECT_TRUE(ui.handle_pointer(2, 640, 360, 64, 36, yes.x1 - 1, yes.y1 - 1));
    EXPECT_FALSE(ui.open);
    EXPECT_EQ(ui.selected, ExitButton::Yes);
    EXPECT_EQ(ui.take_choice(), ExitChoice::Yes);
    EXPECT_EQ(ui.take_choice(), ExitChoice::None);
    // Opening again starts fresh.
    ui.open_fresh();
    EXPECT_EQ(ui.selected, ExitButton::No);
    EXPECT_FALSE(ui.hovered.has_value());
    EXPECT_TRUE(ui.needs_redraw);
}

// The window point (in a 640 × 360 window over the 64 × 36 test canvas) of a point of the list's
// layout canvas, for clicks on its rows and buttons.
std::pair<double, double> list_point(double x, double y) {
    const auto [lw, lh] = exit_confirm_ui::layout_canvas(64, 36, legacy_save_load_ui::kMinLayoutWidth,
                                                         legacy_save_load_ui::kMinLayoutHeight);
    const auto box = exit_confirm_ui::Letterbox::of(lw, lh, 640, 360);
    return {x * box.s + box.ox, y * box.s + box.oy};
}

void click_list(legacy_save_load_ui::LegacySaveLoadUi& list, subsystem::World& world, double x, double y) {
    const auto [wx, wy] = list_point(x, y);
    EXPECT_TRUE(list.handle_pointer(0, 640, 360, 64, 36, wx, wy, world));
    EXPECT_TRUE(list.handle_pointer(2, 640, 360, 64, 36, wx, wy, world));
}

TEST(EngineDialogs, SaveLoadListRowsAndClosing) {
    auto game = test::build_test_app(idle_script());
    LUMO_REQUIRE_APP(game);
    auto& list = game.app->save_load_ui();
    auto w = game.app->world()->write();
    list.open_at(2, 57);
    EXPECT_TRUE(list.open && list.open_pending);
    EXPECT_EQ(list.mode, 2);
    EXPECT_EQ(list.page, 2u);
    EXPECT_EQ(list.row, 7u);
    // A click on the first row (layout y 100..) selects slot page × 25.
    click_list(list, *w, 200, 105);
    EXPECT_EQ(list.row, 0u);
    EXPECT_EQ(list.selection, 50u);
    // The ESC button (W − 94 .. W − 34, H − 48 .. H − 26 of the 818 × 460 layout) closes the list
    // and the menu.
    legacy_save_load_ui::set_menu_active(*w, 1);
    const auto [ex, ey] = list_point(818 - 60, 460 - 40);
    EXPECT_TRUE(list.handle_pointer(0, 640, 360, 64, 36, ex, ey, *w));
    EXPECT_FALSE(list.open);
    EXPECT_FALSE(list.selection.has_value());
    EXPECT_FALSE(legacy_save_load_ui::menu_active(*w));
    EXPECT_FALSE(list.handle_pointer(2, 640, 360, 64, 36, ex, ey, *w));
}

TEST(EngineDialogs, ChoosingARowSavesIntoItOrLoadsIt) {
    auto game = test::build_test_app(idle_script());
    LUMO_REQUIRE_APP(game);
    auto& list = game.app->save_load_ui();
    auto w = game.app->world()->write();
    auto& sm = w->save_manager;

    // Save mode: the first row of page 2 is slot 50.
    list.open_at(1, 57);
    legacy_save_load_ui::set_menu_active(*w, 1);
    EXPECT_FALSE(legacy_save_load_ui::act_on_selection(list, *w)) << "nothing chosen yet";
    click_list(list, *w, 200, 105);
    ASSERT_TRUE(legacy_save_load_ui::act_on_selection(list, *w));
    EXPECT_TRUE(sm.write_requested);
    EXPECT_EQ(sm.target_slot, 50);
    EXPECT_FALSE(list.open);
    EXPECT_FALSE(legacy_save_load_ui::menu_active(*w));

    // Load mode: a slot without a file is not loaded and the list stays open.
    sm.slot_exists(50);  // probed: absent
    list.open_at(0, 57);
    legacy_save_load_ui::set_menu_active(*w, 1);
    click_list(list, *w, 200, 105);
    EXPECT_FALSE(legacy_save_load_ui::act_on_selection(list, *w));
    EXPECT_TRUE(list.open);
    EXPECT_FALSE(sm.load_requested);
    list.close();
}

TEST(EngineDialogs, SaveListRedrawsOnlyWhenSomethingChanged) {
    auto game = test::build_test_app(idle_script());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    auto& list = app.save_load_ui();
    legacy_save_load_ui::request_menu(*app.world()->write(), 1);
    for (int i = 0; i < 3; ++i) app.host_step(16);
    ASSERT_TRUE(list.open);
    EXPECT_EQ(list.redraws, 1u) << "painted once while nothing changes";
    // The frame loop stages the save data: the footer turns from "Preparing save data..." to the
    // save hint, so the list is painted again, once.
    app.world()->write()->save_manager.staged_save = std::make_unique<subsystem::resources::StagedSave>();
    for (int i = 0; i < 3; ++i) app.host_step(16);
    EXPECT_EQ(list.redraws, 2u);
    list.page = (list.page + 1) % legacy_save_load_ui::kPages;
    list.needs_redraw = true;
    app.host_step(16);
    EXPECT_EQ(list.redraws, 3u) << "a page change repaints";
    legacy_save_load_ui::set_menu_active(*app.world()->write(), 0);
    app.host_step(16);
    EXPECT_FALSE(list.open);
}

}  // namespace
}  // namespace lumo::app

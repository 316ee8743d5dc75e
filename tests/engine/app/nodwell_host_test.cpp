/*
 * Drives a real headless App through the bridge and checks what a host sees of it: frames, input,
 * dialogs, the current message, fonts, translation and the end of the game. Small scripts built in
 * memory give the game something to run, and the tests advance it with step. They also reach past
 * the bridge into the App's world, to set up state the scripts do not produce and to see where an
 * input landed. The first tests check pure functions; the others need an App and turn to
 * LUMO_NO_GPU when none can be built.
 */
#include "engine/app/nodwell_host.h"

#include "engine/app.h"
#include "engine/app/headless_build.h"
#include "engine/perf.h"
#include "engine/script/parser.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/components/syscalls/saveload.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <filesystem>

#include <cmath>
#include <limits>

namespace lumo::app::nodwell_host {
namespace {

using tools::ScriptBuilder;
using Arg = ScriptBuilder::Arg;

// The pixel positions, hit points and button coordinates in the tests are worked out for this
// canvas, so another size means working them out again.
constexpr uint32_t kCanvasW = 64;
constexpr uint32_t kCanvasH = 48;

// ---- pure rules

TEST(NodwellHostRules, KeyCodeAcceptance) {
    // Codes 2 to 5 are refused. Among them are 2, which Enter raises as a derived key, and 4 and
    // 5, which belong to the pointer buttons, so a host cannot press those through key_event.
    for (uint32_t code = 0; code < 40; ++code) {
        bool expected = code == 0 || code == 1 || (code >= 6 && code <= 25);
        EXPECT_EQ(key_code_accepted(code), expected) << code;
    }
    // A code this large could not serve as a bit position in the key masks.
    EXPECT_FALSE(key_code_accepted(0xFFFFFFFFu));
}

TEST(NodwellHostRules, TextScaleClamp) {
    // Values that are not finite fall back to 1. Infinity is therefore not clamped to the upper
    // bound of 2, as the finite 3.0 is.
    EXPECT_EQ(clamp_text_scale(std::nanf("")), 1.0f);
    EXPECT_EQ(clamp_text_scale(INFINITY), 1.0f);
    EXPECT_EQ(clamp_text_scale(3.0f), 2.0f);
    EXPECT_EQ(clamp_text_scale(0.1f), 0.5f);
    EXPECT_EQ(clamp_text_scale(1.25f), 1.25f);
}

// Coordinates are floored, not truncated: -0.5 becomes -1 and so counts as outside, where
// truncation would give 0, a point on the canvas. NaN becomes 0 but is still outside. Values
// beyond the range of int32_t stop at its ends, since converting them directly would be undefined
// behaviour.
TEST(NodwellHostRules, PointerPoint) {
    struct Case {
        double x, y;
        PointerPoint expected;
    } cases[] = {
        {10.7, 20.2, {10, 20, true}},
        {0.0, 0.0, {0, 0, true}},
        {63.99, 47.5, {63, 47, true}},
        // One past the edge is outside, and the position keeps floor(x) unclamped.
        {64.0, 10.0, {64, 10, false}},
        {-0.5, 10.0, {-1, 10, false}},
        {std::nan(""), 5.0, {0, 5, false}},
        {1e20, -1e20, {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), false}},
    };
    for (const auto& c : cases) EXPECT_EQ(pointer_point(c.x, c.y, kCanvasW, kCanvasH), c.expected) << c.x << "," << c.y;
}

// ---- a real App driven through the bridge

// Builds an App for a script, or an empty pointer with the reason when this machine has no GPU.
struct BuiltApp {
    std::unique_ptr<App> app;
    std::string why;
};

// The output size is the canvas times backing_scale, so 64 × 48 at 1.5 gives 96 × 72. A script
// that does not parse is recorded as a test failure here, so it cannot pass unnoticed as a missing
// GPU. An error from the App build itself goes into the reason and is left to the caller.
BuiltApp build_app(ScriptBuilder& script, double backing_scale) {
    auto parser = script::Parser::create(script.build(), utils::Nls::UTF8);
    EXPECT_TRUE(parser.ok()) << (parser.ok() ? "" : parser.error().to_string());
    if (!parser.ok()) return {nullptr, "script"};
    AppBuilder builder = App::builder(AppConfig::make("Bridge Test", kCanvasW, kCanvasH));
    builder.parser = parser.release_value();
    builder.scene = std::make_unique<subsystem::TasmoScene>();
    builder.title = "Bridge Test";
    builder.canvas_size = {kCanvasW, kCanvasH};
    auto app = build_headless_app(std::move(builder), backing_scale);
    if (app.is_error()) return {nullptr, app.error().to_string()};
    return {app.release_value(), {}};
}

// Declares both built_<host> and the host in the calling scope, so one test can hold two hosts
// under different names. The App moves into the host; reach it through host.app() from then on.
#define BUILD_HOST_OR_SKIP(host, script, scale)                                         \
    auto built_##host = build_app(script, scale);                                       \
    if (!built_##host.app) LUMO_NO_GPU("no headless App: " + built_##host.why);        \
    NodwellHost host(std::move(built_##host.app))

// Thread 0: frame 1 draws nothing; frame 2 puts a full-screen black tile (prim 6) and a white 16 × 16
// tile at the top-left (prim 5) on the root and hit-tests both; then it yields forever.
ScriptBuilder tile_script() {
    ScriptBuilder b(utils::Nls::UTF8);
    b.title("Bridge Test").globals(4, 4).entry("main");
    b.func("main", 0, 0);
    // Ends the first slice before anything is drawn, which gives the tests an empty frame to
    // compare with.
    b.syscall("ThreadNext");
    b.syscall("PrimSetTile", {6, 1, 0, 0, int32_t{kCanvasW}, int32_t{kCanvasH}});
    b.syscall("PrimGroupIn", {6, 0});
    b.syscall("PrimSetTile", {5, 2, 0, 0, 16, 16});
    b.syscall("PrimGroupIn", {5, 0});
    // The two queries are reported in this order as {6, true} and {5, true}. They stand before the
    // loop and run once, so later steps report none.
    b.syscall("PrimHit", {6, 1});
    b.syscall("PrimHit", {5, 1});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// Thread 0 yields forever.
ScriptBuilder idle_script() {
    ScriptBuilder b(utils::Nls::UTF8);
    b.title("Bridge Test").globals(4, 4).entry("main");
    b.func("main", 0, 0);
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// Takes output pixels, not canvas points: at a scale of 2, canvas (2, 2) begins at (4, 4). A frame
// must have been delivered and the point must lie inside it, as nothing is checked here. Four
// bytes make a pixel.
const uint8_t* pixel(const NodwellHost& host, uint32_t x, uint32_t y) {
    return host.frame().data() + (size_t{y} * host.frame_width() + x) * 4;
}

// The frame tests run with both ways of reading frames back; whichever the device gets, the host
// sees the same frames.
class NodwellHostReadback : public ::testing::TestWithParam<rendering::ReadbackMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, NodwellHostReadback,
                         ::testing::Values(rendering::ReadbackMode::MappedBuffer, rendering::ReadbackMode::BeforeNextDraw),
                         [](const auto& info) {
                             // The names take the place of bare indices in the test list; they
                             // have to be unique and free of spaces.
                             return info.param == rendering::ReadbackMode::MappedBuffer ? "MappedBuffer" : "BeforeNextDraw";
                         });

TEST_P(NodwellHostReadback, FramesArriveOneStepLateAtOutputSizeWithSequenceRules) {
    auto script = tile_script();
    BUILD_HOST_OR_SKIP(host, script, 2.0);
    // The mode is set before the first step, so every frame of the test is read back the same way.
    host.set_readback_mode(GetParam());

    // Step 1 renders frame 1 (empty screen) but delivers nothing.
    EXPECT_FALSE(host.step(16));
    EXPECT_EQ(host.steps(), 1u);
    EXPECT_EQ(host.frame_sequence(), 0u);
    // Until the first delivery the frame is empty and the sequence 0, so a host can tell that
    // there is no picture yet.
    EXPECT_TRUE(host.frame().empty());

    // Step 2 renders the tiles and delivers frame 1.
    EXPECT_FALSE(host.step(16));
    ASSERT_EQ(host.frame_sequence(), 1u);
    ASSERT_EQ(host.frame_width(), kCanvasW * 2);
    ASSERT_EQ(host.frame_height(), kCanvasH * 2);
    ASSERT_EQ(host.frame().size(), size_t{kCanvasW} * 2 * kCanvasH * 2 * 4);
    const uint64_t empty_hash = host.frame_hash();
    // (4, 4) will lie under the white tile and (100, 80) will not. Being equal now shows that this
    // is the frame before the tiles.
    EXPECT_EQ(pixel(host, 4, 4)[0], pixel(host, 100, 80)[0]) << "frame 1 has no tile yet";
    // Hit queries belong to the step that ran the script, so they are known one step before the
    // picture of the same tiles arrives.
    EXPECT_EQ((host.last_hit_queries()), (std::vector<HitQuery>{{6, true}, {5, true}}));

    // Step 3 delivers frame 2 with the white tile over the top-left 32 × 32 output pixels.
    EXPECT_FALSE(host.step(16));
    EXPECT_EQ(host.frame_sequence(), 2u);
    EXPECT_NE(host.frame_hash(), empty_hash);
    // The 16 × 16 tile covers 32 × 32 output pixels at a scale of 2, so (4, 4) is inside it and
    // (100, 80) shows the black one.
    EXPECT_EQ(pixel(host, 4, 4)[0], 255);
    EXPECT_EQ(pixel(host, 4, 4)[1], 255);
    EXPECT_EQ(pixel(host, 100, 80)[0], 0);
    EXPECT_TRUE(host.last_hit_queries().empty());
    EXPECT_EQ(host.hit_prims().size(), 2u) << "the previous step's prims stay hit-testable";

    // Step 4 delivers an identical frame 3: the sequence stays.
    EXPECT_FALSE(host.step(16));
    // The sequence counts changes of the picture, not deliveries, so a host can skip its upload
    // while the number stays the same.
    EXPECT_EQ(host.frame_sequence(), 2u);

    // Alpha is 255 everywhere.
    for (size_t i = 3; i < host.frame().size(); i += 4) ASSERT_EQ(host.frame()[i], 255) << i;

    // Hit queries: the white tile counts, the full-screen black tile never does.
    EXPECT_TRUE(host.hit_test(4, 4));
    // hit_test takes canvas points. In output pixels the white tile would reach to 32 and cover
    // (30, 30); on the canvas it ends at 16. (100, 100) is off the canvas altogether.
    EXPECT_FALSE(host.hit_test(30, 30));
    EXPECT_FALSE(host.hit_test(100, 100));
}

TEST_P(NodwellHostReadback, ANewPresentSizeDeliversNothingOnceThenBumpsTheSequence) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.set_readback_mode(GetParam());
    host.step(16);
    // The first delivery takes two steps, and the third step brings the same picture again, so the
    // sequence rests at 1 before the size changes.
    host.step(16);
    ASSERT_EQ(host.frame_sequence(), 1u);
    host.step(16);
    ASSERT_EQ(host.frame_sequence(), 1u) << "same picture";

    gpu::SurfaceConfiguration config = host.app().surface_config();
    config.width = 51;  // odd width: rows are padded for the copy and packed again
    config.height = 30;
    ASSERT_TRUE(host.app().present_target().configure(*host.app().gpu(), config).ok());
    host.step(16);
    EXPECT_EQ(host.frame_sequence(), 1u) << "new read-back buffers: nothing delivered";
    // The last picture stays available with its old size while nothing new is delivered, so size
    // and pixels keep matching.
    EXPECT_EQ(host.frame_width(), kCanvasW);
    host.step(16);
    EXPECT_EQ(host.frame_sequence(), 2u);
    EXPECT_EQ(host.frame_width(), 51u);
    EXPECT_EQ(host.frame_height(), 30u);
    // 51 × 30 × 4 = 6120 bytes, so no row padding is left in what the host gets.
    ASSERT_EQ(host.frame().size(), size_t{51} * 30 * 4);
    for (size_t i = 3; i < host.frame().size(); i += 4) ASSERT_EQ(host.frame()[i], 255) << i;
}

TEST_P(NodwellHostReadback, ReadBackTimeGoesToCounter35WhenAClockIsInstalled) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.set_readback_mode(GetParam());
    host.step(16);  // the read before the next draw has something to read from the second step on
    // The clock callback captures nothing, so the count it advances has to be static.
    static uint64_t ticks = 0;
    perf::set_clock_source([] { return ticks += 10; });
    const uint32_t before = perf::counter(perf::kReadbackCounter);
    host.step(16);
    // The clock is process-wide, so it is removed before the check and does not run on into other
    // tests.
    perf::set_clock_source(nullptr);
    // Each reading of the clock adds 10. A difference of exactly 10 means one measured span, with
    // no other reading between its start and its end.
    EXPECT_EQ(perf::counter(perf::kReadbackCounter) - before, 10u);
}

// Two hosts on the same script, one reading through a mapped buffer and one before the next draw:
// byte-identical frames, hashes and sequences at every step, at the backing scale of 2, across a
// change of the output size and an engine dialog drawn over the game.
TEST(NodwellHost, BothReadBackModesDeliverTheSameFrames) {
    auto mapped_script = tile_script();
    auto direct_script = tile_script();
    BUILD_HOST_OR_SKIP(mapped, mapped_script, 2.0);
    BUILD_HOST_OR_SKIP(direct, direct_script, 2.0);
    mapped.set_readback_mode(rendering::ReadbackMode::MappedBuffer);
    direct.set_readback_mode(rendering::ReadbackMode::BeforeNextDraw);
    uint64_t last_sequence = 0;
    // The steps between the events give each change time to arrive: steps 5 and 9 change the
    // output size, and step 7 opens the dialog, which then stays open. Both hosts get each change
    // before either steps, so they can be compared after every step.
    for (int step = 1; step <= 12; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        if (step == 5 || step == 9) {
            for (NodwellHost* host : {&mapped, &direct}) {
                gpu::SurfaceConfiguration config = host->app().surface_config();
                config.width = step == 5 ? 101 : kCanvasW * 2;  // odd width, then back to the render target's
                config.height = step == 5 ? 77 : kCanvasH * 2;
                ASSERT_TRUE(host->app().present_target().configure(*host->app().gpu(), config).ok());
            }
        }
        if (step == 7) {
            for (NodwellHost* host : {&mapped, &direct}) host->app().exit_confirm_ui().open_fresh();
        }
        ASSERT_FALSE(mapped.step(16));
        ASSERT_FALSE(direct.step(16));
        EXPECT_EQ(direct.frame_sequence(), mapped.frame_sequence());
        EXPECT_EQ(direct.frame_width(), mapped.frame_width());
        EXPECT_EQ(direct.frame_height(), mapped.frame_height());
        EXPECT_EQ(direct.frame_hash(), mapped.frame_hash());
        // Equal hashes alone could hide a difference, so the bytes are compared as well.
        ASSERT_TRUE(direct.frame() == mapped.frame());
        last_sequence = mapped.frame_sequence();
    }
    // The comparisons in the loop would also hold for two hosts that never delivered anything;
    // this rules that out.
    EXPECT_GE(last_sequence, 4u) << "the tiles, the new size, the dialog and the old size each made a new frame";
}

TEST(NodwellHost, InputReachesTheWorldsInputState) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 2.0);
    host.step(16);
    // Holds the read access just for the length of one check, so it is released again before the
    // next host call changes the input.
    auto input = [&](auto&& check) {
        auto w = host.app().world()->read();
        check(w->input);
    };

    EXPECT_TRUE(host.key_event(7, true));
    input([](const auto& in) {
        // held has the pressed key alone, while the derived key shows up in the new_down and
        // new_up masks.
        EXPECT_EQ(in.held, (1u << 7));
        EXPECT_EQ(in.new_down, (1u << 7) | 0x4u) << "Enter also raises the derived key 2";
    });
    // A refused code returns false and leaves the masks as they were.
    EXPECT_FALSE(host.key_event(3, true));
    EXPECT_FALSE(host.key_event(26, true));
    input([](const auto& in) { EXPECT_EQ(in.held, 1u << 7); });

    // The step latches the collected changes for the script.
    host.step(16);
    input([](const auto& in) {
        // What was collected in new_down moves to down, where the script sees it for this step,
        // and new_down starts again from 0. An event between two steps is thus seen once.
        EXPECT_EQ(in.down, (1u << 7) | 0x4u);
        EXPECT_EQ(in.state & (1u << 7), 1u << 7);
        EXPECT_EQ(in.new_down, 0u);
    });
    EXPECT_TRUE(host.key_event(7, false));
    input([](const auto& in) {
        EXPECT_EQ(in.held, 0u);
        EXPECT_EQ(in.new_up, (1u << 7) | 0x4u);
    });

    // Pointer: canvas coordinates, floored; the primary button is engine key 4.
    host.pointer_event(kPointerPrimary, kPointerPress, 10.7, 20.2);
    input([](const auto& in) {
        EXPECT_EQ(in.cursor_x, 10);
        EXPECT_EQ(in.cursor_y, 20);
        EXPECT_TRUE(in.cursor_in);
        EXPECT_EQ(in.held, 1u << 4);
    });
    // Leaving the canvas updates the position and clears cursor_in but does not release the
    // button, so a drag can go outside and return.
    host.pointer_event(kPointerPrimary, kPointerMove, 64.0, 5.0);
    input([](const auto& in) {
        EXPECT_EQ(in.cursor_x, 64);
        EXPECT_FALSE(in.cursor_in);
        EXPECT_EQ(in.held, 1u << 4);
    });
    host.pointer_event(kPointerSecondary, kPointerPress, 1.0, 1.0);
    // A cancel releases the button it names: key 4 goes up, and key 5, pressed just before, stays
    // held.
    host.pointer_event(kPointerPrimary, kPointerCancel, 1.0, 1.0);
    input([](const auto& in) { EXPECT_EQ(in.held, 1u << 5); });

    // Wheel movement adds up until a step takes it: 0 + 3 - 1 = 2.
    host.wheel(0);
    host.wheel(3);
    host.wheel(-1);
    input([](const auto& in) { EXPECT_EQ(in.new_wheel, 2); });

    host.key_event(13, true);  // F1 is not released by release_all_inputs
    host.key_event(0, true);
    // Keys 0, 5 and 13 are held at this point. The first two are released, the pointer button
    // among them.
    host.release_all_inputs();
    input([](const auto& in) { EXPECT_EQ(in.held, 1u << 13); });

    HostStatus s = host.status();
    // Releasing the inputs leaves the pointer where the last event put it.
    EXPECT_EQ(s.pointer, (std::pair<int32_t, int32_t>{1, 1}));
    EXPECT_TRUE(s.pointer_inside);
}

TEST(NodwellHost, InputIsDroppedWhileTheQuitDialogIsOpen) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    host.app().exit_confirm_ui().open_fresh();
    // The result tells whether the code is an accepted one, not whether the game got the key. It
    // is true here although held stays 0 below.
    EXPECT_TRUE(host.key_event(13, true));
    EXPECT_FALSE(host.key_event(3, true));
    host.wheel(5);
    // The dialog takes secondary presses too, so key 5 is not raised.
    host.pointer_event(kPointerSecondary, kPointerPress, 5.0, 5.0);
    {
        auto w = host.app().world()->read();
        EXPECT_EQ(w->input.held, 0u);
        EXPECT_EQ(w->input.new_wheel, 0);
    }
    EXPECT_TRUE(host.status().engine_dialog_open);
}

TEST(NodwellHost, QuitDialogYesEndsTheGameOrAsksTheScript) {
    // A new host is built for each pass, because the first one ends its game.
    for (bool engine_handles_quit : {true, false}) {
        SCOPED_TRACE(engine_handles_quit);
        auto script = idle_script();
        BUILD_HOST_OR_SKIP(host, script, 2.0);
        host.step(16);
        host.app().world()->write()->engine_handles_quit = engine_handles_quit;
        host.app().exit_confirm_ui().open_fresh();
        // The YES button: surface (48, 58) of the 128 × 96 output is canvas (24, 29).
        host.pointer_event(kPointerPrimary, kPointerPress, 24.0, 29.0);
        // The press alone chooses nothing; the choice falls on the release over the same button.
        EXPECT_TRUE(host.app().exit_confirm_ui().open);
        host.pointer_event(kPointerPrimary, kPointerRelease, 24.0, 29.0);
        EXPECT_FALSE(host.app().exit_confirm_ui().open);
        {
            auto w = host.app().world()->read();
            // The three masks are joined so that one check covers both the press and the release.
            EXPECT_EQ(w->input.held | w->input.new_down | w->input.new_up, 0u) << "the dialog took the press";
            // When the engine does not handle quitting, YES becomes a request for the script to
            // find in the world, and the game runs on. Otherwise the App itself is marked to exit
            // and the next step reports the end.
            EXPECT_EQ(w->quit_requested, !engine_handles_quit);
        }
        EXPECT_EQ(host.app().exit_requested(), engine_handles_quit);
        EXPECT_EQ(host.step(16), engine_handles_quit);
    }
}

TEST(NodwellHost, SaveLoadListTakesOnlyThePrimaryButton) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // The flag is set directly, so the list is open at once, without a menu request and the step
    // that would serve it.
    host.app().save_load_ui().open = true;
    host.pointer_event(kPointerSecondary, kPointerPress, 5.0, 5.0);
    EXPECT_FALSE(host.key_event(2, true));
    EXPECT_TRUE(host.key_event(8, true));
    auto w = host.app().world()->read();
    EXPECT_EQ(w->input.held, 0u);
    // The whole event is dropped, position included: (5, 5) is on the canvas, yet cursor_in stays
    // false.
    EXPECT_FALSE(w->input.cursor_in);
}

TEST(NodwellHost, KeysDoNothingWhileAnEngineDialogIsOpen) {
    using namespace exit_confirm_ui;
    constexpr uint8_t kMenuSave = subsystem::SaveMenuRequest::kSave;
    // Engine keys: Esc 6, Enter 7, Space 8, Up 9, Down 10, Left 11, Right 12, Tab 25, Shift 0, F1 13.
    constexpr uint32_t kKeySpace = 8;
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // With this set, a YES chosen by any of the keys could end the game, which the check after the
    // loop would then show.
    host.app().world()->write()->engine_handles_quit = true;
    auto& quit = host.app().exit_confirm_ui();
    auto& list = host.app().save_load_ui();
    const uint32_t keys[] = {11, 7, 12, 9, 10, 25, 8, 6, 0, 13};
    for (const bool quit_dialog : {true, false}) {
        SCOPED_TRACE(quit_dialog ? "quit dialog" : "save/load list");
        // The bit set here is what makes the later comparison useful: a release that slipped
        // through during the dialog would clear it.
        EXPECT_TRUE(host.key_event(kKeySpace, true));  // held by the game before the dialog opens
        if (quit_dialog) {
            quit.open_fresh();
        } else {
            // With 25 slots to a page, slot 57 is page 2, row 7 (2 × 25 + 7). The list opens
            // there, and the same two values after all the keys prove that none moved it.
            host.app().world()->write()->save_manager.target_slot = 57;
            legacy_save_load_ui::request_menu(*host.app().world()->write(), kMenuSave);
            // The menu request only takes effect in a step, unlike the quit dialog, which is open
            // as soon as open_fresh returns.
            host.step(16);
            ASSERT_TRUE(list.open);
        }
        // Taken after the dialog has opened, so it is the state that the keys below must leave
        // alone.
        const uint32_t held = host.app().world()->read()->input.held;
        for (uint32_t k : keys) {
            EXPECT_TRUE(host.key_event(k, true)) << k;
            EXPECT_TRUE(host.key_event(k, false)) << k;
        }
        EXPECT_TRUE(host.key_event(kKeySpace, false));
        EXPECT_FALSE(host.key_event(3, true)) << "refused codes stay refused";
        {
            auto w = host.app().world()->read();
            EXPECT_EQ(w->input.held, held) << "neither presses nor releases reach the game";
        }
        if (quit_dialog) {
            EXPECT_TRUE(quit.open);
            // The dialog opens on NO, so arrows or Tab reaching it would show here, and Enter or
            // Space in the choice.
            EXPECT_EQ(quit.selected, ExitButton::No);
            EXPECT_EQ(quit.take_choice(), ExitChoice::None);
            quit.open = false;
        } else {
            EXPECT_TRUE(list.open);
            EXPECT_EQ(list.page, 2u);
            EXPECT_EQ(list.row, 7u);
            EXPECT_FALSE(list.selection.has_value());
            // Turning the menu off does not close the list at once; the step below does.
            legacy_save_load_ui::set_menu_active(*host.app().world()->write(), 0);
        }
        EXPECT_FALSE(host.step(16)) << "the game goes on";
        EXPECT_FALSE(list.open);
        // The key counted as held throughout the dialog, so it needs this release. The next pass
        // can then start with a fresh press.
        EXPECT_TRUE(host.key_event(kKeySpace, false)) << "with no dialog open the release reaches the game";
        EXPECT_EQ(host.app().world()->read()->input.held & (1u << kKeySpace), 0u);
    }
    EXPECT_FALSE(host.app().exit_requested());
}

TEST(NodwellHost, StatusCopiesTheAppAndWorld) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.5);
    {
        auto w = host.app().world()->write();
        w->save_manager.scene_title = "Chapter 1";
        w->save_manager.extra_text = "extra";
    }
    // No step has run yet: the status can be read right after the host is built.
    HostStatus s = host.status();
    EXPECT_EQ(s.title, "Bridge Test");
    EXPECT_EQ(s.scene_title, "Chapter 1");
    EXPECT_EQ(s.extra_text, "extra");
    EXPECT_EQ(s.canvas_size, (std::pair<uint32_t, uint32_t>{kCanvasW, kCanvasH}));
    // 64 × 1.5 = 96 and 48 × 1.5 = 72.
    EXPECT_EQ(s.surface_size, (std::pair<uint32_t, uint32_t>{96, 72}));
    EXPECT_FALSE(s.engine_dialog_open);
    EXPECT_FALSE(s.vm_halted);
    EXPECT_FALSE(s.main_thread_exited);
}

TEST(NodwellHost, ScriptExitEndsTheGameOnceAndForAll) {
    ScriptBuilder b(utils::Nls::UTF8);
    b.title("Bridge Test").globals(4, 4).entry("main");
    b.func("main", 0, 0);
    b.syscall("ThreadNext");
    b.syscall("ExitMode", {3});
    b.ret();
    BUILD_HOST_OR_SKIP(host, b, 1.0);

    EXPECT_FALSE(host.step(16));
    EXPECT_FALSE(host.exited());
    // The exit request is made in the second slice; the thread ends with it.
    bool ended = false;
    // The loop stops at the first step that reports the end. Four tries leave room for the request
    // to take effect without fixing the exact step.
    for (int i = 0; i < 4 && !ended; ++i) ended = host.step(16);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(host.exited());
    EXPECT_TRUE(host.status().main_thread_exited);
    const uint64_t frames = host.app().frame_count();
    const uint64_t steps = host.steps();
    // Once ended, step returns true straight away and runs nothing, so a host may call it again
    // without harm. The two counters taken before show that neither the App nor the host advanced.
    EXPECT_TRUE(host.step(16));
    EXPECT_EQ(host.app().frame_count(), frames) << "no host step after the end";
    EXPECT_EQ(host.steps(), steps);
}

TEST(NodwellHost, QuitRequestHandledByTheEngineEndsTheGame) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    EXPECT_FALSE(host.step(16));
    host.app().request_exit();  // no built-in quit dialog: the engine ends the game itself
    // The request is picked up by the next step, whose result reports the end.
    EXPECT_TRUE(host.step(16));
    EXPECT_TRUE(host.exited());
}

TEST(NodwellHost, CurrentMessageComesFromTheNewestHistoryEntry) {
    ScriptBuilder b(utils::Nls::UTF8);
    b.title("Bridge Test").globals(4, 4).entry("main");
    b.func("main", 0, 0);
    b.syscall("ThreadNext");
    b.syscall("HistorySet", {nullptr, nullptr});
    // Argument 0 carries the name and 1 the text. The spaces around the name are trimmed.
    b.syscall("HistorySet", {0, "  Alice "});
    // The ruby form keeps the part after the bar, the tilde becomes a line break, {5} and <g1>
    // vanish, and the line break at the end is trimmed: "Base text", then "line".
    b.syscall("HistorySet", {1, "[りーど|Base] text~line{5}<g1>\r\n"});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    BUILD_HOST_OR_SKIP(host, b, 1.0);

    host.step(16);
    // The first slice stops at ThreadNext, before any HistorySet has run. Having the call in the
    // script is not enough to give a message.
    EXPECT_EQ(host.current_message(), std::nullopt) << "empty history";
    host.step(16);
    auto m = host.current_message();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->speaker, "Alice");
    EXPECT_EQ(m->text, "Base text\nline");
    // The id follows the history's text counter, which stands at 1 after the first text.
    EXPECT_EQ(m->line_id, 1u);
}

TEST(NodwellHost, CurrentMessageTextsArePlainAndNormalised) {
    ScriptBuilder b(utils::Nls::UTF8);
    b.title("Bridge Test").globals(4, 4).entry("main");
    b.func("main", 0, 0);
    b.label("loop");
    b.syscall("ThreadNext");
    b.syscall("HistorySet", {nullptr, nullptr});  // declares HistorySet
    b.jmp("loop");
    BUILD_HOST_OR_SKIP(host, b, 1.0);
    // One step stops at ThreadNext, so the script's own HistorySet never runs and the entries
    // below are the only ones.
    host.step(16);

    // Line breaks of each kind, and the tilde, become one \n; \r\n counts once. Braces vanish when
    // empty or around digits, so {007} goes and {1a} stays. The name mask applies to names that
    // begin with a full-width question mark and go on with other text, so "A?" with the mark at
    // its end is left alone.
    struct Case {
        const char* name;
        const char* text;
        const char* speaker;
        const char* plain;
    } cases[] = {
        {"Bob", "a\r\nb\rc~d", "Bob", "a\nb\nc\nd"},
        // Markup that does not close is shown as text; a ruby base keeps its tilde.
        {"", "[no bar] {1a} <open x|y] [r|b~]", "", "[no bar] {1a} <open x|y] b~"},
        {"  \u3000", "{}{007}<>x", "", "x"},
        // A masked name becomes three full-width question marks; one made of them alone stays.
        {"\uFF1F\uFF1F Alice", "t", "\uFF1F\uFF1F\uFF1F", "t"},
        {"\uFF1F", "t", "\uFF1F", "t"},
        {"A\uFF1F", "t", "A\uFF1F", "t"},
    };
    uint64_t counter = 0;
    for (const auto& c : cases) {
        {
            auto w = host.app().world()->write();
            w->history.push_entry();
            w->history.set_name(c.name);
            w->history.set_text(c.text);
            // Read after set_text, so it is the number the message below has to carry.
            counter = w->history.text_counter;
        }
        auto m = host.current_message();
        ASSERT_TRUE(m.has_value()) << c.text;
        EXPECT_EQ(m->speaker, c.speaker) << c.name;
        EXPECT_EQ(m->text, c.plain) << c.text;
        EXPECT_EQ(m->line_id, counter);
    }
    // An entry without name or text gives empty texts.
    host.app().world()->write()->history.push_entry();
    auto m = host.current_message();
    ASSERT_TRUE(m.has_value());
    // An entry without text does not advance the counter, so the id is still that of the last
    // case.
    EXPECT_EQ(*m, (CurrentMessage{"", "", counter}));
}

TEST(NodwellHost, NoCurrentMessageWithoutHistorySet) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    {
        auto w = host.app().world()->write();
        w->history.push_entry();
        w->history.set_text("not offered");
    }
    host.step(16);
    // The history holds a text, but this script never uses HistorySet, so the history is not taken
    // as the source of the message.
    EXPECT_EQ(host.current_message(), std::nullopt);
}

TEST(NodwellHost, WithoutHistorySetTheCurrentMessageIsTheLegacyTablesRecentLine) {
    // The application build empties the legacy tables: a line left by an earlier game is gone.
    subsystem::components::syscalls::note_printed_literal("left over", 1);
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // The line was noted before the App was built, so the order of these two calls is what the
    // check is about.
    EXPECT_EQ(host.current_message(), std::nullopt);

    subsystem::components::syscalls::note_printed_literal("[漢字|かんじ]テスト\r\nnext", 2);
    auto m = host.current_message();
    ASSERT_TRUE(m.has_value());
    // The id is 1: neither the 2 passed in nor the line noted before the build shows in it.
    EXPECT_EQ(*m, (CurrentMessage{"", "かんじテスト\nnext", 1}));  // the ruby form keeps its base text
    // The legacy tables belong to the process, not to the host, so the line would otherwise still
    // be there for whatever runs next.
    subsystem::components::syscalls::reset_legacy_state();
}

// The custom font goes to the font registry and to the shaping fonts; a font path becomes a shaping
// font directory or override font; a refused font changes nothing.
TEST(NodwellHost, CustomFontAndFontPathReachTheShapingFonts) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // Returns a copy made under a short read access, so call it again after each change; a kept
    // copy would not show it.
    auto shaping = [&] { return host.app().world()->read()->motion_manager.text_manager.shaping_fonts; };

    // Clearing a font that was never set succeeds and does not count as a change, so the
    // generation stays 0.
    EXPECT_TRUE(host.set_custom_font("").ok());
    EXPECT_EQ(shaping().generation(), 0u);
    auto font = host.set_custom_font("/fonts/a.ttf");
    ASSERT_TRUE(font.is_error());
    // The error names the path that was refused, and the check after it shows that no custom font
    // was left behind.
    EXPECT_NE(font.error().to_string().find("/fonts/a.ttf"), std::string::npos) << font.error().to_string();
    EXPECT_FALSE(shaping().custom_font().has_value());

    // The font may be missing on this machine; the accepting and clearing half is then passed
    // over.
    const auto konatu = lumo::testing::system_test_font("Konatu.ttf");
    if (konatu) {
        ASSERT_TRUE(host.set_custom_font(konatu->string()).ok());
        EXPECT_EQ(shaping().custom_font(), konatu->string());
        EXPECT_EQ(shaping().generation(), 1u);
        ASSERT_TRUE(host.set_custom_font("").ok());
        EXPECT_FALSE(shaping().custom_font().has_value());
    }

    lumo::testing::TempDir dir;
    // The content is a single letter, not a font. The path is taken all the same, so add_font_path
    // does not look at what the file holds.
    const std::string file = dir.write("fonts/x.ttf", "x").string();
    host.add_font_path((dir / "fonts").string());
    // A directory is added to the list to search, while a single file becomes the override font.
    EXPECT_EQ(shaping().font_dirs(), std::vector<std::string>{(dir / "fonts").string()});
    host.add_font_path(file);
    EXPECT_EQ(shaping().override_font(), file);
    const uint64_t generation = shaping().generation();
    host.add_font_path("/nowhere");
    // A path that does not exist is ignored, and an unchanged generation shows that the fonts were
    // not touched.
    EXPECT_EQ(shaping().generation(), generation);
}

// With nothing on screen the text layout is empty with sequence 0, after scale and font-path changes too.
TEST(NodwellHost, TextLayoutIsEmptyWhileNothingIsShown) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);

    host.set_text_scale(1.5f);
    host.add_font_path("/nowhere");

    // The sequence and the buffer start with other values, so the checks prove that both were
    // written: the sequence as 0 and the text as a lone terminator. The result of 0 is the length
    // without it.
    uint64_t sequence = 99;
    char out[8] = "xxxxxxx";
    EXPECT_EQ(host.copy_text_layout(&sequence, out, sizeof out), 0);
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(out[0], '\0');
}

TEST(NodwellHost, TranslationModeRequestsAndReplies) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // The 7 comes back as "generation" in the request below. Turning requests on publishes nothing
    // until a line is printed.
    host.set_translation_mode(true, true, 7);
    EXPECT_EQ(host.take_translation_request(), std::nullopt);
    EXPECT_FALSE(host.take_translation_request_ready());
    {
        // A line typed into a slot, as TextPrint leaves it.
        auto w = host.app().world()->write();
        auto& text = w->motion_manager.text_manager;
        text.init_slot(0, 640, 120);
        text.slots[0].speed = 30;
        text.slots[0].set_text("Good morning");
        text.print_with_translation(0, "Good morning", false, 0, std::nullopt, std::nullopt);
    }
    EXPECT_TRUE(host.take_translation_request_ready());
    // The ready flag is cleared by reading it, while the request itself can be read again. A host
    // can poll the flag and fetch the text once for each new request.
    EXPECT_FALSE(host.take_translation_request_ready());
    const std::string request =
        R"({"entry_kind":0,"generation":7,"kind":"unit","rule":0,"serial":1,"source":"Good morning"})";
    EXPECT_EQ(host.take_translation_request(), request);
    EXPECT_EQ(host.take_translation_request(), request);  // it stays published

    auto invalid = host.submit_translation("{\"text\":");
    ASSERT_TRUE(invalid.is_error());
    EXPECT_TRUE(invalid.error().to_string().starts_with("invalid submit_translation JSON: ")) << invalid.error().to_string();
    // A reply that does not parse leaves the request published, so the host can answer again.
    EXPECT_EQ(host.take_translation_request(), request);

    // The serial matches the published request, which is withdrawn once it is answered.
    ASSERT_TRUE(host.submit_translation(R"({"serial":1,"text":"Bonjour"})").ok());
    EXPECT_EQ(host.take_translation_request(), std::nullopt);
    {
        auto w = host.app().world()->read();
        const auto& text = w->motion_manager.text_manager;
        // The translation is looked up by the slot's own layout text, so this also shows that the
        // reply was tied to the printed line.
        auto shown = text.translation.display_text(text.slots[0].layout_text, false);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->translated, "Bonjour");
    }
    // Requests off: nothing is offered, even with a line pending.
    host.set_translation_mode(false, true, 7);
    EXPECT_EQ(host.take_translation_request(), std::nullopt);
}

TEST(NodwellHost, PreparedOverlayIsReadAndLoaded) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    host.step(16);
    // The file is read first, so a missing or non-UTF-8 file gets the read error.
    auto missing = host.set_prepared_overlay("/nonexistent/overlay.json");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().to_string(), "read translation overlay /nonexistent/overlay.json: No such file or directory");
    lumo::testing::TempDir dir;
    // The bytes ff and fe cannot occur in UTF-8.
    const std::string bad = dir.write("bad.json", std::string_view("\xff\xfe{}")).string();
    auto invalid = host.set_prepared_overlay(bad);
    ASSERT_TRUE(invalid.is_error());
    EXPECT_EQ(invalid.error().to_string(), "read translation overlay " + bad + ": stream did not contain valid UTF-8");
    // A folder and a file past the document limit are refused before anything is read (the large file
    // is sparse: the bound is checked against the size the file system gives).
    auto folder = host.set_prepared_overlay(dir.path().string());
    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().to_string(), "read translation overlay " + dir.path().string() + ": Is a directory");
    const std::string large = dir.write("large.json", std::string_view("{}")).string();
    // 64 << 20 is 67108864, the limit itself, so the file is one byte too large.
    std::filesystem::resize_file(large, (uint64_t{64} << 20) + 1);
    auto too_large = host.set_prepared_overlay(large);
    ASSERT_TRUE(too_large.is_error());
    EXPECT_EQ(too_large.error().to_string(),
              "read translation overlay " + large + ": file too large: 67108865 bytes (limit 67108864)");
    const std::string broken = dir.write("broken.json", std::string_view("{")).string();
    auto unparsed = host.set_prepared_overlay(broken);
    ASSERT_TRUE(unparsed.is_error());
    // This file can be read but not parsed, so its error has another opening than the read errors
    // above.
    EXPECT_TRUE(unparsed.error().to_string().starts_with("invalid translation overlay JSON: "));

    const std::string good = dir.write("good.json", std::string_view(R"({"dialogue":{"Good morning":"Bonjour"}})")).string();
    ASSERT_TRUE(host.set_prepared_overlay(good).ok());
    // No step is needed: the overlay is in use as soon as the call returns. Translation mode was
    // not set either, so an overlay works without live requests.
    auto w = host.app().world()->read();
    const auto& translation = w->motion_manager.text_manager.translation;
    EXPECT_TRUE(translation.is_active());
    EXPECT_EQ(translation.display_text("Good morning", false)->translated, "Bonjour");
}

TEST(NodwellHost, GlobalSaveWithoutStorageSucceeds) {
    auto script = idle_script();
    BUILD_HOST_OR_SKIP(host, script, 1.0);
    // No save storage was set up for this App, and having nowhere to write does not count as an
    // error.
    EXPECT_TRUE(host.save_global_data().ok());
}

}  // namespace
}  // namespace lumo::app::nodwell_host

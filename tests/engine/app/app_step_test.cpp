// The host step over a real App (software GPU, real VM worker): the order of the VM slice, the scene
// hooks and the per-frame callbacks; the dissolve-done slice; time, timers and the frame counter;
// quit requests and the engine dialogs; the save/load list; scene switches; the script-driven end.
#include "engine/app.h"

#include "engine/script/global.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "tests/engine/app/app_test_support.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::app {
namespace {

using test::build_test_app;
using test::RecordingScene;
using test::TestAppOptions;
using tools::ScriptBuilder;
using Dt = subsystem::resources::motion_manager::DissolveType;

// Thread 0 adds 1 to global 0 once per slice.
std::vector<uint8_t> counting_script(bool with_config_etc = false) {
    // The reset of global 0 runs once, inside the first slice, before the loop adds to it, so the
    // first slice ends at 1, the second at 2, and so on. Tests can therefore read the global
    // directly as a slice count.
    ScriptBuilder b;
    b.title("Count").globals(0, 4).entry("main");
    // The import is what makes builtin_quit_dialog() true in the quit dialog test; without it the
    // App reports no dialog of its own.
    if (with_config_etc) b.add_import("ConfigEtc", 0);
    b.func("main");
    b.push_i8(0).pop_global(0);
    b.label("loop");
    b.push_global(0).push_i8(1).add().pop_global(0);
    // ThreadNext ends the slice. Without it the loop would never hand control back to the host
    // step.
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

// The global is read through a free function, not through a particular App, so the value belongs
// to the script that ran last. Building one App at a time keeps the count meaningful.
int32_t slices_run() { return script::get_volatile_int(0); }

// A scene that records its hooks with the slice count the script reached.
struct CountingScene : subsystem::Scene {
    // The log is borrowed, not owned. Tests declare the vector before the game so that it is
    // destroyed after the App that holds this scene.
    explicit CountingScene(std::vector<std::string>* log) : log(log) {}
    void on_start(World&) override { log->push_back("start g=" + std::to_string(slices_run())); }
    void update_after_vm(World&) override { log->push_back("update g=" + std::to_string(slices_run())); }
    void on_late_update(World&) override { log->push_back("late g=" + std::to_string(slices_run())); }
    std::vector<std::string>* log;
};

// The slice count in each entry proves the order: on_start still sees 0, so it runs before the
// first slice, while update_after_vm, the callbacks and on_late_update all see the count already
// raised. Callbacks run in the order they were added, between the two scene hooks, and on_start is
// not repeated in the second frame.
TEST(HostStep, SliceThenSceneHooksThenCallbacksInOrder) {
    std::vector<std::string> log;
    TestAppOptions o;
    o.scene = std::make_unique<CountingScene>(&log);
    o.callbacks.push_back([&](World&) { log.push_back("callback1 g=" + std::to_string(slices_run())); });
    o.callbacks.push_back([&](World&) { log.push_back("callback2"); });
    auto game = build_test_app(counting_script(), std::move(o));
    // The macro must come before any use of game.app, which is null when the build failed. A build
    // with a recorded skip reason goes to LUMO_NO_GPU; a failure without one ends the test through
    // FAIL.
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    EXPECT_EQ(app.title(), "App Test");
    EXPECT_EQ(app.frame_count(), 0u);
    // False means the host should keep stepping; true is the answer once the script has ended.
    EXPECT_FALSE(app.host_step(16));
    EXPECT_FALSE(app.host_step(16));
    EXPECT_EQ(log, (std::vector<std::string>{"start g=0", "update g=1", "callback1 g=1", "callback2", "late g=1", "update g=2",
                                             "callback1 g=2", "callback2", "late g=2"}));
    EXPECT_EQ(app.frame_count(), 2u);
    EXPECT_EQ(app.last_frame_ms(), 16.0f);
    auto w = app.world()->read();
    EXPECT_EQ(w->frame_clock.frame_counter, 2u);
    EXPECT_EQ(w->current_thread, 0u);
}

// Save operations that only record the slots the VM asks to read.
struct RecordingSaveOps : vm_runner::SaveOps {
    // Returning an error stops the load at its first stage, so the stubs below need no real data.
    // The error text is also what the test looks for at the end of the logged line.
    Result<std::vector<uint8_t>> read_slot_file(World&, uint32_t slot) override {
        reads.push_back(slot);
        return Error("nothing stored");
    }
    VoidResult apply_loaded_header(World&, uint32_t, utils::Nls, std::span<const uint8_t>) override { return {}; }
    Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t>) override {
        return std::optional<subsystem::SaveStateSnapshotV1>();
    }
    VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1&, World&,
                                subsystem::resources::ThreadManager&) override {
        return {};
    }
    void adopt_loaded_save(World&, std::vector<uint8_t>) override {}
    subsystem::SaveStateSnapshotV1 capture_save_state(World&, const subsystem::resources::ThreadManager&) override {
        return {};
    }
    std::vector<uint32_t> reads;  // written on the VM thread, read after the step's slice
};

// The builder's save operations reach the VM worker: a load requested in one frame is read through
// them in the next slice; an App built without any answers "no storage for saves".
TEST(HostStep, LoadsGoThroughTheSaveOperationsGivenToTheBuilder) {
    const auto request_load = [](World& w) {
        // Callbacks run after the slice of their frame. A request made while the counter is 1 is
        // therefore first seen by the slice of the second step, and the equality keeps it from
        // being made again later.
        if (w.frame_clock.frame_counter == 1) {
            w.save_manager.load_requested = true;
            w.save_manager.load_slot = 7;
        }
    };
    {
        utils::ScopedLogCapture cap;
        auto ops = std::make_shared<RecordingSaveOps>();
        TestAppOptions o;
        o.callbacks.push_back(request_load);
        // The test keeps its own share of the operations, because it must read the recorded slots
        // after the options have been moved into the builder.
        o.save_ops = ops;
        auto game = build_test_app(counting_script(), std::move(o));
        LUMO_REQUIRE_APP(game);
        game.app->host_step(16);
        // The first slice ran before the callback made the request, so nothing may have been read
        // yet.
        EXPECT_TRUE(ops->reads.empty());
        game.app->host_step(16);
        EXPECT_EQ(ops->reads, std::vector<uint32_t>{7});
        EXPECT_EQ(cap->count_containing("load: failed to read save slot 7: nothing stored"), 1u);
    }
    {
        utils::ScopedLogCapture cap;
        TestAppOptions o;
        o.callbacks.push_back(request_load);
        auto game = build_test_app(counting_script(), std::move(o));
        LUMO_REQUIRE_APP(game);
        game.app->host_step(16);
        game.app->host_step(16);
        EXPECT_EQ(cap->count_containing("load: failed to read save slot 7: no storage for saves"), 1u);
    }
}

// The callback changes the dissolve after its frame's slice, so the end set in frame 2 is noticed
// only in frame 3. No scene hook runs between that frame's two slices, which is why the log jumps
// from g=2 to g=4 and never shows g=3. Frame 4 is back to a single slice and logs g=5.
TEST(HostStep, DissolveDoneSliceRunsAtTheStartOfTheNextFrame) {
    std::vector<std::string> log;
    TestAppOptions o;
    o.scene = std::make_unique<CountingScene>(&log);
    // Frame 1 starts a coloured fade-in, frame 2 ends it.
    o.callbacks.push_back([](World& w) {
        if (w.frame_clock.frame_counter == 1) w.motion_manager.dissolve.type = Dt::ColoredFadeIn;
        if (w.frame_clock.frame_counter == 2) w.motion_manager.dissolve.type = Dt::None;
    });
    auto game = build_test_app(counting_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    for (int i = 0; i < 4; ++i) game.app->host_step(16);
    // Frame 3 runs the dissolve-done slice before its tick: two slices in one frame.
    EXPECT_EQ(log, (std::vector<std::string>{"start g=0", "update g=1", "late g=1", "update g=2", "late g=2", "update g=4",
                                             "late g=4", "update g=5", "late g=5"}));
}

// The rows form one sequence on one App: each expected result depends on the state left by the row
// before, so they can't be reordered or removed singly. For example, type None with mode 0 gives
// true only because the row before it was a mask fade-out; the last row gives true because mode 3
// preceded it.
TEST(HostStep, DissolveAndFadeEndings) {
    auto game = build_test_app(counting_script());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    struct Case {
        Dt type;
        uint8_t fade_mode;
        bool done;
    } cases[] = {
        {Dt::ColoredFadeIn, 0, false}, {Dt::Static, 0, true},        // 2 → 1 ends a dissolve
        {Dt::Static, 0, false},        {Dt::MaskFadeOut, 0, false},  // 1 → 6 starts one
        {Dt::None, 0, true},           {Dt::None, 3, false},         // fade in starts
        {Dt::None, 2, false},                                        // 3 → 2: fade in, then out
        {Dt::None, 1, true},                                         // 2 → 1: covered, ended
        {Dt::None, 3, false},          {Dt::None, 0, true},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the write access before update_frame_state looks at the same
            // World.
            auto w = app.world()->write();
            w->motion_manager.dissolve.type = c.type;
            w->motion_manager.dissolve2.mode = c.fade_mode;
        }
        // The second member of the result covers both kinds of ending, the dissolve type and the
        // mode of dissolve2. The streamed numbers identify the failing row.
        EXPECT_EQ(app.update_frame_state().second, c.done) << int(c.type) << " " << int(c.fade_mode);
    }
}

TEST(HostStep, HostTimeAndScriptTimers) {
    auto game = build_test_app(counting_script());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    {
        auto w = app.world()->write();
        // The fields are value, limit and active. With a step of 5 ms this timer lands exactly on
        // its limit, 95 + 5 = 100, and stays active; the next step turns it off and leaves the
        // value at 100 instead of 116.
        w->timers[0] = {95, 100, true};
        // This timer stays far below its limit, so it shows the plain sum of the step times: 5,
        // then 5 + 16 = 21.
        w->timers[1] = {0, 1000, true};
    }
    app.host_step(5);
    {
        auto w = app.world()->read();
        EXPECT_EQ(w->timers[0].value, 100u);
        EXPECT_TRUE(w->timers[0].active);
        EXPECT_EQ(w->timers[1].value, 5u);
    }
    app.host_step(16);
    EXPECT_EQ(app.last_frame_ms(), 16.0f);
    {
        auto w = app.world()->write();
        EXPECT_EQ(w->timers[0].value, 100u);
        EXPECT_FALSE(w->timers[0].active);
        EXPECT_EQ(w->timers[1].value, 21u);
        // Pausing freezes the values but not the host step: the 16 ms of the next step are not
        // added, and the timer stays at 21.
        w->timers_paused = true;
    }
    app.host_step(16);
    EXPECT_EQ(app.world()->read()->timers[1].value, 21u);
}

TEST(HostStep, EndedScriptStopsEveryStep) {
    std::vector<std::string> log;
    TestAppOptions o;
    o.scene = std::make_unique<CountingScene>(&log);
    auto game = build_test_app(counting_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    EXPECT_FALSE(app.host_step(16));
    {
        // Both flags are set by hand, since the counting script loops forever and would never end
        // by itself.
        auto w = app.world()->write();
        w->exit_pending = true;
        w->exit_thread_done = true;
    }
    // The size is taken after the one normal step, so any hook that ran in the ended steps would
    // show up as growth.
    const size_t logged = log.size();
    EXPECT_TRUE(app.host_step(16));
    EXPECT_TRUE(app.host_step(16));
    EXPECT_EQ(app.frame_count(), 1u);
    EXPECT_EQ(log.size(), logged);
}

// Who handles the quit depends on engine_handles_quit. When it is false the request is passed on
// through quit_requested in the World and the App does not exit. When it is true and there is no
// built-in dialog, the App accepts the exit at once without opening anything.
TEST(HostStep, QuitRequestWithoutTheEngineDialog) {
    auto game = build_test_app(counting_script());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    EXPECT_FALSE(app.builtin_quit_dialog());
    app.world()->write()->engine_handles_quit = false;
    subsystem::components::syscalls::request_exit_dialog();
    app.host_step(16);
    EXPECT_FALSE(app.exit_requested());
    EXPECT_TRUE(app.world()->read()->quit_requested);

    app.world()->write()->engine_handles_quit = true;
    subsystem::components::syscalls::request_exit_dialog();
    app.host_step(16);
    EXPECT_TRUE(app.exit_requested());
    EXPECT_FALSE(app.exit_confirm_ui().open);
}

TEST(HostStep, QuitDialogHaltsTheGameUntilClosed) {
    std::vector<std::string> log;
    TestAppOptions o;
    o.scene = std::make_unique<CountingScene>(&log);
    auto game = build_test_app(counting_script(/*with_config_etc=*/true), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    // An assertion that stops the test, because without the built-in dialog the request below
    // would end in exit_requested and the later checks would mean nothing.
    ASSERT_TRUE(app.builtin_quit_dialog());
    app.host_step(16);
    subsystem::components::syscalls::request_exit_dialog();
    app.host_step(16);
    app.host_step(16);
    EXPECT_TRUE(app.exit_confirm_ui().open);
    EXPECT_TRUE(app.engine_dialog_open());
    EXPECT_FALSE(app.exit_requested());
    {
        auto w = app.world()->read();
        EXPECT_TRUE(w->vm_halt);
        EXPECT_EQ(w->current_thread, 0u);
    }
    EXPECT_EQ(slices_run(), 1);  // no slice while the dialog is open
    // The last entry still carries the old count; this says nothing about whether the hooks
    // themselves ran during the halt.
    EXPECT_EQ(log.back(), "late g=1");

    // The player answers NO: the dialog closes and the game goes on.
    auto& ui = app.exit_confirm_ui();
    auto [sw, sh] = app.output_size();
    auto no = exit_confirm_ui::button_rect(exit_confirm_ui::ExitButton::No, 64, 36, sw, sh);
    // Both pointer events are needed for a choice, and both hit the same point, one unit inside
    // the button's corner, so that the test does not depend on how the edge itself is treated.
    EXPECT_TRUE(ui.handle_pointer(0, sw, sh, 64, 36, no.x0 + 1, no.y0 + 1));
    EXPECT_TRUE(ui.handle_pointer(2, sw, sh, 64, 36, no.x0 + 1, no.y0 + 1));
    EXPECT_EQ(ui.take_choice(), exit_confirm_ui::ExitChoice::No);
    EXPECT_FALSE(ui.open);
    // One step is enough to resume: it clears vm_halt and also runs the second slice.
    app.host_step(16);
    EXPECT_FALSE(app.world()->read()->vm_halt);
    EXPECT_EQ(slices_run(), 2);
    EXPECT_EQ(log.back(), "late g=2");
}

TEST(HostStep, MenuRequestOpensTheListAtTheTargetSlot) {
    auto game = build_test_app(counting_script());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    // A page holds 25 rows, so slot 57 is page 2, row 7 (2 * 25 + 7), and slot 199 is the last
    // one, page 7, row 24. Slots outside 0 to 199, such as 200 and -1, open the list at page 0,
    // row 0.
    struct Case {
        int32_t target;
        uint32_t page, row;
    } cases[] = {{57, 2, 7}, {200, 0, 0}, {-1, 0, 0}, {199, 7, 24}};
    for (const Case& c : cases) {
        app.world()->write()->save_manager.target_slot = c.target;
        // The write access is a temporary that ends with this statement, before host_step needs
        // the World.
        legacy_save_load_ui::request_menu(*app.world()->write(), 1);
        app.host_step(16);
        EXPECT_TRUE(app.save_load_ui().open) << c.target;
        EXPECT_EQ(app.save_load_ui().page, c.page) << c.target;
        EXPECT_EQ(app.save_load_ui().row, c.row) << c.target;
        EXPECT_TRUE(legacy_save_load_ui::menu_active(*app.world()->read()));
        EXPECT_TRUE(app.world()->read()->vm_halt);
        // Clearing the active flag only asks for the close; the following step shuts the list and
        // lifts the halt, which leaves the App ready for the next row.
        legacy_save_load_ui::set_menu_active(*app.world()->write(), 0);
        app.host_step(16);
        EXPECT_FALSE(app.save_load_ui().open);
        EXPECT_FALSE(app.world()->read()->vm_halt);
    }
}

// The switch happens at the end of the frame that asked for it. The first scene still gets its
// late update for frame 2, then leaves, and the second scene starts in that same frame, but its
// first update comes with frame 3.
TEST(HostStep, PendingSceneReplacesTheCurrentOne) {
    std::vector<std::string> log;
    TestAppOptions o;
    o.scene = std::make_unique<RecordingScene>(&log, "first");
    o.callbacks.push_back([&](World& w) {
        if (w.frame_clock.frame_counter == 2) w.pending_scene = std::make_unique<RecordingScene>(&log, "second");
    });
    auto game = build_test_app(counting_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    for (int i = 0; i < 3; ++i) game.app->host_step(16);
    EXPECT_EQ(log, (std::vector<std::string>{"first.on_start@0", "first.update_after_vm@1", "first.on_late_update@1",
                                             "first.update_after_vm@2", "first.on_late_update@2", "first.on_leave@2",
                                             "second.on_start@2", "second.update_after_vm@3", "second.on_late_update@3"}));
}

// The 64 by 36 canvas at a backing scale of 2 gives an output of 128 by 72, hence a UI scale of 2.
// The text scale stays at 1 until high-density text is turned on.
TEST(HostStep, HighDensityTextFollowsTheUiScale) {
    TestAppOptions o;
    o.backing_scale = 2.0;
    auto game = build_test_app(counting_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    EXPECT_EQ(app.output_size(), (std::pair<uint32_t, uint32_t>{128, 72}));
    EXPECT_EQ(app.scale_factor(), 2.0f);
    app.host_step(16);
    EXPECT_EQ(app.ui_scale(), 2.0f);
    EXPECT_EQ(app.hidpi_scale(), 1.0f);
    app.set_text_hidpi(true);
    // Setting the same value again must not count as a rescale, and neither must a step without a
    // change of scale. Only the real switches count: one on, one off, two in total.
    app.set_text_hidpi(true);
    EXPECT_EQ(app.hidpi_scale(), 2.0f);
    EXPECT_EQ(app.hidpi_rescales(), 1u);
    app.host_step(16);
    EXPECT_EQ(app.hidpi_rescales(), 1u);
    app.set_text_hidpi(false);
    EXPECT_EQ(app.hidpi_scale(), 1.0f);
    EXPECT_EQ(app.hidpi_rescales(), 2u);
}

// No step is run here, so these are the values the build itself puts into the World. The window
// size equals the canvas because the default backing scale is 1.
TEST(HostStep, InitialWindowStateAndCursor) {
    auto game = build_test_app(counting_script());
    LUMO_REQUIRE_APP(game);
    auto w = game.app->world()->read();
    EXPECT_EQ(w->window_width, 64u);
    EXPECT_EQ(w->window_height, 36u);
    EXPECT_EQ(w->window_mode, 1);
    EXPECT_EQ(w->cursor_id, 0);
    EXPECT_EQ(w->scale_factor, 1.0);
}

}  // namespace
}  // namespace lumo::app

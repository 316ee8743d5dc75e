/*
 * Checks how host input events, typed text and host commands become engine calls, mostly against a
 * fake engine that records each call as a line of text. Events go through input_event, which
 * updates the instance and session state and either calls the engine or queues the event;
 * deliver_after_step then hands over what waited, so it must run after the engine's step. The
 * later tests put the same functions in front of a real headless App and read the World's input
 * fields instead of a call list. They need a GPU and are skipped when the App cannot be built.
 */
#include "plugin/input.h"

#include "engine/app.h"
#include "engine/app/headless_build.h"
#include "engine/app/nodwell_host.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "plugin/options.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/script_builder.h"
#include "tests/support/temp_dir.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ndlumo::input {
namespace {

// An engine that records what it is sent and tracks the pointer as the host bridge does.
class FakeEngine final : public InputTarget {
public:
    // These are what status() reports. Tests also write them directly, which places the pointer or
    // resizes the canvas without leaving a call in the record.
    uint32_t canvas_w = 800;
    uint32_t canvas_h = 600;
    int32_t px = 0;
    int32_t py = 0;
    bool inside = false;
    bool text_history = false;
    // Hit-testable rectangles [x0, x1) x [y0, y1).
    struct Rect {
        int32_t x0, y0, x1, y1;
    };
    // An empty list makes every point free, so hit_test answers false unless a test adds
    // rectangles.
    std::vector<Rect> buttons;
    std::vector<std::string> calls;

    EngineStatus status() override { return {px, py, inside, canvas_w, canvas_h}; }
    void pointer_event(uint32_t button, uint32_t phase, double x, double y) override {
        calls.push_back(fmt::format("pointer {} {} {} {}", button, phase, x, y));
        // The pointer is kept as whole pixels, rounded down and not clamped: 100.5 becomes 100 and
        // -0.5 would become -1. The inside flag is judged on the unrounded point, with the right
        // and bottom canvas edges outside.
        const int32_t fx = static_cast<int32_t>(std::floor(x));
        const int32_t fy = static_cast<int32_t>(std::floor(y));
        inside = x >= 0 && y >= 0 && x < canvas_w && y < canvas_h;
        px = fx;
        py = fy;
    }
    bool key_event(uint32_t key, bool pressed) override {
        calls.push_back(fmt::format("key {} {}", key, pressed ? "down" : "up"));
        return true;
    }
    void wheel(int32_t steps) override { calls.push_back(fmt::format("wheel {}", steps)); }
    bool hit_test(int32_t x, int32_t y) override {
        for (const Rect& r : buttons) {
            if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
        }
        return false;
    }
    void release_all_inputs() override { calls.push_back("release_all"); }
    bool script_uses_text_history() override { return text_history; }

    // Hands over the record and leaves it empty, so an expectation covers just the calls made
    // since the previous take(). A bare take() in a test discards the setup calls.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// The wheel delta comes last, so wheel events pass two zeros for the point first.
HostInputEvent ev(uint32_t type, uint32_t code, uint32_t action, float x = 0, float y = 0, float wheel = 0) {
    return HostInputEvent{type, code, action, x, y, wheel};
}

// Holds one engine with its per-instance and per-session state, wired as a host would pass them.
// No engine runs here: step() does only the delivery that follows a step.
struct Rig {
    FakeEngine engine;
    InstanceInput instance;
    SessionInput session;
    CanvasSize canvas{800, 600};
    std::atomic<bool> muted{false};
    bool running = true;

    // A null target is how the input functions are told that the game is not running.
    InputTarget* target() { return running ? &engine : nullptr; }
    void send(const HostInputEvent& e) { input_event(instance, &session, target(), canvas, e); }
    void step() { deliver_after_step(session, engine); }
    CommandOutcome cmd(uint32_t c, int32_t arg = 1) { return command(instance, &session, target(), muted, c, arg); }
};

// The numbers differ on the two sides: an event's action is 0 release, 1 press, 2 move, 3 cancel,
// while the engine's phase is 0 press, 1 move, 2 release, 3 cancel. The fake pointer starts at (0,
// 0), so a press at (100.5, 200.25) first sends phase 1 and waits. The release has to wait too, or
// the engine would see it before its press.
TEST(InputEvent, PressAtANewPointMovesFirstAndPressesAfterTheNextStep) {
    Rig rig;
    rig.send(ev(0, 0, 1, 100.5f, 200.25f));  // press
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 100.5 200.25"}));
    rig.send(ev(0, 0, 0, 100.5f, 200.25f));  // release before the step: queued behind the press
    EXPECT_EQ(rig.engine.take(), Calls{});
    EXPECT_EQ(rig.session.pointer_queue.size(), 2u);
    rig.step();
    // One step empties the queue, so press and release arrive together and in order.
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 100.5 200.25", "pointer 0 2 100.5 200.25"}));
    EXPECT_TRUE(rig.session.pointer_queue.empty());
    EXPECT_FALSE(rig.session.pointer_moved);
}

TEST(InputEvent, PressWhereTheEngineAlreadyIsGoesAtOnce) {
    Rig rig;
    rig.send(ev(0, 0, 2, 10, 20));  // move: delivered, pointer_moved set
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 10 20"}));
    EXPECT_TRUE(rig.session.pointer_moved);
    // Delivery after the step clears pointer_moved. Without it the press below would be held back,
    // as the last part of this test shows.
    rig.step();  // the engine stepped with the pointer there
    rig.send(ev(0, 0, 1, 10, 20));
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 10 20"}));
    // A press right after a move (no step between) is still delayed, without a second move.
    rig.send(ev(0, 0, 0, 10, 20));
    // The release above matched the engine's position and went out directly. This move goes out
    // too and sets pointer_moved again, so the press that follows stays in the queue.
    rig.send(ev(0, 0, 2, 11, 20));
    rig.send(ev(0, 0, 1, 11, 20));
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 2 10 20", "pointer 0 1 11 20"}));
    EXPECT_EQ(rig.session.pointer_queue.size(), 1u);
}

TEST(InputEvent, PhasesButtonsAndClamping) {
    struct Case {
        HostInputEvent event;
        const char* expected;  // the call the engine sees (pointer already at the point)
    };
    const Case cases[] = {
        {ev(0, 0, 0, 5, 5), "pointer 0 2 5 5"},       // action 0: release
        {ev(1, 1, 2, 5, 5), "pointer 1 1 5 5"},       // code 1: secondary, action 2: move
        {ev(0, 0, 3, 5, 5), "pointer 0 3 5 5"},       // action 3: cancel
        {ev(0, 0, 9, 5, 5), "pointer 0 3 5 5"},       // above 3: cancel
        {ev(2, 1, 0, 5, 5), "pointer 1 2 5 5"},       // button event released
        {ev(8, 3, 0, 5, 5), "pointer 1 2 5 5"},       // touch code 3: secondary
        {ev(8, 2, 2, 5, 5), "pointer 0 1 5 5"},       // touch code 2: primary
        {ev(0, 0, 2, 900, -4), "pointer 0 1 799 0"},  // clamped to the canvas
    };
    for (const Case& c : cases) {
        Rig rig;
        // A fresh rig per case keeps queued events from leaking into the next one. Placing the
        // pointer at (5, 5) by hand keeps the setup out of the recorded calls.
        rig.engine.px = 5;
        rig.engine.py = 5;
        rig.send(c.event);
        EXPECT_EQ(rig.engine.take(), Calls{c.expected}) << c.expected;
    }
    // Button events with another code only store the point.
    Rig rig;
    // Type 2 takes its button from the code, and code 2 is neither button here, so no call is made
    // though the action says press.
    rig.send(ev(2, 2, 1, 7, 8));
    EXPECT_EQ(rig.engine.take(), Calls{});
    EXPECT_EQ(rig.instance.pointer_x, 7.0);
    EXPECT_EQ(rig.instance.pointer_y, 8.0);
}

TEST(InputEvent, NonFiniteCoordinatesUseTheStoredPosition) {
    Rig rig;
    rig.send(ev(0, 0, 2, 30, 40));
    rig.engine.take();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // One bad coordinate discards the whole pair: (nan, 50) yields the stored (30, 40), not (30,
    // 50). The event itself is still sent.
    rig.send(ev(0, 0, 2, nan, 50));
    rig.send(ev(0, 0, 2, 60, inf));
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 30 40", "pointer 0 1 30 40"}));
    // Relative motion with a non-finite delta is dropped.
    rig.send(ev(9, 0, 0, nan, 1));
    EXPECT_EQ(rig.engine.take(), Calls{});
}

TEST(InputEvent, UnknownCanvasClampsOnlyBelowZero) {
    Rig rig;
    // A 0 x 0 canvas means the size is not known, so there is no upper bound to clamp to: 5000
    // stays, while -5 still becomes 0.
    rig.canvas = {0, 0};
    rig.send(ev(0, 0, 2, -5, 5000));
    EXPECT_EQ(rig.instance.pointer_x, 0.0);
    EXPECT_EQ(rig.instance.pointer_y, 5000.0);
}

TEST(InputEvent, RelativeMotionAndHover) {
    Rig rig;
    rig.send(ev(0, 0, 2, 100, 100));
    // The delta is added to the stored point and the sum is clamped: 100 + 5 = 105, and 100 - 200
    // = -100 becomes 0.
    rig.send(ev(9, 0, 0, 5, -200));  // relative: clamped sum
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 100 100", "pointer 0 1 105 0"}));
    rig.send(ev(10, 0, 1, 50, 60));  // hover on
    // The event's own point (1, 2) is ignored; the releases use (50, 60), stored by the hover
    // before it.
    rig.send(ev(10, 0, 0, 1, 2));    // hover off: both buttons released at the stored point
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 50 60", "pointer 0 2 50 60", "pointer 1 2 50 60"}));
    // These types cause no engine call even with a pressed action and a valid point.
    for (uint32_t type : {5u, 6u, 7u, 11u, 99u}) rig.send(ev(type, 0, 1, 1, 1));
    EXPECT_EQ(rig.engine.take(), Calls{});
}

// With no engine the events are not kept for later, but the state on this side still follows the
// host, so the position and the skip flag are right once a game runs.
TEST(InputEvent, NotRunningDropsPointerAndKeysButKeepsSkipAndPosition) {
    Rig rig;
    rig.running = false;
    rig.send(ev(0, 0, 1, 10, 10));
    rig.send(ev(4, 224, 1));  // left Control: the skip key
    EXPECT_EQ(rig.engine.take(), Calls{});
    EXPECT_TRUE(rig.session.skip_held);
    EXPECT_EQ(rig.instance.pointer_x, 10.0);
    // 228 is the right Control key. Both Control keys drive the same flag, so releasing one clears
    // what the other set.
    rig.send(ev(4, 228, 0));
    EXPECT_FALSE(rig.session.skip_held);
}

TEST(InputEvent, WheelAccumulatesFractionsAndIsBounded) {
    Rig rig;
    // The fractions add up to 0.4, 0.8 and then 1.2. Only the third event reaches a whole step: it
    // sends 1 and leaves 0.2. The comparison has a tolerance because 0.4f is not exact.
    rig.send(ev(3, 0, 0, 0, 0, 0.4f));
    rig.send(ev(3, 0, 0, 0, 0, 0.4f));
    EXPECT_EQ(rig.engine.take(), Calls{});
    rig.send(ev(3, 0, 0, 0, 0, 0.4f));
    EXPECT_EQ(rig.engine.take(), (Calls{"wheel 1"}));
    EXPECT_NEAR(rig.instance.wheel_accumulator, 0.2, 1e-6);

    rig.instance.wheel_accumulator = 0;
    // One event sends at most 32 steps either way, and the excess is thrown away. If the other 68
    // steps were kept, the small deltas below would not give their own result: -0.5 sends nothing,
    // and -0.5 - 0.7 = -1.2 sends -1 and leaves -0.2.
    rig.send(ev(3, 0, 0, 0, 0, 100.0f));
    rig.send(ev(3, 0, 0, 0, 0, -1000.0f));
    rig.send(ev(3, 0, 0, 0, 0, -0.5f));
    rig.send(ev(3, 0, 0, 0, 0, -0.7f));
    EXPECT_EQ(rig.engine.take(), (Calls{"wheel 32", "wheel -32", "wheel -1"}));
    EXPECT_NEAR(rig.instance.wheel_accumulator, -0.2, 1e-6);

    // Axis 1 and non-finite deltas are ignored.
    rig.send(ev(3, 1, 0, 0, 0, 5.0f));
    rig.send(ev(3, 0, 0, 0, 0, std::numeric_limits<float>::infinity()));
    rig.send(ev(3, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(rig.engine.take(), Calls{});
    EXPECT_NEAR(rig.instance.wheel_accumulator, -0.2, 1e-6);
}

TEST(InputEvent, KeyTableMapsHidUsages) {
    // Pairs of HID usage and engine key. Both Enter keys (40 and 88) share key 7, both Control
    // keys key 1 and both Shift keys key 0. F1 to F12 run on from 13: F6 is usage 63, so 13 + (63
    // - 58) = 18.
    const std::pair<uint32_t, uint32_t> mapped[] = {
        {40, 7}, {88, 7}, {41, 6}, {43, 25}, {44, 8}, {79, 12}, {80, 11}, {81, 10}, {82, 9},
        {224, 1}, {228, 1}, {225, 0}, {229, 0}, {58, 13}, {69, 24}, {63, 18},
    };
    for (const auto& [usage, key] : mapped) EXPECT_EQ(key_from_hid_usage(usage), key) << usage;
    // Mostly the neighbours of the mapped ranges, such as 57 and 70 on either side of F1 to F12,
    // to catch a range that is one too wide.
    for (uint32_t usage : {0u, 4u, 39u, 42u, 57u, 70u, 83u, 226u, 230u, 100000u}) {
        EXPECT_EQ(key_from_hid_usage(usage), std::nullopt) << usage;
    }
    Rig rig;
    rig.send(ev(4, 41, 1));
    rig.send(ev(4, 41, 0));
    rig.send(ev(4, 4, 1));  // 'a': unmapped
    EXPECT_EQ(rig.engine.take(), (Calls{"key 6 down", "key 6 up"}));
}

// A type 8 event with code 0 and action 1 at (0, 0) is a reset signal, not a touch in the corner.
// Each kind of held or waiting input is set up first so that the test can see it cleared.
TEST(InputEvent, TouchResetReleasesEverythingInsteadOfPressing) {
    Rig rig;
    rig.send(ev(0, 0, 1, 10, 10));  // a delayed press waiting
    rig.session.skip_held = true;
    rig.instance.wheel_accumulator = 0.5;
    rig.instance.pending_release = {true, 1, 1};
    rig.engine.take();
    rig.send(ev(8, 0, 1, 0, 0));
    // The waiting press is dropped, not delivered: a press sent now would have no release to
    // follow it.
    EXPECT_EQ(rig.engine.take(), (Calls{"release_all"}));
    EXPECT_EQ(rig.instance.touch_action, 1);
    EXPECT_TRUE(rig.session.pointer_queue.empty());
    EXPECT_FALSE(rig.session.skip_held);
    EXPECT_EQ(rig.instance.wheel_accumulator, 0.0);
    EXPECT_FALSE(rig.instance.pending_release.set);
    // Action 2 at (0, 0) is an ordinary move.
    rig.send(ev(8, 0, 2, 0, 0));
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 0 0"}));
    // A move does not end touch mode; touch_action stays 1 until the action 0 event below. The
    // advance command takes another path while it is 1.
    EXPECT_EQ(rig.instance.touch_action, 1);
    rig.send(ev(8, 0, 0, 0, 0));
    EXPECT_EQ(rig.instance.touch_action, 0);
}

TEST(InputQueues, MovesBehindADelayedPressMergeAndTheQueueIsBounded) {
    Rig rig;
    rig.send(ev(0, 0, 1, 10, 10));
    rig.engine.take();
    // Consecutive moves overwrite the last queued one, so a long drag costs a single entry. The
    // final i is 999, and 999 % 700 = 299 is the x that remains.
    for (int i = 0; i < 1000; ++i) rig.send(ev(0, 0, 2, static_cast<float>(i % 700), 20));
    EXPECT_EQ(rig.session.pointer_queue.size(), 2u);  // the press and one merged move
    EXPECT_EQ(rig.session.pointer_queue.back().x, 299.0);
    lumo::utils::ScopedLogCapture cap;
    // Releases and presses alternate and cannot merge the way moves do, so they fill the queue to
    // its limit. The warning is expected once for the whole flood.
    for (int i = 0; i < 1000; ++i) rig.send(ev(0, 0, i % 2 == 0 ? 0 : 1, 5, 5));
    EXPECT_EQ(rig.session.pointer_queue.size(), kPointerQueueLimit);
    EXPECT_EQ(cap->count_containing("ndlumo: pointer queue full"), 1u);
    rig.step();
    EXPECT_EQ(rig.engine.take().size(), kPointerQueueLimit);
    EXPECT_TRUE(rig.session.pointer_queue.empty());
}

TEST(SendText, MapsControlBytesToKeyTaps) {
    Rig rig;
    // The pair \r\n counts as one Enter, and the letters have no key and are skipped. A tap is
    // sent as down and up at once, without waiting for a step.
    send_text(rig.session, &rig.engine, "a\r\nb");
    EXPECT_EQ(rig.engine.take(), (Calls{"key 7 down", "key 7 up"}));
    // Here \n comes before \r, which is no pair, so \n, \r and \r give three separate Enter taps.
    send_text(rig.session, &rig.engine, "\t \x1b\n\r\r");
    EXPECT_EQ(rig.engine.take(), (Calls{"key 25 down", "key 25 up", "key 8 down", "key 8 up", "key 6 down",
                                        "key 6 up", "key 7 down", "key 7 up", "key 7 down", "key 7 up",
                                        "key 7 down", "key 7 up"}));
    // A text of exactly the limit is accepted, with two calls per space. One byte more and the
    // whole text is refused, not cut short.
    const std::string limit(kSendTextLimit, ' ');
    send_text(rig.session, &rig.engine, limit.c_str());
    EXPECT_EQ(rig.engine.take().size(), 2 * kSendTextLimit);
    const std::string too_long(kSendTextLimit + 1, ' ');
    send_text(rig.session, &rig.engine, too_long.c_str());
    // The space after the bad byte is valid but is not typed either: the text is checked as a
    // whole before any key is sent.
    send_text(rig.session, &rig.engine, "\xff ");  // not UTF-8
    send_text(rig.session, &rig.engine, "");
    send_text(rig.session, &rig.engine, nullptr);
    EXPECT_EQ(rig.engine.take(), Calls{});
}

// The key is held across several steps so that the game has frames in which to see it. The tap is
// stored with a count of 4: four steps pass in silence and the fifth sends the release.
TEST(Command, BackPressesEscAndReleasesItAfterTheFifthStep) {
    Rig rig;
    EXPECT_EQ(rig.cmd(kCommandBack), CommandOutcome{});
    EXPECT_EQ(rig.engine.take(), (Calls{"key 6 down"}));
    for (int i = 0; i < 4; ++i) {
        rig.step();
        EXPECT_EQ(rig.engine.take(), Calls{}) << i;
    }
    rig.step();
    EXPECT_EQ(rig.engine.take(), (Calls{"key 6 up"}));
    EXPECT_TRUE(rig.session.key_taps.empty());
}

TEST(Command, HistoryKeyDependsOnTheScript) {
    Rig rig;
    EXPECT_EQ(rig.cmd(kCommandHistory).result, 0);
    rig.engine.text_history = true;
    EXPECT_EQ(rig.cmd(kCommandHistory).result, 0);
    // Key 11 is sent while the script has no text history and key 10 once it has. Both stay down,
    // as no step has run.
    EXPECT_EQ(rig.engine.take(), (Calls{"key 11 down", "key 10 down"}));
    EXPECT_EQ(rig.session.key_taps, (std::vector<KeyTap>{{true, 4, 11}, {true, 4, 10}}));
}

TEST(Command, SkipWheelMuteAndErrors) {
    Rig rig;
    EXPECT_EQ(rig.cmd(kCommandSkip, 1).result, 0);
    EXPECT_TRUE(rig.session.skip_held);
    EXPECT_EQ(rig.cmd(kCommandSkip, 0).result, 0);
    EXPECT_FALSE(rig.session.skip_held);
    EXPECT_EQ(rig.cmd(kCommandWheel).result, 0);
    // The two key calls come from switching skip on and off above; the wheel command itself adds
    // just the wheel step.
    EXPECT_EQ(rig.engine.take(), (Calls{"key 1 down", "key 1 up", "wheel 1"}));

    EXPECT_EQ(rig.cmd(7), (CommandOutcome{-1, "unknown command 7"}));
    // The argument is a flag, so 5 mutes just as 1 does.
    EXPECT_EQ(rig.cmd(kCommandMute, 5), CommandOutcome{});
    EXPECT_TRUE(rig.muted.load());
    EXPECT_EQ(rig.cmd(kCommandMute, 0), CommandOutcome{});
    EXPECT_FALSE(rig.muted.load());

    rig.running = false;
    EXPECT_EQ(rig.cmd(kCommandSkip), (CommandOutcome{-1, "the game is not running"}));
    EXPECT_EQ(rig.cmd(kCommandMute, 1), CommandOutcome{});  // mute needs no engine
    // Without a session the command fails with no message, unlike the case above, where a session
    // exists but no engine runs.
    EXPECT_EQ(command(rig.instance, nullptr, nullptr, rig.muted, kCommandBack, 1), (CommandOutcome{-1, std::nullopt}));
    EXPECT_EQ(rig.engine.take(), Calls{});
}

TEST(Command, AdvanceClicksInPlaceWhenThePointerIsOffTheButtons) {
    Rig rig;
    rig.engine.px = 40;
    rig.engine.py = 50;
    rig.engine.inside = true;
    EXPECT_EQ(rig.cmd(kCommandAdvance).result, 0);
    // The engine reports whole pixels, so the click goes to the pixel's centre: 40 becomes 40.5.
    // The pointer is already there, so no move is needed and the press goes out directly.
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 40.5 50.5"}));
    rig.step();
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 2 40.5 50.5"}));
}

TEST(Command, AdvanceProbesForAPointOffTheButtons) {
    Rig rig;
    rig.engine.px = 40;
    rig.engine.py = 50;
    rig.engine.inside = true;
    // The pointer and the first candidate (400, 480) lie on buttons; the second (240, 480) is free.
    rig.engine.buttons = {{0, 0, 100, 100}, {350, 450, 450, 500}};
    EXPECT_EQ(rig.cmd(kCommandAdvance).result, 0);
    // Candidates are fractions of the canvas: (0.5 W, 0.8 H) is (400, 480) and (0.3 W, 0.8 H) is
    // (240, 480). The chosen point is new to the engine, so the click takes three stages: move
    // now, press after one step, release after the next.
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 240.5 480.5"}));
    rig.step();  // the press reaches the engine one step after the move
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 240.5 480.5"}));
    rig.step();  // and the release one step after the press
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 2 240.5 480.5"}));
    rig.step();
    EXPECT_EQ(rig.engine.take(), Calls{});
}

TEST(Command, AdvanceUsesThePointerWhenEveryCandidateIsAButton) {
    Rig rig;
    rig.engine.px = 40;
    rig.engine.py = 50;
    rig.engine.inside = false;
    // One button covers the whole canvas, so no candidate can be free. The command then falls back
    // to the pointer's own pixel instead of failing.
    rig.engine.buttons = {{0, 0, 800, 600}};
    EXPECT_EQ(rig.cmd(kCommandAdvance).result, 0);
    // The engine already has the pointer there: the move goes at once, the press is held one step.
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 40.5 50.5"}));
    rig.step();
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 40.5 50.5"}));
    rig.step();
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 2 40.5 50.5"}));
}

TEST(Command, AdvanceWithATinyCanvasProbesThe1x1Canvas) {
    Rig rig;
    // A zero size is raised to 1 x 1 before probing, so any fraction of it rounds down to pixel 0,
    // whose centre is (0.5, 0.5).
    rig.engine.canvas_w = 0;
    rig.engine.canvas_h = 0;
    rig.engine.px = 9;
    rig.engine.py = 9;
    EXPECT_EQ(rig.cmd(kCommandAdvance).result, 0);
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 1 0.5 0.5"}));
}

TEST(Command, AdvanceInTouchModePressesInPlaceAndReleasesAfterTheStep) {
    Rig rig;
    // This sets touch_action to 1, which sends the advance command down its touch path.
    rig.send(ev(8, 0, 1, 0, 0));  // touch reset on
    rig.send(ev(0, 0, 2, 30, 40));
    rig.step();
    rig.engine.take();
    EXPECT_EQ(rig.cmd(kCommandAdvance, 0), CommandOutcome{});  // arg 0 does nothing
    EXPECT_EQ(rig.engine.take(), Calls{});
    EXPECT_EQ(rig.cmd(kCommandAdvance, 1), CommandOutcome{});
    // The press uses the stored point as it is, (30, 40), without the half-pixel shift of the
    // ordinary path.
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 0 30 40"}));
    EXPECT_EQ(rig.instance.pending_release, (PendingRelease{true, 30, 40}));
    rig.step();
    // In touch mode the release is kept in the instance, not in the session's queues, so the host
    // must make this call after the step. Leaving it out would keep the button held.
    apply_pending_release(rig.instance, rig.session, rig.target());
    EXPECT_EQ(rig.engine.take(), (Calls{"pointer 0 2 30 40"}));
    EXPECT_FALSE(rig.instance.pending_release.set);
    // Also without an engine: the touch path answers 0.
    rig.running = false;
    EXPECT_EQ(rig.cmd(kCommandAdvance, 1), CommandOutcome{});
}

TEST(InputQueues, TapListIsBoundedByReleasingTheOldest) {
    Rig rig;
    // No step runs between the commands, so no tap expires and the list fills exactly to its
    // limit.
    for (size_t i = 0; i < kKeyTapLimit; ++i) EXPECT_EQ(rig.cmd(kCommandBack).result, 0);
    rig.engine.take();
    EXPECT_EQ(rig.cmd(kCommandHistory).result, 0);
    // The oldest tap is released early to make room. Dropping it without the key 6 release would
    // leave that key down in the engine.
    EXPECT_EQ(rig.engine.take(), (Calls{"key 11 down", "key 6 up"}));
    EXPECT_EQ(rig.session.key_taps.size(), kKeyTapLimit);
    EXPECT_EQ(rig.session.key_taps.back(), (KeyTap{true, 4, 11}));
}

TEST(InputQueues, ReleaseInputsAndPauseEmptyEverything) {
    // Both functions must leave the same empty state, so one body checks them in turn.
    for (bool pause : {false, true}) {
        Rig rig;
        rig.send(ev(0, 0, 1, 10, 10));
        rig.cmd(kCommandBack);
        rig.cmd(kCommandSkip, 1);
        rig.instance.wheel_accumulator = 0.7;
        rig.instance.pending_release = {true, 3, 4};
        rig.engine.take();
        if (pause) {
            pause_inputs(rig.instance, rig.session, rig.target());
        } else {
            release_inputs(rig.instance, rig.session, rig.target());
        }
        // A single release_all replaces the separate releases. The queued press and the pending
        // key 6 release must not show up as calls of their own, now or after a later step.
        EXPECT_EQ(rig.engine.take(), (Calls{"release_all"}));
        EXPECT_TRUE(rig.session.pointer_queue.empty());
        EXPECT_TRUE(rig.session.key_taps.empty());
        EXPECT_FALSE(rig.session.skip_held);
        EXPECT_FALSE(rig.session.pointer_moved);
        EXPECT_EQ(rig.instance.wheel_accumulator, 0.0);
        EXPECT_FALSE(rig.instance.pending_release.set);
    }
}


// ---- a running game -----------------------------------------------------------------------------

// A scripted game on the software GPU whose main thread only waits; the bridge is the real one.
struct RunningGame {
    // Members are destroyed in reverse order, so the host goes before the folder it was built
    // from. Keep the folder declared first.
    std::unique_ptr<lumo::tools::GameFolder> folder;
    std::unique_ptr<lumo::app::nodwell_host::NodwellHost> host;
    // Set only when the headless App fails to build. Other failures leave it empty, and
    // REQUIRE_GAME uses that to tell a skip from a failed test.
    std::string skip_reason;

    // `body` fills the main thread's loop (default: wait); the loop jumps back to its start.
    static RunningGame make(const std::function<void(lumo::tools::ScriptBuilder&)>& body = {}) {
        // Each early return hands back a game without a host, so a test must go through
        // REQUIRE_GAME before it touches host.
        RunningGame game;
        auto folder = lumo::tools::GameFolder::temporary("lumo-input");
        EXPECT_TRUE(folder.ok());
        if (!folder.ok()) return game;
        game.folder = std::make_unique<lumo::tools::GameFolder>(folder.release_value());

        // The same encoding must be given to the script builder, the parser and the App builder
        // below, since the title and strings are written in it.
        lumo::tools::ScriptBuilder b(lumo::utils::Nls::ShiftJIS);
        b.title("Input").resolution(8).globals(4, 4).entry("main");
        b.func("main", 0, 0);
        if (body) {
            body(b);
        } else {
            b.label("loop");
            b.syscall("ThreadWait", {100000});
            b.jmp("loop");
        }
        auto parser = lumo::script::Parser::create(b.build(), lumo::utils::Nls::ShiftJIS);
        EXPECT_TRUE(parser.ok());
        if (!parser.ok()) return game;

        using lumo::app::App;
        lumo::app::AppBuilder builder = App::builder(lumo::app::AppConfig::make("Input", 64, 36));
        builder.parser = parser.release_value();
        builder.scene = std::make_unique<lumo::subsystem::TasmoScene>();
        builder.title = "Input";
        builder.canvas_size = {64, 36};
        // The override is needed just while the text encoding is set up. It is cleared before the
        // result is checked, so that a failed build does not leave it in place for the next test.
        lumo::utils::set_base_path_override(game.folder->root());
        auto encoded = std::move(builder).with_text_encoding(lumo::utils::Nls::ShiftJIS);
        lumo::utils::clear_base_path_override();
        EXPECT_TRUE(encoded.ok());
        if (!encoded.ok()) return game;
        auto app = lumo::app::nodwell_host::build_headless_app(encoded.release_value(), 1.0);
        if (app.is_error()) {
            // A failed App build is recorded, not reported as a test failure, since the machine
            // may have no usable GPU.
            game.skip_reason = app.error().to_string();
            return game;
        }
        game.host = std::make_unique<lumo::app::nodwell_host::NodwellHost>(app.release_value());
        return game;
    }

    // A copy of the World's input fields the tests look at.
    struct Input {
        // input() fills this by position, so the order here must match its return statement. Most
        // fields share a type, and a swap would compile unnoticed.
        uint32_t held, new_down, new_up, state, down;
        int32_t cursor_x, cursor_y, new_wheel;
        bool cursor_in;
    };
    Input input() {
        // The result is a snapshot: it does not follow later events, so tests call this again
        // after each change.
        auto w = host->app().world()->read();
        const auto& in = w->input;
        return Input{in.held, in.new_down, in.new_up, in.state, in.down, in.cursor_x, in.cursor_y, in.new_wheel,
                     in.cursor_in};
    }
};

// This is a macro because FAIL() returns from the function it stands in. Inside a helper it would
// end the helper and let the test run on with a null host.
#define REQUIRE_GAME(game)                                                                       \
    do {                                                                                         \
        if (!(game).host) {                                                                      \
            if (!(game).skip_reason.empty()) LUMO_NO_GPU("no App: " + (game).skip_reason);     \
            FAIL() << "the App could not be built";                                              \
        }                                                                                        \
    } while (0)

TEST(InputOnARunningGame, ReachesTheWorldsInputState) {
    RunningGame game = RunningGame::make();
    REQUIRE_GAME(game);
    HostInputTarget engine(*game.host);
    InstanceInput instance;
    SessionInput session;
    std::atomic<bool> muted{false};
    const CanvasSize canvas{64, 36};
    // The order matters: the host steps first and the queued input is delivered after it, so a
    // press arrives once a frame has seen the pointer at its new point.
    auto step = [&] {
        EXPECT_FALSE(game.host->step(16));
        deliver_after_step(session, engine);
    };
    // The input masks have one bit per key code, and the primary button is bit 4.
    constexpr uint32_t kPrimary = 1u << 4;
    step();

    // A press at a new point: the engine sees the pointer move there, the press only after a step.
    input_event(instance, &session, &engine, canvas, HostInputEvent{0, 0, 1, 10.5f, 20.5f, 0});
    auto in = game.input();
    EXPECT_EQ(in.cursor_x, 10);
    EXPECT_EQ(in.cursor_y, 20);
    EXPECT_TRUE(in.cursor_in);
    EXPECT_EQ(in.held & kPrimary, 0u);
    // The frame runs with the moved pointer and then the press is delivered, so held has the bit
    // but no frame has processed it yet.
    step();
    in = game.input();
    EXPECT_NE(in.held & kPrimary, 0u);
    // The next frame copies the press into state and down.
    step();
    in = game.input();
    EXPECT_NE(in.state & kPrimary, 0u);  // latched by the frame
    EXPECT_NE(in.down & kPrimary, 0u);
    // The release goes at once: the engine already has the pointer there.
    input_event(instance, &session, &engine, canvas, HostInputEvent{0, 0, 0, 10.5f, 20.5f, 0});
    EXPECT_EQ(game.input().held & kPrimary, 0u);

    // Wheel fractions add up to whole steps.
    input_event(instance, &session, &engine, canvas, HostInputEvent{3, 0, 0, 0, 0, 1.5f});
    // The first event sends 1 and keeps 0.5; this one completes the second step. No frame runs in
    // between, so new_wheel holds both.
    input_event(instance, &session, &engine, canvas, HostInputEvent{3, 0, 0, 0, 0, 0.5f});
    EXPECT_EQ(game.input().new_wheel, 2);

    // Keys: Escape held from the keyboard, a typed space tapped, the skip command held.
    input_event(instance, &session, &engine, canvas, HostInputEvent{4, 41, 1, 0, 0, 0});
    send_text(session, &engine, " ");
    EXPECT_EQ(command(instance, &session, &engine, muted, kCommandSkip, 1).result, 0);
    in = game.input();
    EXPECT_NE(in.held & (1u << kKeyEsc), 0u);
    // The space went down and up before any frame, so it is no longer held. Both edges are
    // recorded, and that is how a frame can still notice the tap.
    EXPECT_EQ(in.held & (1u << kKeySpace), 0u);
    EXPECT_NE(in.new_down & (1u << kKeySpace), 0u);
    EXPECT_NE(in.new_up & (1u << kKeySpace), 0u);
    EXPECT_NE(in.held & (1u << kKeyCtrl), 0u);
    EXPECT_TRUE(session.skip_held);

    // Releasing everything clears the held keys.
    release_inputs(instance, session, &engine);
    EXPECT_EQ(game.input().held & ((1u << kKeyEsc) | (1u << kKeyCtrl)), 0u);
    EXPECT_FALSE(session.skip_held);
}

TEST(InputOnARunningGame, AdvanceClicksOnTheCanvasAndReleasesAStepLater) {
    RunningGame game = RunningGame::make();
    REQUIRE_GAME(game);
    HostInputTarget engine(*game.host);
    InstanceInput instance;
    SessionInput session;
    std::atomic<bool> muted{false};
    constexpr uint32_t kPrimary = 1u << 4;
    EXPECT_FALSE(game.host->step(16));

    // The script hit-tests nothing, so the first candidate (0.5 W, 0.8 H) is free.
    EXPECT_EQ(command(instance, &session, &engine, muted, kCommandAdvance, 1).result, 0);
    // The canvas is 64 x 36, so the candidate is 0.5 * 64 = 32 and 0.8 * 36 = 28.8, rounded down
    // to 28.
    auto in = game.input();
    EXPECT_EQ(in.cursor_x, 32);
    EXPECT_EQ(in.cursor_y, 28);
    EXPECT_EQ(in.held & kPrimary, 0u);
    EXPECT_FALSE(game.host->step(16));
    deliver_after_step(session, engine);
    EXPECT_NE(game.input().held & kPrimary, 0u);
    // The press was delivered after the previous step, so this frame is the one that sees the
    // button down before the release follows.
    EXPECT_FALSE(game.host->step(16));
    deliver_after_step(session, engine);
    in = game.input();
    EXPECT_EQ(in.held & kPrimary, 0u);
    EXPECT_NE(in.new_up & kPrimary, 0u);
    EXPECT_TRUE(session.key_taps.empty());
}

TEST(InputOnARunningGame, AdvanceAvoidsTheButtonsTheScriptHitTests) {
    // A tile button across the lower middle of the 64 x 36 canvas (x 16..47, y 24..31), hit-tested by
    // the script every frame: the first three candidates (32, 28), (19, 28), (44, 28) lie on it.
    RunningGame game = RunningGame::make([](lumo::tools::ScriptBuilder& b) {
        // The last four numbers are the tile's x, y, width and height: 16 + 32 = 48 and 24 + 8 =
        // 32 are the first column and row outside it.
        b.syscall("PrimSetTile", {1, 255, 16, 24, 32, 8});
        b.syscall("PrimGroupIn", {1, 0});
        b.syscall("PrimSetDraw", {1, 1});
        b.label("loop");
        b.syscall("PrimHit", {1, 0});
        b.syscall("ThreadWait", {1});
        b.jmp("loop");
    });
    REQUIRE_GAME(game);
    HostInputTarget engine(*game.host);
    InstanceInput instance;
    SessionInput session;
    std::atomic<bool> muted{false};
    // The script has to draw the tile and hit-test it before the host knows of any button. Without
    // these steps the first candidate would look free.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(game.host->step(16));
    ASSERT_FALSE(game.host->hit_prims().empty());
    EXPECT_TRUE(engine.hit_test(32, 28));
    EXPECT_FALSE(engine.hit_test(32, 18));

    EXPECT_EQ(command(instance, &session, &engine, muted, kCommandAdvance, 1).result, 0);
    auto in = game.input();
    EXPECT_EQ(in.cursor_x, 32);  // the fourth candidate, (0.5 W, 0.5 H)
    EXPECT_EQ(in.cursor_y, 18);
    // The move has already been sent; the press still waits for a step that this test does not
    // run.
    ASSERT_EQ(session.pointer_queue.size(), 1u);
    // The fields are in the order x, button, phase, y, so the two coordinates are not side by
    // side. The point is the centre of pixel (32, 18).
    EXPECT_EQ(session.pointer_queue.front(), (QueuedPointer{32.5, kPointerPrimary, kPointerPress, 18.5}));
}

TEST(InputOnARunningGame, OptionsReplayOnTheEngine) {
    RunningGame game = RunningGame::make();
    REQUIRE_GAME(game);
    lumo::testing::TempDir dir;
    const std::string font = dir.write("custom.ttf", "not really a font").string();
    options::SessionOptions stored;
    stored.text_hidpi = false;
    stored.font_fallback = true;
    // With no target the path is only stored and the file is not checked as a font, so even this
    // one is accepted before the start.
    ASSERT_EQ(options::set_custom_font(&stored, nullptr, font.c_str()), options::Outcome{});
    options::HostOptionsTarget target(*game.host);
    lumo::utils::ScopedLogCapture cap;
    // The refused font does not stop the replay: the two other options reach the engine, and the
    // failure shows up in the log alone.
    options::replay_options(stored, target);
    EXPECT_FALSE(game.host->app().hidpi_mode());
    EXPECT_TRUE(game.host->app().system_font_fallback());
    // A file that is not a font: the font registry refuses it and the refusal is logged.
    EXPECT_EQ(cap->count_containing(fmt::format("ndlumo: failed to apply custom font {}: ", font)), 1u);
    // After start a setter reports the engine's error as the last error and keeps the stored path.
    const options::Outcome outcome = options::set_custom_font(&stored, &target, font.c_str());
    EXPECT_EQ(outcome.result, -1);
    EXPECT_TRUE(outcome.last_error.has_value());
    // The path is kept although the engine refused it, so the stored options still say what the
    // host asked for.
    EXPECT_EQ(stored.custom_font_path, font);
}

}  // namespace
}  // namespace ndlumo::input

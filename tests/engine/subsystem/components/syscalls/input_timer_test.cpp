// Input, cursor and timer syscalls against a real World: the latched input, queued events, the
// cursor requests and images, and the script timers as the frame loop advances them.
#include "engine/subsystem/components/syscalls/input.h"
#include "engine/subsystem/components/syscalls/timer.h"

#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tests/support/script_vm.h"
#include "tests/support/world_calls.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <optional>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using tools::ScriptBuilder;
using Arg = tools::ScriptBuilder::Arg;

using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::T;
using lumo::testing::call;

// The cursor test reaches the global that its messages call 15 through this offset, at index 16 +
// 15 = 31.
constexpr int16_t kNonVolatile = 16;

struct Vm : lumo::testing::ScriptVm {
    explicit Vm(const ScriptBuilder& b) : ScriptVm(b, kNonVolatile, 32) {}
};

// The script makes one pass per vm.step(): it stores its readings in globals 0 to 9 and then
// yields in ThreadNext. The order of the names in reads therefore fixes which global a check must
// look at; a name inserted in the middle shifts the later ones.
TEST(InputSyscallsOnTheVm, ReadTheLatchedInputAndPopEvents) {
    ScriptBuilder b;
    b.globals(kNonVolatile, 32).entry("main");
    b.func("main");
    b.label("loop");
    const char* reads[] = {"InputGetDown", "InputGetUp", "InputGetState", "InputGetRepeat",
                           "InputGetWheel", "InputGetCursX", "InputGetCursY", "InputGetCursIn",
                           "InputGetEvent"};
    int16_t g = 0;
    for (const char* name : reads) b.syscall(name).push_return().pop_global(g++);
    // Events leave the queue one per call, so a second read is needed to reach the key event
    // behind the button event.
    b.syscall("InputGetEvent").push_return().pop_global(g++);
    b.syscall("ThreadNext").jmp("loop");
    Vm vm(b);

    auto& in = vm.world.input;
    in.set_pointer(30, 40, true);
    in.press(4);
    in.release(4);  // click mode 0: the release queues the event
    in.add_wheel(-2);
    in.key_down(20, false);
    in.latch();
    vm.step();
    // Button 4 also brings its derived bit 2.
    EXPECT_EQ(vm.global(0).as_int(), int32_t{(1 << 2) | (1 << 4) | (1 << 20)});
    // Key 20 was pressed but not released, so its bit is missing here although it is set in the
    // down mask above.
    EXPECT_EQ(vm.global(1).as_int(), int32_t{(1 << 2) | (1 << 4)});
    EXPECT_EQ(vm.global(2).as_int(), static_cast<int32_t>(in.state));
    EXPECT_EQ(vm.global(3).as_int(), static_cast<int32_t>(in.repeat));
    EXPECT_EQ(vm.global(4).as_int(), -2);
    EXPECT_EQ(vm.global(5).as_int(), 30);
    EXPECT_EQ(vm.global(6).as_int(), 40);
    EXPECT_TRUE(vm.global(7).is_true());
    const Variant event_value = vm.global(8);
    const script::Table* event = event_value.as_table();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->count, 3u);
    EXPECT_EQ(event->next_index, 3u);
    // The event names the derived bit 2, not the button 4 that was reported.
    EXPECT_EQ(event->find(0)->as_int(), 2);
    EXPECT_EQ(event->find(1)->as_int(), 30);
    EXPECT_EQ(event->find(2)->as_int(), 40);
    const Variant key_value = vm.global(9);  // the key report queued its own event
    ASSERT_NE(key_value.as_table(), nullptr);
    EXPECT_EQ(key_value.as_table()->find(0)->as_int(), 20);
    EXPECT_EQ(key_value.as_table()->find(1)->as_int(), 0);

    // A second latch without new reports clears the down bits, and with both events already popped
    // the queue gives Nil. A pointer outside also reads as Nil, not as an Int 0.
    in.set_pointer(1, 2, false);
    in.latch();
    vm.step();
    EXPECT_EQ(vm.global(0).as_int(), 0);
    EXPECT_TRUE(vm.global(7).is_nil());
    EXPECT_TRUE(vm.global(8).is_nil());
}

TEST(InputSyscalls, SettingsAndFlash) {
    World w;
    call(w, "InputSetClick", {I(2)});
    EXPECT_EQ(w.input.click_mode, 0);
    call(w, "InputSetClick", {I(1)});
    EXPECT_EQ(w.input.click_mode, 1);
    // This call runs while the mode is 1, so an ignored argument can be told from a reset to 0.
    call(w, "InputSetClick", {N()});
    EXPECT_EQ(w.input.click_mode, 1);

    call(w, "ControlMask", {I(0)});
    EXPECT_TRUE(w.input.control_mask) << "an Int 0 is not Nil";
    call(w, "ControlMask", {});
    EXPECT_FALSE(w.input.control_mask);
    call(w, "ControlPulse", {});
    EXPECT_TRUE(w.input.control_pulse);

    w.input.key_down(9, false);
    ASSERT_EQ(w.input.queued_events(), 1u);
    call(w, "InputFlash", {});
    EXPECT_EQ(w.input.queued_events(), 0u);
    EXPECT_TRUE(call(w, "InputGetEvent", {}).is_nil());
}

TEST(CursorSyscalls, ShowAndMoveRequests) {
    World w;
    script::lock_globals()->init(kNonVolatile, 32);
    call(w, "CursorShow", {I(0)});
    EXPECT_EQ(w.cursor_show_request, true);
    call(w, "CursorShow", {});
    EXPECT_EQ(w.cursor_show_request, false);

    call(w, "CursorMove", {I(10), I(20)});
    EXPECT_FALSE(w.cursor_warp_request.has_value()) << "no force and global 15 is not 1";
    call(w, "CursorMove", {I(10), N(), T()});
    EXPECT_FALSE(w.cursor_warp_request.has_value()) << "y is required";
    // An Int 0 as the third argument still forces the move. The input position changes together
    // with the request, without waiting for a latch.
    call(w, "CursorMove", {I(10), I(20), I(0)});
    EXPECT_EQ(w.cursor_warp_request, std::make_pair(10, 20));
    EXPECT_EQ(w.input.cursor_x, 10);
    EXPECT_EQ(w.input.cursor_y, 20);
    EXPECT_TRUE(w.input.cursor_in);

    w.cursor_warp_request.reset();
    script::lock_globals()->set(kNonVolatile + 15, I(1));
    call(w, "CursorMove", {I(-5), I(7)});
    EXPECT_EQ(w.cursor_warp_request, std::make_pair(-5, 7)) << "global 15 = 1 stands for force";
    script::lock_globals()->set(kNonVolatile + 15, Variant::from_float(1.0f));
    w.cursor_warp_request.reset();
    call(w, "CursorMove", {I(1), I(1)});
    EXPECT_FALSE(w.cursor_warp_request.has_value()) << "only the Int 1 counts";
}

TEST(CursorSyscalls, ChangeRestartsARegisteredAnimationOnce) {
    World w;
    // Index 5 and marker 7 are planted so that a restart to 0 and an untouched marker both show up
    // in the checks.
    w.cursor_map[2].index = 5;
    w.cursor_change_marker = 7;
    call(w, "CursorChange", {I(2)});
    EXPECT_EQ(w.cursor_id, 2);
    EXPECT_EQ(w.cursor_map[2].index, 0u);
    EXPECT_EQ(w.cursor_change_marker, 7) << "the marker stays for a registered cursor";
    w.cursor_map[2].index = 5;
    call(w, "CursorChange", {I(2)});
    EXPECT_EQ(w.cursor_map[2].index, 5u) << "already the cursor: no restart";

    call(w, "CursorChange", {I(3)});
    EXPECT_EQ(w.cursor_id, 3);
    EXPECT_EQ(w.cursor_change_marker, 0);
    // Marker 9 shows that the refused ids 4 and -1 change nothing, not even the marker; 0 is
    // accepted and clears it.
    w.cursor_change_marker = 9;
    call(w, "CursorChange", {I(4)});
    call(w, "CursorChange", {I(-1)});
    EXPECT_EQ(w.cursor_id, 3);
    EXPECT_EQ(w.cursor_change_marker, 9);
    call(w, "CursorChange", {I(0)});
    EXPECT_EQ(w.cursor_id, 0);
    EXPECT_EQ(w.cursor_change_marker, 0);
}

TEST(TimerSyscallsOnTheVm, ScaledAndRawReadingsAsTheFramesAdvance) {
    ScriptBuilder b;
    b.globals(kNonVolatile, 32).entry("main");
    b.func("main");
    b.syscall("TimerSet", {0, 1000});
    // Both calls for timer 3 are refused, one below and one above the limits, so it never starts.
    // The TimerSet calls stand before the label, since inside the loop they would run again on
    // every pass.
    b.syscall("TimerSet", {3, 0});
    b.syscall("TimerSet", {3, 100001});
    b.label("loop");
    b.syscall("TimerGet", {0, 100}).push_return().pop_global(0);
    b.syscall("TimerGet", {0, nullptr}).push_return().pop_global(1);
    b.syscall("TimerGet", {0, 10001}).push_return().pop_global(2);
    b.syscall("TimerGet", {16, 100}).push_return().pop_global(3);
    b.syscall("TimerGet", {3, 100}).push_return().pop_global(4);
    b.syscall("ThreadNext").jmp("loop");
    Vm vm(b);

    vm.step();
    EXPECT_EQ(vm.global(0).as_int(), 0);
    EXPECT_TRUE(vm.world.timers[0].active);
    EXPECT_FALSE(vm.world.timers[3].active) << "limits are 1..100000";
    EXPECT_EQ(vm.global(4).as_int(), 100) << "an inactive timer reads as the scale";
    EXPECT_TRUE(vm.global(3).is_nil());

    // Ten frames of 25 ms give 250 of the limit 1000, so scale 100 reads 250 * 100 / 1000 = 25.
    for (int i = 0; i < 10; ++i) vm.world.advance_timers(25);  // 250 ms of frames
    vm.step();
    EXPECT_EQ(vm.global(0).as_int(), 25);
    EXPECT_EQ(vm.global(1).as_int(), 250);
    EXPECT_EQ(vm.global(2).as_int(), 250) << "a scale above 10000 reads the raw value";

    // 250 + 800 = 1050 passes the limit of 1000. From then on the scaled reading is the full
    // scale, 100, while the raw reading falls back to 0.
    vm.world.advance_timers(800);  // past the limit: the timer stops
    vm.step();
    EXPECT_FALSE(vm.world.timers[0].active);
    EXPECT_EQ(vm.global(0).as_int(), 100);
    EXPECT_EQ(vm.global(1).as_int(), 0);
}

TEST(TimerSyscalls, SuspendRunsOnlyWithTrue) {
    World w;
    call(w, "TimerSet", {I(1), I(500)});
    // An Int 1 pauses just as a missing argument does, so the 100 ms that follow are not counted
    // and the reading stays 0.
    call(w, "TimerSuspend", {I(1)});
    EXPECT_TRUE(w.timers_paused);
    w.advance_timers(100);
    EXPECT_EQ(call(w, "TimerGet", {I(1)}).as_int(), 0);
    call(w, "TimerSuspend", {T()});
    EXPECT_FALSE(w.timers_paused);
    w.advance_timers(100);
    EXPECT_EQ(call(w, "TimerGet", {I(1)}).as_int(), 100);
    // With a scale of 10 and a limit of 500, an elapsed 100 reads as 100 * 10 / 500 = 2.
    EXPECT_EQ(call(w, "TimerGet", {I(1), I(10)}).as_int(), 2);
    call(w, "TimerSuspend", {});
    EXPECT_TRUE(w.timers_paused);
    // A value restored beyond its limit still divides safely.
    w.timers[2] = ScriptTimer{0xFFFFFFFFu, 0, true};
    // The limit is 0 and 0xFFFFFFFF * 10000 does not fit in 32 bits, so the check asks just for an
    // Int and not for a certain number.
    EXPECT_TRUE(call(w, "TimerGet", {I(2), I(10000)}).is_int());
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

/*
 * Runs the utility syscalls through the World's dispatcher and checks their answers, the World
 * fields they change, the requests they queue and what they log. The tables build a new World for
 * each row, so no row depends on the one before. The exit dialog request is held outside the
 * World, so its test has to empty it first.
 */
#include "engine/subsystem/components/syscalls/utils.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/support/script_values.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using script::VmRequest;
using utils::LogLevel;
using utils::ScopedLogCapture;

// Log target of the utility syscalls; the captured lines are matched against it as well as level
// and text.
constexpr std::string_view kUtils = "lumo::subsystem::components::syscalls::utils";

using lumo::testing::F;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::call;

// Widths from 1 to 10 pad with zeros, and other widths or types mean no padding. The sign counts
// towards the width, so -5 at width 3 gives "-05", and a number longer than the width is not cut.
// A first argument that is no integer gives Nil.
TEST(IntToText, WidthsAndSigns) {
    struct Case {
        SyscallArgs args;
        // No value means that the syscall must answer Nil.
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{I(42), N()}, "42"},
        {{I(42)}, "42"},
        {{I(42), I(0)}, "42"},
        {{I(42), I(11)}, "42"},
        {{I(42), I(-3)}, "42"},
        {{I(42), F(5.0f)}, "42"},
        {{I(42), I(10)}, "0000000042"},
        {{I(7), I(3)}, "007"},
        {{I(-5), I(3)}, "-05"},
        {{I(12345), I(3)}, "12345"},
        {{I(-2147483648), I(10)}, "-2147483648"},
        {{I(0), I(1)}, "0"},
        {{F(1.5f), I(3)}, std::nullopt},
        {{Variant::from_string("7"), I(3)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        World w;
        Variant v = call(w, "IntToText", c.args);
        if (c.text) {
            ASSERT_TRUE(v.is_string()) << script::debug_list(c.args);
            EXPECT_EQ(v.as_text().value(), *c.text);
        } else {
            EXPECT_TRUE(v.is_nil()) << script::debug_list(c.args);
        }
    }
}

// 2147483648.0f is one above the largest int32, and casting it directly is undefined in C++, so
// the range has to be handled before the cast. Values outside end at the nearest limit, NaN gives
// 0, and none of this logs.
TEST(FloatToInt, TruncatesAndSaturates) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        int32_t out;
    };
    const Case cases[] = {
        {2.9f, 2},           {-2.9f, -2},          {0.0f, 0},
        {std::nanf(""), 0},  {2147483648.0f, 2147483647}, {inf, 2147483647},
        {-2147483648.0f, -2147483648}, {-1e20f, -2147483648}, {-inf, -2147483648},
        {16777216.0f, 16777216},
    };
    for (const auto& c : cases) {
        ScopedLogCapture cap;
        World w;
        Variant v = call(w, "FloatToInt", {F(c.in)});
        EXPECT_EQ(v.as_int(), c.out) << c.in;
        EXPECT_TRUE(cap->lines().empty());
    }
}

// An integer is not passed through: 5 gives 0 and a warning, just like a string or a missing
// argument.
TEST(FloatToInt, OtherTypesWarnAndGiveZero) {
    for (const SyscallArgs& args : {SyscallArgs{I(5)}, SyscallArgs{}, SyscallArgs{Variant::from_string("1.5")}}) {
        ScopedLogCapture cap;
        World w;
        EXPECT_EQ(call(w, "FloatToInt", args).as_int(), 0);
        EXPECT_TRUE(cap->contains(LogLevel::Warn, kUtils, "float_to_int: Invalid value type"));
    }
}

// The value is scaled by 2 to the power of -32 and rounded to a float. The largest float below 1
// corresponds to 4294967040, and the midpoint between it and 4294967296 is 4294967168. That tie
// rounds up to 1, while 4294967167 stays below, so the result range includes 1.
TEST(Rand, ConversionRoundsToNearestAndReachesOne) {
    EXPECT_EQ(rand_unit_from_u32(0), 0.0f);
    EXPECT_EQ(rand_unit_from_u32(1), 0x1p-32f);
    EXPECT_EQ(rand_unit_from_u32(0x80000000u), 0.5f);
    EXPECT_LT(rand_unit_from_u32(4294967167u), 1.0f);
    EXPECT_EQ(rand_unit_from_u32(4294967168u), 1.0f);
    EXPECT_EQ(rand_unit_from_u32(0xFFFFFFFFu), 1.0f);
    World w;
    for (int i = 0; i < 100; ++i) {
        Variant v = call(w, "Rand", {});
        ASSERT_TRUE(v.is_float());
        EXPECT_GE(*v.as_float(), 0.0f);
        EXPECT_LE(*v.as_float(), 1.0f);
    }
}

// Only a string is printed as the message; another type leaves that part empty, as with 3 here.
// The value is printed in its debug form, and a missing one reads as Nil.
TEST(Debmess, LogsMessageAndValueDebugForm) {
    ScopedLogCapture cap;
    World w;
    EXPECT_TRUE(call(w, "Debmess", {Variant::from_const_string("score", 4), I(12)}).is_nil());
    EXPECT_TRUE(call(w, "Debmess", {I(3), Variant::from_string("x")}).is_nil());
    EXPECT_TRUE(call(w, "Debmess", {}).is_nil());
    EXPECT_TRUE(call(w, "BREAKPOINT", {}).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Info, kUtils, "DEBUG => score: Int(12)"));
    EXPECT_TRUE(cap->contains(LogLevel::Info, kUtils, "DEBUG => : String(\"x\")"));
    EXPECT_TRUE(cap->contains(LogLevel::Info, kUtils, "DEBUG => : Nil"));
    EXPECT_TRUE(cap->contains(LogLevel::Info, kUtils, "Break point"));
}

TEST(WindowMode, Modes) {
    struct Case {
        SyscallArgs args;
        std::string result;  // debug text of the result
        int32_t window_mode;
        bool window_flag;
    };
    // Modes -1, 0 and 1 all store 1 in window_mode, and 2 answers Int(1) without touching it. Mode
    // 5 clears window_flag, and 6 answers True while the flag is set. Unknown modes and wrong
    // types answer Nil and change nothing.
    const Case cases[] = {
        {{I(-1)}, "Int(1)", 1, true}, {{I(0)}, "Int(1)", 1, true}, {{I(1)}, "Int(1)", 1, true},
        {{I(2)}, "Int(1)", 7, true},  {{I(3)}, "True", 7, true},   {{I(4)}, "Nil", 7, true},
        {{I(5)}, "Nil", 7, false},    {{I(6)}, "True", 7, true},   {{I(7)}, "Nil", 7, true},
        {{I(-2)}, "Nil", 7, true},    {{F(1.0f)}, "Nil", 7, true}, {{}, "Nil", 7, true},
    };
    for (const auto& c : cases) {
        World w;
        // 7 is a value no mode writes, so a row that still shows 7 proves the field was left
        // alone.
        w.window_mode = 7;
        EXPECT_EQ(call(w, "WindowMode", c.args).debug(), c.result) << script::debug_list(c.args);
        EXPECT_EQ(w.window_mode, c.window_mode) << script::debug_list(c.args);
        EXPECT_EQ(w.window_flag, c.window_flag) << script::debug_list(c.args);
    }
    // These calls share one World because mode 6 reads the flag that 5 cleared and 4 sets again.
    World w;
    call(w, "WindowMode", {I(5)});
    EXPECT_TRUE(call(w, "WindowMode", {I(6)}).is_nil());
    call(w, "WindowMode", {I(4)});
    EXPECT_TRUE(call(w, "WindowMode", {I(6)}).is_true());
}

// Mode 0 reports the quit request and clears it in the same call, so a second poll finds nothing.
TEST(ExitMode, QuitRequestIsAnsweredOnce) {
    World w;
    w.quit_requested = true;
    EXPECT_TRUE(call(w, "ExitMode", {I(0)}).is_true());
    EXPECT_FALSE(w.quit_requested);
    EXPECT_TRUE(call(w, "ExitMode", {I(0)}).is_nil());
}

TEST(ExitMode, QuitHandlingAndExitProtocol) {
    World w;
    EXPECT_TRUE(call(w, "ExitMode", {I(2)}).is_nil());
    EXPECT_FALSE(w.engine_handles_quit);
    EXPECT_TRUE(call(w, "ExitMode", {I(1)}).is_nil());
    EXPECT_TRUE(w.engine_handles_quit);

    w.current_thread = 5;
    // Set beforehand so the test can tell that mode 3 clears it; a stale true would make the new
    // exit look finished already. The same is done for mode 4 below.
    w.exit_thread_done = true;
    EXPECT_TRUE(call(w, "ExitMode", {I(3)}).is_nil());
    EXPECT_TRUE(w.exit_pending);
    EXPECT_EQ(w.exit_thread, 5u);
    EXPECT_FALSE(w.exit_thread_done);
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests.front(), VmRequest::brk());

    w.exit_thread_done = true;
    EXPECT_TRUE(call(w, "ExitMode", {I(4)}).is_nil());
    EXPECT_FALSE(w.exit_pending);
    EXPECT_FALSE(w.exit_thread_done);

    // An unknown mode or a wrong type must not consume the pending quit request, start an exit or
    // break the thread's slice.
    for (const SyscallArgs& args : {SyscallArgs{I(5)}, SyscallArgs{I(-1)}, SyscallArgs{F(3.0f)}, SyscallArgs{}}) {
        World x;
        x.quit_requested = true;
        EXPECT_TRUE(call(x, "ExitMode", args).is_nil());
        EXPECT_TRUE(x.quit_requested);
        EXPECT_FALSE(x.exit_pending);
        EXPECT_TRUE(x.requests.empty());
    }
}

TEST(ExitDialog, TwoCallsInOneFrameMakeOneRequest) {
    // Drops a request that an earlier test may have left, since a new World does not reset it.
    take_exit_dialog_request();
    World w;
    EXPECT_TRUE(call(w, "ExitDialog", {}).is_nil());
    EXPECT_TRUE(call(w, "ExitDialog", {}).is_nil());
    // Both calls queue a VM request, but the dialog request is a single flag: the first take
    // returns it and the second finds it gone.
    EXPECT_EQ(w.requests.size(), 2u);
    EXPECT_EQ(w.requests.back(), VmRequest::brk());
    EXPECT_TRUE(take_exit_dialog_request());
    EXPECT_FALSE(take_exit_dialog_request());
}

TEST(IgnoredSyscalls, DoNothing) {
    for (std::string_view name : {"SoundSilentOn", "AudioSilentOn", "SysProjFolder", "SysAtSkipName", "LoadTitle",
                                  "SaveLoadMenu", "SaveTitle", "MenuMessSkip", "TitleMenu"}) {
        ScopedLogCapture cap;
        World w;
        EXPECT_TRUE(call(w, name, {I(1), Variant::from_string("x")}).is_nil()) << name;
        EXPECT_TRUE(w.requests.empty());
        // An unknown syscall also answers Nil but is counted here, so the empty map shows that the
        // name is registered and ignored on purpose.
        EXPECT_TRUE(w.missing_syscalls.empty());
        EXPECT_TRUE(cap->lines().empty()) << name;
    }
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

// The VM step and scheduler, end to end: scripts from the script builder run against a real World
// and the registered thread syscalls.
#include "engine/vm_runner.h"

#include "engine/app/process.h"

#include "engine/script/global.h"
#include "engine/script/memory_budget.h"
#include "engine/subsystem/resources/save_manager.h"
#include "engine/subsystem/save_state.h"
#include "engine/utils/logger.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumo::vm_runner {
namespace {

using script::CONTEXT_STATUS_DISSOLVE_WAIT;
using script::CONTEXT_STATUS_RUNNING;
using script::CONTEXT_STATUS_SLEEP;
using script::CONTEXT_STATUS_TEXT;
using script::CONTEXT_STATUS_WAIT;
using script::Variant;
using script::set_script_memory_budget;
using script::VmRequest;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::Nls;
using utils::ScopedLogCapture;
using Arg = ScriptBuilder::Arg;

// A loaded script with thread 0 started at its entry point.
struct Vm {
    explicit Vm(const ScriptBuilder& b)
        : world(std::make_unique<World>()),
          parser(script::Parser::create(b.build(), b.nls()).release_value()) {
        script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
        threads.thread_start(0, parser.entry_point());
        app::process::reset_fault();
    }
    ~Vm() { app::process::reset_fault(); }

    // Without a time bound: a loaded machine must not pause a thread that a test expects to finish.
    VoidResult run(uint64_t ms = 16) {
        return step(threads, *world, parser, ms, nullptr, {kThreadJumpLimit, std::chrono::milliseconds(0)});
    }
    VoidResult run(const SliceLimits& limits) { return step(threads, *world, parser, 16, nullptr, limits); }
    static Variant g(int16_t i) { return script::lock_globals()->get(i); }
    static bool is(const Variant& v, int32_t i) { return v.same_as(Variant::from_int(i)); }

    std::unique_ptr<World> world;
    script::Parser parser;
    ThreadManager threads;
};

// Stores Int `value` into global `index`.
void set_global(ScriptBuilder& b, int16_t index, int32_t value) { b.push(value).pop_global(index); }

// Yields forever.
void park(ScriptBuilder& b, const std::string& label) {
    b.label(label).syscall("ThreadNext", {}).jmp(label);
}

TEST(VmStep, WokenHigherIdRunsInTheSameStepLowerIdInTheNext) {
    ScriptBuilder b;
    b.globals(8, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {5, Arg::addr("t5")});
    set_global(b, 0, 1);
    park(b, "p0");
    b.label("t5");
    set_global(b, 5, 1);
    b.syscall("ThreadStart", {2, Arg::addr("t2")});
    park(b, "p5");
    b.label("t2");
    set_global(b, 2, 1);
    park(b, "p2");
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
    EXPECT_TRUE(Vm::is(Vm::g(5), 1));  // id 5 > 0: same step
    EXPECT_TRUE(Vm::g(2).is_nil());    // id 2 < 5: next step
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(2), 1));
    EXPECT_EQ(vm.world->thread_summaries.threads.size(), 32u);
    EXPECT_EQ(vm.world->thread_summaries.threads[2].state, CONTEXT_STATUS_RUNNING);
}

TEST(VmStep, WaitCountsDownAndResumesInTheStepThatReachesTheDelta) {
    ScriptBuilder b;
    b.globals(2, 0);
    b.syscall("ThreadWait", {16});
    set_global(b, 0, 1);
    b.syscall("ThreadWait", {40});
    set_global(b, 1, 1);
    park(b, "p");
    Vm vm(b);
    ASSERT_TRUE(vm.run(16).ok());
    EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_WAIT);
    EXPECT_TRUE(Vm::g(0).is_nil());
    ASSERT_TRUE(vm.run(16).ok());  // 16 is not more than 16: runs in this pass
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
    EXPECT_EQ(vm.threads.context(0).wait_ms, 40u);
    ASSERT_TRUE(vm.run(0).ok());  // a 0 ms slice does not count down
    EXPECT_EQ(vm.threads.context(0).wait_ms, 40u);
    ASSERT_TRUE(vm.run(30).ok());
    EXPECT_EQ(vm.threads.context(0).wait_ms, 10u);
    ASSERT_TRUE(vm.run(30).ok());
    EXPECT_TRUE(Vm::is(Vm::g(1), 1));
    EXPECT_EQ(vm.threads.context(0).wait_ms, 0u);
}

// ThreadRaise compares its value with the wait counter of sleeping threads, not their sleep counter:
// a sleeper without a timed wait has counter 0, so Raise(0) wakes it and Raise(7) does not.
TEST(VmStep, RaiseComparesTheWaitCounterNotTheSleepCounter) {
    ScriptBuilder b;
    b.globals(2, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {1, Arg::addr("t1")}).syscall("ThreadNext", {});
    b.syscall("ThreadRaise", {7});
    b.syscall("ThreadRaise", {0});
    park(b, "p0");
    b.label("t1").syscall("ThreadSleep", {100000});
    set_global(b, 1, 1);
    park(b, "p1");
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());  // t1 starts and sleeps
    EXPECT_EQ(vm.threads.context(1).state, CONTEXT_STATUS_SLEEP);
    ASSERT_TRUE(vm.run().ok());  // Raise(7)
    EXPECT_EQ(vm.threads.context(1).state, CONTEXT_STATUS_SLEEP);
    EXPECT_TRUE(Vm::g(1).is_nil());
    ASSERT_TRUE(vm.run().ok());  // Raise(0): t1 wakes and, with the higher id, runs at once
    EXPECT_TRUE(Vm::is(Vm::g(1), 1));

    // A sleeper whose wait counter happens to hold the value is woken by it.
    auto& c = vm.threads.context(3);
    c.state = CONTEXT_STATUS_SLEEP;
    c.sleep_ms = 5000;
    c.wait_ms = 7;
    vm.world->push_request(VmRequest::raise(7));
    ASSERT_TRUE(vm.run().ok());  // applied after thread 0's next instruction
    EXPECT_EQ(c.state, CONTEXT_STATUS_RUNNING);
}

TEST(VmStep, ReturnFromTheEntryFrameEndsTheThread) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {4, Arg::addr("t4")});
    park(b, "p0");
    b.label("t4");
    set_global(b, 0, 4);
    b.ret();
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 4));
    const auto& c = vm.threads.context(4);
    EXPECT_EQ(c.state, 0u);
    EXPECT_TRUE(c.should_break);
    EXPECT_EQ(c.cursor, 0u);  // a fresh context
    EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_RUNNING);
    EXPECT_TRUE(cap->contains(LogLevel::Info, "lumo::script::context", "Thread 4 is exiting"));
}

TEST(VmStep, ThreadZeroEndingEndsEveryThread) {
    ScriptBuilder b;
    b.entry("t0");
    b.label("t0").syscall("ThreadStart", {6, Arg::addr("t6")}).syscall("ThreadNext", {}).ret();
    park(b, "t6");
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_EQ(vm.threads.context(6).state, CONTEXT_STATUS_RUNNING);
    ASSERT_TRUE(vm.run().ok());
    for (const auto& c : vm.threads.contexts) EXPECT_EQ(c.state, 0u);
    EXPECT_EQ(vm.threads.break_flag, 1);
}

TEST(VmStep, StartingTheRunningThreadRestartsItInTheSameSlice) {
    ScriptBuilder b;
    b.globals(2, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {0, Arg::addr("again")});
    set_global(b, 0, 1);  // skipped: the restart happens right after the syscall
    b.label("again");
    set_global(b, 1, 1);
    park(b, "p");
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::g(0).is_nil());
    EXPECT_TRUE(Vm::is(Vm::g(1), 1));
}

TEST(VmStep, AContextErrorIsLoggedTheOtherThreadsRunOnAndTheThreadGoesOnAfterTheInstruction) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(2, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {1, Arg::addr("t1")});
    b.add();  // nothing on the stack
    set_global(b, 0, 1);
    park(b, "p0");
    b.label("t1");
    set_global(b, 1, 1);
    park(b, "p1");
    Vm vm(b);
    VoidResult r = vm.run();
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "no top of the stack");
    EXPECT_TRUE(Vm::is(Vm::g(1), 1));  // thread 1 runs in the step where thread 0 failed
    EXPECT_TRUE(Vm::g(0).is_nil());
    EXPECT_EQ(cap->count_containing("lumo vm context error: current_thread=0 cursor=0x"), 1u);
    EXPECT_EQ(cap->count_containing("state=ThreadState(CONTEXT_STATUS_RUNNING) cur_stack_pos=0 cur_stack_base=1 "
                                    "recent_ops=[t0@0x"),
              1u);
    EXPECT_EQ(cap->count_containing("(ThreadStart)] error=no top of the stack"), 1u);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
}

// A thread that fails in every slice neither keeps the threads after it from running nor the step from
// completing an exit: thread 1 asks for the game's end and returns, and the exit is done.
TEST(VmStep, AThreadFailingEverySliceDoesNotKeepAnotherFromEndingTheGame) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0).entry("t0");
    b.label("t0").syscall("ThreadStart", {1, Arg::addr("t1")});
    b.label("fail").add().jmp("fail");  // "no top of the stack" in every slice
    b.label("t1").syscall("ExitMode", {3}).ret();
    Vm vm(b);
    for (int i = 0; i < 3 && !vm.world->exit_thread_done; ++i) {
        VoidResult r = vm.run();
        ASSERT_TRUE(r.is_error());
    }
    EXPECT_TRUE(vm.world->exit_pending);
    EXPECT_EQ(vm.world->exit_thread, 1u);
    EXPECT_TRUE(vm.world->exit_thread_done);
    EXPECT_EQ(vm.threads.context(1).state, 0u);
}

TEST(VmStep, RepeatedErrorsAtTheSameCursorAreLoggedOnceThenCounted) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.jmp(uint32_t{0x9000}).ret();
    Vm vm(b);
    VoidResult first = vm.run();
    ASSERT_TRUE(first.is_error());
    EXPECT_NE(first.error().kind(), ErrorKind::RepeatedContextError);
    for (int i = 0; i < 3; ++i) {
        VoidResult r = vm.run();
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().kind(), ErrorKind::RepeatedContextError);
    }
    EXPECT_EQ(cap->count_containing("lumo vm context error: "), 1u);
    // A distinct error reports the repeats first.
    vm.threads.context(0).cursor = 0xA000;
    ASSERT_TRUE(vm.run().is_error());
    EXPECT_EQ(cap->count_containing("lumo vm context error: "), 2u);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::vm_runner",
                              "lumo vm context error repeated 3 more times: thread=0 cursor=0x9000 error=offset out "
                              "of bounds"));
}

// ---- the time bound pauses, the jump limit is each thread's own

using TimePoint = std::chrono::steady_clock::time_point;

// The tests' clock: every read moves it on by `per_read` ms, and read number `jump_at` by `jump` ms
// more (a process stopped for that long).
struct TestClock {
    int64_t now_ms = 0;
    int64_t per_read = 0;
    uint64_t reads = 0;
    uint64_t jump_at = 0;
    int64_t jump = 0;
};
TestClock g_clock;
TimePoint test_now() {
    ++g_clock.reads;
    g_clock.now_ms += g_clock.per_read;
    if (g_clock.reads == g_clock.jump_at) g_clock.now_ms += g_clock.jump;
    return TimePoint(std::chrono::milliseconds(g_clock.now_ms));
}
// Default bounds on the tests' clock.
SliceLimits on_test_clock(TestClock clock, uint64_t jumps = kThreadJumpLimit) {
    g_clock = clock;
    SliceLimits limits;
    limits.jumps = jumps;
    limits.clock = &test_now;
    return limits;
}

// Thread 1 counts its turns in global `g` (set to 0 first) and yields in every one; thread 0 starts it.
void start_counter(ScriptBuilder& b) { b.syscall("ThreadStart", {1, Arg::addr("counter")}); }
void counter_thread(ScriptBuilder& b, int16_t g) {
    b.label("counter").push_global(g).push_i8(1).add().pop_global(g).syscall("ThreadNext", {}).jmp("counter");
}
// A loop of `count` passes over a local (slot 0 of a frame with one local), `body` in each pass.
void counted_loop(ScriptBuilder& b, const std::string& label, int32_t count,
                  const std::function<void(ScriptBuilder&)>& body = {}) {
    b.push_i8(0).pop_stack(0);
    b.label(label);
    if (body) body(b);
    b.push_stack(0).push_i8(1).add().pop_stack(0);
    b.push_stack(0).push(count).set_l().jz(label + "_end").jmp(label);
    b.label(label + "_end");
}

// Slow but finite work in one slice (slow syscalls, the process stopped mid-slice) pauses the thread,
// which goes on from where it was in the next step and finishes; the other thread runs in every step;
// the pause is logged once, at warn level.
TEST(VmStep, SlowWorkPausesTheThreadWhichFinishesInLaterSteps) {
    struct Case {
        const char* what;
        TestClock clock;
        int32_t passes;  // of thread 0's loop
        bool slow_syscall;
        std::string logged;
    };
    const Case cases[] = {
        {"three music loads of 1.2 s", {0, 1200}, 3, true, "it ran for 4800 ms without yielding"},
        {"forty picture loads of 60 ms", {0, 60}, 40, true, "without yielding; it goes on in the next step"},
        {"the process stopped for 2.5 s", {0, 0, 0, 30, 2500}, 100000, false, "it ran for 2500 ms without yielding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        ScriptBuilder b;
        b.globals(2, 0).entry("main");
        b.func("main", 0, 1);
        start_counter(b);
        counted_loop(b, "work", c.passes, [&](ScriptBuilder& w) {
            if (c.slow_syscall) w.syscall("Rand", {});
        });
        set_global(b, 0, 1);
        park(b, "park");
        counter_thread(b, 1);
        Vm vm(b);
        script::lock_globals()->set(1, Variant::from_int(0));
        const SliceLimits limits = on_test_clock(c.clock);
        int steps = 0;
        while (Vm::g(0).is_nil() && steps < 100) {
            ASSERT_TRUE(vm.run(limits).ok());
            ++steps;
        }
        EXPECT_TRUE(Vm::is(Vm::g(0), 1)) << "thread 0 finished its work";
        EXPECT_GT(steps, 1) << "in more than one step";
        EXPECT_TRUE(Vm::is(Vm::g(1), steps)) << "thread 1 ran in every step";
        EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_RUNNING);
        EXPECT_EQ(cap->count_containing("stopped at"), 0u);
        EXPECT_EQ(cap->count_containing("script thread 0 paused at 0x"), 1u);
        EXPECT_EQ(cap->count_containing(c.logged), 1u);
        EXPECT_FALSE(app::process::first_fault().has_value());
    }
}

// A pause is logged once per run without yielding: a thread that yields and runs past the bound anew
// is logged again.
TEST(VmStep, APauseIsLoggedOncePerRunWithoutYielding) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.label("main").syscall("Rand", {}).syscall("Rand", {}).syscall("Rand", {}).syscall("ThreadNext", {}).jmp("main");
    Vm vm(b);
    // Every syscall ends the turn: three paused steps, one that yields, three paused, one that yields.
    SliceLimits limits = on_test_clock({0, 1000});
    limits.straight_run = limits.time;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(vm.run(limits).ok());
    EXPECT_EQ(cap->count(LogLevel::Warn, "lumo::vm_runner",
                         fmt::format("script thread 0 paused at {:#x}: it ran for 1000 ms without yielding; it goes "
                                     "on in the next step",
                                     *b.address_of("main") + 3)),
              2u);
    EXPECT_EQ(cap->count_containing("paused at"), 2u);
}

// A straight run of syscalls (a scene's set-up: play the music, then set its volume to 0 and fade it
// in) is not split across steps at the slice's time, only once it has run for seconds; a loop of the
// same syscalls pauses at its jump.
TEST(VmStep, AStraightRunOfSyscallsStaysInOneStepUnlessItRunsForSeconds) {
    struct Case {
        const char* what;
        int64_t ms_per_read;
        bool looped;
        bool split;  // over more than one step
    };
    const Case cases[] = {
        {"four syscalls of 300 ms", 300, false, false},
        {"four syscalls of 2 s", 2000, false, true},
        {"the same four in a loop, 300 ms each", 300, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.func("main", 0, 1);
        if (c.looped) {
            counted_loop(b, "run", 4, [](ScriptBuilder& w) { w.syscall("Rand", {}); });
        } else {
            for (int i = 0; i < 4; ++i) b.syscall("Rand", {});
        }
        set_global(b, 0, 1);
        park(b, "park");
        Vm vm(b);
        const SliceLimits limits = on_test_clock({0, c.ms_per_read});
        int steps = 0;
        while (Vm::g(0).is_nil() && steps < 10) {
            ASSERT_TRUE(vm.run(limits).ok());
            ++steps;
        }
        EXPECT_TRUE(Vm::is(Vm::g(0), 1));
        EXPECT_EQ(steps > 1, c.split) << steps << " steps";
        EXPECT_EQ(cap->count_containing("paused at"), c.split ? 1u : 0u);
    }
}

// The count of calls and jumps without a syscall or a yield is each thread's own: two threads that
// each stay under it both finish, and a thread whose loop makes syscalls is never stopped.
TEST(VmStep, EachThreadAnswersForItsOwnCallsAndJumps) {
    struct Case {
        const char* what;
        uint64_t limit;
        int32_t passes0, passes1;
        bool syscalls1;  // thread 1's loop makes a syscall in every pass
    };
    const Case cases[] = {
        {"two threads under the limit each, over it together", 1000, 450, 450, false},
        {"16 million jumps in thread 0", kThreadJumpLimit, 8'000'000, 390'000, false},
        {"a loop with syscalls, far over the limit", 1000, 10, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        ScriptBuilder b;
        b.globals(2, 0).entry("main");
        b.func("main", 0, 1);
        b.syscall("ThreadStart", {1, Arg::addr("t1")});
        counted_loop(b, "loop0", c.passes0);  // two jumps a pass
        set_global(b, 0, 1);
        park(b, "park0");
        b.func("t1", 0, 1);
        counted_loop(b, "loop1", c.passes1, [&](ScriptBuilder& w) {
            if (c.syscalls1) w.syscall("Rand", {});
        });
        set_global(b, 1, 1);
        park(b, "park1");
        Vm vm(b);
        const SliceLimits limits = on_test_clock({}, c.limit);
        for (int i = 0; i < 3 && (Vm::g(0).is_nil() || Vm::g(1).is_nil()); ++i) ASSERT_TRUE(vm.run(limits).ok());
        EXPECT_TRUE(Vm::is(Vm::g(0), 1));
        EXPECT_TRUE(Vm::is(Vm::g(1), 1));
        EXPECT_EQ(cap->count_containing("stopped at"), 0u);
    }
}

// A thread stopped by the jump limit is told to the host: as the session's last error while the game
// can go on, as the script's fault when the stopped thread is thread 0.
TEST(VmStep, AThreadStoppedByTheJumpLimitReachesTheHost) {
    struct Case {
        const char* what;
        uint32_t looping;  // the thread that jumps to itself; the other parks
        bool fault;
    };
    const Case cases[] = {
        {"thread 1 stopped, thread 0 goes on", 1, false},
        {"thread 0 stopped, thread 1 parks", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.label("main").syscall("ThreadStart", {1, Arg::addr(c.looping == 0 ? "park" : "spin")});
        b.jmp(c.looping == 0 ? "spin" : "count");
        b.label("count").push_global(0).push_i8(1).add().pop_global(0).syscall("ThreadNext", {}).jmp("count");
        b.label("spin").jmp("spin");
        park(b, "park");
        Vm vm(b);
        script::lock_globals()->set(0, Variant::from_int(0));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(vm.run({1000, std::chrono::milliseconds(0), nullptr}).ok());
        const std::string text = fmt::format("script thread {} stopped at {:#x}: the script ran 1000 calls and "
                                             "jumps without a syscall or a yield",
                                             c.looping, *b.address_of("spin"));
        EXPECT_EQ(cap->count_containing(text + " recent_ops=[t"), 1u);
        EXPECT_EQ(vm.threads.context(c.looping).state, 0u);
        EXPECT_EQ(vm.threads.stopped_by_fault, c.fault);
        if (c.fault) {
            EXPECT_EQ(app::process::first_fault(), text);
        } else {
            EXPECT_EQ(app::process::take_script_stop(), text);
            EXPECT_FALSE(app::process::first_fault().has_value());
            EXPECT_TRUE(Vm::is(Vm::g(0), 3)) << "thread 0 ran in every step";
        }
    }
}

// A thread that never yields (its loop makes syscalls, so it is never stopped) costs each step about
// the bound, for ever, while the other threads run in every step.
TEST(VmStep, ANeverYieldingThreadKeepsEachStepNearTheBound) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(2, 0).entry("main");
    b.label("main");
    start_counter(b);
    b.label("spin").syscall("Rand", {}).jmp("spin");
    counter_thread(b, 1);
    Vm vm(b);
    script::lock_globals()->set(1, Variant::from_int(0));
    SliceLimits limits;
    limits.time = std::chrono::milliseconds(20);
    limits.late_turn = std::chrono::milliseconds(5);
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(vm.run(limits).ok());
        // Generous: the bound is 20 ms, a loaded machine may stall the process for a while.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    }
    EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_RUNNING);
    EXPECT_TRUE(Vm::is(Vm::g(1), 5));
    EXPECT_EQ(cap->count_containing("script thread 0 paused at 0x"), 1u);
    EXPECT_EQ(cap->count_containing("stopped at"), 0u);
}

// The save subsystem's side of the step with the slot held in memory: the state is captured, encoded,
// decoded and applied by the engine's own save code. The header and the state chunk are kept apart, so
// that a test can damage the header alone (in a real file the chunk follows it).
class MemorySaveOps final : public SaveOps {
public:
    std::vector<uint8_t> file;   // the slot file's header, what a load reads
    std::vector<uint8_t> state;  // the state chunk (a slot image of its own)

    Result<std::vector<uint8_t>> read_slot_file(World&, uint32_t) override { return file; }
    VoidResult apply_loaded_header(World& world, uint32_t slot, utils::Nls code_page,
                                   std::span<const uint8_t> bytes) override {
        return world.save_manager.apply_loaded_header(slot, code_page, bytes);
    }
    Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t>) override {
        return subsystem::deserialize_save_state_snapshot(state);
    }
    VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1& snapshot, World& world,
                                ThreadManager& threads) override {
        return subsystem::apply_save_state(snapshot, world, threads);
    }
    void adopt_loaded_save(World& world, std::vector<uint8_t> bytes) override {
        world.save_manager.adopt_loaded_save(std::move(bytes));
    }
    subsystem::SaveStateSnapshotV1 capture_save_state(World& world, const ThreadManager& threads) override {
        return subsystem::capture_save_state(world, subsystem::capture_thread_contexts(threads));
    }
};

// A save taken while a thread is paused in the middle of its work captures it there, and a load resumes
// it there: the loaded thread has the cursor and the local it had when paused and finishes its work.
// A save header that does not parse is logged; the state is loaded all the same and the previous header
// fields stay.
TEST(VmStep, ASaveAndLoadAcrossAPausedSliceResumesTheThreadWhereItWas) {
    constexpr int32_t kPasses = 100000;
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        std::string title_after_load;
    };
    const Case cases[] = {
        {"a header that parses", subsystem::resources::build_save_header(std::nullopt, "chapter 2", "", "", Nls::UTF8),
         "chapter 2"},
        {"a header that does not parse", {1, 2, 3}, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        ScriptBuilder b(Nls::UTF8);
        b.globals(1, 0).entry("main");
        b.func("main", 0, 1);
        counted_loop(b, "work", kPasses);
        b.push_stack(0).pop_global(0);
        park(b, "park");
        Vm vm(b);
        vm.world->code_page = Nls::UTF8;
        vm.world->save_manager.title = "kept";
        MemorySaveOps ops;
        const SliceLimits limits = on_test_clock({0, 0, 0, 20, 1000});  // paused after about 17,000 jumps
        ASSERT_TRUE(step(vm.threads, *vm.world, vm.parser, 16, &ops, limits).ok());
        ASSERT_TRUE(Vm::g(0).is_nil()) << "paused in the middle of the loop";
        const script::Context paused = vm.threads.context(0).clone();
        const Variant counter = paused.stack[paused.cur_stack_base];
        ASSERT_TRUE(counter.is_int() && counter.int_unchecked() > 0 && counter.int_unchecked() < kPasses);

        // The save: captured at the start of the next step, before the thread goes on and finishes.
        vm.world->save_manager.capture_requested = true;
        ASSERT_TRUE(step(vm.threads, *vm.world, vm.parser, 16, &ops, limits).ok());
        ASSERT_TRUE(vm.world->save_manager.prepared_snapshot);
        ops.file = c.header;
        ASSERT_TRUE(subsystem::serialize_save_state_snapshot(ops.state, *vm.world->save_manager.prepared_snapshot).ok());
        vm.world->save_manager.prepared_snapshot.reset();
        vm.world->save_manager.capture_requested = false;
        ASSERT_TRUE(Vm::is(Vm::g(0), kPasses));

        // The load.
        vm.world->save_manager.load_requested = true;
        vm.world->save_manager.load_slot = 0;
        ASSERT_TRUE(step(vm.threads, *vm.world, vm.parser, 16, &ops, limits).ok());
        const script::Context& loaded = vm.threads.context(0);
        EXPECT_EQ(loaded.cursor, paused.cursor);
        EXPECT_EQ(loaded.cur_stack_base, paused.cur_stack_base);
        EXPECT_EQ(loaded.cur_stack_pos, paused.cur_stack_pos);
        EXPECT_TRUE(loaded.stack[loaded.cur_stack_base].same_as(counter));
        EXPECT_TRUE(Vm::g(0).is_nil());
        EXPECT_EQ(vm.world->save_manager.title, c.title_after_load);
        EXPECT_EQ(cap->count_containing("load: failed to parse save header for slot 0: "),
                  c.title_after_load == "kept" ? 1u : 0u);

        ASSERT_TRUE(step(vm.threads, *vm.world, vm.parser, 16, &ops, limits).ok());
        EXPECT_TRUE(Vm::is(Vm::g(0), kPasses));
    }
}

// The engine's stop ends a slice that is running, at once and without stopping the thread: it goes on
// from where it was once the flag is lowered.
TEST(VmStep, TheStopFlagEndsARunningSliceAndKeepsTheThread) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0);
    b.label("loop").push_global(0).push_i8(1).add().pop_global(0).jmp("loop");
    Vm vm(b);
    script::lock_globals()->set(0, Variant::from_int(0));
    std::atomic<bool> stop{false};
    const SliceLimits limits{UINT64_MAX, std::chrono::minutes(10), &stop};
    std::atomic<bool> returned{false};
    VoidResult r;
    std::thread slice([&] {
        r = vm.run(limits);
        returned = true;
    });
    while (Vm::g(0).is_nil() || Vm::g(0).int_unchecked() < 1000) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    stop = true;
    slice.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_RUNNING);
    EXPECT_EQ(cap->count_containing("stopped at"), 0u);
    // While the flag is raised no slice runs a thread.
    const int32_t count = Vm::g(0).int_unchecked();
    ASSERT_TRUE(vm.run(limits).ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), count));
    stop = false;
    ASSERT_TRUE(vm.run({uint64_t{1} << 20, std::chrono::milliseconds(0), &stop}).ok());
    EXPECT_GT(Vm::g(0).int_unchecked(), count);
}

// A script that keeps taking memory ends with the budget's fault before its values pass the budget:
// the fault is the process's first fault (the session's), and no later step runs a thread.
TEST(VmStep, ScriptMemoryPastTheBudgetFaultsTheScriptBeforeItIsTaken) {
    struct Case {
        const char* what;
        std::function<void(ScriptBuilder&)> loop;  // thread 0's body, at the label "loop"
    };
    const Case cases[] = {
        {"a global table stored into itself",  // g0[i] = g0
         [](ScriptBuilder& b) {
             b.push_i8(0).push_i8(0).pop_global_table(0);
             b.label("loop").push_stack(0).push_global(0).pop_global_table(0);
             b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
         }},
        {"a local table stored into itself",  // t[i] = t
         [](ScriptBuilder& b) {
             b.push_i8(0).push_i8(0).pop_local_table(1);
             b.label("loop").push_stack(0).push_stack(1).pop_local_table(1);
             b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
         }},
        {"a sparse table filled",  // g1[i * 4099] = i
         [](ScriptBuilder& b) {
             b.label("loop").push_stack(0).push_i16(4099).mul().push_stack(0).pop_global_table(1);
             b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
         }},
        {"texts of half a mebibyte kept",  // s = "ab" doubled 18 times; t[i] = s + s
         [](ScriptBuilder& b) {
             b.push_string("ab").pop_stack(2);
             for (int i = 0; i < 18; ++i) b.push_stack(2).push_stack(2).add().pop_stack(2);
             b.label("loop").push_stack(0).push_stack(2).push_stack(2).add().pop_local_table(1);
             b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
         }},
    };
    constexpr uint64_t kBudget = uint64_t{8} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture cap;
        set_script_memory_budget(kBudget);
        {
            ScriptBuilder b;
            b.globals(2, 0).entry("main");
            b.func("main", 0, 3);
            b.push_i8(0).pop_stack(0);
            c.loop(b);
            Vm vm(b);
            // The time bound may pause the thread on its way (a slow build): it goes on in later steps.
            for (int i = 0; i < 200 && !vm.threads.stopped_by_fault; ++i) ASSERT_TRUE(vm.run().ok());
            ASSERT_TRUE(vm.threads.stopped_by_fault);
            EXPECT_LE(script::script_memory_in_use(), kBudget);
            const auto fault = app::process::first_fault();
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(fault->rfind("script memory budget of 8 MiB exceeded: the script holds ", 0), 0u) << *fault;
            EXPECT_NE(fault->find(" (script thread 0 at 0x"), std::string::npos) << *fault;
            EXPECT_EQ(cap->count_containing("lumo vm fault: script memory budget of 8 MiB exceeded"), 1u);
            const uint64_t cursor = vm.threads.context(0).cursor;
            ASSERT_TRUE(vm.run().ok());
            EXPECT_EQ(vm.threads.context(0).cursor, cursor);
        }
        script::lock_globals()->init(0, 0);
        set_script_memory_budget(0);
    }
}

// A loop that doubles a string (found by the VM fuzz target; its input is kept under tests/data/vm/)
// once took every byte of memory. The doubling stops at the concatenation limit, the global becomes
// Nil, and a slice with a smaller jump budget ends with the budget error.
TEST(VmStep, StringDoublingLoopStopsAtTheConcatenationLimit) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0);
    b.push_string("ab").pop_global(0);
    b.label("loop").push_global(0).push_global(0).add().pop_global(0).jmp("loop");
    Vm vm(b);
    constexpr uint64_t kBudget = 40;  // doublings: far past 2 << 40 bytes without the limit
    ASSERT_TRUE(vm.run({kBudget, std::chrono::milliseconds(0), nullptr}).ok());
    EXPECT_EQ(cap->count_containing(fmt::format("script thread 0 stopped at {:#x}: the script ran {} calls and jumps "
                                                "without a syscall or a yield",
                                                *b.address_of("loop") + 10, kBudget)),
              1u);
    EXPECT_TRUE(Vm::g(0).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Warn, "lumo::script::variant",
                              "concatenation of 1048576 and 1048576 bytes is longer than 1048576 bytes: Nil"));
}

TEST(VmStep, UnknownOpcodeRecordsTheFaultAndStopsTheScriptWithoutEndingTheProcess) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0);
    b.push_i8(1).pop_global(0).jmp("bad").label("bad").raw_u8(0x30).ret();
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    auto fault = app::process::first_fault();
    ASSERT_TRUE(fault.has_value());
    std::string expected =
        "lumo unknown opcode: opcode=0x30 current_thread=0 cursor=0x00000e start_addr=0x000004 "
        "state=ThreadState(CONTEXT_STATUS_RUNNING) cur_stack_pos=0 cur_stack_base=1 "
        "recent_ops=[t0@0x9:op0x06, t0@0xe:op0x30]";
    EXPECT_EQ(*fault, expected);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::script::context", expected));
    EXPECT_TRUE(vm.threads.stopped_by_fault);
    // Later slices run nothing.
    script::lock_globals()->set(0, Variant());
    vm.threads.context(0).cursor = 4;
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::g(0).is_nil());
    EXPECT_EQ(cap->count_containing("lumo unknown opcode"), 1u);
}

TEST(VmStep, UnknownOpcodeAddressesArePaddedToEightCharactersIncludingThePrefix) {
    struct Case {
        size_t gap;  // bytes skipped between the jump and the unknown opcode
        const char* addresses;
    };
    const Case cases[] = {
        {0, "cursor=0x00000e start_addr=0x000004 "},
        {0xFFF0, "cursor=0x00fffe start_addr=0x000004 "},
        {0x100000, "cursor=0x10000e start_addr=0x000004 "},  // six digits fill the width
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        ScriptBuilder b;
        b.globals(1, 0);
        b.push_i8(1).pop_global(0).jmp("bad");
        b.raw(std::vector<uint8_t>(c.gap, 0));
        b.label("bad").raw_u8(0x30).ret();
        Vm vm(b);
        ASSERT_TRUE(vm.run().ok());
        auto fault = app::process::first_fault();
        ASSERT_TRUE(fault.has_value());
        EXPECT_NE(fault->find(c.addresses), std::string::npos) << *fault;
    }
}

TEST(VmStep, TextResumesApplyAtTheStartOfTheStep) {
    ScriptBuilder b;
    b.globals(1, 0).entry("t0");
    park(b, "t0");
    b.label("t3");
    set_global(b, 0, 3);
    park(b, "p3");
    Vm vm(b);
    vm.threads.thread_start(3, *b.address_of("t3"));
    vm.threads.context(3).state = CONTEXT_STATUS_TEXT;
    vm.world->push_request(VmRequest::text_resume(3));
    vm.world->push_request(VmRequest::next());  // stays queued for thread 0's first instruction
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 3));
    EXPECT_TRUE(vm.world->requests.empty());
}

TEST(VmStep, TextWaitFromTheRunningThreadStopsItUntilResumed) {
    ScriptBuilder b;
    b.globals(1, 0);
    b.syscall("Probe", {});  // unknown to the registry: Nil, no request
    set_global(b, 0, 1);
    park(b, "p");
    Vm vm(b);
    vm.world->push_request(VmRequest::text_wait(0));
    vm.world->push_request(VmRequest::brk());
    ASSERT_TRUE(vm.run().ok());
    EXPECT_EQ(vm.threads.context(0).state, CONTEXT_STATUS_TEXT);
    EXPECT_EQ(vm.threads.break_flag, 1);
    EXPECT_TRUE(Vm::g(0).is_nil());
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::g(0).is_nil());
    vm.world->push_request(VmRequest::text_resume(0));
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
}

TEST(VmStep, ThreadEndDropsItsTextRequestsAndFreesItsSlotWaits) {
    ScriptBuilder b;
    b.entry("t0");
    b.label("t0").syscall("ThreadExit", {2});
    park(b, "p0");
    park(b, "t2");
    Vm vm(b);
    vm.threads.thread_start(2, *b.address_of("t2"));
    auto& slots = vm.world->motion_manager.text_manager.slots;
    slots[4].notify_thread = 2;
    slots[4].notify_pending = true;
    slots[5].notify_thread = 3;
    vm.world->push_request(VmRequest::text_resume(2));
    ASSERT_TRUE(vm.run().ok());  // the resume of thread 2 applies at the start (nothing to do)
    EXPECT_EQ(vm.threads.context(2).state, 0u);
    EXPECT_FALSE(slots[4].notify_thread.has_value());
    EXPECT_FALSE(slots[4].notify_pending);
    EXPECT_EQ(slots[5].notify_thread, 3u);
}

TEST(VmStep, DissolveWaitsEndWhenNoTransitionRuns) {
    ScriptBuilder b;
    b.globals(1, 0);
    set_global(b, 0, 1);
    park(b, "p");
    Vm vm(b);
    using subsystem::resources::motion_manager::DissolveType;
    vm.threads.context(0).state = CONTEXT_STATUS_DISSOLVE_WAIT;
    vm.world->motion_manager.dissolve.type = DissolveType::ColoredFadeIn;
    ASSERT_TRUE(vm.run(0).ok());
    EXPECT_TRUE(Vm::g(0).is_nil());
    vm.world->motion_manager.dissolve.type = DissolveType::Static;
    ASSERT_TRUE(vm.run(0).ok());  // the dissolve-done slice: 0 ms, released and run at once
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
}

TEST(VmStep, ExitIsDoneOnceTheExitThreadHasEnded) {
    ScriptBuilder b;
    b.entry("t0");
    b.label("t0").syscall("ThreadStart", {2, Arg::addr("t2")});
    park(b, "p0");
    b.label("t2").syscall("ThreadNext", {}).ret();
    Vm vm(b);
    vm.world->exit_pending = true;
    vm.world->exit_thread = 2;
    ASSERT_TRUE(vm.run().ok());
    EXPECT_FALSE(vm.world->exit_thread_done);
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(vm.world->exit_thread_done);
}

TEST(VmStep, AStepThatLoadsRunsNoThread) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(1, 0);
    set_global(b, 0, 1);
    park(b, "p");
    Vm vm(b);
    vm.world->save_manager.load_requested = true;
    vm.world->save_manager.load_slot = 3;
    uint64_t refreshes = vm.world->thread_summaries.refresh_count;
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::g(0).is_nil());
    EXPECT_FALSE(vm.world->save_manager.load_requested);
    EXPECT_EQ(vm.world->thread_summaries.refresh_count, refreshes + 1);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::vm_runner", "load: failed to read save slot 3: no storage for saves"));
    ASSERT_TRUE(vm.run().ok());
    EXPECT_TRUE(Vm::is(Vm::g(0), 1));
}

// Stores the literal "decoded once" into local 0, yields, stores the same instruction's literal again
// into local 1, and parks.
ScriptBuilder literal_twice() {
    ScriptBuilder b;
    b.entry("main");
    b.func("main", 0, 2);
    b.call("literal").push_return().pop_stack(0);
    b.syscall("ThreadNext", {});
    b.call("literal").push_return().pop_stack(1);
    park(b, "p");
    b.func("literal");
    b.push_string("decoded once").retv();
    return b;
}

// The text a local of thread 0 holds (null when it holds none).
const char* local_text(const Vm& vm, int slot) {
    auto text = vm.threads.context(0).stack[1 + slot].as_text();
    return text ? text->data() : nullptr;
}

TEST(VmStep, TwoVmsSteppedInTurnOnOneThreadEachKeepTheirDecodedLiterals) {
    // Each VM decodes a literal once however the steps of another VM fall between its own: the second
    // push shares the first push's text.
    ScriptBuilder a = literal_twice();
    ScriptBuilder other;
    other.entry("main");
    other.func("main", 0, 1);
    other.push_string("another script").pop_stack(0);
    park(other, "p");
    Vm first(a);
    Vm second(other);
    ASSERT_TRUE(first.run().ok());
    ASSERT_TRUE(second.run().ok());
    ASSERT_TRUE(first.run().ok());
    ASSERT_NE(local_text(first, 0), nullptr);
    EXPECT_EQ(std::string(local_text(first, 0)), "decoded once");
    EXPECT_EQ(local_text(first, 1), local_text(first, 0));
    EXPECT_EQ(std::string(local_text(second, 0)), "another script");
}

TEST(VmStep, AVmsDecodedLiteralsGoWithItWhileTheThreadThatRanItLivesOn) {
    // Nothing of the script outlives its VM (the parser and the thread manager) on the thread that ran it.
    std::weak_ptr<const std::vector<uint8_t>> bytes;
    {
        Vm vm(literal_twice());
        bytes = vm.parser.script_bytes();
        ASSERT_TRUE(vm.run().ok());
        ASSERT_TRUE(vm.run().ok());
        ASSERT_NE(local_text(vm, 1), nullptr);
    }
    EXPECT_TRUE(bytes.expired());
}

TEST(VmStep, SummariesListReturnAddressesInnermostFirst) {
    ScriptBuilder b;
    b.entry("main");
    b.func("main").call("f1").ret();
    b.func("f1").call("f2").ret();
    b.func("f2").call("f3").ret();
    b.func("f3");
    park(b, "p");
    Vm vm(b);
    ASSERT_TRUE(vm.run().ok());
    const auto& s = vm.world->thread_summaries.threads[0];
    ASSERT_EQ(s.return_addrs.size(), 3u);
    uint32_t f1 = *b.address_of("f1");
    uint32_t f2 = *b.address_of("f2");
    // Each call returns right after itself: the instruction after init_stack (3 bytes) + call (5).
    EXPECT_EQ(s.return_addrs[0], f2 + 3 + 5);
    EXPECT_EQ(s.return_addrs[1], f1 + 3 + 5);
    EXPECT_EQ(s.return_addrs[2], 4u + 3 + 5);
    EXPECT_TRUE(vm.world->thread_summaries.threads[1].return_addrs.empty());
}

}  // namespace
}  // namespace lumo::vm_runner

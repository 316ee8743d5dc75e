// Thread and utility syscalls run from byte code through the VM step: the requests they queue and the
// scheduler's reading of them.
#include "engine/script/context.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tests/support/script_vm.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::CONTEXT_STATUS_RUNNING;
using script::CONTEXT_STATUS_SLEEP;
using script::CONTEXT_STATUS_WAIT;
using tools::ScriptBuilder;
using Arg = tools::ScriptBuilder::Arg;

// One script on the VM: thread 0 starts at the entry point.
using Vm = lumo::testing::ScriptVm;

void idle_loop(ScriptBuilder& b) {
    b.label("idle").syscall("ThreadWait", {1000}).jmp("idle");
}

TEST(ThreadSyscallsOnTheVm, RaiseComparesTheWaitCounterNotTheSleepCounter) {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("ThreadStart", {1, Arg::addr("sleeper")});
    b.syscall("ThreadNext");                // step 1 ends here; thread 1 then runs and goes to sleep
    b.syscall("ThreadRaise", {1000000});    // step 2: the sleep length does not wake it
    b.syscall("ThreadRaise", {0});          // step 3: its wait counter is 0, so 0 wakes it
    idle_loop(b);
    b.func("sleeper").syscall("ThreadSleep", {1000000}).syscall("ThreadExit");
    Vm vm(b);

    vm.step(16);
    EXPECT_EQ(vm.state(1), CONTEXT_STATUS_SLEEP);
    vm.step(16);
    EXPECT_EQ(vm.state(1), CONTEXT_STATUS_SLEEP) << "raising with the sleep length woke the thread";
    vm.step(16);
    EXPECT_EQ(vm.state(1), 0u) << "raising with 0 did not wake the thread (it would have exited)";
    EXPECT_EQ(vm.state(0), CONTEXT_STATUS_RUNNING);  // a raise ends the raising thread's slice too
}

TEST(ThreadSyscallsOnTheVm, WaitOfOneFrameRunsAgainInTheNextStep) {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("ThreadStart", {1, Arg::addr("short")});
    b.syscall("ThreadStart", {2, Arg::addr("long")});
    b.syscall("ThreadStart", {3, Arg::addr("zero")});
    idle_loop(b);
    b.func("short").syscall("ThreadWait", {16}).syscall("ThreadExit");
    b.func("long").syscall("ThreadWait", {17}).syscall("ThreadExit");
    // ThreadWait(0) queues nothing: the thread goes straight on to its exit.
    b.func("zero").syscall("ThreadWait", {0}).syscall("ThreadExit");
    Vm vm(b);

    vm.step(16);
    EXPECT_EQ(vm.state(1), CONTEXT_STATUS_WAIT);
    EXPECT_EQ(vm.state(2), CONTEXT_STATUS_WAIT);
    EXPECT_EQ(vm.state(3), 0u);
    vm.step(16);
    EXPECT_EQ(vm.state(1), 0u);
    EXPECT_EQ(vm.state(2), CONTEXT_STATUS_WAIT);
    vm.step(16);
    EXPECT_EQ(vm.state(2), 0u);
}

TEST(ThreadSyscallsOnTheVm, ExitModeThreeEndsTheGameOnceTheThreadHasEnded) {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("ThreadStart", {2, Arg::addr("quitter")});
    idle_loop(b);
    b.func("quitter").syscall("ExitMode", {3}).syscall("ThreadExit");
    Vm vm(b);

    vm.step(16);  // thread 2 asks for the exit and breaks its slice
    EXPECT_TRUE(vm.world.exit_pending);
    EXPECT_EQ(vm.world.exit_thread, 2u);
    EXPECT_FALSE(vm.world.exit_thread_done);
    EXPECT_EQ(vm.state(2), CONTEXT_STATUS_RUNNING);
    vm.step(16);  // it ends
    EXPECT_EQ(vm.state(2), 0u);
    EXPECT_TRUE(vm.world.exit_thread_done);
}

TEST(ThreadSyscallsOnTheVm, ExitModeFourCancelsBeforeTheThreadEnds) {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("ThreadStart", {2, Arg::addr("quitter")});
    idle_loop(b);
    b.func("quitter").syscall("ExitMode", {3}).syscall("ExitMode", {4}).syscall("ThreadExit");
    Vm vm(b);
    vm.step(16);
    vm.step(16);
    EXPECT_EQ(vm.state(2), 0u);
    EXPECT_FALSE(vm.world.exit_pending);
    EXPECT_FALSE(vm.world.exit_thread_done);
}

TEST(ThreadSyscallsOnTheVm, UnknownNamesAndResultsReachTheScript) {
    utils::ScopedLogCapture cap;
    ScriptBuilder b;
    b.entry("main");
    b.func("main", 0, 1);
    b.syscall("NoSuchCall", {1, 2});
    b.syscall("IntToText", {7, 3});
    b.push_return().pop_stack(0);
    b.syscall("ThreadExit");
    Vm vm(b);
    vm.step(16);
    EXPECT_EQ(vm.world.missing_syscalls.at("NoSuchCall"), 1u);
    EXPECT_TRUE(cap->contains(utils::LogLevel::Error, "lumo::subsystem::world", "Syscall NoSuchCall not found"));
    // The ring names both syscalls.
    std::string ops = vm.world.format_recent_ops(8);
    EXPECT_NE(ops.find("(NoSuchCall)"), std::string::npos) << ops;
    EXPECT_NE(ops.find("(IntToText)"), std::string::npos) << ops;
    EXPECT_EQ(vm.state(0), 0u);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

/*
 * Calls the thread syscalls on a bare World and compares the requests they leave in its queue. No
 * VM step runs here, so no thread is really started, put to sleep or ended. A refused call shows
 * as an empty queue with a Nil answer and no log line. The ThreadNext tests also set the current
 * thread and the save manager's marker by hand, because the two together decide the answer.
 */
#include "engine/subsystem/components/syscalls/thread.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/support/script_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using script::VmRequest;

using lumo::testing::F;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;

// Copies the queue without draining it, so requests from earlier calls on the same World show up
// again.
std::vector<VmRequest> queued(const World& w) { return {w.requests.begin(), w.requests.end()}; }

struct Case {
    const char* name;
    SyscallArgs args;
    std::vector<VmRequest> expected;
};

TEST(ThreadSyscalls, ArgumentChecksAndRequests) {
    // Thread ids must lie in 0..31, but a start address may be negative. ThreadWait needs a
    // positive time, while ThreadSleep and ThreadRaise reinterpret negatives as unsigned, so -1
    // becomes 0xFFFFFFFF. For ThreadExit a missing or Nil id means the current thread; other wrong
    // types are refused.
    const std::vector<Case> cases = {
        {"ThreadStart", {I(0), I(0x40)}, {VmRequest::start(0, 0x40)}},
        {"ThreadStart", {I(31), I(-7)}, {VmRequest::start(31, -7)}},
        {"ThreadStart", {I(32), I(0x40)}, {}},
        {"ThreadStart", {I(-1), I(0x40)}, {}},
        {"ThreadStart", {I(3), N()}, {}},
        {"ThreadStart", {I(3)}, {}},
        {"ThreadStart", {F(3.0f), I(0x40)}, {}},
        {"ThreadStart", {I(3), I(0x40), I(9)}, {VmRequest::start(3, 0x40)}},  // extra arguments ignored
        {"ThreadWait", {I(1)}, {VmRequest::wait(1)}},
        {"ThreadWait", {I(0)}, {}},
        {"ThreadWait", {I(-5)}, {}},
        {"ThreadWait", {F(16.0f)}, {}},
        {"ThreadWait", {}, {}},
        {"ThreadSleep", {I(0)}, {VmRequest::sleep(0)}},
        {"ThreadSleep", {I(-1)}, {VmRequest::sleep(0xFFFFFFFFu)}},
        {"ThreadSleep", {I(500)}, {VmRequest::sleep(500)}},
        {"ThreadSleep", {S("500")}, {}},
        {"ThreadRaise", {I(0)}, {VmRequest::raise(0)}},
        {"ThreadRaise", {I(-2)}, {VmRequest::raise(0xFFFFFFFEu)}},
        {"ThreadRaise", {N()}, {}},
        {"ThreadExit", {}, {VmRequest::exit_current()}},
        {"ThreadExit", {N()}, {VmRequest::exit_current()}},
        {"ThreadExit", {I(31)}, {VmRequest::exit_thread(31)}},
        {"ThreadExit", {I(0)}, {VmRequest::exit_thread(0)}},
        {"ThreadExit", {I(32)}, {}},
        {"ThreadExit", {S("1")}, {}},
        {"ThreadExit", {F(1.0f)}, {}},
        {"ThreadExit", {Variant::make_true()}, {}},
        {"ThreadNext", {}, {VmRequest::next()}},
    };
    for (const auto& c : cases) {
        utils::ScopedLogCapture cap;
        World w;
        auto r = w.call_syscall(c.name, c.args);
        // ASSERT ends the test here, because the next line reads value(), which needs a successful
        // result.
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_TRUE(r.value().is_nil()) << c.name;
        EXPECT_EQ(queued(w), c.expected) << c.name << " " << script::debug_list(c.args);
        EXPECT_TRUE(cap->lines().empty()) << c.name << " logged";
    }
}

TEST(ThreadSyscalls, RequestsKeepCallOrder) {
    World w;
    ASSERT_TRUE(w.call_syscall("ThreadStart", {I(4), I(0x100)}).ok());
    ASSERT_TRUE(w.call_syscall("ThreadRaise", {I(7)}).ok());
    ASSERT_TRUE(w.call_syscall("ThreadWait", {I(16)}).ok());
    ASSERT_TRUE(w.call_syscall("ThreadExit", {I(4)}).ok());
    EXPECT_EQ(queued(w), (std::vector<VmRequest>{VmRequest::start(4, 0x100), VmRequest::raise(7), VmRequest::wait(16),
                                                 VmRequest::exit_thread(4)}));
}

// The marker is used up by the first ThreadNext of the thread it names; a call from another thread
// must not clear it.
TEST(ThreadSyscalls, ThreadNextAnswersTrueOnceInTheMarkedThread) {
    World w;
    w.save_manager.thread_next_marker = 2;
    w.current_thread = 1;
    EXPECT_TRUE(w.call_syscall("ThreadNext", {}).value().is_nil());
    EXPECT_EQ(w.save_manager.thread_next_marker, 2);  // left for the marked thread
    w.current_thread = 2;
    EXPECT_TRUE(w.call_syscall("ThreadNext", {}).value().is_true());
    EXPECT_FALSE(w.save_manager.thread_next_marker.has_value());
    EXPECT_TRUE(w.call_syscall("ThreadNext", {}).value().is_nil());
    // Every call yields, whatever it answers.
    EXPECT_EQ(queued(w), (std::vector<VmRequest>(3, VmRequest::next())));
}

// -1 and 0xFFFFFFFF have the same 32 bits, so a comparison after a plain cast would match. The
// marker must neither match nor be cleared.
TEST(ThreadSyscalls, NegativeMarkerMatchesNoThread) {
    World w;
    w.save_manager.thread_next_marker = -1;
    w.current_thread = 0xFFFFFFFFu;
    EXPECT_TRUE(w.call_syscall("ThreadNext", {}).value().is_nil());
    EXPECT_EQ(w.save_manager.thread_next_marker, -1);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

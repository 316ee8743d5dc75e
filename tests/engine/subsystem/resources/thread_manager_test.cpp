/*
 * Checks that script threads start, stop, get summarized and lose queued text requests as the
 * engine expects, with thread 0 standing for the whole script. Each of the first three tests
 * builds its own ThreadManager, drives it through start and exit calls, and then inspects the
 * contexts and the shared break_flag. The last test needs no manager: it runs drop_thread_requests
 * on a plain queue.
 */
#include "engine/subsystem/resources/thread_manager.h"

#include <gtest/gtest.h>

#include <deque>

namespace lumo::subsystem::resources {
namespace {

using script::CONTEXT_STATUS_RUNNING;
using script::VmRequest;

TEST(ThreadManager, StartingThreadZeroRestartsTheWholeScript) {
    ThreadManager tm;
    ASSERT_EQ(tm.contexts.size(), 32u);
    tm.thread_start(7, 0x40);
    tm.context(7).wait_ms = 99;
    EXPECT_EQ(tm.context(7).state, CONTEXT_STATUS_RUNNING);
    EXPECT_EQ(tm.context(7).cursor, 0x40u);
    // Set by hand so that the next start has something to clear: starting thread 0 has to drop a
    // pending break as well as reset the other contexts.
    tm.break_flag = 1;
    tm.thread_start(0, 0x10);
    EXPECT_EQ(tm.break_flag, 0);
    EXPECT_EQ(tm.context(0).state, CONTEXT_STATUS_RUNNING);
    EXPECT_EQ(tm.context(0).start_addr, 0x10u);
    EXPECT_FALSE(tm.context(0).should_break);
    // Thread 7 was running with wait_ms 99, so this loop and the check after it show that a
    // restart wipes live threads too, while each context keeps its own index as id.
    for (uint32_t i = 1; i < 32; ++i) {
        EXPECT_EQ(tm.context(i).state, 0u) << i;
        EXPECT_TRUE(tm.context(i).should_break) << i;
        EXPECT_EQ(tm.context(i).id, i);
    }
    EXPECT_EQ(tm.context(7).wait_ms, 0u);
}

TEST(ThreadManager, ExitingThreadZeroEndsEveryThread) {
    ThreadManager tm;
    tm.thread_start(0, 0x10);
    tm.thread_start(3, 0x20);
    tm.thread_exit(3);
    EXPECT_EQ(tm.context(3).state, 0u);
    EXPECT_TRUE(tm.context(3).should_break);
    EXPECT_EQ(tm.context(0).state, CONTEXT_STATUS_RUNNING);
    EXPECT_EQ(tm.break_flag, 0);
    tm.thread_exit(0);
    for (const auto& c : tm.contexts) EXPECT_EQ(c.state, 0u);
    EXPECT_EQ(tm.break_flag, 1);
    tm.thread_exit(32);  // out of range: ignored
    tm.thread_start(40, 0);
}

// Return addresses come out innermost first: frames entered with 0x15, 0x105 and 0x205 are listed
// as 0x205, 0x105, 0x15. The value pushed between two frames must not disturb the walk.
TEST(ThreadManager, SummaryWalksTheFrameRecords) {
    ThreadManager tm;
    tm.thread_start(0, 0x10);
    auto& c = tm.context(0);
    ASSERT_TRUE(c.enter_frame(0x100, 0x15).ok());
    ASSERT_TRUE(c.push(script::Variant::from_int(1)).ok());
    ASSERT_TRUE(c.enter_frame(0x200, 0x105).ok());
    ASSERT_TRUE(c.enter_frame(0x300, 0x205).ok());
    tm.current_id = 0;
    ThreadSummaries out;
    tm.summarize(out);
    ASSERT_EQ(out.threads.size(), 32u);
    EXPECT_EQ(out.refresh_count, 1u);
    EXPECT_EQ(out.threads[0].return_addrs, (std::vector<uint64_t>{0x205, 0x105, 0x15}));
    EXPECT_TRUE(out.threads[1].return_addrs.empty());
    // A damaged record stops the walk.
    c.stack[c.cur_stack_base - 1] = script::Variant::from_int(3);
    // The same output object is reused, so the old addresses have to be replaced, not appended to,
    // while refresh_count carries on from 1 to 2.
    tm.summarize(out);
    EXPECT_TRUE(out.threads[0].return_addrs.empty());
    EXPECT_EQ(out.refresh_count, 2u);
    EXPECT_EQ(thread_context_text(&out.threads[0]),
              fmt::format("cursor=0x300 start_addr=0x10 state=0x1 cur_stack_pos=0 cur_stack_base={}", c.cur_stack_base));
    EXPECT_EQ(thread_context_text(nullptr), "context=unavailable");
    EXPECT_EQ(out.find(31)->index, 31u);
}

TEST(ThreadManager, DropThreadRequestsKeepsOtherKindsAndThreads) {
    std::deque<VmRequest> q{VmRequest::text_resume(4), VmRequest::wait(5), VmRequest::text_resume(5),
                            VmRequest::text_wait(4), VmRequest::start(4, 9), VmRequest::brk()};
    // Kind and thread id must both match: text_resume(4) and text_wait(4) go, but start(4, 9)
    // stays although it names thread 4.
    drop_thread_requests(q, 4);
    EXPECT_EQ(q, (std::deque<VmRequest>{VmRequest::wait(5), VmRequest::text_resume(5), VmRequest::start(4, 9),
                                        VmRequest::brk()}));
    drop_thread_requests(q, 0);  // thread 0: every text request
    EXPECT_EQ(q, (std::deque<VmRequest>{VmRequest::wait(5), VmRequest::start(4, 9), VmRequest::brk()}));
}

}  // namespace
}  // namespace lumo::subsystem::resources

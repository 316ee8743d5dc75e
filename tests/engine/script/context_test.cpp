/*
 * Checks the Context's stack against absolute slot numbers, register values and exact error texts.
 * A frame's record sits in the slot just below cur_stack_base, offsets count from that base, and
 * cur_stack_pos counts the values above it. A call goes through enter_frame, then init_stack, and
 * ends in ret or retv, which restore the caller's registers from the record and drop the
 * arguments. Those steps fail when the slot below the base holds anything but a record.
 */
#include "engine/script/context.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

namespace lumo::script {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

constexpr const char* kTarget = "lumo::script::context";

TEST(Context, FreshContextHoldsTheEntryFrame) {
    Context c(0x40, 3);
    EXPECT_EQ(c.cur_stack_pos, 0u);
    EXPECT_EQ(c.cur_stack_base, 1u);
    EXPECT_EQ(c.cursor, 0x40u);
    EXPECT_EQ(c.start_addr, 0x40u);
    EXPECT_EQ(c.state, 0u);
    // The record in slot 0 does not count as a value, so popping an empty frame fails and leaves
    // it alone.
    EXPECT_EQ(c.pop().error().message(), "no top of the stack");
    auto rec = c.get_stack(-1);
    ASSERT_TRUE(rec.ok());
    // The fields are the saved base, saved position, return address and argument count. The
    // largest address marks the thread's entry frame.
    EXPECT_EQ(*rec->as_frame(), (SavedStackInfo{0, 0, UINT64_MAX, 0}));
    EXPECT_EQ(c.get_stack(-2).error().message(), "stack pointer is negative");
}

TEST(Context, PushFailsAtSlot256) {
    Context c(0, 0);
    // The base is 1, so 255 values fill slots 1 to 255, and the next would need slot 1 + 255 =
    // 256, past the end.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(c.push(Variant::from_int(i)).ok()) << i;
    auto r = c.push(Variant::from_int(999));
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "push: stack is unable to grow to the position: 256");
    EXPECT_EQ(c.cur_stack_pos, 255u);
    EXPECT_TRUE(c.pop()->same_as(Variant::from_int(254)));
    EXPECT_TRUE(c.stack[255].is_nil());  // a popped slot is left Nil
}

TEST(Context, CallRetAndArgumentsFollowTheFrameLayout) {
    Context c(0, 0);
    ASSERT_TRUE(c.push(Variant::from_int(10)).ok());
    ASSERT_TRUE(c.push(Variant::from_int(20)).ok());
    c.cursor = 0x105;
    ASSERT_TRUE(c.enter_frame(0x200, 0x105).ok());
    // The two arguments took slots 1 and 2, so the record goes to slot 3 and the new base is 4.
    // The argument count stays 0 until init_stack fills it in.
    EXPECT_EQ(*c.stack[3].as_frame(), (SavedStackInfo{1, 2, 0x105, 0}));
    EXPECT_EQ(c.cur_stack_base, 4u);
    EXPECT_EQ(c.cur_stack_pos, 0u);
    EXPECT_EQ(c.cursor, 0x200u);
    ASSERT_TRUE(c.init_stack(2, 3).ok());
    EXPECT_EQ(c.cur_stack_pos, 3u);
    EXPECT_EQ(c.stack[3].as_frame()->args, 2u);
    // The arguments lie below the record: 4 - 3 = slot 1 and 4 - 2 = slot 2.
    EXPECT_TRUE(c.get_stack(-3)->same_as(Variant::from_int(10)));  // first argument
    EXPECT_TRUE(c.get_stack(-2)->same_as(Variant::from_int(20)));  // last argument
    // set_stack above the top writes a free slot without moving the position.
    ASSERT_TRUE(c.set_stack(5, Variant::make_true()).ok());
    EXPECT_EQ(c.cur_stack_pos, 3u);
    EXPECT_TRUE(c.stack[9].is_true());

    // A copy with its own stack lets ret and retv both start from the same frame.
    Context v = c;
    ASSERT_TRUE(c.ret().ok());
    EXPECT_EQ(c.cur_stack_base, 1u);
    EXPECT_EQ(c.cur_stack_pos, 0u);  // arguments popped
    EXPECT_EQ(c.cursor, 0x105u);
    EXPECT_TRUE(c.return_value.is_nil());

    ASSERT_TRUE(v.push(Variant::from_int(77)).ok());
    ASSERT_TRUE(v.retv().ok());
    EXPECT_TRUE(v.return_value.same_as(Variant::from_int(77)));
    EXPECT_EQ(v.cur_stack_pos, 0u);
}

TEST(Context, RetFromTheEntryFrameEndsTheThread) {
    ScopedLogCapture cap;
    Context c(0x10, 7);
    ASSERT_TRUE(c.ret().ok());
    EXPECT_TRUE(c.should_exit);
    EXPECT_EQ(c.cursor, UINT64_MAX);
    EXPECT_EQ(c.cur_stack_base, 0u);
    EXPECT_EQ(c.cur_stack_pos, 0u);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "Thread 7 is exiting"));
}

TEST(Context, InvalidFrameRecordsDumpAndFail) {
    ScopedLogCapture cap;
    Context c(0x10, 2);
    // Overwrites the entry frame's record, so the slot below the base is no longer a frame.
    c.stack[0] = Variant::from_int(5);
    ASSERT_TRUE(c.push(Variant::from_int(1)).ok());
    auto r = c.ret();
    EXPECT_EQ(r.error().message(), "ret: invalid stack frame: Int(5)");
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "thread id : 2"));
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "pc: 10"));
    // Slots 0 through B+P: the top and one past it.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "stack: [Int(5), Int(1), Nil]"));
    EXPECT_EQ(c.init_stack(0, 0).error().message(), "init_stack: invalid stack frame");
    ASSERT_TRUE(c.push(Variant::from_int(1)).ok());
    EXPECT_EQ(c.retv().error().message(), "retv: invalid stack frame");
    // The record is still broken here, yet the message is about the count: counts are checked
    // before the frame.
    EXPECT_EQ(c.init_stack(-1, 0).error().message(), "args count is negative");
    EXPECT_EQ(c.init_stack(0, -1).error().message(), "locals count is negative");
}

TEST(Context, StackOffsetsOutOfRange) {
    Context c(0, 0);
    c.cur_stack_base = 250;
    // 250 + 6 is slot 256, one past the end, while offset 5 reaches the last slot.
    EXPECT_EQ(c.get_stack(6).error().message(), "stack pointer out of bounds");
    EXPECT_EQ(c.set_stack(6, Variant()).error().message(), "stack pointer out of bounds");
    EXPECT_TRUE(c.get_stack(5).ok());
    c.cur_stack_base = 1;
    EXPECT_EQ(c.set_stack(-2, Variant()).error().message(), "stack pointer is negative");
}

TEST(Context, ThreadStateDebugText) {
    EXPECT_EQ(format_thread_state(0), "ThreadState(0x0)");
    EXPECT_EQ(format_thread_state(1), "ThreadState(CONTEXT_STATUS_RUNNING)");
    EXPECT_EQ(format_thread_state(0x12), "ThreadState(CONTEXT_STATUS_WAIT | CONTEXT_STATUS_DISSOLVE_WAIT)");
    // Bits without a name are gathered into one hexadecimal remainder after the named ones.
    EXPECT_EQ(format_thread_state(0x44), "ThreadState(CONTEXT_STATUS_SLEEP | 0x40)");
    EXPECT_EQ(format_thread_state(0x40), "ThreadState(0x40)");
    EXPECT_TRUE(thread_state_runnable(CONTEXT_STATUS_RUNNING | 0x20));
    EXPECT_FALSE(thread_state_runnable(CONTEXT_STATUS_RUNNING | CONTEXT_STATUS_TEXT));
}

}  // namespace
}  // namespace lumo::script

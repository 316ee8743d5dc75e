// The instruction set, run on scripts assembled with the script builder.
#include "engine/script/context.h"
#include "engine/script/global.h"
#include "engine/script/memory_budget.h"
#include "engine/script/parser.h"
#include "engine/utils/logger.h"
#include "tests/support/script_values.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace lumo::script {
namespace {

using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;
using Arg = ScriptBuilder::Arg;

// One recorded instruction. The name is optional because the hook receives a null pointer for
// instructions that carry none, and the defaulted equality lets a test compare a whole record at
// once.
struct Op {
    uint32_t thread;
    uint64_t cursor;
    uint8_t opcode;
    std::optional<std::string> name;
    bool operator==(const Op&) const = default;
};

// Stands in for the host side of the interpreter: it keeps the recorded instructions and the
// syscalls in the order they came. Without a handler, a syscall succeeds with Nil.
struct FakeHooks : ExecHooks {
    std::vector<Op> ops;
    std::vector<std::pair<std::string, std::vector<Variant>>> calls;
    std::function<Result<Variant>(const std::string&, const std::vector<Variant>&)> handler;

    void record_op(uint32_t thread, uint64_t cursor, uint8_t opcode, const std::string* name) override {
        ops.push_back({thread, cursor, opcode, name ? std::optional<std::string>(*name) : std::nullopt});
    }
    Result<Variant> call_syscall(const std::string& name, std::vector<Variant> args) override {
        // The handler must see the arguments before they are moved into the call list; in the
        // other order it would get an emptied vector. The call is listed even when the handler
        // returns an error.
        Result<Variant> r = handler ? handler(name, args) : Result<Variant>(Variant());
        calls.emplace_back(name, std::move(args));
        return r;
    }
};

// A script loaded and a thread at its entry point; runs until the thread stops for a reason other
// than a syscall.
struct Machine {
    explicit Machine(const ScriptBuilder& b, uint32_t thread_id = 0)
        : parser(Parser::create(b.build(), b.nls()).release_value()), ctx(parser.entry_point(), thread_id) {
        // Building a Machine resets the process-wide globals to the counts its script declares. A
        // test that wants a global preset must therefore set it after this constructor, and values
        // left by an earlier Machine are gone.
        auto g = lock_globals();
        g->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    }

    ExecOutcome run() {
        // A Yield leaves the thread ready to go on, so the next round continues from the context
        // as it stands. The cap turns a script that keeps yielding into a test failure instead of
        // a hang.
        for (int i = 0; i < 100000; ++i) {
            ExecOutcome o = run_instructions(ctx, parser, hooks, false);
            if (o.stop != ExecStop::Yield) return o;
        }
        ADD_FAILURE() << "the script did not stop";
        return {};
    }

    // Takes the lock only for the length of the statement and returns a copy, so it can be called
    // between runs and several times in one test.
    static Variant global(int16_t i) { return lock_globals()->get(i); }

    // The parser has to be declared before the context: members are initialised in declaration
    // order, and the context starts at the entry point the parser reports.
    Parser parser;
    Context ctx;
    FakeHooks hooks;
};

using lumo::testing::I;

TEST(Instructions, SyscallArgumentsComeInSourceOrderAndPushReturnCopiesTheResult) {
    ScriptBuilder b;
    b.globals(4, 0);
    b.syscall("Probe", {1, 2});
    b.push_return().pop_global(0).push_return().pop_global(1);
    b.ret();
    Machine m(b);
    m.hooks.handler = [](const std::string&, const std::vector<Variant>&) { return Result<Variant>(I(42)); };
    ExecOutcome o = m.run();
    EXPECT_EQ(o.stop, ExecStop::Exit);
    ASSERT_EQ(m.hooks.calls.size(), 1u);
    EXPECT_EQ(m.hooks.calls[0].first, "Probe");
    EXPECT_EQ(debug_list(m.hooks.calls[0].second), "[Int(1), Int(2)]");
    EXPECT_TRUE(Machine::global(0).same_as(I(42)));
    EXPECT_TRUE(Machine::global(1).same_as(I(42)));  // the register keeps its value
}

TEST(Instructions, SyscallErrorsAreLoggedAndLeaveNil) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(2, 0);
    b.push_i8(5).pop_global(0);
    b.syscall("Broken", {}).push_return().pop_global(0).ret();
    Machine m(b);
    // Both places where an old value could survive are filled first, global 0 with 5 and the
    // return register with 9. Nil in global 0 then proves that the failed syscall cleared the
    // register and that the script went on to store it.
    m.ctx.return_value = I(9);
    m.hooks.handler = [](const std::string&, const std::vector<Variant>&) { return Result<Variant>(Error("boom")); };
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::script::context", "syscall error: boom"));
}

TEST(Instructions, SyscallMissingFromTheImportTable) {
    ScriptBuilder b;
    // The code starts at offset 4, and the syscall takes one opcode byte and a two-byte index,
    // which is why the cursor ends at 7. The instruction is recorded at 4 even though it fails,
    // with no name because the lookup found none.
    b.syscall(uint16_t{5}).ret();
    Machine m(b);
    ExecOutcome o = m.run();
    ASSERT_EQ(o.stop, ExecStop::Failed);
    EXPECT_EQ(o.error.message(), "syscall not found: 5");
    EXPECT_EQ(m.ctx.cursor, 7u);  // after the instruction
    ASSERT_EQ(m.hooks.ops.size(), 1u);
    EXPECT_EQ(m.hooks.ops[0], (Op{0, 4, 3, std::nullopt}));
}

TEST(Instructions, OnlyNilMakesJzJump) {
    ScriptBuilder b;
    b.globals(2, 0);
    // Globals start as Nil, so each one tells whether its store was reached: it holds 1 if the
    // jump was not taken and stays Nil if it was.
    b.push_i8(0).jz("skip0").push_i8(1).pop_global(0).label("skip0");
    b.push_nil().jz("skip1").push_i8(1).pop_global(1).label("skip1");
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).same_as(I(1)));  // Int 0 is true: no jump
    EXPECT_TRUE(Machine::global(1).is_nil());       // Nil jumped over the store
}

TEST(Instructions, IntegerArithmeticThroughTheStack) {
    struct Case {
        int32_t a, b;
        // Points to the builder method that emits the operator, so that one loop can assemble a
        // script for each row.
        ScriptBuilder& (ScriptBuilder::*op)();
        Variant expected;
    };
    // Sums and products wrap, so 2147483647 + 1 gives INT32_MIN. Division truncates toward zero (7
    // / -2 is -3) and the remainder takes the sign of the dividend (-7 mod 2 is -1). A zero
    // divisor, or INT32_MIN with -1, gives Nil, as does a false comparison. For bit_test the
    // second operand is a bit number: 5 is binary 101, so bit 2 is set, while 32 is past the
    // width. Two zeros satisfy both and_ and or_, since only Nil counts as false.
    const Case cases[] = {
        {2147483647, 1, &ScriptBuilder::add, I(INT32_MIN)},
        {INT32_MIN, 1, &ScriptBuilder::sub, I(INT32_MAX)},
        {INT32_MIN, -1, &ScriptBuilder::mul, I(INT32_MIN)},
        {5, 3, &ScriptBuilder::sub, I(2)},
        {7, -2, &ScriptBuilder::div, I(-3)},
        {7, -2, &ScriptBuilder::mod, I(1)},
        {-7, 2, &ScriptBuilder::mod, I(-1)},
        {INT32_MIN, -1, &ScriptBuilder::div, Variant()},
        {INT32_MIN, -1, &ScriptBuilder::mod, Variant()},
        {5, 0, &ScriptBuilder::div, Variant()},
        {1, 2, &ScriptBuilder::set_l, Variant::make_true()},
        {2, 1, &ScriptBuilder::set_l, Variant()},
        {2, 2, &ScriptBuilder::set_le, Variant::make_true()},
        {3, 2, &ScriptBuilder::set_g, Variant::make_true()},
        {2, 3, &ScriptBuilder::set_ge, Variant()},
        {2, 2, &ScriptBuilder::set_e, Variant::make_true()},
        {2, 2, &ScriptBuilder::set_ne, Variant()},
        {5, 2, &ScriptBuilder::bit_test, Variant::make_true()},
        {5, 32, &ScriptBuilder::bit_test, Variant()},
        {0, 0, &ScriptBuilder::and_, Variant::make_true()},
        {0, 0, &ScriptBuilder::or_, Variant::make_true()},
    };
    for (const auto& c : cases) {
        ScriptBuilder b;
        b.globals(1, 0);
        // The left operand goes on the stack first; swapping the pushes would turn 5 - 3 into 3 -
        // 5.
        b.push_i32(c.a).push_i32(c.b);
        (b.*c.op)();
        b.pop_global(0).ret();
        Machine m(b);
        EXPECT_EQ(m.run().stop, ExecStop::Exit);
        Variant r = Machine::global(0);
        EXPECT_TRUE(r.same_as(c.expected)) << c.a << " op " << c.b << " gave " << r.debug();
        // The operator replaces two values with one and the store takes that one, so nothing may
        // be left behind, even when the result is Nil.
        EXPECT_EQ(m.ctx.cur_stack_pos, 0u);
    }
}

TEST(Instructions, MixedOperandsTakeTheGenericPath) {
    ScriptBuilder b;
    b.globals(4, 0);
    b.push(1).push_f32(0.5f).add().pop_global(0);
    b.push_string("ab").push_string("c").add().pop_global(1);
    b.push_i8(3).neg().pop_global(2);
    b.push_f32(-std::numeric_limits<float>::infinity()).push_i8(5).set_g().pop_global(3);
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).same_as(Variant::from_float(1.5f)));
    EXPECT_TRUE(Machine::global(1).same_as(Variant::from_string("abc")));
    EXPECT_TRUE(Machine::global(2).same_as(I(-3)));
    EXPECT_TRUE(Machine::global(3).is_true());
}

TEST(Instructions, ImmediateOperandsSignExtend) {
    ScriptBuilder b;
    b.globals(4, 0);
    // The values sit at the edges of each width: a one-byte FF must come back as -1 and not 255,
    // and a two-byte 0x8000 as -32768 and not 32768.
    b.push_i16(32767).pop_global(0).push_i16(-32768).pop_global(1).push_i8(-1).pop_global(2);
    b.push_i32(-123456789).pop_global(3).ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).same_as(I(32767)));
    EXPECT_TRUE(Machine::global(1).same_as(I(-32768)));
    EXPECT_TRUE(Machine::global(2).same_as(I(-1)));
    EXPECT_TRUE(Machine::global(3).same_as(I(-123456789)));
}

TEST(Instructions, PushStringUsesTheLiteralOffsetAndTheFullFieldLength) {
    ScriptBuilder b;
    b.globals(2, 0);
    uint32_t first = b.here();
    b.push_string("hello");  // L = 6
    b.pop_global(0);
    uint32_t second = b.here();
    // The length byte counts all six raw bytes, so the instruction takes 1 + 1 + 6 = 8 bytes and
    // the next one starts after the whole field, although the text itself ends at the NUL. A
    // literal is identified by the offset of its first letter, two bytes after the opcode.
    b.push_string_raw(std::string_view("ab\0xyz", 6));  // two letters, NUL, three more bytes
    uint32_t after = b.here();
    b.pop_global(1).ret();
    EXPECT_EQ(after, second + 8);
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).same_as(Variant::from_const_string("hello", first + 2)));
    EXPECT_TRUE(Machine::global(1).same_as(Variant::from_const_string("ab", second + 2)));
}

TEST(Instructions, CallsPassArgumentsAndReturnValues) {
    ScriptBuilder b;
    b.globals(1, 0);
    b.entry("main");
    b.func("main", 0, 0);
    b.call("sub2", {10, 3});
    b.push_return().pop_global(0);
    b.ret();
    b.func("sub2", 2, 1);
    // Slots are counted from the base of the callee: local 0 is the first one at the base, -1 is
    // the frame record, and the arguments lie below it with the last one nearest. Here -3 is 10
    // and -2 is 3, which gives the 7 stored in the global.
    b.push_stack(-3).push_stack(-2).sub().pop_stack(0);  // local = a - b
    b.push_stack(0).retv();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    EXPECT_TRUE(Machine::global(0).same_as(I(7)));
    std::vector<uint8_t> opcodes;
    for (const auto& op : m.hooks.ops) opcodes.push_back(op.opcode);
    // Only control flow reaches record_op; the pushes, the pops and the subtraction leave no
    // entry.
    EXPECT_EQ(opcodes, (std::vector<uint8_t>{2, 5, 4}));  // call, retv, ret
}

TEST(Instructions, CallTargetsMustLieInTheCodeArea) {
    // Both targets lie before offset 4, where the code begins. The address is checked before a
    // frame record is pushed, so the stack stays empty, while the cursor has already passed the
    // opcode and its four-byte operand: 4 + 5 = 9.
    for (uint32_t target : {3u, 0u}) {
        ScriptBuilder b;
        b.call(target).ret();
        Machine m(b);
        ExecOutcome o = m.run();
        ASSERT_EQ(o.stop, ExecStop::Failed);
        EXPECT_EQ(o.error.message(), "call: address is not in the code area");
        EXPECT_EQ(m.ctx.cursor, 9u);
        EXPECT_EQ(m.ctx.cur_stack_pos, 0u);
    }
    ScriptBuilder b;
    // The code end is exclusive, so a target equal to it is refused just like one beyond it.
    b.call(uint32_t{4 + 6});  // the code end: call (5) + ret (1)
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.parser.code_end(), 10u);
    EXPECT_EQ(m.run().error.message(), "call: address is not in the code area");
}

TEST(Instructions, JumpOutsideTheFileFailsAtTheNextFetchWithoutMoving) {
    ScriptBuilder b;
    // The jump itself succeeds and simply sets the cursor; the bounds check comes with the next
    // fetch. As that fetch does not move the cursor, running the thread again meets the same
    // error.
    b.jmp(uint32_t{0x10000}).ret();
    Machine m(b);
    ExecOutcome o = m.run();
    ASSERT_EQ(o.stop, ExecStop::Failed);
    EXPECT_EQ(o.error.message(), "offset out of bounds");
    EXPECT_EQ(m.ctx.cursor, 0x10000u);
    EXPECT_EQ(m.run().error.message(), "offset out of bounds");  // and again in the next slice
    EXPECT_EQ(m.ctx.cursor, 0x10000u);
}

TEST(Instructions, OperandPastTheFileEndLeavesTheCursorAfterTheOpcode) {
    // A push_i32 at the very end of the file, its operand cut short.
    ScriptBuilder b;
    b.ret();
    auto file = b.build();
    file.push_back(10);
    file.push_back(0x01);
    auto parser = Parser::create(file, utils::Nls::ShiftJIS).release_value();
    // The thread starts directly on the appended opcode, two bytes before the end of the file.
    // Reading the opcode moves the cursor to size - 1, and the four-byte operand, of which one
    // byte exists, fails without moving it again.
    Context ctx(static_cast<uint32_t>(file.size() - 2), 0);
    FakeHooks hooks;
    ExecOutcome o = run_instructions(ctx, parser, hooks, false);
    ASSERT_EQ(o.stop, ExecStop::Failed);
    EXPECT_EQ(o.error.message(), "offset out of bounds");
    EXPECT_EQ(ctx.cursor, file.size() - 1);
}

TEST(Instructions, PushTopDuplicatesAndNeedsAValue) {
    ScriptBuilder b;
    b.globals(2, 0);
    // The copy and the original are popped into two globals, which empties the stack, so the last
    // push_top has nothing to duplicate.
    b.push_i8(7).push_top().pop_global(0).pop_global(1).push_top();
    Machine m(b);
    ExecOutcome o = m.run();
    ASSERT_EQ(o.stop, ExecStop::Failed);
    EXPECT_EQ(o.error.message(), "no top of the stack");
    EXPECT_TRUE(Machine::global(0).same_as(I(7)));
    EXPECT_TRUE(Machine::global(1).same_as(I(7)));
}

TEST(Instructions, StackUnderflowAndOverflow) {
    {
        ScriptBuilder b;
        b.globals(1, 0);
        b.add();
        Machine m(b);
        ExecOutcome o = m.run();
        ASSERT_EQ(o.stop, ExecStop::Failed);
        EXPECT_EQ(o.error.message(), "no top of the stack");
        EXPECT_EQ(m.ctx.cursor, 5u);  // the next slice continues after the failing instruction
    }
    {
        // Endless recursion: each call takes a frame record and one local.
        ScriptBuilder b;
        b.entry("rec");
        // Machine::run passes no jump budget, so nothing but the stack can end this recursion. No
        // level ever returns, so the entries pile up until a push would land on position 256, one
        // past the last slot.
        b.func("rec", 0, 1).call("rec").ret();
        Machine m(b);
        ExecOutcome o = m.run();
        ASSERT_EQ(o.stop, ExecStop::Failed);
        EXPECT_EQ(o.error.message(), "push: stack is unable to grow to the position: 256");
    }
}

TEST(Instructions, UnknownOpcodeStopsWithoutMovingTheCursor) {
    ScriptBuilder b;
    // The push takes offsets 4 and 5, which puts the unknown byte at 6. Unlike a failed
    // instruction, an unknown opcode leaves the cursor on itself, yet it is still recorded; the
    // plain push before it is not.
    b.push_i8(1).raw_u8(0x28).ret();
    Machine m(b);
    ExecOutcome o = m.run();
    ASSERT_EQ(o.stop, ExecStop::UnknownOpcode);
    EXPECT_EQ(o.opcode, 0x28);
    EXPECT_EQ(m.ctx.cursor, 6u);
    ASSERT_EQ(m.hooks.ops.size(), 1u);
    EXPECT_EQ(m.hooks.ops[0], (Op{0, 6, 0x28, std::nullopt}));
}

TEST(Instructions, GlobalTablesCountKeysAndTrackTheNextIndex) {
    ScriptBuilder b;
    b.globals(3, 1);  // declared indices 0..3
    // Puts an Int in global 1 first, to show that a table store replaces a value that is not a
    // table with a new table.
    b.push_i8(3).pop_global(1);
    b.push({5, 9}).pop_global_table(1);          // global 1 becomes {5: 9}
    b.push({5, 10}).pop_global_table(1);         // replaced: count stays 1
    b.push({2, 11}).pop_global_table(1);         // below next_index
    b.push({Arg("k"), 1}).pop_global_table(2);   // non-Int key: global 2 set to Nil
    b.push({1, 1}).pop_global_table(200);        // outside the declared counts: nothing
    b.push_i8(1).pop_global(200);                // but pop_global creates it
    b.push_i8(5).push_global_table(1).pop_global(3);   // element 5
    b.push_i8(5).push_global_table(200).pop_global(0); // not a table: Nil
    b.ret();
    Machine m(b);
    {
        auto g = lock_globals();
        // Has to come after the Machine, whose constructor resets the globals, and before the run.
        // Without the 4, the Nil expected later would be there from the start and would say
        // nothing about the bad key.
        g->set(2, I(4));
    }
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    Variant t = Machine::global(1);
    ASSERT_TRUE(t.is_table()) << t.debug();
    // The keys left are 5 and 2, so the count is 2: writing key 5 again replaced its value. The
    // next index is one past the highest key, 5 + 1 = 6, and the later store at key 2 did not
    // lower it.
    EXPECT_EQ(t.as_table()->count, 2u);
    EXPECT_EQ(t.as_table()->next_index, 6u);
    EXPECT_TRUE(t.as_table()->find(5)->same_as(I(10)));
    EXPECT_TRUE(Machine::global(2).is_nil());
    EXPECT_TRUE(Machine::global(200).same_as(I(1)));
    EXPECT_TRUE(Machine::global(3).same_as(I(10)));
    EXPECT_TRUE(Machine::global(0).is_nil());
    EXPECT_EQ(m.ctx.cur_stack_pos, 0u);
}

TEST(Instructions, LocalTables) {
    ScriptBuilder b;
    b.globals(3, 0);
    // Declares two locals, so slots 0 and 1 exist before the first table store; slot 1 is left
    // untouched and serves as the one that is not a table.
    b.func("main", 0, 2);
    b.push({-1, Arg("x")}).pop_local_table(0);  // key -1: next_index saturates
    b.push_i8(-1).push_local_table(0).pop_global(0);
    b.push_i8(3).push_local_table(1).pop_global(1);  // slot 1 holds Nil: Nil
    // Slot 0 still holds the table made above, so reading Nil from it afterwards shows that a bad
    // key costs the whole table, not just one element.
    b.push({Arg::nil(), 1}).pop_local_table(0);      // non-Int key: the slot becomes Nil
    b.push_stack(0).pop_global(2);
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    ASSERT_TRUE(Machine::global(0).is_const_string());
    EXPECT_EQ(*Machine::global(0).as_text(), "x");
    EXPECT_TRUE(Machine::global(1).is_nil());
    EXPECT_TRUE(Machine::global(2).is_nil());
}

TEST(Instructions, LocalTableCountersThroughTheStack) {
    ScriptBuilder b;
    b.globals(1, 0);
    b.func("main", 0, 1);
    // Taken as unsigned, key -1 is 0xFFFFFFFF, and one past it would wrap to 0. The counter must
    // stay at the maximum instead. The table is moved through the stack into a global, where the
    // test can read its counters.
    b.push({-1, 1}).pop_local_table(0);
    b.push_stack(0).pop_global(0);
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    Variant t = Machine::global(0);
    ASSERT_TRUE(t.is_table());
    EXPECT_EQ(t.as_table()->next_index, 0xFFFFFFFFu);
    EXPECT_EQ(t.as_table()->count, 1u);
}

TEST(Instructions, ControlFlowIsRecordedWithSyscallNames) {
    ScriptBuilder b;
    b.globals(1, 0);
    // Both jumps lead to the instruction right after them, so only their size matters to the
    // offsets: jmp takes 4 to 8, push_nil 9, jz 10 to 14, and the syscall starts at 15.
    b.jmp("a").label("a").push_nil().jz("b").label("b");
    b.syscall("Rand", {});
    b.ret();
    Machine m(b);
    EXPECT_EQ(m.run().stop, ExecStop::Exit);
    ASSERT_EQ(m.hooks.ops.size(), 4u);
    EXPECT_EQ(m.hooks.ops[0], (Op{0, 4, 6, std::nullopt}));
    EXPECT_EQ(m.hooks.ops[1], (Op{0, 10, 7, std::nullopt}));
    EXPECT_EQ(m.hooks.ops[2], (Op{0, 15, 3, std::string("Rand")}));
    EXPECT_EQ(m.hooks.ops[3].opcode, 4);
}

TEST(Instructions, SingleStepStopsAfterOneInstruction) {
    ScriptBuilder b;
    b.push_i8(1).push_i8(2).ret();
    Machine m(b);
    // The first push takes two bytes, so the cursor goes from 4 to 6 with one value on the stack.
    // Yield here means only that the step is done and the thread can continue.
    ExecOutcome o = run_instructions(m.ctx, m.parser, m.hooks, true);
    EXPECT_EQ(o.stop, ExecStop::Yield);
    EXPECT_EQ(m.ctx.cursor, 6u);
    EXPECT_EQ(m.ctx.cur_stack_pos, 1u);
}

}  // namespace
}  // namespace lumo::script

namespace lumo::script {
namespace {

TEST(Instructions, TheJumpBudgetStopsEndlessLoopsBeforeTheJump) {
    tools::ScriptBuilder b;
    // The pushed 1 is not Nil, so jz falls through each time, but it still uses up budget. A pass
    // therefore costs two: after two passes one is left, the third jz takes it, and the jmp at 11
    // finds none. That jmp is neither recorded nor carried out, and the cursor stays on it.
    b.label("loop").push_i8(1).jz("loop").jmp("loop");
    Parser parser = Parser::create(b.build(), b.nls()).release_value();
    Context ctx(parser.entry_point(), 0);
    FakeHooks hooks;
    SliceBudget budget;
    // The two fields have different roles: jumps is the limit quoted in the error message, while
    // jumps_left is counted down and is 0 by the time the message is made.
    budget.jumps = budget.jumps_left = 5;
    ExecOutcome o = run_instructions(ctx, parser, hooks, false, &budget);
    ASSERT_EQ(o.stop, ExecStop::JumpLimit);
    EXPECT_EQ(o.error.message(), "the script ran 5 calls and jumps without a syscall or a yield");
    EXPECT_EQ(budget.jumps_left, 0u);
    EXPECT_EQ(hooks.ops.size(), 5u);  // jz, jmp, jz, jmp, jz
    EXPECT_EQ(ctx.cursor, 11u);       // at the jmp that found the budget empty
    EXPECT_EQ(ctx.cur_stack_pos, 0u);
}

// Runs the script to its end (or its fault) under a budget `gap` bytes above what is held when it
// starts, with a literal cache of its own so that every run allocates the same; with `single_step`,
// one plain instruction per run (no fused steps).
ExecOutcome run_with_budget_gap(const ScriptBuilder& b, uint64_t gap, bool single_step) {
    Parser parser = Parser::create(b.build(), b.nls()).release_value();
    Context ctx(parser.entry_point(), 0);
    FakeHooks hooks;
    auto literals = make_literal_cache();
    // The budget is a total, not an allowance for this run, so what is already held is added to
    // the gap. It is set after the parser, the context and the cache exist, so that script memory
    // they already hold is not taken out of the gap.
    set_script_memory_budget(script_memory_in_use() + gap);
    ExecOutcome o;
    // With single_step the interpreter yields after each instruction, so the loop is what carries
    // the script to its end. The null argument leaves out the jump budget, which keeps JumpLimit
    // from hiding the memory fault.
    for (int i = 0; i < 100000; ++i) {
        o = run_instructions(ctx, parser, hooks, single_step, nullptr, literals.get());
        if (o.stop != ExecStop::Yield) break;
    }
    // The setting outlives this function, so it is put back after a fault as well as after a
    // normal end; otherwise the tight limit would still hold while the next run builds its parser.
    set_script_memory_budget(0);
    return o;
}

// An instruction that allocates runs when its allocation fits the budget to the byte and fails with the
// budget's fault one byte short, and the edge is the same for the plain instructions, the fused steps
// (the literal added to a text keeps its sum by the count after the charge) and a run that holds the
// slot of the count (the interpreter's quick check): a literal added to a text, two texts added, a
// table filled with scattered keys and a table copied.
TEST(Instructions, AllocationsFitTheBudgetToTheByteWithOrWithoutTheCountsSlot) {
    struct Case {
        const char* what;
        std::function<void(ScriptBuilder&)> pass;  // one pass of the loop; locals 0 i, 1 s, 2 t, 3 u
    };
    // Each pass is repeated with i from 0 to 39, so the memory held changes as the loop goes. The
    // first text grows by 24 letters a pass, and the filled table gets the keys 0, 4099, 8198 and
    // so on. In the last case locals 2 and 3 both hold the table when the next pass writes to it.
    const Case cases[] = {
        {"a literal added", [](ScriptBuilder& b) { b.push_stack(1).push_string("0123456789abcdefghijklmn").add().pop_stack(1); }},
        {"two texts added", [](ScriptBuilder& b) { b.push_stack(1).push_stack(2).add().pop_stack(1); }},
        {"a table filled", [](ScriptBuilder& b) { b.push_stack(0).push_i16(4099).mul().push_stack(0).pop_local_table(3); }},
        {"a table copied",
         [](ScriptBuilder& b) { b.push_stack(0).push_stack(0).pop_local_table(3).push_stack(3).pop_stack(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptBuilder b;
        b.entry("main");
        b.func("main", 0, 4);
        b.push_i8(0).pop_stack(0);
        b.push_string("s").pop_stack(1);
        b.push_string("the same thirty-two characters").pop_stack(2);
        // At i = 40 the comparison gives Nil, which is the only value that makes jz leave the
        // loop.
        b.label("loop").push_stack(0).push_i8(40).set_l().jz("end");
        c.pass(b);
        b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
        b.label("end").ret();
        struct Way {
            const char* what;
            bool with_slot, single_step;
        };
        const Way ways[] = {{"plain instructions", false, true}, {"fused steps", false, false}, {"holding the slot", true, false}};
        std::vector<uint64_t> edge;
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            // The slot is taken for the third way only and is held across all of its runs; it is
            // released when this iteration ends, before the next case starts with the plain
            // instructions.
            std::optional<ScriptMemorySlot> slot;
            if (way.with_slot) slot.emplace();
            ASSERT_EQ(holds_script_memory_slot(), way.with_slot);
            // The smallest gap the script runs to its end in.
            uint64_t fails = 1, runs = uint64_t{16} << 20;
            // These two runs establish what the search relies on: fails is a gap that ends in the
            // memory fault, and runs is one that lets the script finish.
            ASSERT_EQ(run_with_budget_gap(b, fails, way.single_step).stop, ExecStop::MemoryBudget);
            ASSERT_EQ(run_with_budget_gap(b, runs, way.single_step).stop, ExecStop::Exit);
            // Each round halves the distance while keeping both properties, so 16 MiB shrinks to
            // neighbouring byte counts in about 24 rounds. At the end runs is the edge and runs -
            // 1 is known to fail.
            while (runs - fails > 1) {
                const uint64_t mid = fails + (runs - fails) / 2;
                (run_with_budget_gap(b, mid, way.single_step).stop == ExecStop::Exit ? runs : fails) = mid;
            }
            edge.push_back(runs);
            const ExecOutcome short_by_one = run_with_budget_gap(b, runs - 1, way.single_step);
            EXPECT_EQ(short_by_one.stop, ExecStop::MemoryBudget);
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the message is left out because the budget differs from run to run.
            EXPECT_EQ(short_by_one.error.message().rfind("script memory budget of ", 0), 0u) << short_by_one.error.message();
        }
        // The plain instructions give the reference edge; a fused step or the slot's quick check
        // that charged one byte more or less, or at another moment of the peak, would move its own
        // edge away from it.
        EXPECT_EQ(edge[1], edge[0]);
        EXPECT_EQ(edge[2], edge[0]);
        EXPECT_GT(edge[0], 1000u);  // the loop's values, not only the first allocation
    }
}

}  // namespace
}  // namespace lumo::script

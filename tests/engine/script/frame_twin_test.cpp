// The interpreter runs call, ret, retv and init_stack on its registers and leaves the Context's frame
// operations (enter_frame, ret, retv, init_stack) to the cases it does not take itself. Both must agree:
// random register states and stacks, sound and corrupt, are run through one instruction of the
// interpreter and through the Context operation on a copy, and every register, slot, return value and
// error must match.
#include "engine/script/context.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/utils/logger.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <random>

namespace lumo::script {
namespace {

using tools::ScriptBuilder;

struct NoHooks : ExecHooks {
    void record_op(uint32_t, uint64_t, uint8_t, const std::string*) override {}
    Result<Variant> call_syscall(const std::string&, std::vector<Variant>) override { return Variant(); }
};

enum class Op { Call, Ret, RetV, InitStack };

// A script whose entry is the one instruction under test; `target` is a valid call target.
struct OneInstruction {
    OneInstruction(Op op, int8_t args, int8_t locals) {
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.label("main");
        switch (op) {
            case Op::Call: b.call("target"); break;
            case Op::Ret: b.ret(); break;
            case Op::RetV: b.retv(); break;
            case Op::InitStack: b.init_stack(args, locals); break;
        }
        b.label("target");
        b.ret();
        parser = Parser::create(b.build(), b.nls()).release_value();
        entry = parser->entry_point();
        target = entry + (op == Op::Call ? 5u : op == Op::InitStack ? 3u : 1u);
    }
    std::optional<Parser> parser;
    uint64_t entry = 0;
    uint64_t target = 0;
};

Variant random_value(std::mt19937& rng, uint64_t entry) {
    switch (rng() % 6) {
        case 0: return Variant();
        case 1: return Variant::from_int(static_cast<int32_t>(rng() % 1000));
        case 2: return Variant::from_string("s" + std::to_string(rng() % 100));
        default: {
            // Frame records, mostly plausible, sometimes out of range or a thread's entry frame.
            auto pick = [&](uint64_t plausible) -> uint64_t {
                uint32_t r = rng() % 10;
                if (r == 0) return 250 + rng() % 20;
                if (r == 1) return UINT64_MAX - rng() % 3;
                return plausible;
            };
            uint64_t base = pick(rng() % 64);
            uint64_t pos = pick(rng() % 16);
            uint64_t ret = rng() % 8 == 0 ? kEntryReturnAddr : entry + rng() % 16;
            uint64_t args = rng() % 6 == 0 ? pos + 1 + rng() % 3 : rng() % 4;
            return Variant::from_frame(SavedStackInfo{base, pos, ret, args});
        }
    }
}

TEST(FrameOperations, InterpreterAgreesWithTheContextOnRandomStates) {
    utils::ScopedLogCapture quiet(utils::LogLevel::Error);  // the slow paths dump the stack on errors
    std::mt19937 rng(20261216);
    int compared = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        Op op = static_cast<Op>(rng() % 4);
        int8_t args = static_cast<int8_t>(static_cast<int>(rng() % 12) - 2);
        int8_t locals = static_cast<int8_t>(static_cast<int>(rng() % 12) - 2);
        if (rng() % 8 == 0) locals = 120;
        OneInstruction program(op, args, locals);
        lock_globals()->init(1, 0);

        Context start(static_cast<uint32_t>(program.entry), 0);
        start.cur_stack_base = rng() % 4 == 0 ? rng() % 257 : rng() % 40;
        start.cur_stack_pos = rng() % 4 == 0 ? rng() % 257 : rng() % 12;
        for (size_t i = 0; i < start.stack.size(); ++i)
            if (i < 80 || rng() % 8 == 0) start.stack[i] = random_value(rng, program.entry);
        start.return_value = Variant::from_int(-1);

        // The interpreter, one instruction.
        Context fast = start;
        NoHooks hooks;
        ExecOutcome outcome = run_instructions(fast, *program.parser, hooks, true);

        // The Context operation, with the cursor the interpreter would have set.
        Context slow = start;
        VoidResult r;
        switch (op) {
            case Op::Call: r = slow.enter_frame(program.target, program.entry + 5); break;
            case Op::Ret: slow.cursor = program.entry + 1; r = slow.ret(); break;
            case Op::RetV: slow.cursor = program.entry + 1; r = slow.retv(); break;
            case Op::InitStack: slow.cursor = program.entry + 3; r = slow.init_stack(args, locals); break;
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " op " << static_cast<int>(op) << " base "
                                          << start.cur_stack_base << " pos " << start.cur_stack_pos);
        bool sane = slow.cur_stack_base <= kStackSlots && slow.cur_stack_pos <= kStackSlots;
        if (r.ok() && slow.should_exit) {
            // Leaving the entry frame ends the thread, whatever the registers it restored.
            EXPECT_EQ(outcome.stop, ExecStop::Exit);
            EXPECT_TRUE(fast.should_exit);
            continue;
        }
        if (!sane) {
            // The interpreter refuses registers it cannot index with, whatever the operation said.
            EXPECT_EQ(outcome.stop, ExecStop::Failed);
            continue;
        }
        if (!r.ok()) {
            ASSERT_EQ(outcome.stop, ExecStop::Failed) << r.error().to_string();
            EXPECT_EQ(outcome.error.to_string(), r.error().to_string());
        } else {
            ASSERT_EQ(outcome.stop, ExecStop::Yield) << outcome.error.to_string();
        }
        EXPECT_EQ(fast.should_exit, slow.should_exit);
        if (r.ok()) {
            EXPECT_EQ(fast.cursor, slow.cursor);
            EXPECT_EQ(fast.cur_stack_base, slow.cur_stack_base);
            EXPECT_EQ(fast.cur_stack_pos, slow.cur_stack_pos);
        }
        EXPECT_TRUE(fast.return_value.same_as(slow.return_value))
            << fast.return_value.debug() << " vs " << slow.return_value.debug();
        for (size_t i = 0; i < fast.stack.size(); ++i)
            ASSERT_TRUE(fast.stack[i].same_as(slow.stack[i]))
                << "slot " << i << ": " << fast.stack[i].debug() << " vs " << slow.stack[i].debug();
        ++compared;
    }
    EXPECT_GT(compared, 3000);
}

}  // namespace
}  // namespace lumo::script

// The interpreter runs common runs of instructions as single fused steps (engine/script/fusion.h). A
// single step always runs the plain instruction, so stepping a thread one instruction at a time is the
// slow twin of running it: random programs built from fusable runs (random locals in and out of range,
// constants of every width, every binary operator, jumps into the middle of runs) are run from random
// thread states both ways, and the registers, every slot, the outcome, the error, the jump budget left
// and the recorded operations must all match.
#include "engine/script/context.h"
#include "engine/script/fusion.h"
#include "engine/script/parser.h"
#include "engine/utils/logger.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace lumo::script {
namespace {

using tools::ScriptBuilder;

struct RecordingHooks : ExecHooks {
    std::vector<std::tuple<uint32_t, uint64_t, uint8_t>> ops;
    void record_op(uint32_t thread, uint64_t cursor, uint8_t opcode, const std::string*) override {
        ops.emplace_back(thread, cursor, opcode);
    }
    Result<Variant> call_syscall(const std::string&, std::vector<Variant>) override { return Variant(); }
};

constexpr Opcode kBinary[] = {Opcode::Add, Opcode::Sub,   Opcode::Mul, Opcode::Div,  Opcode::Mod,
                              Opcode::SetE, Opcode::SetNe, Opcode::SetG, Opcode::SetGe, Opcode::SetL,
                              Opcode::SetLe, Opcode::BitTest, Opcode::And, Opcode::Or};

struct ProgramMaker {
    explicit ProgramMaker(std::mt19937& random) : rng(random) {}
    std::mt19937& rng;
    ScriptBuilder b;
    int labels = 0;

    uint32_t pick(uint32_t n) { return rng() % n; }

    int8_t local() {
        switch (pick(8)) {
            case 0: return static_cast<int8_t>(-1 - static_cast<int>(pick(3)));  // arguments, the frame record
            case 1: return pick(2) ? 120 : -120;                                 // out of range for most bases
            default: return static_cast<int8_t>(pick(6));
        }
    }
    int32_t constant() {
        switch (pick(6)) {
            case 0: return 0;
            case 1: return -1;
            case 2: return INT32_MIN;
            case 3: return static_cast<int32_t>(pick(40)) - 5;  // shift counts and small divisors
            default: return static_cast<int32_t>(rng());
        }
    }
    void push_const() {
        int32_t k = constant();
        switch (pick(3)) {
            case 0: b.push_i8(static_cast<int8_t>(k)); break;
            case 1: b.push_i16(static_cast<int16_t>(k)); break;
            default: b.push_i32(k); break;
        }
    }
    void binary() { b.op(kBinary[pick(std::size(kBinary))]); }
    // A jump target: the start of some instruction of the program (a label bound as it is made).
    std::string target() { return "L" + std::to_string(pick(static_cast<uint32_t>(labels) + 8)); }

    void run() {
        switch (pick(13)) {
            case 0: b.push_stack(local()); push_const(); binary(); break;
            case 1: b.push_stack(local()); push_const(); binary(); b.pop_stack(local()); break;
            case 2: b.push_stack(local()); push_const(); binary(); b.jz(target()); break;
            case 3: b.push_stack(local()).push_stack(local()); binary(); break;
            case 4: binary(); b.pop_stack(local()); break;
            case 5: push_const(); binary(); break;
            case 6: binary(); b.jz(target()); break;
            // Plain instructions around the runs: other kinds of values, moves of the top.
            case 7: b.push_stack(local()); break;
            case 8: b.pop_stack(local()); break;
            case 9:
                switch (pick(4)) {
                    case 0: b.push_nil(); break;
                    case 1: b.push_true(); break;
                    case 2: b.push_f32(1.5f); break;
                    default: b.push_string("s"); break;
                }
                break;
            case 10: push_const(); break;
            case 11: b.push_string(pick(2) ? "s" : "t").add(); break;
            default: binary(); break;
        }
    }

    Parser make() {
        b.globals(1, 0).entry("L0");
        int runs = 4 + static_cast<int>(pick(12));
        for (int i = 0; i < runs; ++i) {
            b.label("L" + std::to_string(labels++));
            run();
        }
        // The labels not bound by a run (targets past the last one) end the program.
        for (int i = labels; i < labels + 8; ++i) b.label("L" + std::to_string(i));
        b.raw_u8(0xFE);  // not an instruction: both ways stop here
        return Parser::create(b.build(), b.nls()).release_value();
    }
};

Variant random_slot(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: return Variant();
        case 1: return Variant::make_true();
        case 2: return Variant::from_float(2.5f);
        case 3: return Variant::from_string("x");
        case 4: return Variant::from_frame(SavedStackInfo{1, 0, 4, 0});
        default: return Variant::from_int(static_cast<int32_t>(rng() % 64) - 8);
    }
}

TEST(FusedSteps, RunningAgreesWithSingleStepsOnRandomPrograms) {
    utils::ScopedLogCapture quiet(utils::LogLevel::Error);
    std::mt19937 rng(20261217);
    int fused_runs = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        ProgramMaker maker(rng);
        Parser parser = maker.make();
        for (uint8_t step : parser.dispatch_map()) fused_runs += step >= kOpcodeCount && step != kUnknownStep;

        Context start(parser.entry_point(), 3);
        start.cur_stack_base = rng() % 5 == 0 ? 248 + rng() % 8 : 1 + rng() % 16;
        start.cur_stack_pos = rng() % 6;
        for (auto& slot : start.stack) slot = random_slot(rng);
        SliceBudget budget_start;
        budget_start.jumps = 40;
        budget_start.jumps_left = rng() % 3 == 0 ? rng() % 3 : 40;

        // Literals the thread has met are added from its cache: the single steps usually run first and
        // meet them, so that the running side takes those fused steps too.
        Context fast = start;
        RecordingHooks fast_hooks;
        SliceBudget fast_budget = budget_start;
        ExecOutcome fast_out;
        auto run_fast = [&] { fast_out = run_instructions(fast, parser, fast_hooks, false, &fast_budget); };
        const bool fast_first = rng() % 4 == 0;
        if (fast_first) run_fast();

        Context slow = start;
        RecordingHooks slow_hooks;
        SliceBudget slow_budget = budget_start;
        ExecOutcome slow_out;
        for (int steps = 0; steps < 100000; ++steps) {
            slow_out = run_instructions(slow, parser, slow_hooks, true, &slow_budget);
            if (slow_out.stop != ExecStop::Yield) break;
        }
        if (!fast_first) run_fast();

        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        ASSERT_EQ(fast_out.stop, slow_out.stop) << fast_out.error.to_string() << " / " << slow_out.error.to_string();
        EXPECT_EQ(fast_out.error.to_string(), slow_out.error.to_string());
        EXPECT_EQ(fast_out.opcode, slow_out.opcode);
        EXPECT_EQ(fast.cursor, slow.cursor);
        EXPECT_EQ(fast.cur_stack_base, slow.cur_stack_base);
        EXPECT_EQ(fast.cur_stack_pos, slow.cur_stack_pos);
        EXPECT_EQ(fast_budget.jumps_left, slow_budget.jumps_left);
        EXPECT_EQ(fast_hooks.ops, slow_hooks.ops);
        for (size_t i = 0; i < fast.stack.size(); ++i)
            ASSERT_TRUE(fast.stack[i].same_as(slow.stack[i]))
                << "slot " << i << ": " << fast.stack[i].debug() << " vs " << slow.stack[i].debug();
    }
    EXPECT_GT(fused_runs, 3000);  // the programs do exercise the fused steps
}

// Which step the dispatch map names at offset 0 of a byte sequence: a run is fused only when it lies
// whole inside the file, and only with the operators the shape takes.
TEST(FusedSteps, DispatchMapNamesWholeRunsOnly) {
    auto op = [](Opcode o) { return static_cast<uint8_t>(o); };
    const uint8_t push_stack = op(Opcode::PushStack), push_i8 = op(Opcode::PushI8), push_i16 = op(Opcode::PushI16),
                  add = op(Opcode::Add), set_l = op(Opcode::SetL), jz = op(Opcode::Jz), pop = op(Opcode::PopStack);
    auto step = [](FusedStep s) { return static_cast<uint8_t>(s); };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t expected;
    };
    const Case cases[] = {
        {"local op constant", {push_stack, 0, push_i8, 3, add}, step(FusedStep::LocalConstOp_8_Add)},
        {"16-bit constant", {push_stack, 0, push_i16, 3, 0, add}, step(FusedStep::LocalConstOp_16_Add)},
        {"stored to a local", {push_stack, 0, push_i8, 1, add, pop, 0}, step(FusedStep::LocalConstOpPop_8_Add)},
        {"store cut by the end", {push_stack, 0, push_i8, 1, add, pop}, step(FusedStep::LocalConstOp_8_Add)},
        {"compare and jump", {push_stack, 0, push_i8, 9, set_l, jz, 0, 0, 0, 0},
         step(FusedStep::LocalConstJz_8_SetL)},
        {"jump cut by the end", {push_stack, 0, push_i8, 9, set_l, jz, 0, 0, 0}, step(FusedStep::LocalConstOp_8_SetL)},
        {"arithmetic does not jump", {push_stack, 0, push_i8, 9, add, jz, 0, 0, 0, 0},
         step(FusedStep::LocalConstOp_8_Add)},
        {"comparison is not stored", {set_l, pop, 0}, set_l},
        {"two locals", {push_stack, 0, push_stack, 1, add}, step(FusedStep::LocalLocalOp_0_Add)},
        {"constant on the top", {push_i8, 2, op(Opcode::Mod)}, step(FusedStep::ConstOp_8_Mod)},
        {"constant cut by the end", {push_i16, 2}, push_i16},
        {"operator then store", {op(Opcode::Mul), pop, 1}, step(FusedStep::OpPop_0_Mul)},
        {"comparison then jump", {op(Opcode::SetE), jz, 1, 2, 3, 4}, step(FusedStep::OpJz_0_SetE)},
        {"and/or are not fused", {push_i8, 2, op(Opcode::And)}, push_i8},
        {"literal then add", {op(Opcode::PushString), 2, 'a', 0, add}, step(FusedStep::LiteralAdd_0_Add)},
        {"literal then sub", {op(Opcode::PushString), 2, 'a', 0, op(Opcode::Sub)}, op(Opcode::PushString)},
        {"literal cut by the end", {op(Opcode::PushString), 4, 'a', 0, add}, op(Opcode::PushString)},
        {"plain instruction", {op(Opcode::Ret)}, op(Opcode::Ret)},
        {"not an instruction", {0xC8, push_i8}, kUnknownStep},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> map = make_dispatch_map(c.bytes);
        ASSERT_EQ(map.size(), c.bytes.size()) << c.what;
        EXPECT_EQ(map[0], c.expected) << c.what;
        EXPECT_EQ(fused_step_instructions(map[0]) > 1, c.expected >= kOpcodeCount && c.expected != kUnknownStep)
            << c.what;
    }
}

}  // namespace
}  // namespace lumo::script

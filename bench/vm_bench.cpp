// Script VM throughput: instructions per second of loops assembled with the script builder and run by
// the VM step, the way the worker runs a slice. bench/vm_vs_lua.py compares the arithmetic loop with
// the same loop in Lua 5.4.
//
// vm_bench_plugin_build runs the same benchmarks from a shared library that holds the engine, linked
// as libengine_lumo.so is (bench/CMakeLists.txt): there the engine's thread-local data is reached as
// a plug-in reaches it, which a program linking the engine statically does not show.
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/world.h"
#include "engine/vm_runner.h"
#include "tools/lib/script_builder.h"

#include <benchmark/benchmark.h>

namespace {

using lumo::script::Parser;
using lumo::subsystem::World;
using lumo::subsystem::resources::ThreadManager;
using lumo::tools::ScriptBuilder;

constexpr int32_t kIterations = 1'000'000;

// s = 0; i = 0; while (i < N) { s = s + i * 3; i = i + 1 }  -- with the two values in locals; s goes
// to global 0 at the end, for the comparison with Lua's result. Instructions executed: 15 per
// iteration, plus init_stack and the two initial stores (5), the final failing test (4), the store of
// the result (2) and the ret (1).
struct ArithLoop {
    static constexpr int64_t kPerIteration = 15;
    static constexpr int64_t kOverhead = 5 + 4 + 2 + 1;
    static constexpr bool kResult = true;

    static ScriptBuilder build(int32_t n) {
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.func("main", 0, 2);
        b.push_i8(0).pop_stack(0);  // i
        b.push_i8(0).pop_stack(1);  // s
        b.label("loop");
        b.push_stack(0).push_i32(n).set_l().jz("end");                           // 4
        b.push_stack(1).push_stack(0).push_i8(3).mul().add().pop_stack(1);        // 6
        b.push_stack(0).push_i8(1).add().pop_stack(0);                            // 4
        b.jmp("loop");                                                            // 1
        b.label("end");
        b.push_stack(1).pop_global(0);
        b.ret();
        return b;
    }
};

// The same loop with a float accumulator: s = s + i * 0.5.
struct FloatLoop {
    static constexpr int64_t kPerIteration = 15;
    static constexpr int64_t kOverhead = 5 + 4 + 1;

    static ScriptBuilder build(int32_t n) {
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.func("main", 0, 2);
        b.push_i8(0).pop_stack(0);
        b.push_f32(0.0f).pop_stack(1);
        b.label("loop");
        b.push_stack(0).push_i32(n).set_l().jz("end");
        b.push_stack(1).push_stack(0).push_f32(0.5f).mul().add().pop_stack(1);
        b.push_stack(0).push_i8(1).add().pop_stack(0);
        b.jmp("loop");
        b.label("end");
        b.ret();
        return b;
    }
};

// A global counter: g0 = g0 + 1 per iteration (the globals mutex on every access).
struct GlobalLoop {
    static constexpr int64_t kPerIteration = 11;
    static constexpr int64_t kOverhead = 3 + 4 + 1;

    static ScriptBuilder build(int32_t n) {
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.func("main", 0, 0);
        b.push_i8(0).pop_global(0);
        b.label("loop");
        b.push_global(0).push_i32(n).set_l().jz("end");   // 4
        b.push_global(0).push_i8(1).add().pop_global(0);  // 4
        b.nop().nop();                                    // 2
        b.jmp("loop");                                    // 1
        b.label("end");
        b.ret();
        return b;
    }
};

// Mixed script work, the same on both sides of bench/vm_vs_lua.py (its Lua twin is MIXED_LUA there):
//   t[i % 64] = i % 100; s = s + f(t[(i * 7) % 64], i % 8); str = "ab" + "cd"; i = i + 1
// with f(a, b) = a + b and t filled with t[k] = k first. Per iteration: a table store, a table load, a
// 2-argument call and return, a string concatenation (and the modulo arithmetic around them). s stays
// far below 2^31, so the 32-bit and the Lua integers agree.
struct MixedLoop {
    static constexpr int64_t kPerIteration = 0;  // compared per iteration, not per instruction
    static constexpr int64_t kOverhead = 0;
    static constexpr bool kMixed = true;

    static ScriptBuilder build(int32_t n) {
        ScriptBuilder b;
        b.globals(1, 0).entry("main");
        b.func("main", 0, 4);  // 0 i, 1 s, 2 t, 3 str
        // The table starts with every key stored once (key k holds k), as the Lua twin's does.
        b.push_i8(0).pop_stack(0);
        b.label("fill");
        b.push_stack(0).push_i8(64).set_l().jz("filled");
        b.push_stack(0).push_stack(0).pop_local_table(2);
        b.push_stack(0).push_i8(1).add().pop_stack(0);
        b.jmp("fill");
        b.label("filled");
        b.push_i8(0).pop_stack(0);
        b.push_i8(0).pop_stack(1);
        b.label("loop");
        b.push_stack(0).push_i32(n).set_l().jz("end");
        b.push_stack(0).push_i8(64).mod();                                       // t[i % 64] =
        b.push_stack(0).push_i8(100).mod().pop_local_table(2);                   //   i % 100
        b.push_stack(0).push_i8(7).mul().push_i8(64).mod().push_local_table(2);  // t[(i * 7) % 64]
        b.push_stack(0).push_i8(8).mod().call("f").push_return();                // f(that, i % 8)
        b.push_stack(1).add().pop_stack(1);                                      // s = f(...) + s
        b.push_string("ab").push_string("cd").add().pop_stack(3);                // str = "ab" + "cd"
        b.push_stack(0).push_i8(1).add().pop_stack(0);                           // i = i + 1
        b.jmp("loop");
        b.label("end");
        b.push_stack(1).pop_global(0);
        b.ret();
        b.func("f", 2, 0);
        b.push_stack(-3).push_stack(-2).add().retv();
        return b;
    }
};

template <typename Loop>
void BM_Vm(benchmark::State& state) {
    ScriptBuilder b = Loop::build(kIterations);
    Parser parser = Parser::create(b.build(), b.nls()).release_value();
    World world;
    ThreadManager threads;
    lumo::script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    for (auto _ : state) {
        threads.thread_start(0, parser.entry_point());
        // A slice past its time pauses the loop (a busy machine); the next steps run it to its end, as
        // the host's steps would.
        for (int slice = 0; slice < 64; ++slice) {
            auto r = lumo::vm_runner::step(threads, world, parser, 16);
            if (r.is_error()) state.SkipWithError(r.error().to_string().c_str());
            if (r.is_error() || threads.context(0).state == 0) break;
        }
        if (threads.context(0).state != 0) state.SkipWithError("the loop did not finish in 64 slices");
    }
    if constexpr (requires { Loop::kMixed; }) {
        // Loop passes per second, and the script's result for the comparison with Lua's.
        state.SetItemsProcessed(state.iterations() * kIterations);
        const lumo::script::Variant* result = lumo::script::lock_globals()->find(0);
        state.counters["result"] = result && result->is_int() ? result->int_unchecked() : -1;
    } else {
        int64_t per_run = Loop::kPerIteration * kIterations + Loop::kOverhead;
        state.SetItemsProcessed(state.iterations() * per_run);
        state.counters["instructions_per_run"] = static_cast<double>(per_run);
        if constexpr (requires { Loop::kResult; }) {
            const lumo::script::Variant* result = lumo::script::lock_globals()->find(0);
            state.counters["result"] = result && result->is_int() ? result->int_unchecked() : -1;
        }
    }
}

// Loading cost of the interpreter's dispatch map (engine/script/fusion.h): Parser::create on a script of
// about 1 MiB of typical code (locals, constants, comparisons and jumps, calls, literals).
void BM_ParseWithDispatchMap(benchmark::State& state) {
    ScriptBuilder b;
    b.globals(1, 0).entry("main");
    b.func("main", 0, 4);
    for (int i = 0; b.here() < (1u << 20); ++i) {
        std::string next = "n" + std::to_string(i);
        b.push_stack(0).push_i32(i).set_l().jz(next);
        b.push_stack(1).push_stack(0).push_i8(3).mul().add().pop_stack(1);
        b.push_stack(2).push_string("text").add().pop_stack(2);
        b.push_stack(0).push_i8(1).add().pop_stack(0);
        b.label(next);
    }
    b.ret();
    std::vector<uint8_t> file = b.build();
    for (auto _ : state) {
        auto parser = Parser::create(file, b.nls());
        benchmark::DoNotOptimize(parser);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}

BENCHMARK(BM_Vm<ArithLoop>)->Name("BM_VmArithmeticLoop")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vm<FloatLoop>)->Name("BM_VmFloatLoop")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vm<GlobalLoop>)->Name("BM_VmGlobalLoop")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vm<MixedLoop>)->Name("BM_VmMixedWork")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWithDispatchMap)->Unit(benchmark::kMillisecond);

}  // namespace

#ifdef LUMO_VM_BENCH_SHARED
extern "C" __attribute__((visibility("default"))) int lumo_vm_bench_main(int argc, char** argv) {
#else
int main(int argc, char** argv) {
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

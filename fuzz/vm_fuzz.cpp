// Runs the input as a script program (see vm_program.h) through the VM step against a fresh World
// with the real syscalls: a bounded number of slices, each with a small budget of calls and jumps and
// a time limit, under a script memory budget, so every input ends quickly whatever loops it holds.
// Failing instructions, unknown opcodes and the budget faults are values; what must never happen is a
// crash, a hang or memory growing without bound (the fuzzer's memory limits catch that).
#include "engine/app/process.h"
#include "engine/script/global.h"
#include "engine/script/memory_budget.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "fuzz/vm_program.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

// Slices per input and what each may spend: a thread that never yields is paused after a few
// milliseconds of every slice, and stopped after 2048 calls and jumps without a syscall.
constexpr int kSlices = 12;
constexpr lumo::vm_runner::SliceLimits kLimits{2048, std::chrono::milliseconds(10), nullptr,
                                               std::chrono::milliseconds(1)};
// Far below the fuzzer's memory limit, above what a few thousand jumps of table copies reach often.
constexpr uint64_t kMemoryBudget = uint64_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumo;
    static const bool quiet = [] {
        utils::Logger::instance().set_max_level(utils::LogLevel::Error);
        utils::Logger::instance().clear_sinks();
        script::set_script_memory_budget(kMemoryBudget);
        return true;
    }();
    (void)quiet;

    std::vector<uint8_t> file = fuzz::vm_script_of(std::span<const uint8_t>(data, size));
    if (file.empty()) return 0;
    auto parsed = script::Parser::create(std::move(file), utils::Nls::ShiftJIS);
    if (!parsed.ok()) __builtin_trap();  // the wrapper always makes a well-formed file
    const script::Parser& parser = parsed.value();

    script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    app::process::reset_fault();
    {
        auto world = std::make_unique<subsystem::World>();
        vm_runner::ThreadManager threads;
        threads.thread_start(0, parser.entry_point());
        for (int i = 0; i < kSlices && !threads.stopped_by_fault; ++i) {
            (void)vm_runner::step(threads, *world, parser, 16, nullptr, kLimits);
        }
    }
    app::process::reset_fault();
    return 0;
}

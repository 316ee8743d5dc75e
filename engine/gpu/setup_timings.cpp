/*
 * Keeps one set of atomic counters for the process: a SetupTimer adds its elapsed time and a count
 * when it is destroyed, and setup_timings() copies the totals out. No lock spans the counters, so
 * a snapshot taken while a timer ends may hold its time without its count.
 */
#include "engine/gpu/setup_timings.h"

#include <atomic>

#include "engine/utils/forbidden.h"

namespace lumo::gpu {

namespace {
struct Counters {
    std::atomic<uint64_t> context_ns{0}, contexts{0}, shader_compile_ns{0}, shader_stages{0}, program_ns{0}, programs{0},
        programs_from_cache{0};
};
Counters& counters() {
    static Counters c;
    return c;
}
}  // namespace

SetupTimings SetupTimings::operator-(const SetupTimings& before) const {
    // Filled by position: the order must match the fields of SetupTimings. `before` must be the
    // earlier snapshot, or the unsigned differences wrap.
    return {context_ns - before.context_ns,
            contexts - before.contexts,
            shader_compile_ns - before.shader_compile_ns,
            shader_stages - before.shader_stages,
            program_ns - before.program_ns,
            programs - before.programs,
            programs_from_cache - before.programs_from_cache};
}

SetupTimings setup_timings() {
    const Counters& c = counters();
    return {c.context_ns.load(), c.contexts.load(),    c.shader_compile_ns.load(),   c.shader_stages.load(),
            c.program_ns.load(), c.programs.load(),    c.programs_from_cache.load()};
}

SetupTimer::~SetupTimer() {
    const auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    Counters& c = counters();
    switch (work_) {
    case SetupWork::Context:
        c.context_ns += ns;
        ++c.contexts;
        break;
    case SetupWork::ShaderStage:
        c.shader_compile_ns += ns;
        ++c.shader_stages;
        break;
    case SetupWork::Program:
    case SetupWork::CachedProgram:
        // Cached programs count in both totals: one linked and one loaded give programs = 2,
        // programs_from_cache = 1.
        c.program_ns += ns;
        ++c.programs;
        if (work_ == SetupWork::CachedProgram) ++c.programs_from_cache;
        break;
    }
}

}  // namespace lumo::gpu

// Process-wide counters of the GPU layer's set-up work, for measuring start-up: the time spent
// making graphics contexts (display initialisation, context creation, the driver's own set-up),
// compiling shader stages and making programs (linking, or loading a cached program binary), with
// how many of each were made. Every back end adds to them; a reader takes a snapshot before and
// after the work it measures and subtracts.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumo::gpu {

struct SetupTimings {
    uint64_t context_ns = 0;
    uint64_t contexts = 0;
    uint64_t shader_compile_ns = 0;
    uint64_t shader_stages = 0;
    uint64_t program_ns = 0;
    uint64_t programs = 0;
    uint64_t programs_from_cache = 0;  // of `programs`: loaded from the program-binary cache

    SetupTimings operator-(const SetupTimings& before) const;
};

// A snapshot of the counters.
SetupTimings setup_timings();

enum class SetupWork { Context, ShaderStage, Program, CachedProgram };

// Adds the time from construction to destruction to the counter of `work`.
class SetupTimer {
public:
    explicit SetupTimer(SetupWork work) : work_(work), start_(std::chrono::steady_clock::now()) {}
    ~SetupTimer();
    SetupTimer(const SetupTimer&) = delete;
    SetupTimer& operator=(const SetupTimer&) = delete;
    // Counts the work as `work` instead (e.g. a program that turned out to come from the cache).
    void set_work(SetupWork work) { work_ = work; }

private:
    SetupWork work_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace lumo::gpu

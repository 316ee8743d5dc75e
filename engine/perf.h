// Timing counters: 36 process-wide unsigned 32-bit counters that scopes in the engine add their
// elapsed clock ticks to. Timing happens only while a clock source is installed; the engine installs
// none, so the counters stay at zero unless a tool or test installs one. The counters only ever grow
// (wrapping on overflow) and live for the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumo::perf {

inline constexpr size_t kCounterCount = 36;
// The VM step's capture of the game state for a save.
inline constexpr size_t kSaveCaptureCounter = 21;
// The host bridge's frame read-back.
inline constexpr size_t kReadbackCounter = 35;

// Returns a tick count; nullptr means no clock source.
using ClockSource = uint64_t (*)();

// Installs (or with nullptr removes) the process-wide clock source.
void set_clock_source(ClockSource clock);
ClockSource clock_source();

// The counter's value; 0 for an index outside 0..35.
uint32_t counter(size_t index);
std::array<uint32_t, kCounterCount> counters();

// Adds min(ticks, 0xFFFFFFFF) to the counter atomically (wrapping). An index outside 0..35 is a
// programming error: it is dropped.
void add(size_t index, uint64_t ticks);

// Times the span from construction to `end` (or destruction) into one counter.
class PerfScope {
public:
    explicit PerfScope(size_t index);
    ~PerfScope() { end(); }
    PerfScope(const PerfScope&) = delete;
    PerfScope& operator=(const PerfScope&) = delete;

    // Adds the elapsed ticks (now − start, 0 when the clock went backwards) to the counter; nothing
    // without a clock source. Only the first call counts.
    void end();

private:
    size_t index_;
    uint64_t start_;
    bool ended_ = false;
};

}  // namespace lumo::perf

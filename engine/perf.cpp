/*
 * Adds elapsed clock ticks to a process-wide table of atomic counters: a PerfScope reads the
 * installed clock when built and again when it ends, and hands the difference to add.
 */
#include "engine/perf.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <atomic>

#include "engine/utils/forbidden.h"

namespace lumo::perf {

namespace {

std::atomic<ClockSource> g_clock{nullptr};
std::array<std::atomic<uint32_t>, kCounterCount> g_counters{};

}  // namespace

// The release store pairs with the acquire load in clock_source, so a thread that sees the pointer
// also sees what was written before it was installed.
void set_clock_source(ClockSource clock) { g_clock.store(clock, std::memory_order_release); }

ClockSource clock_source() { return g_clock.load(std::memory_order_acquire); }

uint32_t counter(size_t index) {
    if (index >= kCounterCount) return 0;
    return g_counters[index].load(std::memory_order_relaxed);
}

std::array<uint32_t, kCounterCount> counters() {
    std::array<uint32_t, kCounterCount> out{};
    for (size_t i = 0; i < kCounterCount; ++i) out[i] = g_counters[i].load(std::memory_order_relaxed);
    return out;
}

void add(size_t index, uint64_t ticks) {
    if (index >= kCounterCount) {
        LOG_ERROR("lumo::perf", "performance counter {} out of range (0..{})", index, kCounterCount - 1);
        return;
    }
    // Clamping comes before the narrowing cast: 0x100000005 ticks add 0xFFFFFFFF, where the cast
    // alone would add 5.
    g_counters[index].fetch_add(static_cast<uint32_t>(std::min<uint64_t>(ticks, 0xFFFFFFFFu)), std::memory_order_relaxed);
}

PerfScope::PerfScope(size_t index) : index_(index) {
    ClockSource clock = clock_source();
    start_ = clock ? clock() : 0;
}

void PerfScope::end() {
    if (ended_) return;
    ended_ = true;
    ClockSource clock = clock_source();
    if (!clock) return;
    uint64_t now = clock();
    add(index_, now >= start_ ? now - start_ : 0);
}

}  // namespace lumo::perf

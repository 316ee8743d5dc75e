/*
 * Drives scoped timers and their counters with a hand-set clock, so elapsed ticks are exact
 * numbers. Counters are shared by the whole process and keep their values between tests, so each
 * test reads them first and checks the change. The fixture installs the clock for tests that
 * measure time; the others run without it.
 */
#include "engine/perf.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumo::perf {
namespace {

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// Installs the fake clock for one test and removes it afterwards.
class PerfClockTest : public ::testing::Test {
protected:
    void SetUp() override { set_clock_source(&fake_clock); }
    void TearDown() override { set_clock_source(nullptr); }
};

TEST(Perf, WithoutClockScopesCountNothing) {
    ASSERT_EQ(clock_source(), nullptr);
    auto before = counters();
    for (size_t i = 0; i < kCounterCount; ++i) {
        PerfScope scope(i);
    }
    { PerfScope scope(kReadbackCounter); }
    EXPECT_EQ(counters(), before);
}

TEST_F(PerfClockTest, ScopeAddsElapsedTicks) {
    uint32_t before = counter(7);
    g_now = 1000;
    {
        PerfScope scope(7);
        g_now = 1250;
    }
    EXPECT_EQ(counter(7) - before, 250u);

    // Ended explicitly, the destructor adds nothing more.
    before = counter(7);
    // The clock still stands at 1250, so ending at 1300 adds 50. Counting the second end as well
    // would add 3750 more.
    PerfScope scope(7);
    g_now = 1300;
    scope.end();
    g_now = 5000;
    scope.end();
    EXPECT_EQ(counter(7) - before, 50u);
}

TEST_F(PerfClockTest, BackwardsClockAddsZeroAndHugeSpansSaturate) {
    uint32_t before = counter(3);
    g_now = 500;
    {
        PerfScope scope(3);
        // Unsigned 100 - 500 would wrap to a huge span, so an end before the start has to count as
        // zero.
        g_now = 100;
    }
    EXPECT_EQ(counter(3), before);

    // min(elapsed, 0xFFFFFFFF) is added, and the counter wraps: adding 0xFFFFFFFF is adding -1.
    g_now = 0;
    {
        PerfScope scope(3);
        g_now = uint64_t{1} << 40;
    }
    EXPECT_EQ(counter(3), before - 1);
}

TEST_F(PerfClockTest, OutOfRangeIndexIsDroppedNotFatal) {
    utils::ScopedLogCapture cap;
    auto before = counters();
    g_now = 0;
    {
        PerfScope scope(kCounterCount);
        g_now = 10;
    }
    EXPECT_EQ(counters(), before);
    EXPECT_EQ(counter(kCounterCount), 0u);
    // The scope and the read above both used index 36, yet one message is expected.
    EXPECT_EQ(cap->count_containing("performance counter 36 out of range"), 1u);
}

TEST(Perf, ConcurrentAddsAreAtomic) {
    uint32_t before = counter(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) add(20, 3);
        });
    for (auto& t : threads) t.join();
    // 4 threads x 1000 adds x 3; a lost update would leave less.
    EXPECT_EQ(counter(20) - before, 12000u);
}

}  // namespace
}  // namespace lumo::perf

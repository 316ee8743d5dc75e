/*
 * Checks a snow system that seeds flakes in configure(), moves them in update() and keeps a draw
 * order sorted by depth. Random numbers come through SnowRandom, so a scripted source fixes where
 * a flake lands, and the count of numbers taken tells whether a respawn happened. Margins and
 * speeds are scaled by 1000 / depth, so at depth 1000 the scale is 1 and an 8 px flake has a
 * margin of 4. configure() leaves a system stopped, so start() has to come before update() for
 * flakes to move; several tests then overwrite flake fields by hand to reach an edge.
 */
#include "engine/subsystem/resources/motion_manager/snow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <numeric>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {
namespace {

// Hands out the given numbers, then zeros; counts the numbers taken.
class ScriptedRandom final : public SnowRandom {
public:
    ScriptedRandom(std::initializer_list<uint32_t> values) : values_(values) {}
    uint32_t next_u32() override {
        // A call past the end of the script is still counted, so an unplanned draw shows up in the
        // count instead of passing as a silent 0.
        ++taken;
        if (values_.empty()) return 0;
        uint32_t v = values_.front();
        values_.pop_front();
        return v;
    }
    size_t taken = 0;

private:
    std::deque<uint32_t> values_;
};

// Equal bounds give a fixed depth without taking a random number for it, which keeps the scripts
// short.
SnowParams one_flake(int32_t min_depth, int32_t max_depth) {
    SnowParams p;
    p.flake_w = 8;
    p.flake_h = 8;
    p.variants = 4;
    p.period_min = min_depth;
    p.period_max = max_depth;
    p.period_mid = min_depth;
    p.flake_count = 1;
    return p;
}

// Systems are 24 KiB each: keep them off the stack.
std::unique_ptr<SnowSystem> make_system() { return std::make_unique<SnowSystem>(); }

TEST(SnowConfigure, SeedsFromTheRandomNumbersInOrder) {
    auto sys = make_system();
    // The running flag and the order are spoiled on purpose, so the checks below fail unless
    // configure() resets both.
    sys->running = true;
    sys->order[5] = 0;
    // Depth: 500 + 1234 % 1500 + 0x80 / 256; then x, y and the variant.
    ScriptedRandom rng{1234, 0x180, 0x80000000u, 0, 7};
    // 0x80000000 is half of the 32-bit range, the 0 after it puts y at the start of its span, and
    // 7 % 4 gives variant 3.
    sys->configure(one_flake(500, 2000), 640, 480, rng);
    EXPECT_EQ(rng.taken, 5u);
    EXPECT_FALSE(sys->running);
    for (size_t i = 0; i < kSnowFlakes; ++i) ASSERT_EQ(sys->order[i], i);
    const SnowFlake& f = sys->flakes[0];
    EXPECT_FLOAT_EQ(f.depth, 1734.5f);
    EXPECT_EQ(f.variant, 3);
    const float k = 1000.0f / 1734.5f;
    // The margin is half the flake's 8 px at its depth, about 2.31. The span runs from -mx to 640
    // + mx, so a flake can start just outside the area; here x comes to about 534.6.
    const float mx = 4.0f * k;
    EXPECT_FLOAT_EQ(f.x, std::fmod(0.5f * 65535.0f, 640.0f + 2 * mx) - mx);
    EXPECT_FLOAT_EQ(f.y, -mx);
    EXPECT_EQ(sys->flakes[1], SnowFlake{});  // only flake_count flakes are seeded

    // Equal depths take no random number for the depth; an area replaces the screen size.
    SnowParams p = one_flake(1000, 1000);
    p.area_w = 100;
    p.area_h = 50;
    p.variants = 0;
    // The script begins at x: 0.5 * 65535 = 32767.5, which leaves 43.5 over the span of 108 and
    // gives x = 39.5. In the same way 16383.75 leaves 27.75 over 58, so y = 23.75.
    ScriptedRandom rng2{0x80000000u, 0x40000000u, 9};
    sys->configure(p, 640, 480, rng2);
    EXPECT_EQ(rng2.taken, 3u);
    EXPECT_FLOAT_EQ(sys->flakes[0].depth, 1000.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].x, std::fmod(32767.5f, 108.0f) - 4.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].y, std::fmod(16383.75f, 58.0f) - 4.0f);
    EXPECT_EQ(sys->flakes[0].variant, 0);  // variants 0 counts as 1
}

TEST(SnowConfigure, CountIsClampedToTheFlakeTable) {
    auto sys = make_system();
    SnowParams p = one_flake(10, 10);
    p.flake_count = 5000;
    SeededSnowRandom rng(1);
    sys->configure(p, 640, 480, rng);
    EXPECT_EQ(sys->active_flakes(), kSnowFlakes);
    // A negative count is treated as zero, and start() and update() then run on an empty system.
    p.flake_count = -3;
    sys->configure(p, 640, 480, rng);
    EXPECT_EQ(sys->active_flakes(), 0u);
    sys->start();
    sys->update(16, 640, 480, rng);  // nothing to move
}

TEST(SnowUpdate, OnlyRunningSystemsMoveAndSkippingUsesTheAbsoluteDelta) {
    auto sys = make_system();
    SnowParams p = one_flake(1000, 1000);
    p.speed_y = 100;
    p.speed_x = -50;
    ScriptedRandom seed{0x40000000u, 0x80000000u, 0};  // well inside the area
    sys->configure(p, 640, 600, seed);
    const SnowFlake start = sys->flakes[0];

    ScriptedRandom none{};
    sys->update(100, 640, 600, none);
    EXPECT_EQ(sys->flakes[0], start);  // stopped after Snow
    sys->start();
    // The delta counts as 100 ms: 100 px/s moves y by 10 and -50 px/s moves x by -5.
    sys->update(-100, 640, 600, none);
    EXPECT_FLOAT_EQ(sys->flakes[0].y, start.y + 10.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].x, start.x - 5.0f);
    EXPECT_EQ(none.taken, 0u);
    sys->stop();
    sys->update(100, 640, 600, none);
    EXPECT_FLOAT_EQ(sys->flakes[0].y, start.y + 10.0f);
}

TEST(SnowUpdate, FlakeMovingDownRespawnsPastTheBottomMargin) {
    auto sys = make_system();
    SnowParams p = one_flake(1000, 1000);
    p.speed_y = 100;
    ScriptedRandom seed{0, 0, 0};
    sys->configure(p, 640, 600, seed);
    sys->start();
    sys->flakes[0].x = 300.0f;
    sys->flakes[0].y = 603.0f;

    ScriptedRandom rng{0x80000000u, 0x20000000u, 2};
    sys->update(10, 640, 600, rng);  // y = 604: not beyond 600 + 4
    EXPECT_FLOAT_EQ(sys->flakes[0].y, 604.0f);
    EXPECT_EQ(rng.taken, 0u);
    sys->update(10, 640, 600, rng);  // y = 605: respawned anywhere, then 13 ms back
    EXPECT_EQ(rng.taken, 3u);
    EXPECT_FLOAT_EQ(sys->flakes[0].x, std::fmod(32767.5f, 648.0f) - 4.0f);
    // y is 283.875 at the respawn spot, and 13 ms back at 100 px/s takes off 1.3, giving 282.575.
    EXPECT_FLOAT_EQ(sys->flakes[0].y, (std::fmod(8191.875f, 608.0f) - 4.0f) - 1.3f);
    EXPECT_EQ(sys->flakes[0].variant, 2);
}

TEST(SnowUpdate, LeaveTestFollowsTheDirectionOnEachAxis) {
    struct Case {
        int32_t speed_x, speed_y;
        float x, y;
        bool respawn;
    };
    // Area 640 x 480, flake 8 x 8 at depth 1000: margins of 4; 100 ms frames move 10 px at 100 px/s.
    const Case cases[] = {
        {100, 0, 635.0f, 240.0f, true},    // right edge passed
        {100, 0, 630.0f, 240.0f, false},   // 640 is still inside the margin
        {-100, 0, 5.0f, 240.0f, true},     // left
        {0, -100, 300.0f, 5.0f, true},     // up
        {0, 100, 300.0f, -100.0f, false},  // far above, but moving down: not tested upwards
        {100, 0, 300.0f, 900.0f, false},   // far below, but not moving vertically
    };
    for (const Case& c : cases) {
        auto sys = make_system();
        SnowParams p = one_flake(1000, 1000);
        p.speed_x = c.speed_x;
        p.speed_y = c.speed_y;
        ScriptedRandom seed{};
        sys->configure(p, 640, 480, seed);
        sys->start();
        sys->flakes[0].x = c.x;
        sys->flakes[0].y = c.y;
        ScriptedRandom rng{};
        sys->update(100, 640, 480, rng);
        // With no jitter, a respawn is what makes update() take numbers, so the count stands for
        // it.
        EXPECT_EQ(rng.taken > 0, c.respawn) << c.speed_x << "," << c.speed_y << " at " << c.x << "," << c.y;
    }
}

TEST(SnowUpdate, StillFlakesNeverMoveNorRespawn) {
    auto sys = make_system();
    SnowParams p = one_flake(100, 900);
    p.flake_count = 50;
    SeededSnowRandom seed(7);
    sys->configure(p, 640, 480, seed);
    sys->start();
    sys->flakes[3].y = 5000.0f;  // far outside, but it does not move
    // No speed is set, so 20 seconds of updates must leave the whole table equal to this copy.
    const auto flakes = sys->flakes;
    ScriptedRandom rng{};
    for (int i = 0; i < 20; ++i) sys->update(1000, 640, 480, rng);
    EXPECT_EQ(sys->flakes, flakes);
    EXPECT_EQ(rng.taken, 0u);
}

TEST(SnowUpdate, DepthDriftScalesAroundTheCentreAndJitterAddsSpeed) {
    auto sys = make_system();
    SnowParams p = one_flake(10, 10000);
    p.depth_speed = 1000;
    p.area_w = 600;
    p.area_h = 400;
    ScriptedRandom seed{};
    sys->configure(p, 640, 480, seed);
    sys->start();
    // The flake is 100 px right of the centre and 100 px above it. Doubling the depth to 2000
    // halves both distances: 300 + 50 = 350 and 200 - 50 = 150.
    sys->flakes[0] = SnowFlake{0, 1000.0f, 400.0f, 100.0f};  // centre (300, 200)
    ScriptedRandom none{};
    sys->update(1000, 640, 480, none);
    EXPECT_FLOAT_EQ(sys->flakes[0].depth, 2000.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].x, 350.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].y, 150.0f);

    // Jitter 2: rand % 5 - 2 per axis, x first.
    p.depth_speed = 0;
    p.jitter = 2;
    sys->configure(p, 640, 480, seed);
    sys->start();
    sys->flakes[0] = SnowFlake{0, 500.0f, 100.0f, 100.0f};  // k = 2
    ScriptedRandom jit{9, 0};                               // +2, -2 px/s
    // 0.5 s at 2 px/s, doubled by k = 1000 / 500, moves each axis by 2 px.
    sys->update(500, 640, 480, jit);
    EXPECT_FLOAT_EQ(sys->flakes[0].x, 102.0f);
    EXPECT_FLOAT_EQ(sys->flakes[0].y, 98.0f);
}

TEST(SnowUpdate, RespawnStepsBackWithDepthDrift) {
    // Area 1000 x 1000 (centre 500, 500), flakes 8 x 8, depth speed 1000/s, moving right at 1000 px/s.
    SnowParams p = one_flake(1000, 3000);
    p.depth_speed = 1000;
    p.speed_x = 1000;
    p.area_w = 1000;
    p.area_h = 1000;
    const float x0 = std::fmod(32767.5f, 1008.0f) - 4.0f;  // respawn spot at depth 1000 (k = 1)

    struct Case {
        int32_t period_min;
        uint32_t depth_rand;  // respawn depth = period_min + depth_rand (fraction 0)
        float depth;          // depth after the step back
    };
    // Thirteen ms at 1000/s take 13 off the depth per drift: 1000 to 987, and once more to 974
    // where the first result is still within bounds.
    const Case cases[] = {
        {1000, 0, 987.0f},    // 1000 - 13 is below the period: one drift only
        {900, 100, 974.0f},   // 987 lies within 900..3000 and inside the area: a second drift
    };
    for (const Case& c : cases) {
        auto sys = make_system();
        p.period_min = c.period_min;
        ScriptedRandom seed{};
        sys->configure(p, 640, 480, seed);
        sys->start();
        sys->flakes[0] = SnowFlake{0, 1000.0f, 1010.0f, 500.0f};  // beyond the right edge
        // Numbers for the whole depth, its fraction, x, y and the variant; the respawn depth is
        // 1000 in both cases, as 1000 + 0 and as 900 + 100.
        ScriptedRandom rng{c.depth_rand, 0, 0x80000000u, 0x80000000u, 0};
        sys->update(1, 640, 480, rng);
        EXPECT_EQ(rng.taken, 5u) << c.period_min;
        EXPECT_FLOAT_EQ(sys->flakes[0].depth, c.depth) << c.period_min;
        if (c.depth == 987.0f) {
            const float d1 = 987.0f;
            // x0 is 507.5; scaling its 7.5 px from the centre by 1000 / 987 gives about 507.6, and
            // the 13 ms step back then takes off about 13.2, leaving 494.4.
            const float x1 = 500.0f + (x0 - 500.0f) * (1000.0f / d1) / 1.0f;
            EXPECT_FLOAT_EQ(sys->flakes[0].x, x1 + 1000.0f * (1000.0f / d1) * 13.0f / -1000.0f);
        }
    }
}

TEST(SnowUpdate, DrawOrderIsAStableSortByDepth) {
    for (int32_t count : {1, 2, 20, 21, 1000, 1024}) {
        auto sys = make_system();
        SnowParams p = one_flake(10, 14);  // few distinct depths: many ties
        p.flake_count = count;
        SeededSnowRandom rng(static_cast<uint32_t>(count));
        sys->configure(p, 640, 480, rng);
        // Overwrites the seeded depths with 0, 2, 4, 1, 3 repeating, so with more than five flakes
        // equal depths occur and the order among them is tested.
        for (int32_t i = 0; i < count; ++i) sys->flakes[i].depth = static_cast<float>((i * 7) % 5);
        sys->start();
        sys->update(16, 640, 480, rng);
        std::vector<uint64_t> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint64_t a, uint64_t b) { return sys->flakes[a].depth < sys->flakes[b].depth; });
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sys->order.begin())) << count;
        // With 1024 flakes, index 1024 would be one past the end of the table.
        if (count < 1024) {
            EXPECT_EQ(sys->order[count], static_cast<uint64_t>(count));  // beyond: untouched
        }
    }
}

TEST(SnowUpdate, NaNDepthsKeepTheOrderAPermutation) {
    auto sys = make_system();
    SnowParams p = one_flake(10, 14);
    p.flake_count = 300;
    p.depth_speed = -4096;  // drives depths through 0 and below
    p.speed_y = 4096;
    SeededSnowRandom rng(3);
    sys->configure(p, 640, 480, rng);
    sys->start();
    // An ordering comparison with NaN is false, which breaks the rules std::sort requires of its
    // comparison; a lost or doubled index would then skip or repeat a flake.
    for (int i = 0; i < 5; ++i) sys->flakes[i * 10].depth = std::nanf("");
    for (int frame = 0; frame < 10; ++frame) sys->update(100, 640, 480, rng);
    // Sorting a copy of the first 300 entries must give 0 to 299, each once; their order by depth
    // is not checked.
    std::vector<uint64_t> seen(sys->order.begin(), sys->order.begin() + 300);
    std::sort(seen.begin(), seen.end());
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SnowUpdate, BothSystemsAdvance) {
    std::vector<SnowSystem> systems(kSnowSystems);
    SnowParams p = one_flake(1000, 1000);
    p.speed_y = 100;
    SeededSnowRandom rng(5);
    systems[0].configure(p, 640, 480, rng);
    systems[1].configure(p, 640, 480, rng);
    systems[0].flakes[0].y = 10.0f;
    systems[1].flakes[0].y = 20.0f;
    // Only the second system is started, so the first keeps y = 10 although both are passed to
    // update_snow().
    systems[1].start();
    update_snow(systems, 100, 640, 480, rng);
    EXPECT_FLOAT_EQ(systems[0].flakes[0].y, 10.0f);
    EXPECT_FLOAT_EQ(systems[1].flakes[0].y, 30.0f);
    update_snow(systems, 100, 640, 480);  // the thread's generator
    EXPECT_FLOAT_EQ(systems[1].flakes[0].y, 40.0f);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

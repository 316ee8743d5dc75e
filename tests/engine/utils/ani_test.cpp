#include "engine/utils/ani.h"

#include <gtest/gtest.h>

namespace lumo::utils {
namespace {

using namespace std::chrono_literals;

AniCursor three_frames(uint32_t rate, AniCursor::Clock::time_point t0) {
    AniCursor c;
    c.frames.resize(3);
    for (int i = 0; i < 3; ++i) c.frames[i].width = static_cast<uint32_t>(i + 1);  // tells frames apart
    c.rate = rate;
    c.last_switch = t0;
    return c;
}

size_t frame_index(AniCursor& c, AniCursor::Clock::time_point now) {
    const AniFrame* f = c.current_frame(now);
    EXPECT_NE(f, nullptr);
    return f ? f->width - 1 : 99;
}

TEST(AniCursor, AdvancesOneFramePerPeriodAndWraps) {
    const auto t0 = AniCursor::Clock::now();
    AniCursor c = three_frames(6, t0);  // 6 jiffies = 0.1 s
    EXPECT_EQ(frame_index(c, t0 + 99ms), 0u);
    EXPECT_EQ(frame_index(c, t0 + 100ms), 1u);
    EXPECT_EQ(frame_index(c, t0 + 150ms), 1u);  // the period restarts at the switch
    EXPECT_EQ(frame_index(c, t0 + 200ms), 2u);
    // A long pause still advances a single frame, here wrapping from 2 to 0.
    EXPECT_EQ(frame_index(c, t0 + 5s), 0u);
    EXPECT_EQ(frame_index(c, t0 + 5s), 0u);
}

TEST(AniCursor, ClockBeforeLastSwitchCountsAsNoTime) {
    const auto t0 = AniCursor::Clock::now();
    AniCursor c = three_frames(6, t0);
    EXPECT_EQ(frame_index(c, t0 - 1s), 0u);
    AniCursor zero = three_frames(0, t0);  // rate 0 advances on every call
    EXPECT_EQ(frame_index(zero, t0), 1u);
}

TEST(AniCursor, NoFramesGivesNoFrame) {
    AniCursor c;
    c.rate = 0;
    EXPECT_EQ(c.current_frame(), nullptr);
    EXPECT_EQ(c.current_frame(AniCursor::Clock::now() + 1s), nullptr);
    EXPECT_EQ(c.index, 0u);
}

}  // namespace
}  // namespace lumo::utils

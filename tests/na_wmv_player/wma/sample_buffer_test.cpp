#include "na_wmv_player/wma/sample_buffer.h"

#include <gtest/gtest.h>

namespace {

using wmv_decoder::wma::SampleBuffer;

// A buffer left behind is the next one's start, the larger of two is kept, a moved-from buffer gives
// nothing back, and one over the limit is not kept.
TEST(WmaSampleBuffer, NextDecoderStartsWithTheBufferLeftBehind) {
    { SampleBuffer drain; }  // whatever an earlier test left
    { SampleBuffer drain; }
    const float* kept = nullptr;
    {
        SampleBuffer small, large;
        small.samples.reserve(1000);
        large.samples.reserve(50000);
        kept = large.samples.data();
    }
    {
        SampleBuffer next;
        EXPECT_EQ(next.samples.data(), kept);
        EXPECT_GE(next.samples.capacity(), 50000u);
        SampleBuffer moved(std::move(next));
        EXPECT_EQ(moved.samples.data(), kept);
    }
    {
        SampleBuffer again;
        EXPECT_EQ(again.samples.data(), kept);
        again.samples = std::vector<float>();
        again.samples.reserve(SampleBuffer::kMaxSpare + 1);
    }
    SampleBuffer none;
    EXPECT_EQ(none.samples.capacity(), 0u);
}

}  // namespace

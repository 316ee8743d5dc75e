#include "na_wmv_player/wma/decoder.h"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

struct Clip {
    const char* codec;
    int rate;
    int channels;
    int bit_rate;
};

class WmaV1V2MatchesReference : public ::testing::TestWithParam<Clip> {};

TEST_P(WmaV1V2MatchesReference, SampleCountsAndSnr) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const Clip c = GetParam();
    lumo::testing::TempDir dir;
    auto clip = dir / "clip.wma";
    ASSERT_TRUE(wma_test::make_clip(clip, c.codec, c.rate, c.channels, c.bit_rate, 1.5));
    auto ref = wma_test::reference_pcm(clip, dir / "ref.raw");
    ASSERT_FALSE(ref.empty());
    auto got = wma_test::decode_file(clip);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->sample_rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(got->skipped_objects, 0u);
    EXPECT_EQ(got->samples.size(), ref.size());
    EXPECT_GE(wma_test::snr_db(ref, got->samples), 90.0);
}

INSTANTIATE_TEST_SUITE_P(Clips, WmaV1V2MatchesReference,
                         // The encoder refuses less than 24 kbit/s, so the lowest
                         // rates (noise substitution at 8 and 16 kHz, LSP exponents) come from the real samples.
                         ::testing::Values(Clip{"wmav2", 44100, 2, 128000}, Clip{"wmav2", 44100, 2, 32000},
                                           Clip{"wmav2", 48000, 2, 64000}, Clip{"wmav2", 22050, 1, 24000},
                                           Clip{"wmav2", 8000, 1, 24000}, Clip{"wmav2", 32000, 2, 48000},
                                           Clip{"wmav1", 44100, 2, 64000}, Clip{"wmav1", 16000, 1, 24000},
                                           Clip{"wmav1", 22050, 2, 32000}, Clip{"wmav1", 11025, 1, 24000}),
                         [](const auto& info) {
                             const Clip& c = info.param;
                             return std::string(c.codec) + "_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) +
                                    "ch_" + std::to_string(c.bit_rate);
                         });

}  // namespace

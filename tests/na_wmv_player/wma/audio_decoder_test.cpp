#include "na_wmv_player/wma/audio_decoder.h"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

struct Sample {
    const char* file;
    double min_snr;
    int audio_index = 0;  // ffmpeg's index of the stream the decoder chooses
};

class WmaSampleMatchesReference : public ::testing::TestWithParam<Sample> {};

TEST_P(WmaSampleMatchesReference, SampleCountsAndSnr) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const auto path = wma_test::media_samples() / GetParam().file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "sample missing: " << path;
    lumo::testing::TempDir dir;
    auto ref = wma_test::reference_pcm(path, dir / "ref.raw", GetParam().audio_index);
    ASSERT_FALSE(ref.empty());
    auto got = wma_test::decode_file(path);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->skipped_objects, 0u);
    EXPECT_EQ(got->samples.size(), ref.size());
    EXPECT_GE(wma_test::snr_db(ref, got->samples), GetParam().min_snr);
}

INSTANTIATE_TEST_SUITE_P(
    MediaSamples, WmaSampleMatchesReference,
    ::testing::Values(Sample{"wmav2_16k_mono_house_duration-mismatch.wma", 90}, Sample{"wmav2_44k_stereo_128k_ring01.wma", 90},
                      // Only stream 1 has its Stream Properties Object among the header's own children (the four
                      // others sit in the header extension, which the reader skips); ffmpeg lists it last.
                      Sample{"wmav2_44k_5audiostreams_multilang.wma", 90, 4}, Sample{"wmav2_44k_with-picture_sire.wma", 90},
                      Sample{"wmv1_160x120_wmav2-8k_bee.wmv", 90}, Sample{"wmv2_176x144_wmav2-16k_smooth.wmv", 90},
                      Sample{"wmv3_main_320x240_wmav2-32k_ball_1s.wmv", 90},
                      Sample{"wmv3_main_640x480_wmav2-44k_red2green.wmv", 90},
                      Sample{"wvc1_ap_480x480_wmav2_silverlightsplash.wmv", 90},
                      Sample{"wmapro_44k_stereo_silence.wma", 100}, Sample{"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", 100},
                      Sample{"wvc1_ap_512x288_bframes_wmapro_fishes.wmv", 100}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace

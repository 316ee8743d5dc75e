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
    EXPECT_EQ(got->report.refused_objects, 0u);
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

// A media object the decoder refuses, or one the file lost, becomes silence of its play time and the
// track goes on; a track of nothing but refused objects is refused with the first object's details.
TEST(WmaTrack, RefusedOrLostObjectsBecomeSilenceAndTheTrackGoesOn) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir dir;
    const auto clip = dir / "clip.wma";
    ASSERT_TRUE(wma_test::make_clip(clip, "wmav2", 22050, 2, 64000, 1.0));
    auto clean = wma_test::decode_file(clip);
    ASSERT_TRUE(clean.ok()) << clean.error().to_string();
    EXPECT_LT(wma_test::longest_zero_run(clean->samples), 64u);

    // A refused object and a lost one (the demuxer never hands it out) are both made up by silence of
    // their play: the track keeps its length and every later sample its place.
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "lost" : "refused");
        auto bytes = lumo::testing::read_file_bytes(clip);
        ASSERT_TRUE(wma_test::damage_object(bytes, 8, lose));
        lumo::utils::MemorySource source(bytes);
        auto damaged = decode_wma_file(source, size_t{1} << 24);
        ASSERT_TRUE(damaged.ok()) << damaged.error().to_string();
        EXPECT_EQ(damaged->samples.size(), clean->samples.size());
        const size_t tail = std::min<size_t>(8192, clean->samples.size());
        const std::vector<float> clean_tail(clean->samples.end() - static_cast<std::ptrdiff_t>(tail), clean->samples.end());
        const std::vector<float> damaged_tail(damaged->samples.end() - static_cast<std::ptrdiff_t>(std::min(tail, damaged->samples.size())),
                                              damaged->samples.end());
        EXPECT_GE(wma_test::snr_db(clean_tail, damaged_tail), 90) << "the later samples keep their place";
    }

    auto bytes = lumo::testing::read_file_bytes(clip);
    const auto damaged_object = wma_test::damage_object(bytes, 8);
    ASSERT_TRUE(damaged_object);
    lumo::utils::MemorySource source(bytes);
    auto damaged = decode_wma_file(source, size_t{1} << 24);
    ASSERT_TRUE(damaged.ok()) << damaged.error().to_string();
    EXPECT_EQ(damaged->report.refused_objects, 1u);
    ASSERT_TRUE(damaged->report.first_fault);
    EXPECT_EQ(damaged->report.first_fault->object_len, damaged_object->length);
    EXPECT_EQ(damaged->report.sample_frames * 2, damaged->samples.size());
    // The silence stands where the object's sound was: the track keeps its length within a frame.
    EXPECT_NEAR(double(damaged->samples.size()), double(clean->samples.size()), 2 * 2048.0);
    lumo::utils::MemorySource head(bytes);
    auto demuxer = asf::AsfDemuxer::open(head);
    ASSERT_TRUE(demuxer.ok());
    const uint64_t silence = silence_frames(demuxer.value().audio_streams.at(0), damaged_object->length);
    EXPECT_GT(silence, 500u);
    EXPECT_GE(wma_test::longest_zero_run(damaged->samples), 2 * silence);

    // Every object refused: the track is refused, its first object named.
    auto all = lumo::testing::read_file_bytes(clip);
    for (size_t from = 0; wma_test::damage_object(all, from); ++from) {}
    lumo::utils::MemorySource none(all);
    auto refused = decode_wma_file(none, size_t{1} << 24);
    ASSERT_TRUE(refused.is_error());
    EXPECT_TRUE(refused.error().message().starts_with("WMA tag=0x0161 block_align=")) << refused.error().to_string();
}

}  // namespace

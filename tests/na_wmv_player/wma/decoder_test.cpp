#include "na_wmv_player/wma/decoder.h"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

asf::AsfAudioStream stream(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bit_rate, std::vector<uint8_t> extra,
                           uint16_t block_align = 1000) {
    asf::AsfAudioStream s;
    s.format_tag = tag;
    s.channels = channels;
    s.sample_rate = rate;
    s.bit_rate = bit_rate;
    s.block_align = block_align;
    s.extradata = std::move(extra);
    return s;
}

TEST(WmaSetUp, RefusesBadStreamsInOrder) {
    struct Case {
        asf::AsfAudioStream s;
        DecoderError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {stream(0x0162, 2, 44100, 128000, {}), DecoderError::Kind::Unsupported, "unsupported WMA format tag: 0x0162"},
        {stream(0x0161, 3, 44100, 128000, {}, 0), DecoderError::Kind::InvalidData, "block_align is not set"},
        {stream(0x0161, 3, 44100, 128000, {}), DecoderError::Kind::Unsupported, "only mono/stereo supported"},
        {stream(0x0161, 2, 44100, 0, {}), DecoderError::Kind::InvalidData, "invalid audio params"},
        {stream(0x0160, 2, 0, 64000, {}), DecoderError::Kind::InvalidData, "invalid audio params"},
        {stream(0x0160, 2, 50001, 64000, {}), DecoderError::Kind::InvalidData, "invalid audio params"},
    };
    for (const auto& c : cases) {
        auto d = WmaDecoder::create(c.s);
        ASSERT_TRUE(d.is_error()) << c.message;
        EXPECT_EQ(d.error().kind(), c.kind);
        EXPECT_EQ(d.error().message(), c.message);
    }
}

TEST(WmaSetUp, DerivesSizesFlagsAndTables) {
    // Version 2, 44.1 kHz stereo at 128 kbit/s with flags 0x07: no noise coding, pair 2, 4 block sizes.
    auto a = WmaDecoder::create(stream(0x0161, 2, 44100, 128000, {0, 0, 0, 0, 0x07, 0})).value();
    EXPECT_EQ(a.frame_length(), 2048u);
    EXPECT_FALSE(a.noise_coding());
    EXPECT_EQ(a.coefficient_pair(), 2);
    EXPECT_EQ(a.offset_bits(), 10);
    EXPECT_EQ(a.block_size_count(), 4u);
    EXPECT_TRUE(a.exponents_by_vlc() && a.bit_reservoir() && a.variable_block_length());
    EXPECT_EQ(a.coded_end(0), 1864u);
    EXPECT_EQ(a.coded_end(2), 466u);
    const uint16_t row1[] = {4, 8, 4, 8, 8, 4, 8, 8, 12, 12, 12, 24, 28, 40, 76};
    auto bands = a.band_table(2);  // 512 samples: fixed 44.1 kHz row 2
    EXPECT_EQ(bands.size(), 17u);
    auto bands3 = a.band_table(3);  // 256 samples: row 1
    EXPECT_TRUE(std::equal(bands3.begin(), bands3.end(), std::begin(row1), std::end(row1)));

    // 0D 00 at offset 4 turns variable block length off.
    auto b = WmaDecoder::create(stream(0x0161, 2, 44100, 128000, {0, 0, 0, 0, 0x0D, 0, 0, 0})).value();
    EXPECT_FALSE(b.variable_block_length());
    EXPECT_EQ(b.block_size_count(), 1u);

    // Version 1 with 3 bytes of extradata: flags 0, LSP exponents, no reservoir.
    auto c = WmaDecoder::create(stream(0x0160, 1, 22050, 32000, {1, 2, 7})).value();
    EXPECT_FALSE(c.exponents_by_vlc() || c.bit_reservoir() || c.variable_block_length());

    // 22,050 Hz mono version 2 at 20 kbit/s: 1024 samples, noise from 11,025 × 0.7 Hz.
    auto d = WmaDecoder::create(stream(0x0161, 1, 22050, 20000, {0, 0, 0, 0, 1, 0})).value();
    EXPECT_EQ(d.frame_length(), 1024u);
    EXPECT_TRUE(d.noise_coding());
    EXPECT_EQ(d.coefficient_pair(), 2);
    EXPECT_EQ(d.noise_start(0), static_cast<unsigned>(2048.0f * (11025.0f * 0.7f) / 22050.0f + 0.5f));
    // Noise bands cover exactly [noise start, coded end).
    unsigned sum = 0;
    for (auto w : d.noise_band_table(0)) sum += w;
    EXPECT_EQ(sum, d.coded_end(0) - d.noise_start(0));
    // With exponents by Huffman code the noise gain is 0.02; the first value is the seed after one step.
    EXPECT_FLOAT_EQ(d.noise_value(0), 314160.0f * 0.02f * 8.0654899e-10f);

    // 32 kHz: 1024 samples for version 1, 2048 for version 2.
    EXPECT_EQ(WmaDecoder::create(stream(0x0160, 2, 32000, 64000, {})).value().frame_length(), 1024u);
    EXPECT_EQ(WmaDecoder::create(stream(0x0161, 2, 32000, 64000, {})).value().frame_length(), 2048u);
}

// A version 2 stream with a reservoir and one byte of packet: the frame count 0 (reservoir empty)
// leaves -1 frames.
TEST(WmaSuperframe, PacketLayerErrorsAndFlush) {
    auto d = WmaDecoder::create(stream(0x0161, 1, 22050, 32000, {0, 0, 0, 0, 0x03, 0}, 4)).value();
    const uint8_t packet[] = {0x00, 0, 0, 0};
    auto r = d.decode_superframe(packet, 0);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "nb_frames is -1 bits left 24");
    // A frame count of 1 with an empty reservoir keeps the rest of the packet and yields nothing.
    const uint8_t keep[] = {0x01, 0xAA, 0xBB, 0xCC};
    auto k = d.decode_superframe(keep, 5);
    ASSERT_TRUE(k.ok());
    EXPECT_FALSE(k.value().has_value());
    // With the reservoir holding bytes the same count means one frame: an error now resets the
    // reservoir, so the count-1 packet after it is kept again rather than decoded.
    const uint8_t bad[] = {0x00, 0, 0, 0};
    EXPECT_TRUE(d.decode_superframe(bad, 6).ok());  // count 0 with a reservoir: kept, nothing decoded
    const uint8_t overflow[] = {0x01, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(d.decode_superframe(overflow, 7).is_error());
    auto again = d.decode_superframe(keep, 8);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value().has_value());
    // Half a packet waits.
    auto h = d.decode_superframe(std::span<const uint8_t>(keep, 2), 9);
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h.value().has_value());
    // The flush returns one frame of (zero) overlap with the flush time, once; data after it fails.
    auto f = d.decode_superframe({}, 77);
    ASSERT_TRUE(f.ok() && f.value().has_value());
    EXPECT_EQ(f.value()->samples.size(), 1024u);
    EXPECT_EQ(f.value()->pts_ms, 77u);
    EXPECT_FALSE(d.decode_superframe({}, 78).value().has_value());
    EXPECT_EQ(d.decode_superframe(keep, 80).error().message(), "WMAv1/2 data supplied after decoder flush");
}

// Media objects cut and joined differently give the same samples: the decoder buffers bytes and
// stamps each packet of output with the time of the data that began it.
TEST(WmaSuperframe, ObjectsMayBeSplitOrJoined) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir dir;
    auto clip = dir / "clip.wma";
    ASSERT_TRUE(wma_test::make_clip(clip, "wmav2", 22050, 2, 48000, 0.3));
    auto source = lumo::utils::FileSource::open(clip.string()).value();
    auto demuxer = asf::AsfDemuxer::open(source).value();
    auto decoder = WmaDecoder::create(demuxer.audio_streams.at(0)).value();
    auto split = WmaDecoder::create(demuxer.audio_streams.at(0)).value();
    std::vector<std::vector<uint8_t>> objects;
    for (;;) {
        auto p = demuxer.read_packet(source);
        if (p.is_error()) break;
        for (auto& payload : p.value()) objects.push_back(payload.data);
    }
    ASSERT_GE(objects.size(), 2u);
    std::vector<float> whole, parts;
    for (auto& o : objects) {
        auto r = decoder.decode_superframe(o, 0);
        ASSERT_TRUE(r.ok());
        if (r.value()) whole.insert(whole.end(), r.value()->samples.begin(), r.value()->samples.end());
    }
    // Half of the first object, then the rest of it with the second one.
    std::vector<uint8_t> rest(objects[0].begin() + 5, objects[0].end());
    rest.insert(rest.end(), objects[1].begin(), objects[1].end());
    auto first = split.decode_superframe(std::span<const uint8_t>(objects[0].data(), 5), 100);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first.value().has_value());
    auto second = split.decode_superframe(rest, 200);
    ASSERT_TRUE(second.ok() && second.value().has_value());
    EXPECT_EQ(second.value()->pts_ms, 100u);
    parts = second.value()->samples;
    for (size_t i = 2; i < objects.size(); ++i) {
        auto r = split.decode_superframe(objects[i], 0);
        ASSERT_TRUE(r.ok());
        if (r.value()) parts.insert(parts.end(), r.value()->samples.begin(), r.value()->samples.end());
    }
    EXPECT_EQ(parts, whole);
}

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
    ASSERT_TRUE(wma_test::make_clip(clip, c.codec, c.rate, c.channels, c.bit_rate, 0.6));
    auto ref = wma_test::reference_pcm(clip, dir / "ref.raw");
    ASSERT_FALSE(ref.empty());
    auto got = wma_test::decode_file(clip);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->sample_rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(got->report.refused_objects, 0u);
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

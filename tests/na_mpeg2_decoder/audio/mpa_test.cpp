/*
 * Checks the MPEG audio header parser against literal headers, then drives MpaDecoder with a fake
 * facility in place of a real codec. Pushed bytes are cut into frames, the fake's decoder receives
 * those frames, and the resulting chunks are appended to the test's own vector. The fake writes
 * into a Log that the test owns and holds by reference, so the Log has to be declared before the
 * MpaDecoder and outlive it. The frame builders set the last byte of a frame, which selects the
 * fake's answer.
 */
#include "na_mpeg2_decoder/audio/mpa.h"

#include <gtest/gtest.h>

#include <vector>

using namespace na_mpeg2_decoder;
using namespace na_mpeg2_decoder::audio;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MpaFrameHeader, LengthsAndCodecs) {
    struct Case {
        Bytes header;
        // Empty means the parser must reject the header; the codec column is then not compared.
        std::optional<size_t> length;
        uint32_t codec;
    };
    const Case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, 417, kCodecLayer3},  // MPEG-1 L3 128 kbit/s 44.1 kHz
        {{0xFF, 0xFB, 0x92, 0x64}, 418, kCodecLayer3},  // padding
        {{0xFF, 0xF3, 0x84, 0x00}, 192, kCodecLayer3},  // MPEG-2 L3 64 kbit/s 24 kHz
        {{0xFF, 0xF5, 0x84, 0x00}, 384, kCodecLayer2},  // MPEG-2 L2: LSF table (64 kbit/s), 144000 factor
        {{0xFF, 0xF5, 0xE4, 0x00}, 960, kCodecLayer2},  // MPEG-2 L2 top of the LSF table: 160 kbit/s
        {{0xFF, 0xFD, 0x14, 0x00}, 96, kCodecLayer2},   // MPEG-1 L2 32 kbit/s 48 kHz
        {{0xFF, 0xFF, 0x10, 0x00}, 32, kCodecLayer1},   // MPEG-1 L1 32 kbit/s 44.1 kHz: (12000*32/44100)*4
        {{0xFF, 0xE3, 0x18, 0x00}, 72, kCodecLayer3},   // MPEG-2.5 L3 8 kbit/s 8 kHz
        {{0xFF, 0xFB, 0x00, 0x00}, std::nullopt, 0},    // free format
        {{0xFF, 0xFB, 0xF0, 0x00}, std::nullopt, 0},    // bit-rate index 15
        {{0xFF, 0xFB, 0x9C, 0x00}, std::nullopt, 0},    // sample-rate index 3
        {{0xFF, 0xEB, 0x90, 0x00}, std::nullopt, 0},    // reserved version
        {{0xFF, 0xF9, 0x90, 0x00}, std::nullopt, 0},    // reserved layer
        {{0xFE, 0xFB, 0x90, 0x64}, std::nullopt, 0},    // no sync
        {{0xFF, 0xDB, 0x90, 0x64}, std::nullopt, 0},    // 10 sync bits only
        {{0xFF, 0xFB, 0x90}, std::nullopt, 0},          // short
    };
    for (const auto& c : cases) {
        auto h = parse_frame_header(c.header);
        ASSERT_EQ(h.has_value(), c.length.has_value()) << ::testing::PrintToString(c.header);
        if (!h) continue;
        EXPECT_EQ(h->frame_len, *c.length) << ::testing::PrintToString(c.header);
        EXPECT_EQ(h->codec, c.codec) << ::testing::PrintToString(c.header);
    }
}

// A facility that records what it is asked and answers by the frame's last byte: 0 decoded, 1 a
// recoverable error, 2 a fatal one.
struct Log {
    // Codecs for which a decoder was handed out; a refused request returns before it is recorded.
    std::vector<uint32_t> made;
    std::vector<Bytes> frames;
    bool refuse = false;
};

class FakeFacility : public MpaFacility {
public:
    explicit FakeFacility(Log& log) : log_(log) {}
    lumo::utils::Result<std::unique_ptr<MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) override {
        if (log_.refuse) return std::string("no decoder for this codec");
        log_.made.push_back(codec);
        // A local struct cannot reach the facility's members, so it gets a pointer to the Log
        // after construction.
        struct Dec : MpaFrameDecoder {
            Log* log;
            MpaDecodeResult decode(std::span<const uint8_t> f) override {
                // The span is just a view of the caller's bytes, so the frame is copied to be
                // compared after the push.
                log->frames.emplace_back(f.begin(), f.end());
                MpaDecodeResult r;
                r.status = f.back() == 0 ? MpaDecodeStatus::Decoded
                                         : f.back() == 1 ? MpaDecodeStatus::Recoverable : MpaDecodeStatus::Failed;
                r.message = "broken frame";
                // 1152 sample frames at 48000 Hz last 24 ms, the step the time checks below rely
                // on. Two mask bits mean two channels, hence 2 * 1152 = 2304 samples. The block is
                // filled in for failing statuses too.
                r.frame.sample_rate = 48000;
                r.frame.channel_mask = 0x3;
                r.frame.frames = 1152;
                r.frame.samples.assign(2304, 0.25f);
                return r;
            }
        };
        auto d = std::make_unique<Dec>();
        d->log = &log_;
        return std::unique_ptr<MpaFrameDecoder>(std::move(d));
    }

private:
    Log& log_;
};

// An MPEG-1 Layer II frame of 96 bytes (32 kbit/s, 48 kHz) ending in `last`.
Bytes layer2_frame(uint8_t last) {
    // The filler holds no 0xFF, so no false sync can appear inside the frame. The length follows
    // from the header: 144000 * 32 / 48000 = 96.
    Bytes f(96, 0x11);
    f[0] = 0xFF, f[1] = 0xFD, f[2] = 0x14, f[3] = 0x00;
    f.back() = last;
    return f;
}

// An MPEG-1 Layer III frame of 417 bytes.
Bytes layer3_frame(uint8_t last) {
    Bytes f(417, 0x22);
    f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x64;
    f.back() = last;
    return f;
}

TEST(MpaDecoder, CutsWholeFramesAndTimesThemFromTheStamp) {
    Log log;
    MpaDecoder d(std::make_shared<FakeFacility>(log));
    std::vector<MpaAudioChunk> out;
    Bytes stream = {0x01, 0x02};  // junk before the first sync
    for (int i = 0; i < 2; ++i) {
        auto f = layer2_frame(0);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    auto l3 = layer3_frame(0);
    stream.insert(stream.end(), l3.begin(), l3.end());
    // Two junk bytes and the first 0xFF: too little for a header, but the stamp must survive until
    // the frame is complete. 90000 ticks of the 90 kHz clock are 1000 ms.
    ASSERT_TRUE(d.push(Bytes(stream.begin(), stream.begin() + 3), 90000, out).ok());
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d.push(Bytes(stream.begin() + 3, stream.end() - 10), std::nullopt, out).ok());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].time_ms, 1000);
    EXPECT_EQ(out[1].time_ms, 1024);
    EXPECT_EQ(out[0].channels, 2);
    EXPECT_EQ(out[0].sample_rate, 48000u);
    EXPECT_EQ(out[0].samples.size(), 2304u);
    EXPECT_EQ(d.buffered(), 417u - 10u) << "the cut-off Layer III frame waits";
    ASSERT_TRUE(d.push(Bytes(stream.end() - 10, stream.end()), std::nullopt, out).ok());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].time_ms, 1048);
    // One decoder, made for the first frame's layer, decodes the later Layer III frame too.
    EXPECT_EQ(log.made, (std::vector<uint32_t>{kCodecLayer2}));
    ASSERT_EQ(log.frames.size(), 3u);
    // This frame arrived in two pushes, 407 bytes and then 10, and must reach the decoder joined.
    EXPECT_EQ(log.frames[2], l3);
}

TEST(MpaDecoder, RecoverableErrorsDropTheFrameAndOthersStopTheCall) {
    Log log;
    MpaDecoder d(std::make_shared<FakeFacility>(log));
    std::vector<MpaAudioChunk> out;
    Bytes stream;
    for (uint8_t last : {0, 1, 0, 2, 0}) {
        auto f = layer2_frame(last);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    auto r = d.push(stream, 0, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "audio decoding facility: broken frame");
    // The chunks of frames one and three were appended before the fatal fourth frame and stay in
    // the output; the fifth is not reached.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].time_ms, 24) << "the dropped frame does not advance the time";
    EXPECT_EQ(d.buffered(), stream.size()) << "nothing is discarded in a failing call";
}

TEST(MpaDecoder, FacilityWithoutDecoderIsAnError) {
    Log log;
    log.refuse = true;
    MpaDecoder d(std::make_shared<FakeFacility>(log));
    std::vector<MpaAudioChunk> out;
    auto r = d.push(layer2_frame(0), std::nullopt, out);
    ASSERT_FALSE(r.ok());
    // The facility's own text must come through, quoted by debug(), inside the error kind.
    EXPECT_EQ(r.error().debug(), "Facility(\"no decoder for this codec\")");
}

TEST(MpaDecoder, JunkKeepsOnlyItsLastThreeBytes) {
    Log log;
    MpaDecoder d(std::make_shared<FakeFacility>(log));
    std::vector<MpaAudioChunk> out;
    ASSERT_TRUE(d.push(Bytes(1000, 0x00), std::nullopt, out).ok());
    // A four-byte header could still begin in the last three bytes, so those cannot be dropped
    // yet.
    EXPECT_EQ(d.buffered(), 3u);
    EXPECT_EQ(d.time_ms(), std::nullopt);
    ASSERT_TRUE(d.push(layer2_frame(0), std::nullopt, out).ok());
    ASSERT_EQ(out.size(), 1u);
    // No push carried a stamp, so the clock starts at zero with the first decoded frame.
    EXPECT_EQ(out[0].time_ms, 0);
}

}  // namespace

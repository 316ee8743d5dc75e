#include "na_wmv_player/wma/pro.h"

#include "tests/support/msb_bits.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

asf::AsfAudioStream pro_stream(uint32_t rate, uint16_t channels, uint32_t mask, uint16_t flags, uint16_t bits = 16,
                               uint16_t block_align = 4096) {
    asf::AsfAudioStream s;
    s.format_tag = 0x0162;
    s.sample_rate = rate;
    s.channels = channels;
    s.block_align = block_align;
    s.bit_rate = 128000;
    s.extradata.assign(18, 0);
    s.extradata[0] = static_cast<uint8_t>(bits);
    s.extradata[1] = static_cast<uint8_t>(bits >> 8);
    for (int i = 0; i < 4; ++i) s.extradata[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
    s.extradata[14] = static_cast<uint8_t>(flags);
    s.extradata[15] = static_cast<uint8_t>(flags >> 8);
    return s;
}

TEST(WmaProSetUp, RefusesBadStreams) {
    struct Case {
        asf::AsfAudioStream s;
        const char* message;
    };
    auto short_extra = pro_stream(44100, 2, 3, 0);
    short_extra.extradata.resize(17);
    auto wrong_tag = pro_stream(44100, 2, 3, 0);
    wrong_tag.format_tag = 0x0161;
    const Case cases[] = {
        {wrong_tag, "WMA Pro decoder requires format tag 0x0162, got 0x0161"},
        {pro_stream(44100, 2, 3, 0, 16, 0), "WMA Pro block_align is zero"},
        {short_extra, "WMA Pro extradata too short: 17 < 18"},
        {pro_stream(44100, 2, 3, 0, 33), "WMA Pro bits per sample 33"},
        {pro_stream(44100, 2, 0x3F, 0), "WMA Pro channel layout: stream=2, mask=0x0000003f"},
        {pro_stream(96001, 2, 3, 2), "WMA Pro 14-bit frame size"},
        {pro_stream(44100, 2, 3, 6 << 3), "WMA Pro too many subframes"},
        {pro_stream(8000, 2, 3, 6 | (2 << 3)), "WMA Pro subframe too small"},
        {pro_stream(0, 2, 3, 0), "WMA Pro sample rate is zero"},
    };
    for (const auto& c : cases) {
        auto d = WmaProDecoder::create(c.s);
        ASSERT_TRUE(d.is_error()) << c.message;
        EXPECT_EQ(d.error().message(), c.message);
    }
}

TEST(WmaProSetUp, DerivesFrameSubframeAndBandTables) {
    auto d = WmaProDecoder::create(pro_stream(44100, 2, 3, 3 << 3)).value();
    EXPECT_EQ(d.samples_per_frame(), 2048u);
    EXPECT_EQ(d.block_sizes(), 4u);
    EXPECT_EQ(d.min_subframe_size(), 256u);
    EXPECT_EQ(d.subframe_len_bits(), 2u);
    EXPECT_FALSE(d.max_subframe_len_bit());
    EXPECT_FALSE(d.lfe_channel().has_value());
    EXPECT_EQ(d.num_sfb(0), 26u);
    EXPECT_EQ(d.num_sfb(1), 26u);
    EXPECT_EQ(d.num_sfb(2), 23u);
    EXPECT_EQ(d.num_sfb(3), 19u);
    auto e = d.sfb_offsets(0);
    EXPECT_EQ(std::vector<size_t>(e.begin(), e.begin() + 7), (std::vector<size_t>{0, 8, 20, 28, 36, 48, 60}));
    EXPECT_EQ(std::vector<size_t>(e.end() - 4, e.end()), (std::vector<size_t>{1116, 1440, 1920, 2048}));
    EXPECT_EQ(std::vector<size_t>({d.subwoofer_cutoff(0), d.subwoofer_cutoff(1), d.subwoofer_cutoff(2), d.subwoofer_cutoff(3)}),
              (std::vector<size_t>{21, 11, 6, 4}));
    EXPECT_DOUBLE_EQ(d.mdct_scale(11), std::ldexp(1.0, -10) / std::ldexp(1.0, 15));

    EXPECT_EQ(WmaProDecoder::create(pro_stream(48000, 2, 3, 2)).value().samples_per_frame(), 4096u);
    EXPECT_EQ(WmaProDecoder::create(pro_stream(8000, 2, 3, 6)).value().samples_per_frame(), 128u);
    auto six = WmaProDecoder::create(pro_stream(48000, 6, 0x3F, 0)).value();
    EXPECT_EQ(six.channels(), 6u);
    EXPECT_EQ(six.lfe_channel(), 3u);
    auto nomask = WmaProDecoder::create(pro_stream(48000, 2, 0, 4 << 3)).value();
    EXPECT_EQ(nomask.channels(), 2u);
    EXPECT_FALSE(nomask.lfe_channel().has_value());
    EXPECT_TRUE(nomask.max_subframe_len_bit());
}

TEST(WmaProChannelTransform, RotationsFromAngles) {
    // n = 2, angle 0, both signs 1: rows (0, -1); (1, 0).
    const uint8_t two[] = {0b00000011};
    BitReader r2 = reader_over(two);
    ChannelGroup g2;
    g2.channels = {0, 1};
    WmaProDecoder::decode_channel_transform(r2, g2);
    EXPECT_EQ(g2.matrix, (std::vector<float>{0.0f, -1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(r2.position(), 8u);
    // n = 3 reads 3 angles and 3 signs; all-zero angles with sign bits 1, 0, 1.
    const uint8_t three[] = {0, 0, 0b10100000};
    BitReader r3 = reader_over(three);
    ChannelGroup g3;
    g3.channels = {0, 1, 2};
    WmaProDecoder::decode_channel_transform(r3, g3);
    EXPECT_EQ(r3.position(), 21u);
    // A rotation with angle 0 maps (p, q) to (-q, p): every row stays a signed unit vector.
    for (size_t k = 0; k < 3; ++k) {
        float norm = 0;
        for (size_t m = 0; m < 3; ++m) norm += g3.matrix[k * 3 + m] * g3.matrix[k * 3 + m];
        EXPECT_FLOAT_EQ(norm, 1.0f);
    }
}

TEST(WmaProPackets, Flush) {
    auto d = WmaProDecoder::create(pro_stream(44100, 2, 3, 0)).value();
    // Less than a packet waits; the flush drops it and returns a half frame and as many zeros.
    const uint8_t some[] = {1, 2, 3};
    EXPECT_FALSE(d.decode_packet(some, 0).value().has_value());
    auto f = d.decode_packet({}, 99);
    ASSERT_TRUE(f.ok() && f.value().has_value());
    EXPECT_EQ(f.value()->samples.size(), 4096u);
    EXPECT_EQ(f.value()->pts_ms, 99u);
    EXPECT_FALSE(d.decode_packet({}, 100).value().has_value());
}

// Tiling bits that put no channel into a round used to repeat the round for ever once the data ran
// out (zeros past the end); the same two packets are kept for the fuzz replay in tests/data/wma.
TEST(WmaProFrames, TilingRoundWithoutChannelsIsRefused) {
    auto d = WmaProDecoder::create(pro_stream(44100, 2, 3, 3 << 3, 16, 64)).value();
    std::vector<uint8_t> first(64, 0), second(64, 0);
    // Sequence number 1, then 16 bits that finish the frame kept from the first packet.
    second[0] = 0x10;
    second[1] = 0x10;
    ASSERT_TRUE(d.decode_packet(first, 0).ok());
    auto r = d.decode_packet(second, 10);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "WMA Pro tiling round without channels");

    const std::vector<uint8_t> zeros(16, 0);
    BitReader reader = reader_over(zeros);
    auto f = WmaProDecoder::create(pro_stream(44100, 2, 3, 3 << 3)).value().decode_frame(reader, 128);
    ASSERT_TRUE(f.is_error());
    EXPECT_EQ(f.error().message(), "WMA Pro tiling round without channels");
}

// A silent mono frame (one subframe of the whole frame, no coefficients), with an end skip or none.
std::vector<uint8_t> silent_frame(size_t samples_per_frame, uint32_t end_skip, uint64_t& bits) {
    lumo::testing::MsbBits b;
    if (end_skip == 0) {
        b.put("0");
    } else {
        unsigned w = 0;
        while ((size_t{2} << w) <= 2 * samples_per_frame) ++w;
        b.put("1 0 1").put(end_skip, w);
    }
    b.put("0 0 0");  // no fill bits, reserved bit, no coefficients
    bits = b.used;
    return b.bytes;
}

// An end skip in mid-stream trims that frame only: the flush still returns the final half frame.
TEST(WmaProFrames, EndSkipInMidStreamKeepsTheFinalHalfFrame) {
    auto d = WmaProDecoder::create(pro_stream(44100, 1, 4, 0)).value();
    const size_t spf = d.samples_per_frame();
    for (uint32_t skip : {0u, 100u, 0u}) {
        uint64_t bits = 0;
        const auto frame = silent_frame(spf, skip, bits);
        BitReader reader = reader_over(frame);
        auto r = d.decode_frame(reader, bits);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(reader.position(), bits);
    }
    auto flushed = d.decode_packet({}, 0);
    ASSERT_TRUE(flushed.ok());
    ASSERT_TRUE(flushed.value().has_value());
    EXPECT_EQ(flushed.value()->samples.size(), spf);

    // A trimmed last frame leaves nothing to flush.
    auto e = WmaProDecoder::create(pro_stream(44100, 1, 4, 0)).value();
    for (uint32_t skip : {0u, 100u}) {
        uint64_t bits = 0;
        const auto frame = silent_frame(spf, skip, bits);
        BitReader reader = reader_over(frame);
        ASSERT_TRUE(e.decode_frame(reader, bits).ok());
    }
    EXPECT_FALSE(e.decode_packet({}, 0).value().has_value());
}

// Packets whose previous-frame field asks for more bits than they hold keep filling the reservoir
// until it overflows; that frame is lost like a lost packet, and the next packet decodes again.
TEST(WmaProPackets, ReservoirOverflowStartsOver) {
    auto d = WmaProDecoder::create(pro_stream(44100, 2, 3, 0, 16, 4096)).value();
    auto packet = [](unsigned sequence, unsigned previous_bits) {
        std::vector<uint8_t> p(4096, 0x55);
        lumo::testing::MsbBits head;
        head.put(sequence & 15, 4).put(0, 2).put(previous_bits, 16);
        std::copy(head.bytes.begin(), head.bytes.end(), p.begin());
        return p;
    };
    ASSERT_TRUE(d.decode_packet(packet(0, 0), 0).ok());
    unsigned sequence = 1;
    int failures = 0;
    for (; sequence < 16 && failures == 0; ++sequence) {
        auto r = d.decode_packet(packet(sequence, 0xFFFF), sequence);
        if (r.is_error()) {
            EXPECT_EQ(r.error().message(), "WMA Pro frame reservoir overflow");
            ++failures;
        }
    }
    ASSERT_EQ(failures, 1);
    for (int i = 0; i < 3; ++i, ++sequence) {
        auto r = d.decode_packet(packet(sequence, 0xFFFF), sequence);
        EXPECT_TRUE(r.ok()) << i << ": " << r.error().to_string();
    }
}

}  // namespace

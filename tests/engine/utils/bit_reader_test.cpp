#include "engine/utils/bit_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using lumo::utils::BitReader;
using lumo::utils::Slack;

constexpr Slack kSlacks[] = {Slack::none, Slack::byte, Slack::word};

// Bit i of the stream as the reader must see it: the data's bit before the end bit, else 0.
unsigned reference_bit(const std::vector<uint8_t>& data, uint64_t end_bit, uint64_t i) {
    return i < end_bit ? (data[i / 8] >> (7 - i % 8)) & 1u : 0u;
}

// The 64-bit look the reader promises: the stream's bits from the position, its low (position mod 8)
// bits zero.
uint64_t reference_look(const std::vector<uint8_t>& data, uint64_t end_bit, uint64_t pos) {
    uint64_t w = 0;
    const unsigned real = 64 - static_cast<unsigned>(pos % 8);
    for (unsigned k = 0; k < real; ++k) w = (w << 1) | reference_bit(data, end_bit, pos + k);
    return w << (64 - real);
}

// The one-load look, its byte-by-byte twin and a bit-by-bit reading agree at every position, for
// data of every short length, every end bit (whole bytes and inside a byte) and every slack, up to
// and past the end, so the load and the fall-back near the end are both taken.
TEST(BitReader, LoadMatchesPlainTwinAtEveryEnd) {
    std::mt19937 rng(13);
    for (size_t size = 0; size <= 18; ++size) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        for (uint64_t end = 0; end <= size * 8; end += (end + 8 <= size * 8 && size > 10 ? 3 : 1)) {
            for (Slack slack : kSlacks) {
                auto r = BitReader::first_bits(data, end, slack);
                ASSERT_TRUE(r.has_value());
                const uint64_t limit = end + static_cast<uint64_t>(slack);
                for (uint64_t pos = 0; pos <= limit + 3; ++pos) {
                    r->set_position(pos);
                    const uint64_t at = std::min(pos, limit);
                    ASSERT_EQ(r->position(), at);
                    const uint64_t want = reference_look(data, end, at);
                    ASSERT_EQ(r->look(), want) << size << " bytes, end " << end << ", position " << at;
                    ASSERT_EQ(r->look_plain(), want) << size << " bytes, end " << end << ", position " << at;
                    const unsigned n = static_cast<unsigned>(rng() % 33);
                    ASSERT_EQ(r->peek(n), n ? static_cast<uint32_t>(want >> (64 - n)) : 0u);
                }
            }
        }
    }
}

// The end rules: what a read past the end gives, where the position stops and what the counts say,
// for each slack and for an end bit inside a byte (the bits after it exist but read as zero).
TEST(BitReader, EndRules) {
    const std::vector<uint8_t> data = {0xA5, 0xFF};
    struct Case {
        uint64_t end_bit;
        Slack slack;
        uint64_t stop;  // where a long skip leaves the position
    };
    for (const Case& c : {Case{16, Slack::none, 16}, Case{16, Slack::byte, 24}, Case{16, Slack::word, 80},
                          Case{13, Slack::none, 13}, Case{13, Slack::byte, 21}, Case{13, Slack::word, 77}}) {
        SCOPED_TRACE(testing::Message() << "end " << c.end_bit << " slack " << static_cast<int>(c.slack));
        BitReader r = *BitReader::first_bits(data, c.end_bit, c.slack);
        EXPECT_EQ(r.read(4), 0xAu);
        EXPECT_EQ(r.read_signed(4), 5);
        EXPECT_EQ(r.bits_left(), c.end_bit - 8);
        // The bits from the end bit on are zeros: 0xFF with the end at 13 reads 11111000.
        EXPECT_EQ(r.peek(12), c.end_bit == 16 ? 0xFF0u : 0xF80u);
        EXPECT_FALSE(r.try_read(c.end_bit - 7).has_value());  // one bit too many: none, and moved on
        EXPECT_EQ(r.position(), std::min<uint64_t>(c.end_bit + 1, c.stop));
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(r.bits_left(), 0u);
        EXPECT_EQ(r.read(32), 0u);
        r.skip(~uint64_t{0});
        EXPECT_EQ(r.position(), c.stop);
        EXPECT_EQ(r.bits_left_signed(), static_cast<int64_t>(c.end_bit) - static_cast<int64_t>(c.stop));
        EXPECT_EQ(r.look(), 0u);
        r.set_position(c.end_bit - 2);
        EXPECT_EQ(r.try_read(2), 3u);  // the last two bits before the end
        EXPECT_EQ(r.try_read(0), 0u);
    }
    // An end past the bytes is refused; a reader over nothing reads zeros.
    EXPECT_FALSE(BitReader::first_bits(data, 17).has_value());
    BitReader empty(std::span<const uint8_t>{}, Slack::byte);
    EXPECT_EQ(empty.read(32), 0u);
    EXPECT_EQ(empty.position(), 8u);
    EXPECT_EQ(BitReader().read(7), 0u);
}

TEST(BitReader, ReadsMostSignificantBitFirst) {
    const std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
    BitReader r(data);
    EXPECT_EQ(r.read(4), 0x1u);
    EXPECT_EQ(r.read(32), 0x23456789u);
    EXPECT_EQ(r.read_bit(), 1u);
    EXPECT_EQ(r.read(3), 2u);
    EXPECT_EQ(r.read_signed(8), -68);  // 0xBC
    EXPECT_EQ(r.position(), 48u);
    EXPECT_EQ(r.look(), 0xDEF0112200000000u);  // the last 32 bits, then zeros
}

}  // namespace

#include "na_wmv_player/wma/bitstream.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

TEST(WmaBitReader, ReadsMsbFirstAndZerosPastTheEnd) {
    const uint8_t bytes[] = {0xAB, 0xCD};
    auto r = BitReader::create(bytes, 13);
    ASSERT_TRUE(r.ok());
    BitReader& b = r.value();
    EXPECT_EQ(b.read_bits(0).value(), 0u);
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(b.read_bits(33).error().message(), "get_bits > 32");
    b.set_position(10);
    // Three bits before the end bit (001), then five zeros.
    EXPECT_EQ(b.read_bits(8).value(), 0b00100000u);
    EXPECT_EQ(b.position(), 18u);
    EXPECT_EQ(b.read_bits(32).value(), 0u);
    EXPECT_EQ(b.position(), 21u);  // end bit + 8
    EXPECT_EQ(BitReader::create(bytes, 17).error().message(), "bitstream size exceeds buffer");
}

TEST(WmaBitReader, SignedAndLargeValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t signed6;
    };
    for (const Case& c : {Case{{0x80}, -32}, Case{{0x7C}, 31}, Case{{0xFC}, -1}, Case{{0x00}, 0}}) {
        BitReader b(c.bytes);
        EXPECT_EQ(b.read_signed6(), c.signed6);
    }
    // 111 then 31 ones: 2^31 - 1 after 34 bits.
    const uint8_t big[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xC0};
    BitReader b1(big);
    EXPECT_EQ(b1.read_large_value(), 0x7FFFFFFFu);
    EXPECT_EQ(b1.position(), 34u);
    // 0 then 8 bits.
    const uint8_t small[] = {0x5A, 0x80};
    BitReader b2(small);
    EXPECT_EQ(b2.read_large_value(), 0xB5u);
    EXPECT_EQ(b2.position(), 9u);
    // 10 then 16 bits; 110 then 24 bits.
    const uint8_t mid[] = {0x80, 0x00, 0x40};
    BitReader b3(mid);
    EXPECT_EQ(b3.read_large_value(), 1u);
    EXPECT_EQ(b3.position(), 18u);
    // At the end: width 8, value 0, 9 positions consumed.
    BitReader b4(std::span<const uint8_t>{});
    EXPECT_EQ(b4.read_large_value(), 0u);
    EXPECT_EQ(b4.position(), 8u);  // clamped at end bit + 8
}

TEST(WmaBitReader, AppendBitsPacksFromTheTop) {
    const uint8_t bytes[] = {0xAB, 0xCD, 0xEF};
    BitReader b(bytes);
    b.set_position(4);
    EXPECT_EQ(BitReservoir::append_bits(b, 12), (std::vector<uint8_t>{0xBC, 0xD0}));
    EXPECT_EQ(b.position(), 16u);
    EXPECT_TRUE(BitReservoir::append_bits(b, 0).empty());
    // Past the end the bits are zeros and the position stops at end bit + 8.
    EXPECT_EQ(BitReservoir::append_bits(b, 24), (std::vector<uint8_t>{0xEF, 0x00, 0x00}));
    EXPECT_EQ(b.position(), 32u);
}

// The word-at-a-time peek against a bit-by-bit reading of the same bytes, near and away from the end.
TEST(WmaBitReader, FastPeekMatchesBitByBitReading) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(40);
    for (auto& v : bytes) v = static_cast<uint8_t>(rng());
    const size_t end_bit = bytes.size() * 8 - 3;
    auto slow = [&](size_t pos, unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            size_t p = pos + i;
            unsigned bit = p < end_bit ? (bytes[p / 8] >> (7 - p % 8)) & 1 : 0;
            v = (v << 1) | bit;
        }
        return v;
    };
    for (int t = 0; t < 5000; ++t) {
        size_t pos = rng() % (end_bit + 8);
        unsigned n = rng() % 33;
        auto b = BitReader::create(bytes, end_bit).value();
        b.set_position(pos);
        ASSERT_EQ(b.peek(n), slow(pos, n)) << "pos " << pos << " n " << n;
    }
}

}  // namespace

#include "na_wmv_player/wma/bitstream.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

TEST(WmaBitReader, ReadsMsbFirstAndZerosPastTheEnd) {
    const uint8_t bytes[] = {0xAB, 0xCD};
    auto r = reader_over_bits(bytes, 13);
    ASSERT_TRUE(r.ok());
    BitReader& b = r.value();
    EXPECT_EQ(read_bits(b, 0).value(), 0u);
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(read_bits(b, 33).error().message(), "get_bits > 32");
    b.set_position(10);
    // Three bits before the end bit (001), then five zeros.
    EXPECT_EQ(read_bits(b, 8).value(), 0b00100000u);
    EXPECT_EQ(b.position(), 18u);
    EXPECT_EQ(read_bits(b, 32).value(), 0u);
    EXPECT_EQ(b.position(), 21u);  // end bit + 8
    EXPECT_EQ(reader_over_bits(bytes, 17).error().message(), "bitstream size exceeds buffer");
}

TEST(WmaBitReader, SignedAndLargeValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t signed6;
    };
    for (const Case& c : {Case{{0x80}, -32}, Case{{0x7C}, 31}, Case{{0xFC}, -1}, Case{{0x00}, 0}}) {
        BitReader b = reader_over(c.bytes);
        EXPECT_EQ(b.read_signed(6), c.signed6);
    }
    // 111 then 31 ones: 2^31 - 1 after 34 bits.
    const uint8_t big[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xC0};
    BitReader b1 = reader_over(big);
    EXPECT_EQ(read_large_value(b1), 0x7FFFFFFFu);
    EXPECT_EQ(b1.position(), 34u);
    // 0 then 8 bits.
    const uint8_t small[] = {0x5A, 0x80};
    BitReader b2 = reader_over(small);
    EXPECT_EQ(read_large_value(b2), 0xB5u);
    EXPECT_EQ(b2.position(), 9u);
    // 10 then 16 bits; 110 then 24 bits.
    const uint8_t mid[] = {0x80, 0x00, 0x40};
    BitReader b3 = reader_over(mid);
    EXPECT_EQ(read_large_value(b3), 1u);
    EXPECT_EQ(b3.position(), 18u);
    // At the end: width 8, value 0, 9 positions consumed.
    BitReader b4 = reader_over(std::span<const uint8_t>{});
    EXPECT_EQ(read_large_value(b4), 0u);
    EXPECT_EQ(b4.position(), 8u);  // clamped at end bit + 8
}

TEST(WmaBitReader, AppendBitsPacksFromTheTop) {
    const uint8_t bytes[] = {0xAB, 0xCD, 0xEF};
    BitReader b = reader_over(bytes);
    b.set_position(4);
    EXPECT_EQ(BitReservoir::append_bits(b, 12), (std::vector<uint8_t>{0xBC, 0xD0}));
    EXPECT_EQ(b.position(), 16u);
    EXPECT_TRUE(BitReservoir::append_bits(b, 0).empty());
    // Past the end the bits are zeros and the position stops at end bit + 8.
    EXPECT_EQ(BitReservoir::append_bits(b, 24), (std::vector<uint8_t>{0xEF, 0x00, 0x00}));
    EXPECT_EQ(b.position(), 32u);
}

}  // namespace

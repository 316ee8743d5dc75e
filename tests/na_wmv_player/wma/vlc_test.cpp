/*
 * Checks how VLC tables are built, from explicit codes or from lengths alone, and how symbols are
 * read back through a BitReader. Small hand-made codes pin down the table layout, the error
 * messages and reserved patterns, while the last test walks the built-in tables. Most reading
 * tests turn code and length pairs into bytes with pack, then check both the symbol and the reader
 * position, since a right symbol with a wrong length would spoil the next read.
 */
#include "na_wmv_player/wma/vlc.h"

#include "na_wmv_player/wma/tables.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::wma;

// Writes codes (value, length) MSB first into bytes.
std::vector<uint8_t> pack(const std::vector<std::pair<uint32_t, int>>& codes) {
    std::vector<uint8_t> out;
    size_t bit = 0;
    for (auto [code, len] : codes) {
        for (int i = len - 1; i >= 0; --i, ++bit) {
            if (bit / 8 >= out.size()) out.push_back(0);
            if ((code >> i) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    // Eight zero bytes follow the codes, so a lookup that peeks further than a short last code
    // still finds data.
    out.resize(out.size() + 8, 0);
    return out;
}

TEST(WmaVlc, ExplicitCodesBuildSubTables) {
    const uint8_t lengths[] = {1, 2, 2};
    const uint8_t codes[] = {0, 2, 3};
    auto v = vlc_from_codes(1, 3, {lengths, 1, 1}, {codes, 1, 1});
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    const auto& t = v->table();
    EXPECT_EQ(t[0].symbol, 0);
    EXPECT_EQ(t[0].length, 1);
    // With one index bit, codes 10 and 11 share entry 1. Its negative length marks a link to a
    // sub-table indexed by one more bit, and its symbol is the position where that sub-table
    // starts.
    EXPECT_EQ(t[1].length, -1);
    EXPECT_EQ(t[static_cast<size_t>(t[1].symbol)].symbol, 1);
    EXPECT_EQ(t[static_cast<size_t>(t[1].symbol) + 1].symbol, 2);
    // The bits are 11, 0, 10, which read as symbols 2, 0, 1 and take five bits.
    auto bytes = pack({{3, 2}, {0, 1}, {2, 2}});
    BitReader r = reader_over(bytes);
    EXPECT_EQ(v->read(r, 3), 2);
    EXPECT_EQ(v->read(r, 3), 0);
    EXPECT_EQ(v->read(r, 3), 1);
    EXPECT_EQ(r.position(), 5u);
}

TEST(WmaVlc, BuildErrors) {
    const uint8_t long_len[] = {4};
    const uint32_t code0[] = {0};
    EXPECT_EQ(vlc_from_codes(1, 1, {long_len, 1, 1}, {code0, 4, 4}).error().message(), "Too long VLC (4)");
    const uint8_t len2[] = {2};
    const uint32_t code5[] = {5};
    // Code 5 is 101 in binary and does not fit in two bits.
    EXPECT_EQ(vlc_from_codes(2, 1, {len2, 1, 1}, {code5, 4, 4}).error().message(), "Invalid code 5 for 0");
    const uint8_t clash_len[] = {1, 2};
    const uint32_t clash_codes[] = {0, 1};
    // Code 0 is a prefix of 01, so the two cannot be told apart.
    EXPECT_EQ(vlc_from_codes(2, 2, {clash_len, 1, 1}, {clash_codes, 4, 4}).error().message(), "overlapping VLC codes 0/1 and 1/2");
    const int8_t three_ones[] = {1, 1, 1};
    // Two one-bit codes already use up the code space, leaving no room for a third.
    EXPECT_EQ(vlc_from_lengths(2, 3, three_ones, {}, 0).error().message(), "Overdetermined VLC tree");
    const int8_t too_long[] = {7};
    EXPECT_EQ(vlc_from_lengths(2, 1, too_long, {}, 0).error().message(), "Invalid VLC (length 7)");
    const int8_t misaligned[] = {2, 1};
    // After the two-bit code 00 the next free code starts at 01, but a one-bit code can only start
    // at 00 or 10.
    EXPECT_EQ(vlc_from_lengths(2, 2, misaligned, {}, 0).error().message(), "Invalid VLC (length 1)");
}

TEST(WmaVlc, LengthsAssignCanonicalCodesAndReserveSpace) {
    // 1, -2, 2: codes 0 and 11, with 10 reserved; symbol offset applied.
    const int8_t lengths[] = {1, -2, 2};
    const uint16_t symbols[] = {5, 6, 7};
    // The reserved length still uses up its symbol entry, so 11 maps to 7 - 5 = 2 rather than 6 -
    // 5 = 1.
    auto v = vlc_from_lengths(2, 3, lengths, {symbols, 2, 2}, -5);
    ASSERT_TRUE(v.ok());
    auto bytes = pack({{3, 2}, {0, 1}, {2, 2}});
    BitReader r = reader_over(bytes);
    EXPECT_EQ(v->read(r, 3), 2);
    EXPECT_EQ(v->read(r, 3), 0);
    // The reserved pattern has no code: -1 and nothing consumed.
    const size_t before = r.position();
    EXPECT_EQ(v->read(r, 3), -1);
    EXPECT_EQ(r.position(), before);
}

TEST(WmaVlc, ReadTableEntryWidths) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(read_table_entry(bytes, 1, 4, 1), 0x05u);
    // Entry 1 at a stride of 2 starts at the third byte; 03 04 gives 0x0403, low byte first.
    EXPECT_EQ(read_table_entry(bytes, 1, 2, 2), 0x0403u);
    EXPECT_EQ(read_table_entry(bytes, 1, 4, 4), 0x08070605u);
    // An entry width of 3 yields 0, although the bytes there are not zero.
    EXPECT_EQ(read_table_entry(bytes, 0, 1, 3), 0u);
}

// Every code of every built-in table reads back as its symbol with its exact length, through up to
// three table levels.
TEST(WmaVlc, EveryBuiltInCodeReadsBack) {
    for (const auto& set : tables::kCoefficientSets) {
        auto v = vlc_from_codes(9, set.count, {set.lengths, 1, 1}, {set.codes, 4, 4});
        ASSERT_TRUE(v.ok());
        for (size_t i = 0; i < set.count; ++i) {
            auto bytes = pack({{set.codes[i], set.lengths[i]}});
            BitReader r = reader_over(bytes);
            ASSERT_EQ(v->read(r, 3), static_cast<int>(i));
            ASSERT_EQ(r.position(), set.lengths[i]);
        }
    }
    struct Pro {
        const int8_t* lengths;
        const uint16_t* symbols;
        size_t count;
        int bits, offset, depth;
    };
    using namespace tables;
    for (const Pro& p : {Pro{kProScaleDeltaLengths, kProScaleDeltaSymbols, 121, 8, -60, 3},
                         Pro{kProScaleRunLevelLengths, kProScaleRunLevelSymbols, 120, 9, 0, 3},
                         Pro{kProCoef0Lengths, kProCoef0Symbols, 272, 9, 0, 3}, Pro{kProCoef1Lengths, kProCoef1Symbols, 244, 9, 0, 3},
                         Pro{kProVec4Lengths, kProVec4Symbols, 127, 9, -1, 2}, Pro{kProVec2Lengths, kProVec2Symbols, 137, 9, -1, 2},
                         Pro{kProVec1Lengths, kProVec1Symbols, 101, 9, 0, 2}}) {
        auto v = vlc_from_lengths(p.bits, p.count, p.lengths, {p.symbols, 2, 2}, p.offset);
        ASSERT_TRUE(v.ok());
        // Holds the next code left-aligned in 32 bits. Lengths 1 then 2 would give 0, then
        // 0x80000000, which shifted right by 30 is binary 10. It needs 64 bits because the final
        // sum is 2^32.
        uint64_t code = 0;
        for (size_t i = 0; i < p.count; ++i) {
            const int len = p.lengths[i];
            auto bytes = pack({{static_cast<uint32_t>(code >> (32 - len)), len}});
            BitReader r = reader_over(bytes);
            ASSERT_EQ(v->read(r, p.depth), static_cast<int16_t>(p.symbols[i] + p.offset));
            // With offset -1 a stored symbol 0 reads as -1, the same value as a pattern without a
            // code; the position tells them apart, as a failed read consumes nothing.
            ASSERT_EQ(r.position(), static_cast<size_t>(len));
            code += uint64_t{1} << (32 - len);
        }
        // Reaching exactly 2^32 shows that the lengths fill the code space with no gap or excess.
        EXPECT_EQ(code, uint64_t{1} << 32);
    }
}

}  // namespace

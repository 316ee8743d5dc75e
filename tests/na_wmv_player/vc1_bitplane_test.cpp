#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "na_wmv_player/vc1_bitplane.h"
#include "na_wmv_player/vc1_sequence.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::MsbBits;
using wmv_decoder::vlc::BitReader;

namespace {

// The Norm-6 code of a tile whose six bits (bit 0 first, in raster order of the tile) are `tile`.
std::string norm6(uint32_t tile) {
    std::string s;
    for (int b = kNorm6[tile].length - 1; b >= 0; --b) s += ((kNorm6[tile].code >> b) & 1) ? '1' : '0';
    return s;
}

std::string plane_text(const Bitplane& p) {
    std::string s;
    for (uint8_t b : p) s += static_cast<char>('0' + b);
    return s;
}

}  // namespace

// Each case: the plane size, its coded bits (INVERT, IMODE, data) and the plane in raster order.
// The reader must stop exactly at the end of the plane.
TEST(Vc1Bitplane, DecodesEveryMode) {
    struct Case {
        const char* name;
        uint32_t w, h;
        std::string bits;
        const char* plane;
    };
    const Case cases[] = {
        // Norm-2: an odd count reads its first bit plainly; 101 is (0, 1), 100 (1, 0), 11 (1, 1).
        {"norm2 odd", 3, 1, "0 10 1 101", "101"},
        {"norm2 inverted", 3, 1, "1 10 1 101", "010"},
        {"norm2 pair across rows", 2, 3, "0 10 100 11 0", "101100"},
        // Diff-2, INVERT 1 and all coded bits 0: row 0 becomes all 1s, and so does the rest.
        {"diff2 zeros", 2, 2, "1 001 0 0", "1111"},
        // Coded 01 00 with INVERT 1: row 1's second bit sees left 1 and above 0, so it takes INVERT.
        {"diff2 left differs from above", 2, 2, "1 001 101 0", "1011"},
        // Norm-6, 3 × 2: one tile; bits 0, 2 and 5 of the symbol are (0,0), (2,0) and (2,1).
        {"norm6 one tile", 3, 2, "0 11 " + norm6(0b100101), "101001"},
        {"diff6 one tile", 3, 2, "0 0001 " + norm6(0b000001), "111111"},
        // 5 × 3: 2 × 3 tiles at columns 1 and 3, column 0 in col-skip (coded: 1, then 1 0 1).
        {"norm6 2x3 tiles and a skipped column", 5, 3, "0 11 " + norm6(0b000011) + norm6(0b100000) + "1 101",
         "11100" "00000" "10001"},
        // 4 × 5: 3 × 2 tiles from column 1 on rows 1-2 and 3-4, column 0 in col-skip, row 0 from
        // column 1 in row-skip.
        {"norm6 3x2 tiles with row and column skip", 4, 5,
         "0 11 " + norm6(0b111000) + norm6(0b000111) + "1 01010" + "1 011", "0011" "1000" "0111" "1111" "0000"},
        // Row-skip: a 0 clears a row, a 1 is followed by the row's bits.
        {"rowskip", 3, 2, "0 010 0 1101", "000101"},
        {"rowskip inverted", 3, 2, "1 010 0 1101", "111010"},
        // Col-skip: per column a flag, then the column's bits top to bottom.
        {"colskip", 2, 3, "0 011 1011 0", "001010"},
    };
    for (const auto& c : cases) {
        MsbBits b;
        b.put(c.bits);
        vlc::BitReader r(b.bytes);
        auto plane = decode_bitplane(r, c.w, c.h);
        ASSERT_TRUE(plane.has_value()) << c.name;
        EXPECT_FALSE(plane->raw) << c.name;
        EXPECT_EQ(plane_text(plane->bits), c.plane) << c.name;
        EXPECT_EQ(r.position(), b.used) << c.name;
    }
}

TEST(Vc1Bitplane, RawModeLeavesThePlaneToTheMacroblocks) {
    for (const char* bits : {"0 0000", "1 0000"}) {
        MsbBits b;
        b.put(bits).put("111");
        vlc::BitReader r(b.bytes);
        auto plane = decode_bitplane(r, 8, 6);
        ASSERT_TRUE(plane.has_value()) << bits;
        EXPECT_TRUE(plane->raw);
        EXPECT_TRUE(plane->bits.empty());
        EXPECT_EQ(r.position(), 5u);
    }
}

// A plane fails when its bits run out in any mode, or a Norm-6 tile matches no code.
TEST(Vc1Bitplane, FailsOnShortDataAndUnknownTiles) {
    // Each plane whole, then cut at every byte boundary before its end: the cut ones must fail.
    const struct {
        uint32_t w, h;
        std::string bits;
    } whole[] = {
        {4, 4, "0 10 11 11 11 11 11 11 11 11"},
        {6, 2, "0 11 " + norm6(0b101010) + norm6(0b010101)},
        {4, 5, "0 11 " + norm6(0b111000) + norm6(0b000111) + "1 01010" + "1 011"},
        {5, 3, "0 010 1 11111 1 10101 1 00000"},
        {3, 5, "0 011 1 11111 1 10101 1 00000"},
    };
    for (const auto& c : whole) {
        MsbBits full;
        full.put(c.bits);
        {
            vlc::BitReader r(full.bytes);
            ASSERT_TRUE(decode_bitplane(r, c.w, c.h).has_value()) << c.bits;
        }
        for (size_t bytes = 0; bytes * 8 < full.used; ++bytes) {
            const std::vector<uint8_t> cut(full.bytes.begin(), full.bytes.begin() + static_cast<long>(bytes));
            vlc::BitReader r(cut);
            EXPECT_FALSE(decode_bitplane(r, c.w, c.h).has_value()) << c.bits << " cut to " << bytes << " bytes";
        }
    }

    // A 13-bit string with no Norm-6 code as prefix.
    std::optional<uint32_t> unknown;
    for (uint32_t v = 0; v < (1u << 13) && !unknown; ++v) {
        bool matched = false;
        for (uint32_t i = 0; i < kNorm6Count && !matched; ++i)
            matched = (v >> (13 - kNorm6[i].length)) == kNorm6[i].code;
        if (!matched) unknown = v;
    }
    ASSERT_TRUE(unknown.has_value());
    MsbBits b;
    b.put("0 11").put(*unknown, 13).put(0xFFFF, 16);
    vlc::BitReader r(b.bytes);
    EXPECT_FALSE(decode_bitplane(r, 3, 2).has_value());
}

// A plane far larger than the data could describe fails before it is allocated.
TEST(Vc1Bitplane, HugePlaneWithFewBitsFails) {
    for (const char* mode : {"10", "001", "11", "0001"}) {
        MsbBits b;
        b.put("0").put(mode).put(0, 32);
        for (uint32_t side : {100000u, 1u << 31}) {
            vlc::BitReader r(b.bytes);
            EXPECT_FALSE(decode_bitplane(r, side, side).has_value()) << mode << " " << side;
        }
    }
}

TEST(Vc1HeaderReader, UnaryAnd012Reads) {
    const struct {
        const char* bits;
        bool stop;
        uint32_t max;
        uint32_t value;
        uint64_t consumed;
    } unary[] = {
        {"0", false, 3, 0, 1}, {"10", false, 3, 1, 2}, {"110", false, 3, 2, 3}, {"111", false, 3, 3, 3},
        {"1111", false, 3, 3, 3}, {"1", true, 4, 0, 1}, {"0001", true, 4, 3, 4}, {"0000", true, 4, 4, 4},
    };
    for (const auto& c : unary) {
        MsbBits b;
        b.put(c.bits);
        vlc::BitReader r(b.bytes);
        auto v = HeaderReader::read_unary(r, c.stop, c.max, "MVMODE");
        ASSERT_TRUE(v.ok()) << c.bits;
        EXPECT_EQ(v.value(), c.value) << c.bits;
        EXPECT_EQ(r.position(), c.consumed) << c.bits;
    }
    const struct {
        const char* bits;
        uint32_t value;
    } v012[] = {{"0", 0}, {"10", 1}, {"11", 2}};
    for (const auto& c : v012) {
        MsbBits b;
        b.put(c.bits);
        vlc::BitReader r(b.bytes);
        auto v = HeaderReader::read_012(r, "TRANSACFRM");
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), c.value) << c.bits;
    }
    // Running out names the field.
    vlc::BitReader empty;
    auto e = HeaderReader::read_unary(empty, true, 4, "MVMODE");
    ASSERT_TRUE(e.is_error());
    EXPECT_EQ(e.error().message(), "truncated VC-1 MVMODE");
    const std::vector<uint8_t> ones = {0xFF};
    vlc::BitReader r = vlc::reader_at(ones, 7);
    auto t = HeaderReader::read_012(r, "CONDOVER");
    ASSERT_TRUE(t.is_error());
    EXPECT_EQ(t.error().message(), "truncated VC-1 CONDOVER");
}

// The plain twin of the Norm-6 table: the first code of the list whose bits match, tried by length
// from 1 up (zeros supplied past the end), consumed; none consumes nothing.
namespace {

std::optional<uint32_t> search_code_list(BitReader& r, std::span<const uint16_t> codes, std::span<const uint8_t> lengths) {
    const unsigned longest = *std::max_element(lengths.begin(), lengths.end());
    for (unsigned n = 1; n <= longest; ++n) {
        const uint32_t bits = r.peek(n);
        for (size_t i = 0; i < codes.size(); ++i) {
            if (lengths[i] == n && codes[i] == bits) {
                r.skip(n);
                return static_cast<uint32_t>(i);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The Norm-6 lookup table against the code list searched by length: random bits read tile code
// after tile code to the end give the same symbols, failures and positions.
TEST(Vc1Bitplane, Norm6TableMatchesListSearch) {
    std::vector<uint16_t> codes;
    std::vector<uint8_t> lengths;
    for (uint32_t i = 0; i < kNorm6Count; ++i) {
        codes.push_back(static_cast<uint16_t>(kNorm6[i].code));
        lengths.push_back(kNorm6[i].length);
    }
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> data(1 + rng() % 24);
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 2 ? rng() : rng() & rng());
        BitReader fast(data), plain(data);
        while (!plain.at_end()) {
            const uint64_t left = plain.bits_left();
            auto want = search_code_list(plain, codes, lengths);
            if (want && lengths[*want] > left) want.reset();
            ASSERT_EQ(read_norm6_code(fast), want) << "round " << round;
            if (!want) {  // the bitplane is given up: what was taken does not matter, go on a bit later
                plain.skip(1);
                fast.set_position(plain.position());
                continue;
            }
            ASSERT_EQ(fast.position(), plain.position());
        }
    }
}

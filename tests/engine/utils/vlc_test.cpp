#include "engine/utils/vlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using lumo::utils::BitReader;
using lumo::utils::Slack;
using lumo::utils::Vlc;
using lumo::utils::VlcCode;

// Packs codes (bits, length) most significant bit first.
std::vector<uint8_t> pack(const std::vector<std::pair<uint32_t, unsigned>>& codes) {
    std::vector<uint8_t> out;
    size_t bit = 0;
    for (auto [code, len] : codes)
        for (unsigned i = len; i-- > 0; ++bit) {
            if (bit / 8 >= out.size()) out.push_back(0);
            if ((code >> i) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    return out;
}

// The plain twin of the table: the code of the list that the next bits start with (zeros past the
// end), by a search over the list; null for none.
const VlcCode* linear_find(const std::vector<VlcCode>& codes, const BitReader& r) {
    for (const VlcCode& c : codes)
        if (c.length > 0 && r.peek(c.length) == c.code) return &c;
    return nullptr;
}

// A random prefix-free code: a tree grown by splitting random leaves, some leaves then dropped so
// that patterns without a code come up.
std::vector<VlcCode> random_code(std::mt19937& rng, unsigned longest) {
    std::vector<VlcCode> leaves = {{0, 0, 0}};
    const size_t count = std::min<size_t>(2 + rng() % 120, size_t{1} << longest);
    while (leaves.size() < count) {
        const size_t i = rng() % leaves.size();
        if (leaves[i].length >= longest) continue;
        const VlcCode c = leaves[i];
        leaves[i] = {c.code << 1, static_cast<uint8_t>(c.length + 1), 0};
        leaves.push_back({(c.code << 1) | 1, static_cast<uint8_t>(c.length + 1), 0});
    }
    std::vector<VlcCode> out;
    for (const VlcCode& c : leaves)
        if (rng() % 6 != 0) out.push_back({c.code, c.length, static_cast<int16_t>(rng() % 30000)});
    return out;
}

// Both reads against the search over the code list on random code sets and random data, for every
// slack, to the end of the data and past it: the same symbols, and the position after each code.
// A pattern without a code gives -1 in both reads (what it takes depends on the levels; the
// fixtures below pin it down), after which the twin follows the table's position.
TEST(Vlc, ReadsMatchSearchOverTheCodeList) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const unsigned bits = 1 + rng() % 10;
        const std::vector<VlcCode> codes = random_code(rng, std::min(3 * bits, 26u));
        auto built = Vlc::build(bits, codes);
        ASSERT_TRUE(built.ok()) << built.error().message();
        const Vlc& vlc = built.value();
        std::vector<uint8_t> data(1 + rng() % 24);
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        const Slack slack = Slack(std::array{0, 8, 64}[rng() % 3]);
        for (const bool before_end : {false, true}) {
            BitReader fast(data, slack), plain(data, slack);
            for (int step = 0; step < 400 && fast.position() < data.size() * 8 + 70; ++step) {
                const VlcCode* want = linear_find(codes, plain);
                const uint64_t left = plain.bits_left();
                const int got = before_end ? vlc.read_before_end(fast) : vlc.read(fast);
                if (!want) {
                    ASSERT_EQ(got, -1) << "round " << round;
                    plain.set_position(fast.position());
                    if (fast.at_end()) break;
                    fast.skip(1);
                    plain.skip(1);
                    continue;
                }
                plain.skip(want->length);
                const bool cut = before_end && want->length > left;
                ASSERT_EQ(got, cut ? -1 : want->symbol) << "round " << round << " step " << step;
                ASSERT_EQ(fast.position(), plain.position()) << "round " << round << " step " << step;
            }
        }
    }
}

// A table of three levels with a first level of 2 bits: 1 | 01 | 0011 | 00101 | 001001 | 000000.
// A pattern without a code takes the bits of the levels passed, not those of the level it ends in.
TEST(Vlc, LevelsTakenForPatternsWithoutCodes) {
    const std::vector<VlcCode> codes = {{0b1, 1, 10},    {0b01, 2, 11},     {0b0011, 4, 12},
                                        {0b00101, 5, 13}, {0b001001, 6, 14}, {0b000000, 6, 15}};
    auto vlc = Vlc::build(2, codes);
    ASSERT_TRUE(vlc.ok()) << vlc.error().message();
    struct Case {
        std::vector<std::pair<uint32_t, unsigned>> bits;
        int max_depth;
        int symbol;  // -2: a sub-table's start
        uint64_t taken;
    };
    for (const Case& c : {Case{{{0b001001, 6}}, 3, 14, 6}, Case{{{0b00101, 5}}, 3, 13, 5},
                          Case{{{0b000000, 6}}, 3, 15, 6},
                          Case{{{0b0001, 4}}, 3, -1, 2},     // 00, then 01: no code under 00
                          Case{{{0b001000, 6}}, 3, -1, 4},   // 00, 10, then 00: none on the third level
                          Case{{{0b000001, 6}}, 3, -1, 4},   // 00, 00, then 01
                          Case{{{0b001001, 6}}, 2, -2, 2}}) {  // stopped after two levels
        const std::vector<uint8_t> data = pack(c.bits);
        BitReader r(data, Slack::byte);
        const int got = vlc->read(r, c.max_depth);
        if (c.symbol == -2)
            EXPECT_GE(got, 4);  // past the first level's four entries
        else
            EXPECT_EQ(got, c.symbol);
        EXPECT_EQ(r.position(), c.taken) << c.symbol;
    }
}

// Near the end: `read` lets the zeros past the end complete a code; `read_before_end` refuses it and
// takes its bits as far as the reader's slack lets them go.
TEST(Vlc, CodesTheDataEndsInside) {
    const std::vector<VlcCode> codes = {{0b1, 1, 1}, {0b01, 2, 2}, {0b000, 3, 3}, {0b001, 3, 4}};
    auto vlc = Vlc::build(2, codes);
    ASSERT_TRUE(vlc.ok());
    const uint8_t data[] = {0b10000000};  // 1, then 0000000 and the end
    for (Slack slack : {Slack::none, Slack::byte}) {
        BitReader a(data, slack), b(data, slack);
        EXPECT_EQ(vlc->read(a), 1);
        EXPECT_EQ(vlc->read_before_end(b), 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(vlc->read(a), 3);
            EXPECT_EQ(vlc->read_before_end(b), 3);
        }
        EXPECT_EQ(vlc->read(a), 3);  // 0 and two zeros past the end
        EXPECT_EQ(a.position(), slack == Slack::none ? 8u : 10u);
        EXPECT_EQ(vlc->read_before_end(b), -1);
        EXPECT_EQ(b.position(), slack == Slack::none ? 8u : 10u);
    }
}

TEST(Vlc, BuildRefusesBadCodeLists) {
    struct Case {
        unsigned bits;
        std::vector<VlcCode> codes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {0, {{0, 1, 0}}, "VLC first level of 0 bits"},
        {17, {{0, 1, 0}}, "VLC first level of 17 bits"},
        {2, {{0, 7, 0}}, "VLC code of 7 bits"},
        {2, {{5, 2, 0}}, "VLC code 5 wider than its 2 bits"},
        {2, {{0b1, 1, 0}, {0b10, 2, 1}}, "overlapping VLC codes 1/1 and 2/2"},
        {3, {{0b101, 3, 0}, {0b101, 3, 1}}, "overlapping VLC codes 5/3 and 5/3"},
        {3, {{0b0, 1, 0}, {0b1, 1, 1}, {0b11, 2, 2}}, "overlapping VLC codes 1/1 and 3/2"},
    };
    for (const Case& c : cases) {
        auto v = Vlc::build(c.bits, c.codes);
        ASSERT_TRUE(v.is_error()) << c.error;
        EXPECT_EQ(v.error().message(), c.error);
    }
    // Codes of length 0 are no codes; an empty list reads -1 everywhere, as does the empty table.
    auto empty = Vlc::build(4, std::vector<VlcCode>{{0, 0, 5}});
    ASSERT_TRUE(empty.ok());
    const uint8_t ones[] = {0xFF};
    BitReader r(ones);
    EXPECT_EQ(empty->read(r), -1);
    EXPECT_EQ(Vlc().read(r), -1);
    EXPECT_EQ(r.position(), 0u);
    // Sixteen-bit codes under a one-bit first level need more levels than three.
    std::vector<VlcCode> long_codes = {{0, 16, 0}};
    EXPECT_TRUE(Vlc::build(1, long_codes).is_error());
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_tables.h"

using namespace wmv_decoder::vc1;

namespace {

struct Table {
    std::string name;
    const Code* codes;
    uint32_t count;
    bool complete;
    unsigned longest;
};

std::string bits_of(const Code& c) {
    std::string bits;
    for (int b = c.length - 1; b >= 0; --b) bits += ((c.code >> b) & 1) ? '1' : '0';
    return bits;
}

}  // namespace

// Every generated code table against the properties its data file was checked for: the expected
// count and longest code, no code a prefix of another, complete except the two mid-rate AC sets
// and the Norm-6 tile code.
TEST(Vc1Tables, AreCompletePrefixFreeCodes) {
    std::vector<Table> tables;
    const uint32_t ac_counts[8] = {186, 169, 133, 149, 103, 103, 163, 175};
    const unsigned ac_longest[8] = {15, 0, 0, 0, 0, 0, 16, 23};  // 0: not pinned
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(kAcCodingSets[i]->count, ac_counts[i]) << i;
        tables.push_back({"ac" + std::to_string(i), kAcCodingSets[i]->codes, kAcCodingSets[i]->count, i != 4 && i != 5,
                          ac_longest[i]});
    }
    const unsigned dc_longest[4] = {24, 23, 26, 25};
    for (int i = 0; i < 4; ++i) tables.push_back({"dc" + std::to_string(i), kDc[i], kDcCount, true, dc_longest[i]});
    tables.push_back({"cbpcy i", kCbpcyI, kCbpcyICount, true, 13});
    const unsigned cbp_longest[4] = {13, 14, 13, 9};
    for (int i = 0; i < 4; ++i) tables.push_back({"cbpcy p" + std::to_string(i), kCbpcyP[i], kCbpcyPCount, true, cbp_longest[i]});
    const unsigned mv_longest[4] = {14, 14, 12, 15};
    for (int i = 0; i < 4; ++i) tables.push_back({"mv" + std::to_string(i), kMvData[i], kMvDataCount, true, mv_longest[i]});
    const unsigned ttmb_longest[3] = {12, 8, 11}, ttblk_longest[3] = {5, 4, 4}, sbp_longest[3] = {6, 5, 5};
    for (int i = 0; i < 3; ++i) {
        tables.push_back({"ttmb" + std::to_string(i), kTtmb[i], kTtmbCount, true, ttmb_longest[i]});
        tables.push_back({"ttblk" + std::to_string(i), kTtblk[i], kTtblkCount, true, ttblk_longest[i]});
        tables.push_back({"subblkpat" + std::to_string(i), kSubblkpat[i], kSubblkpatCount, true, sbp_longest[i]});
    }
    tables.push_back({"norm6", kNorm6, kNorm6Count, false, 13});

    for (const auto& tab : tables) {
        uint64_t kraft = 0;  // in units of 2^-32
        unsigned longest = 0;
        std::map<std::string, uint32_t> seen;
        for (uint32_t i = 0; i < tab.count; ++i) {
            const Code& c = tab.codes[i];
            ASSERT_GT(c.length, 0) << tab.name;
            ASSERT_LE(c.length, 26) << tab.name;
            EXPECT_EQ(c.symbol, i) << tab.name << ": listed by symbol";
            seen[bits_of(c)] = i;
            kraft += uint64_t{1} << (32 - c.length);
            longest = std::max<unsigned>(longest, c.length);
        }
        ASSERT_EQ(seen.size(), tab.count) << tab.name << ": repeated code";
        // In sorted order a prefix sorts right before the codes it starts.
        for (auto it = seen.begin(); std::next(it) != seen.end(); ++it)
            EXPECT_FALSE(std::next(it)->first.starts_with(it->first)) << tab.name << ": " << it->first;
        if (tab.complete) {
            EXPECT_EQ(kraft, uint64_t{1} << 32) << tab.name;
        } else {
            EXPECT_LT(kraft, uint64_t{1} << 32) << tab.name;
        }
        if (tab.longest) {
            EXPECT_EQ(longest, tab.longest) << tab.name;
        }
    }
}

// Norm-6 is the one incomplete bitplane code: its shortest code is the empty tile, and the free
// prefix 00001111 leads to no tile.
TEST(Vc1Tables, Norm6LeavesPrefixesUnused) {
    EXPECT_EQ(bits_of(kNorm6[0]), "1");
    for (uint32_t i = 0; i < kNorm6Count; ++i) EXPECT_FALSE(bits_of(kNorm6[i]).starts_with("00001111")) << i;
}

// The escape maxima the decoder builds for each AC set follow from the set's run/level lists; the
// escape is the last code and only entries from last_start on end the block.
TEST(Vc1Tables, AcMaximaFollowTheRunLevelLists) {
    const auto built = CodeTables::get();
    const uint32_t last_starts[8] = {119, 99, 85, 81, 67, 58, 126, 109};
    for (int s = 0; s < 8; ++s) {
        const RunLevelSource& set = *kAcCodingSets[s];
        const auto& table = *built->ac_coding_sets[s];
        EXPECT_EQ(set.last_start, last_starts[s]) << s;
        EXPECT_EQ(table.last_start, set.last_start) << s;
        EXPECT_EQ(table.n, set.count - 1) << s;
        uint8_t max_level[2][65] = {}, max_run[2][65] = {};
        for (uint32_t i = 0; i + 1 < set.count; ++i) {
            const int last = i >= set.last_start ? 1 : 0;
            ASSERT_LT(set.runs[i], 65);
            ASSERT_LT(set.levels[i], 65);
            ASSERT_GT(set.levels[i], 0);
            max_level[last][set.runs[i]] = std::max(max_level[last][set.runs[i]], set.levels[i]);
            max_run[last][set.levels[i]] = std::max(max_run[last][set.levels[i]], set.runs[i]);
        }
        for (int last = 0; last < 2; ++last)
            for (int k = 0; k < 65; ++k) {
                EXPECT_EQ(table.max_level[last][k], max_level[last][k]) << s << " last " << last << " run " << k;
                EXPECT_EQ(table.max_run[last][k], max_run[last][k]) << s << " last " << last << " level " << k;
            }
    }
    // Known values of the high rate intra set.
    EXPECT_EQ(built->ac_coding_sets[6]->max_level[0][0], 56);
    EXPECT_EQ(built->ac_coding_sets[6]->max_run[1][1], 16);
}

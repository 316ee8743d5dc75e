#include "na_wmv_player/vlc.h"
#include "na_wmv_player/vlc_tree.h"
#include "na_wmv_player/decoder.h"
#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/wmv2_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace wmv_decoder;
using vlc::BitReader;
using vlc_tree::VlcTree;

TEST(BitReader, ReadsMsbFirstAndStopsAtTheEnd) {
    const uint8_t one[] = {0xA5};
    BitReader r(one);
    EXPECT_EQ(r.read_bits(0), 0u);
    EXPECT_EQ(r.read_bits(8), 0xA5u);
    EXPECT_EQ(r.read_bits(0), 0u);
    EXPECT_FALSE(r.read_bits(1).has_value());

    BitReader nine(one);
    EXPECT_FALSE(nine.read_bits(9).has_value());
    EXPECT_TRUE(nine.at_end());

    const uint8_t two[] = {0x12, 0x34};
    BitReader at(two, 4);
    EXPECT_EQ(at.position(), 4u);
    EXPECT_EQ(at.peek(12), 0x234u);
    EXPECT_EQ(at.peek(16), 0x2340u);  // zeros past the end
    at.skip(100);
    EXPECT_TRUE(at.at_end());
    EXPECT_EQ(at.bit_or_zero(), 0u);
}

// The whole-word peek against the byte-by-byte one at every position of random buffers of every
// short length, so that both the word load and the fall-back near the end are taken.
TEST(BitReader, WordPeekMatchesBytePeek) {
    std::mt19937 rng(13);
    for (size_t size = 0; size <= 20; ++size) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        for (uint64_t pos = 0; pos <= size * 8; ++pos) {
            BitReader r(data, pos);
            for (unsigned n = 0; n <= 32; ++n) ASSERT_EQ(r.peek(n), r.peek_near_end(n)) << size << " " << pos << " " << n;
        }
    }
}

TEST(VlcTable, LooksUpShortCodesEvenInTheLastBits) {
    const vlc::VlcItem items[] = {{0b0, 1, 7}, {0b10, 2, 8}, {0b110, 3, 9}};
    vlc::VlcTable t(items, 3);
    const uint8_t data[] = {0b10011000};
    BitReader r(data);
    EXPECT_EQ(t.read(r), 8);
    EXPECT_EQ(t.read(r), 7);
    EXPECT_EQ(t.read(r), 9);
    EXPECT_EQ(t.read(r), 7);  // two bits left, read as 0 0 0
    const uint8_t bad[] = {0xE0};
    BitReader rb(bad);
    EXPECT_FALSE(t.read(rb).has_value());
    EXPECT_EQ(rb.position(), 0u);
}

// The plain twin of VlcTable::read: one look into the whole table of 2^bits entries.
std::optional<int32_t> whole_table_read(const vlc::VlcTable& t, BitReader& r) {
    const vlc::VlcEntry& e = t.entries()[r.peek(t.bits())];
    if (e.length == 0) return std::nullopt;
    r.skip(e.length);
    return e.symbol;
}

// The two-level lookup against the whole table for every VC-1 table: random bits read code after
// code to the end of the data give the same symbols, failures and positions.
TEST(VlcTable, TwoLevelReadMatchesWholeTable) {
    const auto tables = vc1::CodeTables::get();
    std::vector<const vlc::VlcTable*> all;
    for (const auto* list : {&tables->cbpcy_p_tables, &tables->mv_diff_tables, &tables->ttmb_tables,
                             &tables->ttblk_tables, &tables->subblkpat_tables})
        for (const auto& t : *list) all.push_back(&t);
    std::mt19937 rng(3);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> data(1 + rng() % 64);
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        for (const vlc::VlcTable* t : all) {
            BitReader fast(data), plain(data);
            while (!plain.at_end()) {
                const auto want = whole_table_read(*t, plain);
                ASSERT_EQ(t->read(fast), want) << "round " << round << " table bits " << t->bits();
                ASSERT_EQ(fast.position(), plain.position());
                if (!want) {  // an invalid code consumes nothing: step over one bit
                    plain.skip(1);
                    fast.skip(1);
                }
            }
        }
    }
}

TEST(VlcTree, EndsOnMissingBranchesAndAtTheEndOfData) {
    VlcTree t;
    t.insert(0b1, 1, 1);
    t.insert(0b01, 2, 2);
    t.insert(0b0011, 4, 3);  // 000x and 0010 have no code
    t.finish();
    const uint8_t data[] = {0b10110011, 0b00100000};
    BitReader r(data);
    EXPECT_EQ(t.read(r), 1u);
    EXPECT_EQ(t.read(r), 2u);
    EXPECT_EQ(t.read(r), 1u);
    EXPECT_EQ(t.read(r), 3u);
    EXPECT_FALSE(t.read(r).has_value());  // 0010: no branch
    // A valid prefix at the end of the data is no code.
    const uint8_t tail[] = {0x00};
    BitReader rt(tail, 6);
    EXPECT_FALSE(t.read(rt).has_value());
}

// The lookup table against the plain walk: random code sets (short and long codes past the table's
// bits, gaps, codes that are prefixes of others) read from random data until either stops; every
// symbol, failure and position after it agree, also in the last bits of the data.
TEST(VlcTree, TableReadMatchesPlainWalk) {
    std::mt19937 rng(77);
    for (int round = 0; round < 400; ++round) {
        VlcTree t;
        const int codes = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < codes; ++i) {
            const unsigned length = 1 + rng() % 16;
            t.insert(static_cast<uint32_t>(rng()) & ((1u << length) - 1), length, rng() % 3 == 0 ? rng() : rng() % 200);
        }
        t.finish();
        std::vector<uint8_t> data(1 + rng() % 24);
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        BitReader fast(data, rng() % 8), plain = fast;
        while (true) {
            const auto a = t.read(fast), b = t.read_plain(plain);
            ASSERT_EQ(a, b) << "round " << round;
            ASSERT_EQ(fast.position(), plain.position()) << "round " << round;
            if (!a) break;
        }
    }
}

// The generated tables against the properties their data files were checked for: prefix-free codes
// of the expected counts, complete where the format's table is.
TEST(Wmv2Tables, AreCompletePrefixFreeCodes) {
    namespace t = wmv2_tables;
    struct Table {
        std::string name;
        const t::Code* codes;
        uint32_t count;
        bool complete;
    };
    std::vector<Table> tables = {{"intra mb", t::kIntraMb, 64, true}};
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 2; ++k) tables.push_back({"dc" + std::to_string(s) + std::to_string(k), t::kDc[s * 2 + k], 120, true});
    for (int i = 0; i < 4; ++i) tables.push_back({"inter mb" + std::to_string(i), t::kInterMb[i], 128, true});
    for (int i = 0; i < 2; ++i) tables.push_back({"mv" + std::to_string(i), t::kMv[i], 1100, true});
    const uint32_t rl_counts[6] = {133, 186, 103, 149, 169, 103};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(t::kRunLevel[i].count, rl_counts[i]);
        // Tables 2 and 5 leave one prefix unused.
        tables.push_back({"rl" + std::to_string(i), t::kRunLevel[i].codes, t::kRunLevel[i].count, i != 2 && i != 5});
    }
    for (const auto& tab : tables) {
        double kraft = 0;
        std::map<std::string, uint32_t> seen;
        for (uint32_t i = 0; i < tab.count; ++i) {
            const auto& c = tab.codes[i];
            ASSERT_GT(c.length, 0) << tab.name;
            ASSERT_LE(c.length, 32) << tab.name;
            std::string bits;
            for (int b = c.length - 1; b >= 0; --b) bits += ((c.code >> b) & 1) ? '1' : '0';
            seen[bits] = i;
            kraft += 1.0 / double(uint64_t{1} << c.length);
        }
        ASSERT_EQ(seen.size(), tab.count) << tab.name << ": repeated code";
        // In sorted order a prefix sorts right before the codes it starts.
        for (auto it = seen.begin(); std::next(it) != seen.end(); ++it)
            EXPECT_FALSE(std::next(it)->first.starts_with(it->first)) << tab.name << ": " << it->first;
        if (tab.complete) EXPECT_DOUBLE_EQ(kraft, 1.0) << tab.name;
        else EXPECT_LT(kraft, 1.0) << tab.name;
    }
    // The shortest motion vector code of both tables is the zero vector.
    for (int i = 0; i < 2; ++i) {
        const auto* best = std::min_element(t::kMv[i], t::kMv[i] + 1100, [](auto& a, auto& b) { return a.length < b.length; });
        EXPECT_EQ(best->symbol, 0x2020);
    }
}

TEST(Wmv2Tables, RunLevelMaximaFollowTheTables) {
    auto tables = decoder::Wmv2Tables::get();
    // Table 0 (low motion intra): the largest level of run 0 is 16 (last 0) and 4 (last 1); the
    // longest run of level 1 is 20 (last 0) and 26 (last 1).
    const auto& t0 = tables->wmv2_rl_tables[0];
    EXPECT_EQ(t0.n, 132u);
    EXPECT_EQ(t0.last_start, 85u);
    EXPECT_EQ(t0.max_level[0][0], 16);
    EXPECT_EQ(t0.max_level[1][0], 4);
    EXPECT_EQ(t0.max_run[0][1], 20);
    EXPECT_EQ(t0.max_run[1][1], 26);
    EXPECT_EQ(t0.max_run[0][0], 0);
}

}  // namespace

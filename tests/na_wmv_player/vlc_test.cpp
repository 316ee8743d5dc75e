#include "na_wmv_player/vlc.h"
#include "na_wmv_player/decoder.h"
#include "na_wmv_player/msmpeg4_codes.h"
#include "na_wmv_player/msmpeg4_tables.h"
#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_tables.h"
#include "na_wmv_player/wmv2_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace wmv_decoder;
using vlc::BitReader;

// Every code of every VC-1 and WMV2 table reads back as its symbol with its exact length, also as
// the last bits of the data, so that none of the tables fell back to the empty table.
TEST(DecoderTables, EveryCodeReadsBack) {
    struct Table {
        std::string name;
        const vlc::Vlc* vlc;
        std::vector<std::pair<uint32_t, uint8_t>> codes;  // by symbol
    };
    std::vector<Table> all;
    const auto add = [&](std::string name, const vlc::Vlc& v, const auto* codes, uint32_t count) {
        Table t{std::move(name), &v, {}};
        for (uint32_t i = 0; i < count; ++i) {
            if (t.codes.size() <= codes[i].symbol) t.codes.resize(codes[i].symbol + 1u);
            t.codes[codes[i].symbol] = {codes[i].code, codes[i].length};
        }
        all.push_back(std::move(t));
    };
    const auto& shared = msmpeg4::SharedCodes::get();
    add("msmpeg4 intra mb", shared.intra_mb_table, msmpeg4_tables::kIntraMb, msmpeg4_tables::kIntraMbCount);
    for (int i = 0; i < 4; ++i)
        add("msmpeg4 dc" + std::to_string(i), shared.dc_tables[i / 2][i % 2], msmpeg4_tables::kDc[i],
            msmpeg4_tables::kDcCount);
    for (int i = 0; i < 6; ++i)
        add("msmpeg4 rl" + std::to_string(i), shared.run_level_tables[i].codes, msmpeg4_tables::kRunLevel[i].codes,
            msmpeg4_tables::kRunLevel[i].count);
    const auto vc1 = vc1::CodeTables::get();
    for (int i = 0; i < 4; ++i) {
        add("vc1 cbpcy p" + std::to_string(i), vc1->cbpcy_p_tables[i], vc1::kCbpcyP[i], vc1::kCbpcyPCount);
        add("vc1 mv" + std::to_string(i), vc1->mv_diff_tables[i], vc1::kMvData[i], vc1::kMvDataCount);
    }
    for (int i = 0; i < 3; ++i) {
        add("vc1 ttmb" + std::to_string(i), vc1->ttmb_tables[i], vc1::kTtmb[i], vc1::kTtmbCount);
        add("vc1 ttblk" + std::to_string(i), vc1->ttblk_tables[i], vc1::kTtblk[i], vc1::kTtblkCount);
        add("vc1 subblkpat" + std::to_string(i), vc1->subblkpat_tables[i], vc1::kSubblkpat[i], vc1::kSubblkpatCount);
    }
    for (int i = 0; i < 8; ++i)
        add("vc1 ac" + std::to_string(i), vc1->ac_coding_sets[i]->codes, vc1::kAcCodingSets[i]->codes,
            vc1::kAcCodingSets[i]->count);
    const auto wmv2 = decoder::Wmv2Tables::get();
    for (int i = 0; i < 4; ++i)
        add("wmv2 inter mb" + std::to_string(i), wmv2->wmv2_inter_mb_tables[i], wmv2_tables::kInterMb[i],
            wmv2_tables::kInterMbCount);
    for (int i = 0; i < 2; ++i)
        add("wmv2 mv" + std::to_string(i), wmv2->wmv2_mv_tables[i], wmv2_tables::kMv[i], wmv2_tables::kMvCount);
    for (const Table& t : all) {
        for (uint32_t symbol = 0; symbol < t.codes.size(); ++symbol) {
            const auto [code, length] = t.codes[symbol];
            if (length == 0) continue;
            // The code, then a one: the code alone as the data's last bits, and followed by more.
            std::vector<uint8_t> data((length + 8) / 8 + 1, 0);
            for (unsigned i = 0; i <= length; ++i)
                if (i == length || ((code >> (length - 1 - i)) & 1)) data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            BitReader whole(data);
            ASSERT_EQ(vlc::read_whole_symbol(*t.vlc, whole), symbol) << t.name;
            ASSERT_EQ(whole.position(), length) << t.name;
            auto last = BitReader::first_bits(data, length);
            ASSERT_EQ(vlc::read_whole_symbol(*t.vlc, *last), symbol) << t.name;
            ASSERT_TRUE(last->at_end()) << t.name;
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
    const auto& t0 = tables->shared.run_level_tables[0];
    EXPECT_EQ(t0.n, 132u);
    EXPECT_EQ(t0.last_start, 85u);
    EXPECT_EQ(t0.max_level[0][0], 16);
    EXPECT_EQ(t0.max_level[1][0], 4);
    EXPECT_EQ(t0.max_run[0][1], 20);
    EXPECT_EQ(t0.max_run[1][1], 26);
    EXPECT_EQ(t0.max_run[0][0], 0);
}

}  // namespace

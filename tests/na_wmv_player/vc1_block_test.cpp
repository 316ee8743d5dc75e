#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_tables.h"
#include "na_wmv_player/vc1_transform.h"
#include "tests/support/msb_bits_tail.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::ending_exactly;
using lumo::testing::MsbBits;

namespace {

void put_code(MsbBits& w, const Code& c) { w.put(c.code, c.length); }
void put_ac(MsbBits& w, int set, uint32_t symbol) { put_code(w, kAcCodingSets[set]->codes[symbol]); }
void put_ac_escape(MsbBits& w, int set) { put_ac(w, set, kAcCodingSets[set]->count - 1); }
void put_dc(MsbBits& w, int dctab, bool chroma, uint32_t symbol) { put_code(w, kDc[dctab * 2 + chroma][symbol]); }

// The symbol of `set` with the given run, level and last flag.
uint32_t ac_symbol(int set, uint8_t run, uint8_t level, bool last) {
    const RunLevelSource& s = *kAcCodingSets[set];
    for (uint32_t i = 0; i + 1 < s.count; ++i)
        if (s.runs[i] == run && s.levels[i] == level && (i >= s.last_start) == last) return i;
    ADD_FAILURE() << "no such symbol";
    return 0;
}

BlockPictureFields picture(uint8_t pquant) {
    BlockPictureFields p;
    p.pquant = pquant;
    p.pqindex = pquant;
    return p;
}

struct Reader {
    std::vector<uint8_t> bytes;
    vlc::BitReader r;
    explicit Reader(const MsbBits& w) : bytes(w.bytes), r(bytes) {}
};

}  // namespace

// DC differentials by quantiser (extension bits at quantisers 1 and 2, escapes, no sign after 0) and
// the predictor of the picture's first block, which comes from the neighbour defaults.
TEST(Vc1Block, DcDifferentialAndDefaultPredictor) {
    struct Case {
        int32_t q;
        bool overlap;
        uint32_t symbol;
        uint32_t extra, extra_bits;
        int sign;  // -1: no sign bit written
        int32_t predictor, diff;
    };
    const Case cases[] = {
        {1, false, 5, 2, 2, 0, 512, 19},     {2, false, 5, 1, 1, 0, 256, 10},   {2, false, 5, 1, 1, 1, 256, -10},
        {4, false, 0, 0, 0, -1, 128, 0},     {4, false, 7, 0, 0, 1, 128, -7},   {4, false, 119, 0, 8, 1, 128, 0},
        {1, false, 119, 1000, 10, 0, 512, 1000}, {10, true, 3, 0, 0, 0, 0, 3},  {10, false, 3, 0, 0, 0, 93, 3},
        {-10, true, 3, 0, 0, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "q " << c.q << " symbol " << c.symbol);
        BlockState s(2, 2);
        MsbBits w;
        put_dc(w, 0, false, c.symbol);
        w.put(c.extra, c.extra_bits);
        if (c.sign >= 0) w.put(c.sign, 1);
        const uint64_t end = w.used;
        w.put(0xff, 8);  // must stay unread
        Reader in(w);
        BlockStreamFields seq;
        seq.overlap = c.overlap;
        auto block = s.decode_intra_block(in.r, picture(static_cast<uint8_t>(c.q < 0 ? -c.q : c.q)), seq, 0, 0, 0,
                                          false, c.q, false, true, 0);
        ASSERT_TRUE(block.ok()) << block.error().to_string();
        EXPECT_EQ(in.r.position(), end);
        EXPECT_EQ(s.dc_values[0][0], c.predictor + c.diff);
        EXPECT_EQ(block.value()[0], (c.predictor + c.diff) * dc_step(c.q < 0 ? -c.q : c.q));
        EXPECT_EQ(s.block_intra[0][0], 1);
    }
}

// Block Y3 of the first macroblock predicts from Y1 (above), Y0 (above-left) and Y2 (left): the
// direction follows the smaller gradient, and AC prediction takes the first column or row of the
// predicting block, from the other list when coefficients are stored transposed.
TEST(Vc1Block, SimpleIntraDirectionAndAcPrediction) {
    struct Case {
        int32_t a, c;
        bool transposed;
        int32_t predictor;
        bool left;
    };
    const Case cases[] = {{10, 50, false, 50, true}, {70, 10, false, 70, false},
                          {10, 50, true, 50, true},  {70, 10, true, 70, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a " << c.a << " c " << c.c << " transposed " << c.transposed);
        BlockState s(1, 1);
        s.dc_values[0] = {10, c.a, c.c, 0, 0, 0};
        for (int k = 0; k < 7; ++k) {
            s.ac_top[1][k] = 11 + k;   // Y1's first row
            s.ac_left[1][k] = 91 + k;
            s.ac_top[2][k] = 81 + k;
            s.ac_left[2][k] = 1 + k;   // Y2's first column
        }
        MsbBits w;
        put_dc(w, 0, false, 0);
        Reader in(w);
        BlockStreamFields seq;
        seq.res_fasttx = c.transposed;
        const auto block = s.decode_intra_block(in.r, picture(4), seq, 0, 0, 3, false, 4, true, true, 0);
        ASSERT_TRUE(block.ok()) << block.error().to_string();
        EXPECT_EQ(s.dc_values[0][3], c.predictor);
        // Levels stored: left prediction from Y2's column list (plain) or row list (transposed).
        const auto& src = c.left ? (c.transposed ? s.ac_top[2] : s.ac_left[2]) : (c.transposed ? s.ac_left[1] : s.ac_top[1]);
        const bool column = c.left != c.transposed;
        for (int k = 1; k <= 7; ++k) {
            EXPECT_EQ(block.value()[column ? 8 * k : k], src[k - 1] * 8) << k;
            EXPECT_EQ(block.value()[column ? k : 8 * k], 0) << k;
        }
        // The block keeps its levels before dequantisation.
        EXPECT_EQ(column ? s.ac_left[3][0] : s.ac_top[3][0], src[0]);
    }
}

// Intra blocks of P pictures predict only from intra neighbours, rescaling their levels to the
// block's quantiser.
TEST(Vc1Block, PPictureIntraPrediction) {
    BlockState s(2, 2);
    // Macroblock (1,1) block 0: above is MB (0,1) block 2, left MB (1,0) block 1, above-left MB (0,0) block 3.
    s.dc_values[1][2] = 40;
    s.dc_values[2][1] = 100;
    s.dc_values[0][3] = 7;
    for (int k = 0; k < 7; ++k) s.ac_left[2 * 6 + 1][k] = 8;
    s.mb_quant = {10, 10, 2, 10};
    BlockStreamFields seq;
    auto decode = [&](BlockState& st) {
        MsbBits w;
        put_dc(w, 0, false, 0);
        Reader in(w);
        auto b = st.decode_intra_block(in.r, picture(10), seq, 1, 1, 0, false, 10, true, false, 0);
        EXPECT_TRUE(b.ok());
        return b.ok() ? b.value() : Coefficients{};
    };
    // Neighbours decoded as inter blocks: no predictor and no AC prediction.
    Coefficients plain = decode(s);
    EXPECT_EQ(s.dc_values[3][0], 0);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(plain[i], 0) << i;

    // The left neighbour intra at quantiser 2: DC 100 * 4 / 11 and AC 8 * 3 / 19, both floored.
    s.block_intra[2][1] = 1;
    Coefficients predicted = decode(s);
    EXPECT_EQ(s.dc_values[3][0], 36);
    EXPECT_EQ(predicted[8], 1 * 20);
    EXPECT_EQ(predicted[1], 0);
}

TEST(Vc1Block, EscapeModes) {
    BlockState s(1, 1);
    const int set = 0;
    const uint32_t first = ac_symbol(set, 0, 1, false);
    MsbBits w;
    put_ac_escape(w, set);
    w.put(1, 1);
    put_ac(w, set, first);
    w.put(0, 1);  // mode 1: level 1 + 19
    put_ac_escape(w, set);
    w.put(1, 2);
    put_ac(w, set, first);
    w.put(1, 1);  // mode 2: run 0 + 30 + 1, negative
    Reader in(w);
    auto m1 = s.decode_ac_coeff(in.r, set, 4, false);
    ASSERT_TRUE(m1.ok());
    EXPECT_EQ(m1.value().level, 20);
    EXPECT_EQ(m1.value().run, 0u);
    auto m2 = s.decode_ac_coeff(in.r, set, 4, false);
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(m2.value().level, -1);
    EXPECT_EQ(m2.value().run, 31u);
    EXPECT_FALSE(m2.value().last);
}

// Escape mode 3 reads its field widths once per picture, in the form the quantiser selects.
TEST(Vc1Block, EscapeMode3FieldWidths) {
    struct Case {
        uint8_t pquant;
        bool dquantfrm;
        uint32_t length_code, length_bits;
        uint8_t level_len;
    };
    const Case cases[] = {{7, false, 5, 3, 5},  {7, false, 3, 5, 11}, {8, true, 2, 3, 2},
                          {8, false, 1, 3, 4},  {8, false, 1, 1, 2},  {8, false, 0, 6, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pquant " << int(c.pquant) << " code " << c.length_code);
        BlockState s(1, 1);
        const int set = 3;
        MsbBits w;
        auto code = [&](bool with_lengths, uint32_t run, uint32_t level) {
            put_ac_escape(w, set);
            w.put(0, 2);
            w.put(1, 1);  // last
            if (with_lengths) w.put(c.length_code, c.length_bits).put(2, 2);  // run length 5
            w.put(run, 5).put(1, 1).put(level, c.level_len);
        };
        const uint32_t level = (1u << c.level_len) - 1;
        code(true, 17, level);
        code(false, 3, 1);
        Reader in(w);
        for (uint32_t run : {17u, 3u}) {
            auto a = s.decode_ac_coeff(in.r, set, c.pquant, c.dquantfrm);
            ASSERT_TRUE(a.ok()) << a.error().to_string();
            EXPECT_EQ(a.value().run, run);
            EXPECT_EQ(a.value().level, run == 17 ? -static_cast<int32_t>(level) : -1);
            EXPECT_TRUE(a.value().last);
        }
        EXPECT_EQ(in.r.position(), w.used);
        EXPECT_EQ(s.esc3_level_len, c.level_len);
        s.reset_picture();
        EXPECT_EQ(s.esc3_level_len, 0);
        EXPECT_EQ(s.esc3_run_len, 0);
    }
}

// Each way a block's data can end early or go wrong gives its own error.
TEST(Vc1Block, Failures) {
    const int set = 0;
    const uint32_t first = ac_symbol(set, 0, 1, false);
    using Fill = void (*)(MsbBits&);
    struct Case {
        const char* message;
        bool dc;  // through decode_intra_block at quantiser `q`, else decode_ac_coeff
        uint8_t q;
        Fill fill;
    };
    static uint32_t sym;
    sym = first;
    const Case cases[] = {
        {"invalid WMV3 DC VLC", true, 4, [](MsbBits&) {}},
        {"truncated WMV3 DC escape", true, 4, [](MsbBits& w) { put_dc(w, 0, false, 119); w.put(3, 7); }},
        {"truncated WMV3 DC extension", true, 1, [](MsbBits& w) { put_dc(w, 0, false, 5); w.put(1, 1); }},
        {"truncated WMV3 DC sign", true, 4, [](MsbBits& w) { put_dc(w, 0, false, 5); }},
        {"invalid WMV3 AC VLC", false, 4, [](MsbBits&) {}},
        {"truncated WMV3 AC sign", false, 4, [](MsbBits& w) { put_ac(w, 0, sym); }},
        {"truncated VC-1 escape selector", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 1); }},
        {"invalid WMV3 escaped AC VLC", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(1, 1); }},
        {"nested WMV3 AC escape", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(1, 1); put_ac_escape(w, 0); }},
        {"truncated WMV3 escaped AC sign", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(1, 2); put_ac(w, 0, sym); }},
        {"truncated WMV3 escape3 last", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 2); }},
        {"truncated WMV3 escape3 level length", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(1, 2); }},
        {"truncated WMV3 escape3 extended level length", false, 4,
         [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(0, 3); w.put(1, 1); }},
        {"truncated VC-1 unary", false, 9, [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(0, 5); }},
        {"truncated WMV3 escape3 run length", false, 4, [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(4, 3); w.put(1, 1); }},
        {"truncated WMV3 escape3 run", false, 4,
         [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(4, 3); w.put(0, 2); w.put(1, 2); }},
        {"truncated WMV3 escape3 sign", false, 4,
         [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(4, 3); w.put(0, 2); w.put(1, 3); }},
        {"truncated WMV3 escape3 level", false, 4,
         [](MsbBits& w) { put_ac_escape(w, 0); w.put(0, 3); w.put(4, 3); w.put(0, 2); w.put(1, 3); w.put(0, 1); w.put(5, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        BlockState s(1, 1);
        MsbBits w;
        c.fill(w);
        auto [bytes, offset] = ending_exactly(w);
        vlc::BitReader r = vlc::reader_at(bytes, offset);
        std::string got;
        if (c.dc) {
            auto b = s.decode_intra_block(r, picture(c.q), {}, 0, 0, 0, false, c.q, false, true, 0);
            ASSERT_FALSE(b.ok());
            got = b.error().message();
        } else {
            auto a = s.decode_ac_coeff(r, set, c.q, false);
            ASSERT_FALSE(a.ok());
            got = a.error().message();
        }
        EXPECT_EQ(got, c.message);
    }
}

// A run that passes the block's end ends its coefficients without reading further codes.
TEST(Vc1Block, RunPastTheEndEndsTheBlock) {
    BlockState s(1, 1);
    MsbBits w;
    put_dc(w, 0, false, 0);
    put_ac_escape(w, 0);
    w.put(0, 2).put(0, 1).put(4, 3).put(3, 2).put(63, 6).put(0, 1).put(1, 4);
    const uint64_t end = w.used;
    put_ac(w, 0, 0);
    w.put(0, 1);
    Reader in(w);
    auto b = s.decode_intra_block(in.r, picture(4), {}, 0, 0, 0, true, 4, false, true, 0);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    EXPECT_EQ(in.r.position(), end);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(b.value()[i], 0) << i;
}

// Inter blocks: the transform type from the macroblock or the block, the sub-block pattern, the
// coefficients of the coded parts and the coded pattern handed to the loop filter.
TEST(Vc1Block, InterBlockTypesAndPatterns) {
    // PQUANT 4: quantiser class 0, coding set 7; one coefficient (run 0, level 1, last) per coded part.
    const int set = 7;
    const uint32_t one_last = ac_symbol(set, 0, 1, true);
    struct Case {
        const char* name;
        int32_t tt;
        bool first;
        bool uniform;
        std::vector<std::pair<uint32_t, unsigned>> header;  // bits before the coefficients
        int parts;
        std::vector<int> positions;  // coefficient index of each part's first scan position
        uint8_t transform, pattern;
    };
    const Case cases[] = {
        {"4x4 all quarters", 7, true, true, {{0x1, 1}}, 4, {0, 4, 32, 36}, 7, 15},
        {"4x4 bottom-right", 7, true, true, {{0xe, 5}}, 1, {36}, 7, 1},
        {"8x4 top only from the macroblock", 2, true, true, {}, 1, {0}, 3, 12},
        {"4x8 right only", 4, true, true, {}, 1, {4}, 6, 5},
        {"8x4 pattern read after the first block", 2 | 8, false, true, {{0, 1}}, 2, {0, 32}, 3, 15},
        {"4x8 pattern 10 skips the left", 6 | 8, false, true, {{2, 2}}, 1, {4}, 6, 5},
        {"TTBLK 8x8", -1, true, false, {{0x3, 2}}, 1, {0}, 0, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockState s(1, 1);
        MsbBits w;
        for (auto [v, n] : c.header) w.put(v, n);
        for (int k = 0; k < c.parts; ++k) {
            put_ac(w, set, one_last);
            w.put(0, 1);
        }
        Reader in(w);
        BlockPictureFields pic = picture(4);
        pic.uniform = c.uniform;
        BlockStreamFields seq;
        seq.res_rtm_flag = true;
        auto b = s.decode_inter_block(in.r, pic, seq, 4, c.tt, c.first);
        ASSERT_TRUE(b.ok()) << b.error().to_string();
        EXPECT_EQ(in.r.position(), w.used);
        EXPECT_EQ(b.value().transform, c.transform);
        EXPECT_EQ(b.value().pattern, c.pattern);
        Coefficients expected{};
        for (int p : c.positions) expected[p] = c.uniform ? 8 : 12;
        inverse_transform(expected.data(), c.transform, false);
        EXPECT_EQ(b.value().residual, expected);
    }
}

// (The TTBLK and SUBBLKPAT codes are complete, so every bit string reads as one of them.)
TEST(Vc1Block, InterBlockFailures) {
    struct Case {
        const char* message;
        int32_t tt;
        std::vector<std::pair<uint32_t, unsigned>> bits;
    };
    const Case cases[] = {
        {"truncated VC-1 decode012", 3 | 8, {{1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        BlockState s(1, 1);
        MsbBits w;
        for (auto [v, n] : c.bits) w.put(v, n);
        auto [bytes, offset] = ending_exactly(w);
        vlc::BitReader r = vlc::reader_at(bytes, offset);
        auto b = s.decode_inter_block(r, picture(4), {}, 4, c.tt, false);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), c.message);
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_mv.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::MsbBits;

namespace {

const std::vector<vlc::Vlc>& tables() {
    static const auto t = CodeTables::get();
    return t->mv_diff_tables;
}

// The MVDATA code of `symbol` in table `mvtab`.
MsbBits mvdata(unsigned mvtab, unsigned symbol) {
    MsbBits b;
    b.put(kMvData[mvtab][symbol].code, kMvData[mvtab][symbol].length);
    return b;
}

// A picture's vector state with storage.
struct Field {
    std::vector<MotionVector> block_mv, mb_mv;
    std::vector<uint8_t> intra;
    MvField f;
    Field(uint32_t w, uint32_t h) : block_mv(size_t{w} * h * 4), mb_mv(size_t{w} * h), intra(size_t{w} * h * 6) {
        f = MvField{w, h, block_mv, mb_mv, intra};
    }
    void set(uint32_t row, uint32_t col, unsigned block, MotionVector v) { block_mv[(row * f.mb_width + col) * 4 + block] = v; }
    void set_all(uint32_t row, uint32_t col, MotionVector v) {
        for (unsigned b = 0; b < 4; ++b) set(row, col, b, v);
    }
};

}  // namespace

TEST(Vc1Mv, MvdataElements) {
    struct Case {
        const char* name;
        unsigned mvtab, symbol;
        const char* extra;
        bool quarter;
        MvDiff want;
    };
    const Case cases[] = {
        {"symbol 35 is intra", 0, 35, "", true, {0, 0, true, false}},
        {"symbol 36 is a zero differential with coefficients", 1, 36, "", true, {0, 0, false, true}},
        {"symbol 72 is intra with coefficients", 2, 72, "", true, {0, 0, true, true}},
        // Symbol 0: index 1, x in group 1 (2 bits), y in group 0. 11 → -(1 + 1).
        {"x group 1", 3, 0, "11", true, {-2, 0, false, false}},
        // Symbol 5: index 6, x group 0, y group 1. 10 → +2.
        {"y group 1", 0, 5, "10", true, {0, 2, false, false}},
        // Symbol 4: index 5, x group 5: 8 bits with quarter samples, 7 without.
        {"group 5 quarter", 0, 4, "00000011", true, {-32, 0, false, false}},
        {"group 5 half", 0, 4, "0000010", false, {32, 0, false, false}},
        // Symbol 40: index 41 - 37 = 4 with coefficients: x group 4 (5 bits).
        {"x group 4 with coefficients", 1, 40, "11111", true, {-30, 0, false, true}},
    };
    for (const auto& c : cases) {
        MsbBits b = mvdata(c.mvtab, c.symbol);
        b.put(c.extra);
        vlc::BitReader r(b.bytes);
        auto d = decode_mvdata(r, tables()[c.mvtab], 320, 240, 0, c.quarter);
        ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
        EXPECT_EQ(d.value(), c.want) << c.name;
        EXPECT_EQ(r.position(), b.used) << c.name;
    }
}

// The escape sizes follow the coded size: 112 × 64 with MVRANGE 3 has 8 (9) x bits, as the width
// is below 120, and 10 (11) y bits.
TEST(Vc1Mv, EscapeFieldSizesAndRange) {
    for (bool quarter : {false, true}) {
        const unsigned kx = 8 + quarter, ky = 10 + quarter;
        MsbBits b = mvdata(2, 34);
        b.put((1u << kx) - 1, kx).put(5, ky);
        vlc::BitReader r(b.bytes);
        auto d = decode_mvdata(r, tables()[2], 112, 64, 3, quarter);
        ASSERT_TRUE(d.ok()) << d.error().message();
        EXPECT_EQ(d.value().dx, static_cast<int32_t>((1u << kx) - 1));  // unsigned, not sign-extended
        EXPECT_EQ(d.value().dy, 5);
        EXPECT_EQ(r.position(), b.used);
    }
    const MvRange range = mv_range(112, 64, 3);
    EXPECT_EQ(range.rx, 256);
    EXPECT_EQ(range.ry, 1024);
    const struct {
        uint32_t w, h;
        uint8_t mvrange;
        int32_t rx, ry;
    } ranges[] = {{320, 240, 0, 256, 128}, {320, 240, 1, 512, 256}, {320, 240, 2, 2048, 512},
                  {320, 240, 3, 4096, 1024}, {64, 48, 3, 256, 128}};
    for (const auto& c : ranges) {
        EXPECT_EQ(mv_range(c.w, c.h, c.mvrange).rx, c.rx) << int(c.mvrange);
        EXPECT_EQ(mv_range(c.w, c.h, c.mvrange).ry, c.ry) << int(c.mvrange);
    }
    const struct {
        int32_t v, r, want;
    } wraps[] = {{255, 256, 255}, {256, 256, -256}, {-256, 256, -256}, {-257, 256, 255}, {600, 256, 88},
                 {INT32_MAX, 256, -1}, {INT32_MIN, 4096, 0}};
    for (const auto& c : wraps) EXPECT_EQ(wrap_mv(c.v, c.r), c.want) << c.v;
}

TEST(Vc1Mv, MvdataErrors) {
    // The code of `symbol`, preceded by filler so that it ends on a byte boundary: a reader from
    // the returned bit has nothing after the code.
    auto code_alone = [](unsigned symbol) {
        MsbBits b;
        const unsigned len = kMvData[0][symbol].length;
        b.put(std::string((8 - len % 8) % 8, '1'));
        const uint64_t start = b.used;
        b.put(kMvData[0][symbol].code, len);
        return std::pair{b, start};
    };
    {
        auto [b, start] = code_alone(34);  // escape
        vlc::BitReader r = vlc::reader_at(b.bytes, start);
        auto d = decode_mvdata(r, tables()[0], 320, 240, 0, true);
        ASSERT_TRUE(d.is_error());
        EXPECT_EQ(d.error().message(),
                  "truncated WMV3 MVDATA x escape at bit " + std::to_string(b.used) + ": need 9, left=0");
    }
    {
        auto [b, start] = code_alone(5);  // index 6: x group 0 (no bits), y group 1 (2 bits)
        vlc::BitReader r = vlc::reader_at(b.bytes, start);
        auto d = decode_mvdata(r, tables()[0], 320, 240, 0, true);
        ASSERT_TRUE(d.is_error());
        EXPECT_EQ(d.error().message(), "truncated WMV3 MVDATA y component at bit " + std::to_string(b.used) +
                                           ": index=6 group=1 need=2, left=0");
    }
    {
        // The escape's y field cut: x complete (9 bits), y (8 bits) missing.
        MsbBits b;
        b.put(kMvData[0][34].code, kMvData[0][34].length).put(0, 9);
        const uint64_t y_at = b.used;
        while (b.used % 8 != 0) b.bit(false);
        vlc::BitReader r(b.bytes);
        auto d = decode_mvdata(r, tables()[0], 320, 240, 0, true);
        ASSERT_TRUE(d.is_error());
        EXPECT_EQ(d.error().message(), "truncated WMV3 MVDATA y escape at bit " + std::to_string(y_at) +
                                           ": need 8, left=" + std::to_string(b.used - y_at));
    }
}

// The P predictor: no candidates at the top-left, pull-back of a predictor far to the left, B of a
// 4MV block 0 in column 0, and HYBRIDPRED.
TEST(Vc1Mv, PPredictorRules) {
    const PPrediction p{MvRange{4096, 1024}, false, false};
    {
        Field f(3, 2);
        const std::vector<uint8_t> ones = {0xFF};
        vlc::BitReader r(ones);
        auto v = predict_mv(r, f.f, p, 0, 0, 0, 5, -3, true, false);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), (MotionVector{5, -3}));
        EXPECT_EQ(r.position(), 0u);  // no HYBRIDPRED
        for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(f.block_mv[b], (MotionVector{5, -3}));
        EXPECT_EQ(f.mb_mv[0], (MotionVector{5, -3}));
    }
    {
        // Column 1 of the first row: only the left candidate; -200 pulls back to -60 - 64.
        Field f(3, 2);
        f.set_all(0, 0, {-200, 0});
        vlc::BitReader r;
        auto v = predict_mv(r, f.f, p, 0, 1, 0, 0, 0, true, false);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), (MotionVector{-124, 0}));
    }
    for (bool rtm : {false, true}) {
        // 4MV block 0 in column 0 of row 1: A is block 2 of the macroblock above; B is block 1 of the
        // last macroblock of the row above (RES_RTM_FLAG 0) or block 3 above (1).
        Field f(3, 2);
        f.set(0, 0, 2, {10, 10});
        f.set(0, 2, 1, {20, 20});
        f.set(0, 0, 3, {5, 5});
        vlc::BitReader r;
        PPrediction q = p;
        q.res_rtm_flag = rtm;
        auto v = predict_mv(r, f.f, q, 1, 0, 0, 0, 0, false, false);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), rtm ? (MotionVector{5, 5}) : (MotionVector{10, 10})) << rtm;
        EXPECT_EQ(f.mb_mv[3], v.value());
    }
    const struct {
        const char* bits;
        MotionVector a, c;
        bool a_intra;
        MotionVector want;
        uint64_t consumed;
    } hybrid[] = {
        {"1", {100, 0}, {0, 0}, false, {100, 0}, 1},    // far from the median: the bit picks A
        {"0", {100, 0}, {0, 0}, false, {0, 0}, 1},      // ... or C
        {"1", {20, 0}, {0, 0}, false, {0, 0}, 0},       // close: no bit
        {"1", {0, 0}, {0, 40}, true, {0, 0}, 1},        // intra A counts |predictor|: C is 40 away
    };
    for (const auto& c : hybrid) {
        // Row 1, column 1 of a 3-wide picture: A above, B above-right (0, 0), C left.
        Field f(3, 2);
        f.set_all(0, 1, c.a);
        f.set_all(1, 0, c.c);
        if (c.a_intra)
            for (unsigned b = 0; b < 6; ++b) f.intra[1 * 6 + b] = 1;
        MsbBits b;
        b.put(c.bits);
        vlc::BitReader r(b.bytes);
        auto v = predict_mv(r, f.f, p, 1, 1, 0, 0, 0, true, false);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), c.want) << c.bits << " " << c.a.x;
        EXPECT_EQ(r.position(), c.consumed) << c.bits << " " << c.a.x;
    }
    {
        Field f(3, 2);
        f.set_all(0, 1, {100, 0});
        vlc::BitReader r;
        auto v = predict_mv(r, f.f, p, 1, 1, 0, 0, 0, true, false);
        ASSERT_TRUE(v.is_error());
        EXPECT_EQ(v.error().message(), "truncated WMV3 HYBRIDPRED");
    }
    {
        // Half-sample modes double the differential; the sum wraps into the range.
        Field f(3, 2);
        vlc::BitReader r;
        PPrediction half{MvRange{256, 128}, true, false};
        auto v = predict_mv(r, f.f, half, 0, 0, 0, 100, -70, true, false);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value(), (MotionVector{200, 116}));
        // An intra 1MV macroblock stores zeros everywhere.
        auto i = predict_mv(r, f.f, half, 0, 0, 0, 100, -70, true, true);
        ASSERT_TRUE(i.ok());
        EXPECT_EQ(i.value(), (MotionVector{}));
        EXPECT_EQ(f.block_mv[3], (MotionVector{}));
        EXPECT_EQ(f.mb_mv[0], (MotionVector{}));
    }
}

TEST(Vc1Mv, BDirectAndPredictedVectors) {
    const std::vector<MotionVector> anchor = {{5, -3}};
    BPrediction p;
    p.range = {4096, 1024};
    p.bfraction = {1, 2};
    p.mb_width = 1;
    p.mb_height = 1;
    p.anchor_mvs = anchor;
    auto q = direct_mvs(p, 0, 0);
    EXPECT_EQ(q.first, (MotionVector{3, -1}));
    EXPECT_EQ(q.second, (MotionVector{-2, 2}));
    p.half_pel = true;
    auto h = direct_mvs(p, 0, 0);
    EXPECT_EQ(h.first, (MotionVector{2, -2}));
    EXPECT_EQ(h.second, (MotionVector{-2, 2}));
    EXPECT_EQ(bfraction_scale({7, 8}), 224);
    EXPECT_EQ(bfraction_scale({0, 1}), 0);

    // Direct vectors are clamped to the picture: -60 - 64·col at most to the left.
    const std::vector<MotionVector> far = {{-4000, 4000}};
    p.half_pel = false;
    p.anchor_mvs = far;
    p.bfraction = {7, 8};
    auto clamped = direct_mvs(p, 0, 0);
    EXPECT_EQ(clamped.first, (MotionVector{-60, 60}));

    // Simple/Main B pictures pull back with 32 units per macroblock: column 3 with a left vector of
    // -200 gives -28 - 96 = -124; Advanced keeps -200 (192 - 200 = -8 is inside).
    std::vector<MotionVector> forward(8), backward(8);
    forward[2] = {-200, 0};
    BPrediction b;
    b.range = {4096, 1024};
    b.bfraction = {1, 2};
    b.mb_width = 8;
    b.mb_height = 2;
    b.forward = forward;
    b.backward = backward;
    for (Profile profile : {Profile::Main, Profile::Advanced}) {
        b.profile = profile;
        auto v = predict_b_mv(b, 0, 3, {1, 0}, {0, 0}, false, BPredictionType::Forward, false);
        EXPECT_EQ(v.first, (MotionVector{profile == Profile::Advanced ? -199 : -123, 0}));
        EXPECT_EQ(v.second, (MotionVector{}));  // no anchor: the direct vector is 0
    }
    EXPECT_EQ(predict_b_mv(b, 0, 3, {1, 0}, {0, 0}, false, BPredictionType::Interpolated, true).first,
              (MotionVector{}));
}

TEST(Vc1Mv, BMedianPredictor) {
    // 3 × 2 list: above (1, 1) = (4, 4), above-right (1, 2)... row 1, col 1: A = (0,1), B = (0,2), C = (1,0).
    std::vector<MotionVector> list = {{1, 9}, {4, 4}, {8, -8}, {2, 0}, {}, {}};
    EXPECT_EQ(predict_mv_median(list, 3, 1, 1), (MotionVector{4, 0}));
    // Last column: B is above-left.
    EXPECT_EQ(predict_mv_median(list, 3, 1, 2), (MotionVector{4, 0}));
    // First row: the left vector, or zero at column 0.
    EXPECT_EQ(predict_mv_median(list, 3, 0, 2), (MotionVector{4, 4}));
    EXPECT_EQ(predict_mv_median(list, 3, 0, 0), (MotionVector{}));
    // One macroblock wide: just above.
    std::vector<MotionVector> column = {{7, 7}, {}};
    EXPECT_EQ(predict_mv_median(column, 1, 1, 0), (MotionVector{7, 7}));
}

namespace {

// The P predictor as the formulas, with grid positions split by division: the slow twin of
// predict_mv, whose neighbours (also those that wrap to an earlier grid row) must be the same.
MotionVector plain_p_predict(const Field& fl, const PPrediction& p, uint32_t row, uint32_t col, unsigned block,
                             bool one_mv, int32_t dx, int32_t dy, vlc::BitReader& r) {
    const MvField& f = fl.f;
    const int64_t stride = int64_t{f.mb_width} * 2 + 1;
    const unsigned at = one_mv ? 0 : block;
    const int64_t here = (int64_t{row} * 2 + (at >> 1)) * stride + int64_t{col} * 2 + (at & 1);
    auto available = [&](int64_t i) { return i >= 0 && i % stride != stride - 1 && i / stride < int64_t{f.mb_height} * 2; };
    auto index = [&](int64_t i) { return static_cast<size_t>((i / stride / 2) * f.mb_width + (i % stride) / 2); };
    auto sub = [&](int64_t i) { return static_cast<unsigned>((i / stride % 2) * 2 + (i % stride) % 2); };
    auto mv = [&](int64_t i) { return f.block_mv[index(i) * 4 + sub(i)]; };
    const bool last_col = col + 1 == f.mb_width;
    int64_t offset = one_mv ? (last_col ? -1 : 2)
                            : block == 0 ? (col > 0 ? -1 : (p.res_rtm_flag ? 1 : -2))
                            : block == 1 ? (last_col ? -1 : 1)
                            : block == 2 ? 1 : -1;
    const int64_t a = here - stride, b = a + offset, c = here - 1;
    const bool ha = available(a), hb = available(b), hc = available(c);
    const MotionVector va = ha ? mv(a) : MotionVector{}, vb = hb ? mv(b) : MotionVector{}, vc = hc ? mv(c) : MotionVector{};
    auto med = [](int32_t x, int32_t y, int32_t z) { return std::max(std::min(x, y), std::min(std::max(x, y), z)); };
    MotionVector pred;
    if (int{ha} + int{hb} + int{hc} >= 2) pred = {med(va.x, vb.x, vc.x), med(va.y, vb.y, vc.y)};
    else if (ha) pred = va;
    else if (hc) pred = vc;
    const int64_t qx = int64_t{col} * 64 + (!one_mv && (block & 1) ? 32 : 0);
    const int64_t qy = int64_t{row} * 64 + (!one_mv && (block & 2) ? 32 : 0);
    const int64_t lo = one_mv ? -60 : -28;
    auto pull = [&](int64_t q, int64_t v, int64_t hi) { return static_cast<int32_t>(std::clamp(q + v, lo, hi) - q); };
    pred.x = pull(qx, pred.x, int64_t{f.mb_width} * 64 - 4);
    pred.y = pull(qy, pred.y, int64_t{f.mb_height} * 64 - 4);
    if (ha && hc) {
        auto distance = [&](int64_t i, MotionVector v) -> int64_t {
            if (f.block_intra[index(i) * 6 + sub(i)]) return std::abs(pred.x) + std::abs(pred.y);
            return std::abs(int64_t{pred.x} - v.x) + std::abs(int64_t{pred.y} - v.y);
        };
        if (distance(a, va) > 32 || distance(c, vc) > 32) pred = r.read_bit() ? va : vc;
    }
    const int32_t scale = p.half_pel ? 2 : 1;
    return {wrap_mv(pred.x + scale * dx, p.range.rx), wrap_mv(pred.y + scale * dy, p.range.ry)};
}

}  // namespace

// predict_mv against its slow twin on random fields of random small sizes (one macroblock wide
// included), every macroblock and block, 1MV and 4MV, with and without RES_RTM_FLAG.
TEST(Vc1Mv, PPredictorMatchesPlainFormulas) {
    std::mt19937 rng(8);
    for (int round = 0; round < 300; ++round) {
        const uint32_t w = 1 + rng() % 5, h = 1 + rng() % 4;
        Field fl(w, h);
        for (auto& v : fl.block_mv) v = {static_cast<int32_t>(rng() % 200) - 100, static_cast<int32_t>(rng() % 200) - 100};
        for (auto& b : fl.intra) b = rng() % 5 == 0;
        const PPrediction p{mv_range(w * 16, h * 16, static_cast<uint8_t>(rng() % 4)), rng() % 2 == 0, rng() % 2 == 0};
        std::vector<uint8_t> bits(64);
        for (auto& b : bits) b = static_cast<uint8_t>(rng());
        for (uint32_t row = 0; row < h; ++row)
            for (uint32_t col = 0; col < w; ++col)
                for (unsigned block = 0; block < 5; ++block) {
                    const bool one_mv = block == 4;
                    const unsigned b = one_mv ? 0 : block;
                    const int32_t dx = static_cast<int32_t>(rng() % 64) - 32, dy = static_cast<int32_t>(rng() % 64) - 32;
                    const std::vector<MotionVector> before = fl.block_mv;
                    vlc::BitReader plain_bits(bits), fast_bits(bits);
                    const MotionVector want = plain_p_predict(fl, p, row, col, b, one_mv, dx, dy, plain_bits);
                    auto got = predict_mv(fast_bits, fl.f, p, row, col, b, dx, dy, one_mv, false);
                    ASSERT_TRUE(got.ok());
                    ASSERT_EQ(got.value().x, want.x) << round << " " << row << "," << col << " block " << block;
                    ASSERT_EQ(got.value().y, want.y) << round << " " << row << "," << col << " block " << block;
                    ASSERT_EQ(fast_bits.position(), plain_bits.position());
                    fl.block_mv = before;  // keep the random neighbours for the next block
                }
    }
}

/*
 * Checks VC-1 motion compensation from single interpolation kernels up to whole macroblocks.
 * Simple sample-by-sample reference functions compute the expected value, and the tests compare
 * the decoder's interpolators with them on random planes. Hand-worked tables cover rounding,
 * chroma vectors and intensity compensation, where a random comparison would not show which rule
 * failed. The last two tests compare each fast kernel with its plain form instead. Random tests
 * use fixed seeds, so a reported round number can be reproduced, but adding or removing a draw
 * changes all later rounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "na_wmv_player/vc1_mc.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;

namespace {

// ---- Slow twins: the formulas sample by sample, every read clamped into the plane ----

struct Plane {
    // Rows are packed without padding, so w is also the distance from one row to the next.
    std::vector<uint8_t> data;
    uint32_t w, h;
    int at(int64_t x, int64_t y) const {
        // Both sizes must be at least 1: they are unsigned, so w - 1 would wrap for an empty
        // plane. The 64-bit position lets vectors far outside clamp to the edge without overflow.
        x = std::clamp<int64_t>(x, 0, w - 1);
        y = std::clamp<int64_t>(y, 0, h - 1);
        return data[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
    }
    SourcePlane view() const { return SourcePlane{data, w, h, w}; }
};

uint8_t clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// dx and dy count in steps of 1/f, and the four weights add up to f * f. With f = 4, dx = 2 and dy
// = 0, the left and right samples weigh 8 each and the sum is divided by 16.
uint8_t bilinear_ref(const Plane& p, int64_t x, int64_t y, int dx, int dy, int f, int r) {
    const int k = f == 8 && r == 1 ? 28 : f * f / 2 - r;
    const int sum = (f - dx) * (f - dy) * p.at(x, y) + dx * (f - dy) * p.at(x + 1, y) + (f - dx) * dy * p.at(x, y + 1) +
                    dx * dy * p.at(x + 1, y + 1) + k;
    return clip(sum / (f * f));
}

// Rows are indexed by the fraction in quarters. The quarter rows add up to 64 and mirror each
// other, the half row adds up to 16, hence the different shifts in bicubic_ref.
const int kTap[4][4] = {{0, 16, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};

// Returns the raw filter sum, unrounded and possibly negative, because the caller's shift and
// rounding depend on whether a second pass follows.
int vtaps(const Plane& p, int64_t x, int64_t y, int f) {
    return kTap[f][0] * p.at(x, y - 1) + kTap[f][1] * p.at(x, y) + kTap[f][2] * p.at(x, y + 1) +
           kTap[f][3] * p.at(x, y + 2);
}
int htaps(const Plane& p, int64_t x, int64_t y, int f) {
    return kTap[f][0] * p.at(x - 1, y) + kTap[f][1] * p.at(x, y) + kTap[f][2] * p.at(x + 1, y) +
           kTap[f][3] * p.at(x + 2, y);
}

// A zero fraction in one direction skips that pass altogether, so the sample goes through one
// rounding instead of two. Vertical and horizontal passes use different rounding terms and can't
// be swapped.
uint8_t bicubic_ref(const Plane& p, int64_t x, int64_t y, int fx, int fy, int r) {
    if (fx == 0 && fy == 0) return static_cast<uint8_t>(p.at(x, y));
    if (fx == 0) return fy == 2 ? clip((vtaps(p, x, y, 2) + 8 - 1 + r) >> 4) : clip((vtaps(p, x, y, fy) + 32 - 1 + r) >> 6);
    if (fy == 0) return fx == 2 ? clip((htaps(p, x, y, 2) + 8 - r) >> 4) : clip((htaps(p, x, y, fx) + 32 - r) >> 6);
    const int sh[4] = {0, 5, 1, 5};
    // The first shift leaves exactly a gain of 128 for the final >> 7. Two halves have gain 16 *
    // 16 = 256, so s = 1; a half and a quarter give 1024 and s = 3; two quarters give 4096 and s =
    // 5.
    const int s = (sh[fx] + sh[fy]) >> 1;
    int t[4];
    // The vertical pass runs first, over the four columns from x - 1 to x + 2 that the horizontal
    // taps need. Its results stay unclipped: clamping to 0..255 here would lose overshoot that the
    // second pass may cancel, and would cut off the extra scale.
    for (int i = 0; i < 4; ++i) t[i] = (vtaps(p, x - 1 + i, y, fy) + (1 << (s - 1)) - 1 + r) >> s;
    const int sum = kTap[fx][0] * t[0] + kTap[fx][1] * t[1] + kTap[fx][2] * t[2] + kTap[fx][3] * t[3];
    return clip((sum + 64 - r) >> 7);
}

// Takes the generator by reference, so successive planes differ while the whole sequence still
// follows from the seed.
Plane random_plane(std::mt19937& rng, uint32_t w, uint32_t h) {
    Plane p{std::vector<uint8_t>(size_t{w} * h), w, h};
    for (auto& v : p.data) v = static_cast<uint8_t>(rng());
    return p;
}

// A plane whose samples vary only along one direction: `line` repeated, line[1] at position 4.
Plane lines(const std::vector<uint8_t>& line, bool vertical) {
    // With a line of four samples, positions 3 to 6 hold line[0] to line[3]. These are the four
    // samples the bicubic taps read for position 4.
    Plane p{std::vector<uint8_t>(16 * 16), 16, 16};
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) p.data[y * 16 + x] = line[((vertical ? y : x) + 1) % line.size()];
    return p;
}

}  // namespace

// The fast interpolators (direct reads inside the plane, an edge-replicated window elsewhere)
// against the slow twins on random planes, positions inside, across and far outside the edges,
// every fraction and both rounding values; bytes beside the output block stay untouched.
TEST(Vc1Mc, InterpolatorsMatchTheirSlowTwins) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        // Sizes from 1 to 40 include planes smaller than the block, where one block crosses
        // opposite edges at once.
        const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 40;
        const Plane p = random_plane(rng, w, h);
        const unsigned n = rng() % 2 ? 16 : 8;
        // Positions start between 30 samples before the plane and 29 past its size, so some blocks
        // lie wholly outside.
        const int64_t x = static_cast<int64_t>(rng() % (w + 60)) - 30, y = static_cast<int64_t>(rng() % (h + 60)) - 30;
        const int r = static_cast<int>(rng() % 2);
        // Three spare bytes at the end of each output row act as guards.
        const size_t stride = n + 3;
        std::vector<uint8_t> out(stride * n, 0xA5);
        const bool bicubic = rng() % 2;
        const int fx = static_cast<int>(rng() % 4), fy = static_cast<int>(rng() % 4);
        const bool chroma = rng() % 2;
        const int f = chroma ? 8 : 4;
        // The luma grid has f = 4 and is given only half positions, 0 or 2. The chroma grid has f
        // = 8 and takes the quarter positions as 0, 2, 4 or 6.
        const int dx = chroma ? 2 * (fx & 3) : fx & 2, dy = chroma ? 2 * (fy & 3) : fy & 2;
        if (bicubic) interpolate_bicubic(p.view(), x, y, fx, fy, r, out, stride, n);
        else interpolate_bilinear(p.view(), x, y, dx, dy, f, r, out, stride, n);
        for (unsigned i = 0; i < n; ++i) {
            for (unsigned j = 0; j < stride; ++j) {
                const uint8_t got = out[i * stride + j];
                if (j >= n) {
                    ASSERT_EQ(got, 0xA5) << "guard byte written, round " << round;
                    continue;
                }
                // i counts rows and j columns, so j goes with x and i with y.
                const uint8_t want = bicubic ? bicubic_ref(p, x + j, y + i, fx, fy, r)
                                             : bilinear_ref(p, x + j, y + i, dx, dy, f, r);
                ASSERT_EQ(got, want) << (bicubic ? "bicubic" : "bilinear") << " round " << round << " at " << i
                                     << "," << j << " pos " << x << "," << y << " frac " << fx << "," << fy
                                     << " r " << r;
            }
        }
    }
}

// The rounding rules: vertical-only bicubic rounds with 2^(k-1) - 1 + R, horizontal-only with
// 2^(k-1) - R, so R moves the two in opposite directions; bilinear uses F²/2 - R, and chroma
// with R = 1 uses 28.
TEST(Vc1Mc, RoundingControl) {
    const struct {
        const char* name;
        std::vector<uint8_t> line;  // samples at offsets -1, 0, +1, +2 along the filter
        bool vertical;
        int fx, fy, r;
        uint8_t want;
    } cases[] = {
        {"half vertical R0", {1, 0, 1, 0}, true, 0, 2, 0, 0},   // (8 + 7) >> 4
        {"half vertical R1", {1, 0, 1, 0}, true, 0, 2, 1, 1},   // (8 + 8) >> 4
        {"half horizontal R0", {1, 0, 1, 0}, false, 2, 0, 0, 1},  // (8 + 8) >> 4
        {"half horizontal R1", {1, 0, 1, 0}, false, 2, 0, 1, 0},  // (8 + 7) >> 4
        {"quarter vertical R0", {1, 0, 2, 0}, true, 0, 1, 0, 0},  // (32 + 31) >> 6
        {"quarter vertical R1", {1, 0, 2, 0}, true, 0, 1, 1, 1},
        {"quarter horizontal R0", {1, 0, 2, 0}, false, 1, 0, 0, 1},  // (32 + 32) >> 6
        {"quarter horizontal R1", {1, 0, 2, 0}, false, 1, 0, 1, 0},
        {"overshoot clamps high", {0, 255, 255, 0}, false, 1, 0, 0, 255},
        {"undershoot clamps low", {255, 0, 0, 255}, true, 0, 2, 0, 0},
    };
    for (const auto& c : cases) {
        const Plane p = lines(c.line, c.vertical);
        uint8_t out = 0;
        // A block of a single sample at (4, 4) isolates one filter result, with line[1] as the
        // sample at offset 0.
        interpolate_bicubic(p.view(), 4, 4, c.fx, c.fy, c.r, std::span<uint8_t>(&out, 1), 1, 1);
        EXPECT_EQ(out, c.want) << c.name;
    }
    const struct {
        const char* name;
        uint8_t p00, p01, p10, p11;
        int dx, dy, f, r;
        uint8_t want;
    } bilinear[] = {
        {"luma half R0", 0, 1, 0, 1, 2, 0, 4, 0, 1},      // (8 + 8) / 16
        {"luma half R1", 0, 1, 0, 1, 2, 0, 4, 1, 0},      // (8 + 7) / 16
        {"chroma centre R0", 1, 1, 0, 0, 4, 4, 8, 0, 1},  // (32 + 32) / 64
        {"chroma centre R1", 1, 1, 0, 0, 4, 4, 8, 1, 0},  // (32 + 28) / 64
    };
    for (const auto& c : bilinear) {
        // p00 and p01 form the top row, p10 and p11 the bottom one, so dx blends within a row and
        // dy between the rows.
        Plane p{std::vector<uint8_t>{c.p00, c.p01, c.p10, c.p11}, 2, 2};
        uint8_t out = 0;
        interpolate_bilinear(p.view(), 0, 0, c.dx, c.dy, c.f, c.r, std::span<uint8_t>(&out, 1), 1, 1);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

// A flat reference predicts itself at every fraction and rounding.
TEST(Vc1Mc, FlatPlanesStayFlat) {
    // Holds because the weights add up to the divisor and the rounding term is smaller than it.
    // For 255 at two half fractions the first pass gives (4080 + r) >> 1 = 2040, the second (32640
    // + 64 - r) >> 7 = 255.
    for (int v : {0, 1, 128, 254, 255}) {
        Plane p{std::vector<uint8_t>(20 * 20, static_cast<uint8_t>(v)), 20, 20};
        for (int fx = 0; fx < 4; ++fx)
            for (int fy = 0; fy < 4; ++fy)
                for (int r = 0; r < 2; ++r) {
                    std::array<uint8_t, 256> out{};
                    // This block crosses the left and bottom edges of the 20 by 20 plane, the
                    // bilinear one below crosses the right and top edges.
                    interpolate_bicubic(p.view(), -5, 3, fx, fy, r, out, 16, 16);
                    for (uint8_t o : out) ASSERT_EQ(o, v) << fx << fy << r;
                    interpolate_bilinear(p.view(), 7, -9, 2 * fx, 2 * fy, 8, r, out, 16, 16);
                    for (uint8_t o : out) ASSERT_EQ(o, v) << fx << fy << r;
                }
    }
    // An empty plane reads as zeros.
    std::array<uint8_t, 64> out;
    // A value other than zero, so the check proves that zeros were written.
    out.fill(9);
    interpolate_bicubic(SourcePlane{}, 0, 0, 1, 1, 0, out, 8, 8);
    for (uint8_t o : out) ASSERT_EQ(o, 0);
}

TEST(Vc1Mc, ChromaVectorDerivation) {
    const struct {
        int32_t luma;
        bool fast, second;
        int32_t want;
    } cases[] = {
        {6, false, false, 3}, {6, true, false, 2},   {6, true, true, 4},    {-6, true, false, -2},
        {-6, true, true, -4}, {7, false, false, 4},  {-1, false, false, 0}, {-5, false, false, -2},
        {5, false, false, 2}, {-3, false, false, -2}, {4, true, false, 2},  {-7, true, false, -4},
    };
    // The plain result halves the luma value and rounds up only at a fraction of three quarters.
    // With fast set, an odd result moves to an even one, towards zero, or away from zero when
    // second is set: 6 gives 3, then 2 or 4.
    for (const auto& c : cases)
        EXPECT_EQ(chroma_mv_component(c.luma, c.fast, c.second), c.want)
            << c.luma << " fast " << c.fast << " second " << c.second;
}

TEST(Vc1Mc, FourMvChromaSource) {
    using Mvs = std::array<MotionVector, 4>;
    const struct {
        Mvs mvs;
        std::array<bool, 4> intra;
        std::optional<MotionVector> want;
    } cases[] = {
        {{{{1, -1}, {2, -2}, {3, -3}, {10, -10}}}, {false, false, false, false}, MotionVector{2, -2}},
        {{{{-3, 5}, {99, 99}, {0, 0}, {99, 99}}}, {false, true, false, true}, MotionVector{-1, 2}},
        {{{{4, 0}, {8, 2}, {99, 99}, {6, 1}}}, {false, false, true, false}, MotionVector{6, 1}},
        {{{{4, 0}, {8, 2}, {6, 1}, {5, 5}}}, {true, true, true, false}, std::nullopt},
    };
    // Four inter vectors give the mean of the middle two per component, truncated towards zero: 1,
    // 2, 3, 10 give (2 + 3) / 2 = 2. Three give the median, two the mean, and one gives no vector.
    // The 99s belong to intra blocks and must not count.
    for (const auto& c : cases) EXPECT_EQ(chroma_source_mv_4mv(c.mvs, c.intra), c.want);

    // With one inter block the chroma is left alone and (0, 0) comes back.
    YuvFrame frame = YuvFrame::make(32, 32), ref = YuvFrame::make(32, 32);
    std::fill(ref.y.begin(), ref.y.end(), 77);
    std::fill(ref.u.begin(), ref.u.end(), 50);
    const McSettings s{MvMode::OneMv, false, 0};
    // Row 1, column 1 puts the macroblock at luma (16, 16) and chroma (8, 8). make() leaves luma
    // at 16 and chroma at 128, so those values mark samples that were not predicted.
    const MotionVector back = mc_4mv(frame, ref, 1, 1, {{{}, {}, {}, {}}}, {true, true, true, false}, s);
    EXPECT_EQ(back, (MotionVector{}));
    EXPECT_EQ(frame.y[24 * 32 + 24], 77);  // block 3 predicted
    EXPECT_EQ(frame.y[16 * 32 + 16], 16);  // block 0 (intra) untouched
    EXPECT_EQ(frame.u[8 * 16 + 8], 128);
    // With all four inter the chroma follows and the returned vector is the halved source.
    const MotionVector v = mc_4mv(frame, ref, 1, 1, {{{7, 6}, {7, 6}, {7, 6}, {7, 6}}}, {false, false, false, false}, s);
    // Halving gives (7 + 1) >> 1 = 4 for the three-quarter fraction of 7, and 6 >> 1 = 3.
    EXPECT_EQ(v, (MotionVector{4, 3}));
    EXPECT_EQ(frame.u[8 * 16 + 8], 50);
}

// Macroblock prediction writes exactly the macroblock's luma and chroma; vectors far outside read
// replicated edges.
TEST(Vc1Mc, MacroblockPrediction) {
    std::mt19937 rng(9);
    YuvFrame ref = YuvFrame::make(48, 32);
    for (auto& v : ref.y) v = static_cast<uint8_t>(rng());
    for (auto& v : ref.u) v = static_cast<uint8_t>(rng());
    for (auto& v : ref.v) v = static_cast<uint8_t>(rng());
    const Plane ry{ref.y, 48, 32}, ru{ref.u, 24, 16};
    for (MvMode mode : {MvMode::OneMv, MvMode::OneMvHalfPelBilinear}) {
        // The vectors cover zero, a small negative fraction, one far beyond the left and bottom
        // edges (-1000 and 225 whole samples) and one that crosses the right edge.
        for (MotionVector mv : {MotionVector{0, 0}, MotionVector{-5, 3}, MotionVector{-4000, 900}, MotionVector{13, -7}}) {
            YuvFrame frame = YuvFrame::make(48, 32);
            const McSettings s{mode, true, 1};
            mc_luma(frame, ref, LumaTarget{1, 2, false, 0, false}, mv, s);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 48; ++x) {
                    // The target is macroblock row 1, column 2; outside it the frame must keep its
                    // initial 16.
                    const bool inside = x >= 32 && y >= 16;
                    // The arithmetic shift and the mask split negative vectors consistently: -5
                    // gives -2 whole samples and 3 quarters, that is -1.25. Half-sample mode keeps
                    // only bit 1 of the fraction, so 13 is read as 3 whole samples with no
                    // fraction.
                    const uint8_t want =
                        !inside ? 16
                        : mode == MvMode::OneMv
                            ? bicubic_ref(ry, int64_t{x} + (mv.x >> 2), int64_t{y} + (mv.y >> 2), mv.x & 3, mv.y & 3, 1)
                            : bilinear_ref(ry, int64_t{x} + (mv.x >> 2), int64_t{y} + (mv.y >> 2), mv.x & 2, mv.y & 2, 4,
                                           1);
                    ASSERT_EQ(frame.y[y * 48 + x], want) << x << "," << y << " mv " << mv.x << "," << mv.y;
                }
            // Uses the fast derivation because the settings above enable it. For -5 it yields -2,
            // which the check below splits into -1 whole sample and 4 eighths, or -0.5.
            const int32_t cx = chroma_mv_component(mv.x, true, false), cy = chroma_mv_component(mv.y, true, false);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 24; ++x) {
                    const bool inside = x >= 16 && y >= 8;
                    // Chroma is expected to be bilinear in both modes, even where luma is bicubic.
                    const uint8_t want = !inside ? 128
                                                 : bilinear_ref(ru, int64_t{x} + (cx >> 2), int64_t{y} + (cy >> 2), (2 * cx) & 6,
                                                                (2 * cy) & 6, 8, 1);
                    ASSERT_EQ(frame.u[y * 24 + x], want) << x << "," << y << " mv " << mv.x << "," << mv.y;
                }
        }
    }
}

// An interpolated B macroblock is the mean of both predictions, rounded up.
TEST(Vc1Mc, InterpolatedBMacroblockAverages) {
    YuvFrame a = YuvFrame::make(32, 32), b = YuvFrame::make(32, 32), frame = YuvFrame::make(32, 32);
    std::fill(a.y.begin(), a.y.end(), 10);
    std::fill(b.y.begin(), b.y.end(), 13);
    std::fill(a.u.begin(), a.u.end(), 200);
    std::fill(b.u.begin(), b.u.end(), 201);
    // Both references are flat, so the vectors cannot change the result and only the averaging
    // shows: (10 + 13 + 1) >> 1 = 12 for luma and (200 + 201 + 1) >> 1 = 201 for chroma.
    predict_inter_mb(frame, a, b, 1, 0, {4, 4}, {-8, 0}, McSettings{MvMode::OneMv, false, 0});
    EXPECT_EQ(frame.y[16 * 32], 12);
    EXPECT_EQ(frame.y[31 * 32 + 15], 12);
    EXPECT_EQ(frame.y[0], 16);
    EXPECT_EQ(frame.u[8 * 16], 201);
    EXPECT_EQ(frame.u[0], 128);
}

TEST(Vc1Mc, IntensityCompensation) {
    // Scale 0 inverts the picture: luma 100 becomes 255 - 100 = 155. Other scales multiply by
    // (scale + 32) / 64, so 32 is neutral. Shifts from 32 up count as negative: 63 means -1 and
    // turns 77 into 76. Chroma ignores the shift and scales around 128.
    const struct {
        uint8_t scale, shift;
        int y_in, y_out, u_in, u_out;
    } cases[] = {
        {0, 0, 0, 255, 0, 255},    {0, 0, 100, 155, 100, 156}, {32, 0, 77, 77, 77, 77},
        {32, 63, 77, 76, 30, 30},  {32, 63, 0, 0, 255, 255},   {63, 10, 200, 255, 200, 235},
        {1, 0, 100, 52, 100, 114}, {0, 32, 100, 219, 10, 246},
    };
    for (const auto& c : cases) {
        // A 2 by 2 frame has one sample in each chroma plane, so index 0 covers chroma completely.
        YuvFrame f = YuvFrame::make(2, 2);
        f.y[0] = static_cast<uint8_t>(c.y_in);
        f.u[0] = static_cast<uint8_t>(c.u_in);
        f.v[0] = static_cast<uint8_t>(c.u_in);
        apply_intensity_compensation(f, c.scale, c.shift);
        EXPECT_EQ(f.y[0], c.y_out) << int(c.scale) << "/" << int(c.shift);
        EXPECT_EQ(f.u[0], c.u_out) << int(c.scale) << "/" << int(c.shift);
        EXPECT_EQ(f.v[0], c.u_out) << int(c.scale) << "/" << int(c.shift);
    }
}

// The fast interpolation kernels against their plain forms on random windows, every fraction, both
// rounding values and block sizes 4, 8 and 16, written into a wider output whose guard bytes
// (around and between the rows) must stay untouched.
TEST(Vc1Mc, FastKernelsMatchPlainKernels) {
    std::mt19937 rng(77);
    for (int round = 0; round < 4000; ++round) {
        const unsigned n = std::array<unsigned, 3>{4, 8, 16}[rng() % 3];
        const ptrdiff_t stride = n + 3 + static_cast<ptrdiff_t>(rng() % 8);
        // Room for the bicubic taps, which reach one sample before the block and two past it in
        // both directions.
        std::vector<uint8_t> window(static_cast<size_t>(stride) * (n + 3));
        // About a quarter of the samples are 0 or 255, which drives the filters into overshoot and
        // tests their clamping.
        for (auto& v : window) v = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 2) * 255 : rng());
        const int r = static_cast<int>(rng() % 2);
        const ptrdiff_t out_stride = n + 5;
        std::vector<uint8_t> fast(static_cast<size_t>(out_stride) * (n + 2), 0x5A), plain = fast;
        // Starts one row down and one column in, leaving a guard row above and below, one guard
        // byte left of each row and four to its right.
        uint8_t* const fast_out = fast.data() + out_stride + 1;
        uint8_t* const plain_out = plain.data() + out_stride + 1;
        const bool bicubic = rng() % 2;
        if (bicubic) {
            const int fx = static_cast<int>(rng() % 4), fy = static_cast<int>(rng() % 4);
            // One row and one column into the window, so that offset -1 stays inside the buffer.
            // The bilinear kernels read only forwards and start at the window itself.
            const uint8_t* origin = window.data() + stride + 1;
            bicubic_block(origin, stride, fx, fy, r, fast_out, out_stride, n);
            bicubic_block_plain(origin, stride, fx, fy, r, plain_out, out_stride, n);
        } else {
            // F = 2 is WMV2's half-sample grid; half fractions are the averaging cases.
            const int f = std::array<int, 3>{2, 4, 8}[rng() % 3];
            // Half of the draws give 0 or f / 2, so the averaging cases come up often even at f =
            // 8, where a uniform draw would rarely pick them for both directions.
            const auto fraction = [&] {
                return static_cast<int>(rng() % 2 ? (rng() % 2) * (f / 2) : rng() % static_cast<unsigned>(f));
            };
            const int dx = fraction(), dy = fraction();
            bilinear_block(window.data(), stride, dx, dy, f, r, fast_out, out_stride, n);
            bilinear_block_plain(window.data(), stride, dx, dy, f, r, plain_out, out_stride, n);
        }
        // Compares the whole buffers, guards included: both started from the same 0x5A fill.
        ASSERT_EQ(fast, plain) << (bicubic ? "bicubic" : "bilinear") << " round " << round << " n " << n;
    }
}

// The fast average of two blocks against its plain twin: both inputs at their own strides, the
// output beside guard bytes, and the output written over the first input.
TEST(Vc1Mc, FastAverageMatchesPlainAverage) {
    std::mt19937 rng(78);
    for (int round = 0; round < 2000; ++round) {
        const unsigned n = std::array<unsigned, 3>{4, 8, 16}[rng() % 3];
        // Three independent strides, so a kernel that steps one block by another's stride fails.
        const ptrdiff_t a_stride = n + rng() % 5, b_stride = n + rng() % 5, out_stride = n + 3;
        std::vector<uint8_t> a(static_cast<size_t>(a_stride) * n), b(static_cast<size_t>(b_stride) * n);
        for (auto& v : a) v = static_cast<uint8_t>(rng());
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        std::vector<uint8_t> fast(static_cast<size_t>(out_stride) * (n + 2), 0x5A), plain = fast;
        average_block(a.data(), a_stride, b.data(), b_stride, fast.data() + out_stride + 1, out_stride, n);
        average_block_plain(a.data(), a_stride, b.data(), b_stride, plain.data() + out_stride + 1, out_stride, n);
        ASSERT_EQ(fast, plain) << "round " << round << " n " << n;
        std::vector<uint8_t> in_place = a;
        // The output uses a_stride here because it lies exactly over the first input. Each input
        // sample must therefore be read before its place is overwritten.
        average_block(in_place.data(), a_stride, b.data(), b_stride, in_place.data(), a_stride, n);
        // The two results have different layouts, so they are compared sample by sample, with the
        // plain one offset by its guard row and column.
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n; ++c)
                ASSERT_EQ(in_place[r * a_stride + c], plain[(r + 1) * out_stride + 1 + c]) << "in place, round " << round;
    }
}

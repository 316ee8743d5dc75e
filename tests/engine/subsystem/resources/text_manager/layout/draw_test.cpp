/*
 * Checks glyph drawing by comparing the bytes of small RGBA rasters with values worked out by hand
 * or by a plain reference loop. Stub glyph chains supply bitmaps of known size and coverage, so no
 * font is involved; the drawing calls place them by pen and baseline and blend them into a byte
 * vector owned by the test. The hand-worked cases pin rounding, clipping, outline radius and
 * shadow offset, while the randomised ones compare with blend_alphas_plain. Their generators have
 * constant seeds, so a failing round comes back on the next run.
 */
#include "engine/subsystem/resources/text_manager/layout/draw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// A chain whose every glyph is one fully covered pixel at the pen and baseline.
class DotChain final : public GlyphChain {
public:
    FaceMetrics metrics(char32_t) override { return {}; }
    // Coverage is filled in when asked for; otherwise the bitmap still carries its size, which is
    // enough to work out a box. With both offsets 0 the pixel lies directly above the baseline:
    // pen 4 and baseline 5 ink pixel (4, 4).
    GlyphBitmap glyph(char32_t, float, bool with_coverage) override {
        GlyphBitmap g{1, 1, 0, 0, 1.0f, {}};
        if (with_coverage) g.coverage = {255};
        return g;
    }
};

// One pixel before and after a blend. Colour is not multiplied by alpha: coverage 1 onto an empty
// pixel leaves the full 10, 20, 30 beside an alpha of 1.
struct Blend {
    std::array<uint8_t, 4> before;
    uint8_t coverage;
    Colour colour;
    std::array<uint8_t, 4> after;
};

// The effective alpha is coverage x colour alpha / 255, rounded down. Coverage 128 of opaque black
// gives 128, so white drops to 255 x 127 / 255 = 127 while the pixel stays opaque.
TEST(GlyphDrawing, BlendsCoverageWithTruncatedAlpha) {
    const std::vector<Blend> cases = {
        {{0, 0, 0, 0}, 255, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {{0, 0, 0, 0}, 1, {10, 20, 30, 255}, {10, 20, 30, 1}},
        {{255, 255, 255, 255}, 128, {0, 0, 0, 255}, {127, 127, 127, 255}},
        {{5, 6, 7, 8}, 1, {0, 0, 0, 200}, {5, 6, 7, 8}},  // 1 x 200 <= 254: skipped
        {{5, 6, 7, 8}, 0, {0, 0, 0, 255}, {5, 6, 7, 8}},
    };
    for (const Blend& c : cases) {
        std::vector<uint8_t> px(c.before.begin(), c.before.end());
        const uint8_t cov = c.coverage;
        blend_coverage(Raster{px, 1, 1}, 0, 0, std::span(&cov, 1), 1, 1, c.colour);
        // Without the cast the uint8_t would be streamed as a character, not as a number.
        EXPECT_EQ(std::vector<uint8_t>(c.after.begin(), c.after.end()), px) << int(c.coverage);
    }
}

TEST(GlyphDrawing, CoverageOutsideTheRasterIsCut) {
    std::vector<uint8_t> px(2 * 2 * 4, 0);
    const std::vector<uint8_t> cov(3 * 3, 255);
    blend_coverage(Raster{px, 2, 2}, -1, -1, cov, 3, 3, {1, 2, 3, 255});
    for (size_t i = 3; i < px.size(); i += 4) EXPECT_EQ(px[i], 255);
    blend_coverage(Raster{px, 2, 2}, 5, 5, cov, 3, 3, {1, 2, 3, 255});  // wholly outside: nothing, no fault
}

// Alpha of pixel (x, y) of a w-wide raster.
uint8_t alpha(const std::vector<uint8_t>& px, int w, int x, int y) { return px[(static_cast<size_t>(y) * w + x) * 4 + 3]; }

// A stamp is made at each offset with dx x dx + dy x dy <= r x r. Radius 2 thus has 12 offsets,
// and with the body 13 pixels are inked.
TEST(GlyphDrawing, OutlineStampsADiscAndShadowMovesRightAndDown) {
    struct Case {
        int32_t outline;
        int inked;  // pixels with ink around a one-pixel glyph
    };
    // 1..4 quarter pixels: radius 1, the four side neighbours; 5..8: radius 2, 12 stamps.
    for (Case c : {Case{1, 5}, Case{4, 5}, Case{5, 13}, Case{8, 13}}) {
        std::vector<uint8_t> px(9 * 9 * 4, 0);
        DotChain chain;
        draw_decorated_glyph(Raster{px, 9, 9}, chain, 4, 20.0f, 5, U'x', {255, 255, 255, 255}, c.outline,
                             {0, 0, 0, 255}, 0, {});
        int inked = 0;
        for (size_t i = 3; i < px.size(); i += 4) inked += px[i] != 0;
        EXPECT_EQ(inked, c.inked) << c.outline;
        EXPECT_EQ(alpha(px, 9, 5, 4), 255);
        EXPECT_EQ(px[(4 * 9 + 4) * 4], 255) << "the body is drawn last, over the outline";
    }
    std::vector<uint8_t> px(9 * 9 * 4, 0);
    DotChain chain;
    draw_decorated_glyph(Raster{px, 9, 9}, chain, 4, 20.0f, 5, U'x', {255, 255, 255, 255}, 0, {}, 3,
                         {0, 0, 0, 255});
    EXPECT_EQ(alpha(px, 9, 5, 5), 255) << "shadow 3 quarter pixels: one pixel right and down";
    // Both boxes grow from the single pixel at (4, 4). The shadow adds one column and one row;
    // outline 5 rounds up to radius 2 and adds 2 on each side, giving 5 x 5 from (2, 2).
    EXPECT_EQ(decorated_glyph_box(chain, 4, 5, U'x', 0, 20.0f, 3), (Box{4, 4, 2, 2}));
    EXPECT_EQ(decorated_glyph_box(chain, 4, 5, U'x', 5, 20.0f, 0), (Box{2, 2, 5, 5}));
}

// Random bytes with many zeros (coverage is mostly empty or full around a glyph).
std::vector<uint8_t> random_coverage(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& v : out) {
        const uint32_t pick = rng() % 4;
        v = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<uint8_t>(rng());
    }
    return out;
}

// Each round blends one random block into two equal copies of a random raster, once by a row blend
// and once by the plain loop with the matching alpha table. The bytes must agree exactly, so a
// change of rounding has to be made on both sides.
TEST(GlyphDrawing, RowBlendsGiveThePlainTwinsBytesOnRandomInput) {
    std::mt19937 rng(20261217);
    // Bytes behind the raster, outside the span given to the blends. The comparison covers the
    // whole vectors, so a write past the last pixel shows up as a difference.
    constexpr size_t kGuard = 64;
    for (int round = 0; round < 2000; ++round) {
        const int32_t W = 1 + static_cast<int32_t>(rng() % 23), H = 1 + static_cast<int32_t>(rng() % 9);
        const int32_t w = 1 + static_cast<int32_t>(rng() % 19), h = 1 + static_cast<int32_t>(rng() % 7);
        // x runs from -w - 2 to W + 1, so a block may lie inside, across an edge or wholly
        // outside. With W = 5 and w = 3 it is -5..6. y is drawn the same way.
        const int32_t x = static_cast<int32_t>(rng() % static_cast<uint32_t>(W + w + 4)) - w - 2;
        const int32_t y = static_cast<int32_t>(rng() % static_cast<uint32_t>(H + h + 4)) - h - 2;
        const std::vector<uint8_t> cov = random_coverage(rng, static_cast<size_t>(w) * h);
        const Colour colour{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                            static_cast<uint8_t>(rng() % 3 == 0 ? 255 : rng())};
        const bool rounded = rng() % 2 == 0;
        std::vector<uint8_t> fast = random_coverage(rng, static_cast<size_t>(W) * H * 4 + kGuard);
        std::vector<uint8_t> plain = fast;
        const size_t n = static_cast<size_t>(W) * H * 4;
        if (rounded) {
            blend_coverage_rounded(Raster{std::span(fast.data(), n), W, H}, x, y, cov, w, h, colour);
        } else {
            blend_coverage(Raster{std::span(fast.data(), n), W, H}, x, y, cov, w, h, colour);
        }
        blend_alphas_plain(Raster{std::span(plain.data(), n), W, H}, x, y, cov, w, h,
                           rounded ? rounded_alphas(colour[3]) : truncated_alphas(colour[3]), colour);
        ASSERT_EQ(fast, plain) << "round " << round << (rounded ? " rounded" : " truncated");
    }
}

// A chain whose every glyph is one given bitmap.
class BitmapChain final : public GlyphChain {
public:
    explicit BitmapChain(GlyphBitmap g) : g_(std::move(g)) {}
    FaceMetrics metrics(char32_t) override { return {}; }
    GlyphBitmap glyph(char32_t, float, bool) override { return g_; }

private:
    GlyphBitmap g_;
};

TEST(GlyphDrawing, OutlineDrawnOnceMatchesEveryStampDrawnInTurn) {
    // The outline (in an opaque colour) as one image of the union of its stamps gives the alpha of the
    // stamps composited one after another onto an empty raster, and the colour within 2 once weighted
    // by that alpha (a faint pixel's colour is rounded more coarsely by each stamp).
    std::mt19937 rng(7);
    for (int round = 0; round < 1000; ++round) {
        const int32_t w = 1 + static_cast<int32_t>(rng() % 14), h = 1 + static_cast<int32_t>(rng() % 14);
        GlyphBitmap g{w, h, 0, 0, 1.0f, random_coverage(rng, static_cast<size_t>(w) * h)};
        const int32_t outline = 1 + static_cast<int32_t>(rng() % 12);
        const Colour body{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
        const Colour ring{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
        constexpr int32_t W = 24, H = 24;
        const int32_t pen = static_cast<int32_t>(rng() % 20) - 4, baseline = static_cast<int32_t>(rng() % 30);
        std::vector<uint8_t> drawn(W * H * 4, 0), stamped(W * H * 4, 0);
        BitmapChain chain(g);
        draw_decorated_glyph(Raster{drawn, W, H}, chain, pen, 20.0f, baseline, U'x', body, outline, ring, 0, {});

        // The bitmap's offsets are 0, so it fills the h rows that end just above the baseline. m
        // is outline / 4 rounded up: 4 gives 1, 5 gives 2, 12 gives 3.
        const int32_t gx = pen, gy = baseline - h, m = (outline + 3) / 4;
        const Raster ref{stamped, W, H};
        for (int32_t dy = -m; dy <= m; ++dy)
            for (int32_t dx = -m; dx <= m; ++dx)
                if (!(dx == 0 && dy == 0) && dx * dx + dy * dy <= m * m)
                    blend_alphas_plain(ref, gx + dx, gy + dy, g.coverage, w, h, truncated_alphas(ring[3]), ring);
        // The body goes on last, and the loop above skips the centre offset: a ring stamp there
        // would raise the alpha beneath the body's faint pixels.
        blend_alphas_plain(ref, gx, gy, g.coverage, w, h, truncated_alphas(body[3]), body);
        for (size_t i = 0; i < drawn.size(); ++i) {
            if (i % 4 == 3) {
                ASSERT_EQ(drawn[i], stamped[i]) << "round " << round << " alpha at " << i / 4;
            } else {
                // This index is the alpha byte of the same pixel: for i = 6 it is 7. The bound
                // allows a colour difference of 2 at alpha 255 but 51 at alpha 10.
                const int a = stamped[i - i % 4 + 3];
                ASSERT_LE(std::abs(drawn[i] - stamped[i]) * a, 2 * 255) << "round " << round << " colour at " << i / 4;
            }
        }
    }
}

// Ink at (2, 1) and (4, 0) leaves columns 2 to 4, hence x 2 and width 3; an alpha of 9 already
// counts as ink. The box that reaches past the raster gives the same result.
TEST(GlyphDrawing, InkTrimKeepsInkedColumnsOnly) {
    std::vector<uint8_t> px(6 * 2 * 4, 0);
    px[(1 * 6 + 2) * 4 + 3] = 9;
    px[(0 * 6 + 4) * 4 + 3] = 9;
    Raster r{px, 6, 2};
    EXPECT_EQ(ink_trim(r, Box{0, 0, 6, 2}), (Box{2, 0, 3, 2}));
    EXPECT_EQ(ink_trim(r, Box{0, 0, 2, 2}), (Box{})) << "alpha 0 only: empty";
    EXPECT_EQ(ink_trim(r, Box{-3, -3, 20, 20}), (Box{2, 0, 3, 2}));
    EXPECT_EQ(clip_box(Box{-2, 1, 4, 9}, 6, 2), (Box{0, 1, 2, 1}));
    EXPECT_EQ(clip_box(Box{3, 3, 0, 5}, 6, 2), (Box{3, 3, 0, 5})) << "an empty box is returned as it is";
}

TEST(GlyphDrawing, GaijiMaskScalesByNearestNeighbour) {
    const std::vector<uint8_t> mask = {255, 0, 0, 255};
    std::vector<uint8_t> px(4 * 4 * 4, 0);
    // At scale 2, raster pixel (x, y) takes mask pixel (x / 2, y / 2): (1, 1) reads (0, 0) = 255,
    // (2, 1) reads (1, 0) = 0 and (3, 3) reads (1, 1) = 255.
    const Box box = draw_gaiji_mask(Raster{px, 4, 4}, GaijiMask{mask, 2, 2, 0, 0}, 0, 0, 2.0, {1, 2, 3, 255});
    EXPECT_EQ(box, (Box{0, 0, 4, 4}));
    EXPECT_EQ(alpha(px, 4, 1, 1), 255);
    EXPECT_EQ(alpha(px, 4, 2, 1), 0);
    EXPECT_EQ(alpha(px, 4, 3, 3), 255);
    // A huge scale covers the raster without writing outside it.
    std::vector<uint8_t> small(2 * 2 * 4, 0);
    draw_gaiji_mask(Raster{small, 2, 2}, GaijiMask{mask, 2, 2, 0, 0}, -1, -1, 1e9, {1, 2, 3, 255});
    EXPECT_EQ(alpha(small, 2, 0, 0), 255);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

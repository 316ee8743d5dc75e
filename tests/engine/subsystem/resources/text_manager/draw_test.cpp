/*
 * Checks how glyph coverage becomes RGBA pixels, on rasters small enough to count by hand.
 * Coverage is first blended directly, then through whole glyphs with outline and shadow, whose
 * font is replaced by a one-pixel glyph so that each inked pixel can be traced to a stamp. The box
 * helpers and the scaled mask follow. Throughout, drawing must stay inside the raster, even for
 * positions and scales that reach far beyond it.
 */
#include "engine/subsystem/resources/text_manager/draw.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// A chain whose every glyph is one fully covered pixel at the pen and baseline.
class DotChain final : public GlyphChain {
public:
    FaceMetrics metrics(char32_t) override { return {}; }
    // The size is given either way; coverage stays empty unless asked for, so a caller that only
    // measures gets no pixels.
    GlyphBitmap glyph(char32_t, float, bool with_coverage) override {
        GlyphBitmap g{1, 1, 0, 0, 1.0f, {}};
        if (with_coverage) g.coverage = {255};
        return g;
    }
};

struct Blend {
    std::array<uint8_t, 4> before;
    uint8_t coverage;
    Colour colour;
    std::array<uint8_t, 4> after;
};

// The effective alpha is coverage x colour alpha / 255, rounded down. Coverage 128 with opaque
// black over white gives alpha 128 and leaves 255 x 127 / 255 = 127. On a transparent pixel the
// colour is stored undimmed and only the alpha is small.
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
        EXPECT_EQ(std::vector<uint8_t>(c.after.begin(), c.after.end()), px) << int(c.coverage);
    }
}

TEST(GlyphDrawing, CoverageOutsideTheRasterIsCut) {
    std::vector<uint8_t> px(2 * 2 * 4, 0);
    const std::vector<uint8_t> cov(3 * 3, 255);
    // The 3 x 3 block spans -1 to 1 on both axes, so its last two rows and columns cover the four
    // pixels.
    blend_coverage(Raster{px, 2, 2}, -1, -1, cov, 3, 3, {1, 2, 3, 255});
    for (size_t i = 3; i < px.size(); i += 4) EXPECT_EQ(px[i], 255);
    blend_coverage(Raster{px, 2, 2}, 5, 5, cov, 3, 3, {1, 2, 3, 255});  // wholly outside: nothing, no fault
}

// Alpha of pixel (x, y) of a w-wide raster.
uint8_t alpha(const std::vector<uint8_t>& px, int w, int x, int y) { return px[(static_cast<size_t>(y) * w + x) * 4 + 3]; }

TEST(GlyphDrawing, OutlineStampsADiscAndShadowMovesRightAndDown) {
    struct Case {
        int32_t outline;
        int inked;  // pixels with ink around a one-pixel glyph
    };
    // 1..4 quarter pixels: radius 1, the four side neighbours; 5..8: radius 2, 12 stamps.
    for (Case c : {Case{1, 5}, Case{4, 5}, Case{5, 13}, Case{8, 13}}) {
        std::vector<uint8_t> px(9 * 9 * 4, 0);
        DotChain chain;
        // Pen 4 and baseline 5 put the dot at (4, 4), as its row lies just above the baseline. A
        // radius of 2 then reaches from 2 to 6, which the 9 x 9 raster holds uncut.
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
    EXPECT_EQ(decorated_glyph_box(chain, 4, 5, U'x', 0, 20.0f, 3), (Box{4, 4, 2, 2}));
    EXPECT_EQ(decorated_glyph_box(chain, 4, 5, U'x', 5, 20.0f, 0), (Box{2, 2, 5, 5}));
}

TEST(GlyphDrawing, InkTrimKeepsInkedColumnsOnly) {
    std::vector<uint8_t> px(6 * 2 * 4, 0);
    px[(1 * 6 + 2) * 4 + 3] = 9;
    px[(0 * 6 + 4) * 4 + 3] = 9;
    Raster r{px, 6, 2};
    // Ink at (2, 1) and (4, 0) leaves columns 2 to 4, a width of 3. Only the sides are trimmed;
    // the rows stay as given.
    EXPECT_EQ(ink_trim(r, Box{0, 0, 6, 2}), (Box{2, 0, 3, 2}));
    EXPECT_EQ(ink_trim(r, Box{0, 0, 2, 2}), (Box{})) << "alpha 0 only: empty";
    EXPECT_EQ(ink_trim(r, Box{-3, -3, 20, 20}), (Box{2, 0, 3, 2}));
    EXPECT_EQ(clip_box(Box{-2, 1, 4, 9}, 6, 2), (Box{0, 1, 2, 1}));
    EXPECT_EQ(clip_box(Box{3, 3, 0, 5}, 6, 2), (Box{3, 3, 0, 5})) << "an empty box is returned as it is";
}

TEST(GlyphDrawing, GaijiMaskScalesByNearestNeighbour) {
    const std::vector<uint8_t> mask = {255, 0, 0, 255};
    std::vector<uint8_t> px(4 * 4 * 4, 0);
    const Box box = draw_gaiji_mask(Raster{px, 4, 4}, GaijiMask{mask, 2, 2, 0, 0}, 0, 0, 2.0, {1, 2, 3, 255});
    EXPECT_EQ(box, (Box{0, 0, 4, 4}));
    // At scale 2 each mask pixel fills a 2 x 2 block: (1, 1) reads mask (0, 0), (2, 1) the empty
    // (1, 0), and (3, 3) reads (1, 1).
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

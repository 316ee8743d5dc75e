// Drawing primitives of the text rasteriser: a glyph with its outline and drop shadow, the box such a
// glyph covers, a gaiji image drawn as a tinted mask, trimming a box to its inked columns and
// compositing 8-bit coverage in a colour onto a straight-alpha RGBA raster. Outline and shadow widths
// are quarter pixels of the raster. Nothing is ever written outside the raster.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/glyphs.h"

#include <array>
#include <cstdint>
#include <span>

namespace lumo::subsystem::resources::text_manager::inline layout {

using Colour = std::array<uint8_t, 4>;

struct Raster {
    std::span<uint8_t> rgba;  // width x height x 4 bytes
    int32_t width = 0;
    int32_t height = 0;
};

struct Box {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Box&) const = default;
};

// Union of two boxes (an empty one adds nothing).
Box union_box(const Box& a, const Box& b);

// The alpha drawn for each coverage value (0: the pixel is left as it is).
using AlphaTable = std::array<uint8_t, 256>;
// c x A / 255 rounded down, 0 when c x A <= 254 (glyphs of the markup layout).
AlphaTable truncated_alphas(uint8_t colour_alpha);
// (c x A + 127) / 255, 0 when c x A <= 127 (shaped text).
AlphaTable rounded_alphas(uint8_t colour_alpha);

// Coverage composited with alpha c x A / 255 rounded down; skipped when c x A <= 254. Rows are
// composited four pixels at a time; `blend_alphas_plain` is the one-pixel-at-a-time reference.
void blend_coverage(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                    int32_t height, Colour colour);
// The same with alpha (c x A + 127) / 255; skipped when c x A <= 127 (shaped text).
void blend_coverage_rounded(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                            int32_t height, Colour colour);

// Composites, pixel by pixel, the alpha the table gives for each coverage value (the plain twin of
// the two blends above, which must give the same bytes).
void blend_alphas_plain(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                        int32_t height, const AlphaTable& alphas, Colour colour);

// Em size of a decorated glyph of `size` pixels: max((size - o / 2 - sh / 4) x 0.95, 1).
float decorated_em(float size, int32_t outline, int32_t shadow);

// Shadow (the coverage moved right and down by (sh + 3) / 4), outline (the coverage stamped at every
// offset of the disc of radius (o + 3) / 4 but the centre, composited as one image of their union) and
// body, in this order.
void draw_decorated_glyph(Raster r, GlyphChain& chain, int32_t pen_x, float size, int32_t baseline, char32_t cp,
                          Colour text, int32_t outline, Colour outline_colour, int32_t shadow, Colour shadow_colour);

Box decorated_glyph_box(GlyphChain& chain, int32_t pen_x, int32_t baseline, char32_t cp, int32_t outline, float size,
                        int32_t shadow);

struct GaijiMask {
    std::span<const uint8_t> alpha;  // width x height
    int32_t width = 0;
    int32_t height = 0;
    int32_t offset_x = 0;
    int32_t offset_y = 0;
};

// Draws the mask scaled by g (nearest neighbour, every source pixel at least one raster pixel) at
// (x, top) in the colour; gives the box it covers.
Box draw_gaiji_mask(Raster r, const GaijiMask& mask, int32_t x, int32_t top, double g, Colour colour);

Box clip_box(const Box& box, int32_t width, int32_t height);
// The box reduced to the columns that hold a pixel with alpha not 0 (rows are kept); empty when none.
Box ink_trim(const Raster& r, const Box& box);

}  // namespace lumo::subsystem::resources::text_manager::inline layout

/*
 * Draws glyph coverage and gaiji masks into an RGBA raster and works out the boxes they occupy.
 * Glyph coverage goes through blend_coverage_with, which clips it and maps it to an alpha, while
 * draw_gaiji_mask scales and clips for itself; both end in composite, the one place where pixels
 * change. draw_decorated_glyph layers shadow, outline and text from one bitmap, and
 * decorated_glyph_box repeats that geometry without drawing, so the two have to change together.
 */
#include "engine/subsystem/resources/text_manager/draw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager {

namespace {

// Source-over on straight (not premultiplied) alpha, hence the division by out_alpha. `a` must be
// at most 255 or 255 - a wraps. White at a = 128 over opaque black gives k = 32385, out_alpha =
// 255 and channels of 128.
void composite(uint8_t* px, uint32_t a, Colour colour) {
    const uint32_t old_alpha = px[3];
    const uint32_t k = (255 - a) * old_alpha;
    const uint32_t out_alpha = a + (k + 127) / 255;
    if (out_alpha == 0) return;
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = ((k * px[c] + 127) / 255 + a * colour[c] + out_alpha / 2) / out_alpha;
        px[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
    }
    px[3] = static_cast<uint8_t>(std::min<uint32_t>(out_alpha, 255));
}

int32_t round_away(double v) {
    double r = std::round(v);
    if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

int64_t to_i64(double v) {
    // Written as a negated comparison so that NaN lands here too. Half the limit leaves room to
    // add an int32_t origin without overflow.
    if (!(v > -9.0e18)) return std::numeric_limits<int64_t>::min() / 2;
    if (v > 9.0e18) return std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(v);
}

}  // namespace

Box union_box(const Box& a, const Box& b) {
    // An empty box is ignored, so its position cannot stretch the union.
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int64_t x1 = std::max(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
    const int64_t y1 = std::max(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
    return Box{x0, y0, static_cast<int32_t>(std::min<int64_t>(x1 - x0, INT32_MAX)),
               static_cast<int32_t>(std::min<int64_t>(y1 - y0, INT32_MAX))};
}

// Composites the coverage pixel by pixel; `alpha` maps a coverage value (never 0) to the alpha drawn,
// 0 skipping the pixel.
template <typename Alpha>
void blend_coverage_with(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                         int32_t height, Colour colour, Alpha alpha) {
    if (width <= 0 || height <= 0 || coverage.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    for (int32_t i = 0; i < height; ++i) {
        const int64_t ry = int64_t{y} + i;
        if (ry < 0) continue;
        // Rows only move down, so the first one below the raster ends the loop, whereas rows above
        // it are skipped.
        if (ry >= r.height) break;
        for (int32_t j = 0; j < width; ++j) {
            const int64_t rx = int64_t{x} + j;
            if (rx < 0 || rx >= r.width) continue;
            const uint32_t c = coverage[static_cast<size_t>(i) * width + j];
            if (c == 0) continue;
            const uint32_t a = alpha(c);
            if (a == 0) continue;
            composite(&r.rgba[(static_cast<size_t>(ry) * r.width + static_cast<size_t>(rx)) * 4], a, colour);
        }
    }
}

void blend_coverage(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                    int32_t height, Colour colour) {
    // Truncates: coverage 100 at colour alpha 129 is 12900 / 255 = 50, and products below 255 draw
    // nothing.
    blend_coverage_with(r, x, y, coverage, width, height, colour,
                        [&](uint32_t c) { return c * colour[3] <= 254 ? 0u : c * colour[3] / 255; });
}

void blend_coverage_rounded(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                            int32_t height, Colour colour) {
    // Rounds to nearest instead: the same 12900 gives 51, and a product of 128 already draws with
    // alpha 1.
    blend_coverage_with(r, x, y, coverage, width, height, colour,
                        [&](uint32_t c) { return c * colour[3] <= 127 ? 0u : (c * colour[3] + 127) / 255; });
}

// Glyph size left after decoration: size 40, outline 4 and shadow 4 give (40 - 2 - 1) * 0.95 =
// 35.15. The 0.95 applies even to undecorated text, and the result never falls below 1.
float decorated_em(float size, int32_t outline, int32_t shadow) {
    return std::max((size - static_cast<float>(outline) * 0.5f - static_cast<float>(shadow) * 0.25f) * 0.95f, 1.0f);
}

void draw_decorated_glyph(Raster r, GlyphChain& chain, int32_t pen_x, float size, int32_t baseline, char32_t cp,
                          Colour text, int32_t outline, Colour outline_colour, int32_t shadow, Colour shadow_colour) {
    const GlyphBitmap g = chain.glyph(cp, decorated_em(size, outline, shadow), true);
    if (g.width <= 0 || g.height <= 0) return;
    const int64_t gx64 = int64_t{pen_x} + g.left;
    // Rows grow downwards while `bottom` counts upwards from the baseline: baseline 100, bottom -5
    // and height 30 put the top row at 75.
    const int64_t gy64 = int64_t{baseline} - g.bottom - g.height;
    if (gx64 >= INT32_MAX || gx64 < INT32_MIN / 2 || gy64 >= INT32_MAX / 2 || gy64 < INT32_MIN / 2) return;
    const auto gx = static_cast<int32_t>(gx64), gy = static_cast<int32_t>(gy64);
    if (shadow != 0) {
        // A quarter of the shadow value rounded up: 1 to 4 shift by one pixel, 5 by two. The
        // shadow goes first so that outline and text cover it.
        const int32_t t = (shadow + 3) / 4;
        blend_coverage(r, gx + t, gy + t, g.coverage, g.width, g.height, shadow_colour);
    }
    if (outline != 0) {
        const int32_t m = (outline + 3) / 4;
        for (int32_t dy = -m; dy <= m; ++dy) {
            for (int32_t dx = -m; dx <= m; ++dx) {
                // Stamps the glyph at each offset inside a disc of radius m: 4 copies for m = 1,
                // 12 for m = 2. The centre is left to the text drawn last.
                if ((dx == 0 && dy == 0) || dx * dx + dy * dy > m * m) continue;
                blend_coverage(r, gx + dx, gy + dy, g.coverage, g.width, g.height, outline_colour);
            }
        }
    }
    blend_coverage(r, gx, gy, g.coverage, g.width, g.height, text);
}

Box decorated_glyph_box(GlyphChain& chain, int32_t pen_x, int32_t baseline, char32_t cp, int32_t outline, float size,
                        int32_t shadow) {
    const GlyphBitmap g = chain.glyph(cp, decorated_em(size, outline, shadow), false);
    if (g.width <= 0 || g.height <= 0) return {};
    Box body{pen_x + g.left, baseline - g.bottom - g.height, g.width, g.height};
    Box box = body;
    if (outline != 0) {
        const int32_t m = (outline + 3) / 4;
        box = Box{box.x - m, box.y - m, box.w + 2 * m, box.h + 2 * m};
    }
    if (shadow != 0) {
        const int32_t t = (shadow + 3) / 4;
        // The shadow is a shifted copy of the bare glyph, so it is offset from body, not from the
        // outlined box. A 20x30 body at (10, 10) with outline 4 and shadow 8 gives {9, 9, 23, 33}.
        box = union_box(box, Box{body.x + t, body.y + t, body.w, body.h});
    }
    return box;
}

Box draw_gaiji_mask(Raster r, const GaijiMask& mask, int32_t x, int32_t top, double g, Colour colour) {
    // The negated test also rejects NaN.
    if (!(g > 0.0) || !std::isfinite(g)) return {};
    const int64_t x0 = int64_t{x} + round_away(mask.offset_x * g);
    const int64_t y0 = int64_t{top} + round_away(mask.offset_y * g);
    // A mask with too little alpha data draws nothing, yet its scaled box is still returned.
    if (mask.width > 0 && mask.height > 0 &&
        mask.alpha.size() >= static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
        for (int32_t row = 0; row < mask.height; ++row) {
            const int64_t ry0 = y0 + to_i64(std::floor(row * g));
            const int64_t ry1 = std::max(y0 + to_i64(std::ceil((row + 1) * g)), ry0 + 1);
            if (ry1 <= 0 || ry0 >= r.height) continue;
            for (int32_t col = 0; col < mask.width; ++col) {
                const uint32_t v = mask.alpha[static_cast<size_t>(row) * mask.width + col];
                if (v * colour[3] < 255) continue;
                const uint32_t a = v * colour[3] / 255;
                const int64_t rx0 = x0 + to_i64(std::floor(col * g));
                // Each mask column fills the pixels from floor to ceiling of its scaled edges, so
                // neighbours overlap at fractional scales: at g = 1.5 column 0 covers 0-1 and
                // column 1 covers 1-2. The max keeps one pixel even when to_i64 has capped both
                // ends.
                const int64_t rx1 = std::max(x0 + to_i64(std::ceil((col + 1) * g)), rx0 + 1);
                for (int64_t py = std::max<int64_t>(ry0, 0); py < std::min<int64_t>(ry1, r.height); ++py) {
                    for (int64_t px = std::max<int64_t>(rx0, 0); px < std::min<int64_t>(rx1, r.width); ++px) {
                        composite(&r.rgba[(static_cast<size_t>(py) * r.width + static_cast<size_t>(px)) * 4], a, colour);
                    }
                }
            }
        }
    }
    // A nonzero side stays at least one pixel: 1 at g = 0.3 rounds to 0 and becomes 1.
    auto side = [&](int32_t n) { return n == 0 ? 0 : std::max(round_away(n * g), 1); };
    return Box{static_cast<int32_t>(std::clamp<int64_t>(x0, INT32_MIN, INT32_MAX)),
               static_cast<int32_t>(std::clamp<int64_t>(y0, INT32_MIN, INT32_MAX)), side(mask.width), side(mask.height)};
}

Box clip_box(const Box& b, int32_t width, int32_t height) {
    if (b.empty()) return b;
    // Both edges are clamped before the size is taken, so x = -5, w = 20 on a raster 10 wide
    // becomes x = 0, w = 10, and a box wholly outside collapses to zero size.
    const int64_t x0 = std::clamp<int64_t>(b.x, 0, width), y0 = std::clamp<int64_t>(b.y, 0, height);
    const int64_t x1 = std::clamp<int64_t>(int64_t{b.x} + b.w, 0, width);
    const int64_t y1 = std::clamp<int64_t>(int64_t{b.y} + b.h, 0, height);
    return Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(std::max<int64_t>(x1 - x0, 0)),
               static_cast<int32_t>(std::max<int64_t>(y1 - y0, 0))};
}

// Trims only the left and right; the clipped top and height stay. Ink means nonzero alpha,
// whatever the colour.
Box ink_trim(const Raster& r, const Box& box) {
    const Box c = clip_box(box, r.width, r.height);
    if (c.empty()) return c;
    auto column_inked = [&](int32_t col) {
        for (int32_t row = c.y; row < c.y + c.h; ++row) {
            if (r.rgba[(static_cast<size_t>(row) * r.width + static_cast<size_t>(col)) * 4 + 3] != 0) return true;
        }
        return false;
    };
    int32_t first = c.x;
    while (first < c.x + c.w && !column_inked(first)) ++first;
    if (first == c.x + c.w) return {};
    // Column `first` is known to be inked, so the scan can stop there and the width is at least 1.
    int32_t last = c.x + c.w - 1;
    while (last > first && !column_inked(last)) --last;
    return Box{first, c.y, last - first + 1, c.h};
}

}  // namespace lumo::subsystem::resources::text_manager

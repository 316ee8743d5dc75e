/*
 * Composites glyph coverage, outlines, shadows and scaled masks onto a straight-alpha RGBA raster
 * and computes the boxes around them. Glyph coverage is clipped to the raster, mapped through a
 * 256-entry table that folds in the colour's alpha, and blended by one integer rule, either per
 * pixel or in groups of four; both forms must give equal bytes. A decorated glyph is rasterised at
 * a reduced size and stacked as shadow, outline, then text. The box functions repeat the offsets
 * used for drawing, so the two have to change together.
 */
#include "engine/subsystem/resources/text_manager/layout/draw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout {

namespace {

// Composites alpha `a` (1..255) of the colour onto one straight-alpha pixel (the plain rule every
// path follows).
void composite(uint8_t* px, uint32_t a, Colour colour) {
    const uint32_t old_alpha = px[3];
    // k is the weight of the old colour, scaled by 255. For a = 128 over an opaque channel of 100
    // with colour 200: k = 127 x 255 = 32385, out_alpha = 128 + 127 = 255, and the channel becomes
    // (12700 + 25600 + 127) / 255 = 150.
    const uint32_t k = (255 - a) * old_alpha;
    const uint32_t out_alpha = a + (k + 127) / 255;
    // Keeps the division below from having a zero divisor.
    if (out_alpha == 0) return;
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = ((k * px[c] + 127) / 255 + a * colour[c] + out_alpha / 2) / out_alpha;
        px[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
    }
    px[3] = static_cast<uint8_t>(std::min<uint32_t>(out_alpha, 255));
}

// Four lanes of 32-bit floats: every value the rule computes is an integer below 2^24, so products
// and sums are exact, and a quotient of such integers truncated is the integer quotient (its distance
// to the next integer, at least 1/255, exceeds the rounding of the division).
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

// Conversion to integers drops the fraction, which mirrors integer division for the non-negative
// values used here.
inline F4 trunc4(F4 v) { return __builtin_convertvector(__builtin_convertvector(v, I4), F4); }

// Four pixels composited with their alphas (0 leaves a pixel as it is).
inline void composite4(uint8_t* px, const uint8_t alpha[4], Colour colour) {
    F4 a, r, g, b, al;
    for (int i = 0; i < 4; ++i) {
        a[i] = alpha[i];
        r[i] = px[4 * i];
        g[i] = px[4 * i + 1];
        b[i] = px[4 * i + 2];
        al[i] = px[4 * i + 3];
    }
    // The largest intermediate is 255 x 255 x 255 + 127 = 16581502, still below 2^24 = 16777216. A
    // wider value range would lose the exact match with the scalar rule.
    const F4 k = (255.0f - a) * al;
    const F4 out = a + trunc4((k + 127.0f) / 255.0f);
    // Lanes with nothing to draw divide by 1 and are not stored.
    const I4 draw = a > 0.0f;
    // A lane with zero alpha over a transparent pixel has out = 0, so its divisor has to be
    // replaced.
    const F4 div = draw ? out : F4{1.0f, 1.0f, 1.0f, 1.0f};
    // Truncated to equal the integer out_alpha / 2 of the scalar rule; an odd 255 gives 127, not
    // 127.5.
    const F4 half = trunc4(out * 0.5f);
    auto channel = [&](F4 old, uint8_t c) {
        const F4 v = trunc4((trunc4((k * old + 127.0f) / 255.0f) + a * static_cast<float>(c) + half) / div);
        return __builtin_convertvector(v < 255.0f ? v : F4{255.0f, 255.0f, 255.0f, 255.0f}, I4);
    };
    const I4 nr = channel(r, colour[0]), ng = channel(g, colour[1]), nb = channel(b, colour[2]);
    const I4 na = __builtin_convertvector(out < 255.0f ? out : F4{255.0f, 255.0f, 255.0f, 255.0f}, I4);
    for (int i = 0; i < 4; ++i) {
        // Skipping the store keeps the colour bytes of untouched pixels exactly as they were.
        if (draw[i] == 0) continue;
        px[4 * i] = static_cast<uint8_t>(nr[i]);
        px[4 * i + 1] = static_cast<uint8_t>(ng[i]);
        px[4 * i + 2] = static_cast<uint8_t>(nb[i]);
        px[4 * i + 3] = static_cast<uint8_t>(na[i]);
    }
}

int32_t round_away(double v) {

    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are applied before the
    // cast, since converting an out-of-range double is undefined.
    double r = std::round(v);
    if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

int64_t to_i64(double v) {
    // The negated comparison also catches NaN. Both bounds return half the 64-bit limit, leaving
    // room for callers to add a pixel origin without overflow.
    if (!(v > -9.0e18)) return std::numeric_limits<int64_t>::min() / 2;
    if (v > 9.0e18) return std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(v);
}

}  // namespace

Box union_box(const Box& a, const Box& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    // Right and bottom edges are summed in 64 bits because x + w can exceed int32_t; the resulting
    // sides are capped at INT32_MAX.
    const int64_t x1 = std::max(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
    const int64_t y1 = std::max(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
    return Box{x0, y0, static_cast<int32_t>(std::min<int64_t>(x1 - x0, INT32_MAX)),
               static_cast<int32_t>(std::min<int64_t>(y1 - y0, INT32_MAX))};
}

AlphaTable truncated_alphas(uint8_t colour_alpha) {
    AlphaTable t{};
    // Rounds down: with colour alpha 128, coverage 1 gives 0, coverage 2 gives 256 / 255 = 1 and
    // coverage 255 gives 128. Entry 0 stays 0, so blank coverage draws nothing.
    for (uint32_t c = 1; c < 256; ++c) t[c] = c * colour_alpha <= 254 ? 0 : static_cast<uint8_t>(c * colour_alpha / 255);
    return t;
}

// Rounds to nearest, so faint edges survive longer than with truncation: coverage 1 at colour
// alpha 128 gives (128 + 127) / 255 = 1 instead of 0.
AlphaTable rounded_alphas(uint8_t colour_alpha) {
    AlphaTable t{};
    for (uint32_t c = 1; c < 256; ++c)
        t[c] = c * colour_alpha <= 127 ? 0 : static_cast<uint8_t>((c * colour_alpha + 127) / 255);
    return t;
}

namespace {

// Identity table for images that already hold final alphas; another table would apply the colour's
// alpha a second time.
const AlphaTable& same_alphas() {
    static const AlphaTable t = [] {
        AlphaTable out{};
        for (uint32_t c = 0; c < 256; ++c) out[c] = static_cast<uint8_t>(c);
        return out;
    }();
    return t;
}

// The coverage rows clipped to the raster: row i of the coverage goes to raster row y + i, columns
// j0..j1 (exclusive) to raster columns x + j0 onwards. False when nothing lies inside.
struct Clip {
    int32_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};

bool clip_coverage(const Raster& r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                   int32_t height, Clip& c) {
    // Coverage shorter than width x height is refused whole, which lets the row loops index it
    // without further checks.
    if (width <= 0 || height <= 0 || coverage.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return false;
    // For y = -3, height 10 and a raster 5 rows high, i0 = 3 and i1 = 8: coverage rows 3 to 7 land
    // on raster rows 0 to 4. Negating in 64 bits keeps the lowest int32_t from overflowing.
    c.i0 = static_cast<int32_t>(std::clamp<int64_t>(-int64_t{y}, 0, height));
    c.i1 = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.height} - y, 0, height));
    c.j0 = static_cast<int32_t>(std::clamp<int64_t>(-int64_t{x}, 0, width));
    c.j1 = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.width} - x, 0, width));
    return c.i0 < c.i1 && c.j0 < c.j1;
}

// Does no bounds check; the coordinates must already be clipped.
uint8_t* pixel(const Raster& r, int64_t x, int64_t y) {
    return &r.rgba[(static_cast<size_t>(y) * static_cast<size_t>(r.width) + static_cast<size_t>(x)) * 4];
}

// Composites the coverage row by row, four pixels at a time (groups without ink are passed over).
void blend_rows(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width, int32_t height,
                const AlphaTable& alphas, Colour colour) {
    Clip c;
    if (!clip_coverage(r, x, y, coverage, width, height, c)) return;
    const auto n = static_cast<size_t>(c.j1 - c.j0);
    for (int32_t i = c.i0; i < c.i1; ++i) {
        const uint8_t* cov = &coverage[static_cast<size_t>(i) * static_cast<size_t>(width) + static_cast<size_t>(c.j0)];
        uint8_t* row = pixel(r, int64_t{x} + c.j0, int64_t{y} + i);
        size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            const uint8_t a[4] = {alphas[cov[j]], alphas[cov[j + 1]], alphas[cov[j + 2]], alphas[cov[j + 3]]};
            if ((a[0] | a[1] | a[2] | a[3]) == 0) continue;
            composite4(row + j * 4, a, colour);
        }
        // The one to three pixels left over use the scalar rule, so a pixel's result does not
        // depend on which group it falls in.
        for (; j < n; ++j)
            if (const uint8_t a = alphas[cov[j]]) composite(row + j * 4, a, colour);
    }
}

// The union of the glyph's alphas stamped at every offset (dx, dy) of the disc dx² + dy² <= m², the
// centre excepted, in the order the outline is drawn (dy, then dx, ascending): each stamp combines as
// compositing does, a + ((255 - a) × below + 127) / 255. The image is m pixels larger on every side.
std::vector<uint8_t> outline_alphas(std::span<const uint8_t> coverage, int32_t w, int32_t h, int32_t m,
                                    const AlphaTable& alphas) {
    const int32_t ow = w + 2 * m;
    std::vector<uint8_t> out(static_cast<size_t>(ow) * static_cast<size_t>(h + 2 * m), 0);
    // Too little coverage leaves the image fully transparent, at its normal size.
    if (coverage.size() < static_cast<size_t>(w) * static_cast<size_t>(h)) return out;
    for (int32_t dy = -m; dy <= m; ++dy) {
        for (int32_t dx = -m; dx <= m; ++dx) {
            // For m = 2 the offset (1, 1) is kept, since 2 <= 4, and (2, 1) is dropped, since 5 >
            // 4, leaving 12 stamps.
            if ((dx == 0 && dy == 0) || dx * dx + dy * dy > m * m) continue;
            for (int32_t i = 0; i < h; ++i) {
                const uint8_t* cov = &coverage[static_cast<size_t>(i) * static_cast<size_t>(w)];
                // Adding m keeps the indexes non-negative: dy = -m puts glyph row 0 on image row
                // 0, and dy = m puts the last one on the image's last row.
                uint8_t* dst = &out[static_cast<size_t>(i + m + dy) * static_cast<size_t>(ow) + static_cast<size_t>(m + dx)];
                for (int32_t j = 0; j < w; ++j) {
                    const uint32_t a = alphas[cov[j]];
                    // Two overlapping stamps of 128 give 128 + (127 x 128 + 127) / 255 = 192. The
                    // rounding at each step is why the stamp order matters.
                    dst[j] = static_cast<uint8_t>(a + ((255 - a) * dst[j] + 127) / 255);
                }
            }
        }
    }
    return out;
}

}  // namespace

void blend_coverage(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                    int32_t height, Colour colour) {
    blend_rows(r, x, y, coverage, width, height, truncated_alphas(colour[3]), colour);
}

void blend_coverage_rounded(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                            int32_t height, Colour colour) {
    blend_rows(r, x, y, coverage, width, height, rounded_alphas(colour[3]), colour);
}

void blend_alphas_plain(Raster r, int32_t x, int32_t y, std::span<const uint8_t> coverage, int32_t width,
                        int32_t height, const AlphaTable& alphas, Colour colour) {
    Clip c;
    if (!clip_coverage(r, x, y, coverage, width, height, c)) return;
    for (int32_t i = c.i0; i < c.i1; ++i) {
        for (int32_t j = c.j0; j < c.j1; ++j) {
            // Same clipping and rule as blend_rows, but one pixel at a time and with a table
            // supplied by the caller.
            const uint32_t a = alphas[coverage[static_cast<size_t>(i) * static_cast<size_t>(width) + static_cast<size_t>(j)]];
            if (a != 0) composite(pixel(r, int64_t{x} + j, int64_t{y} + i), a, colour);
        }
    }
}

float decorated_em(float size, int32_t outline, int32_t shadow) {
    // Shrinks the glyph to make room for its decorations: size 24 with outline 4 and shadow 4
    // gives (24 - 2 - 1) x 0.95 = 19.95. The floor of 1 keeps large decorations from producing a
    // zero or negative size.
    return std::max((size - static_cast<float>(outline) * 0.5f - static_cast<float>(shadow) * 0.25f) * 0.95f, 1.0f);
}

void draw_decorated_glyph(Raster r, GlyphChain& chain, int32_t pen_x, float size, int32_t baseline, char32_t cp,
                          Colour text, int32_t outline, Colour outline_colour, int32_t shadow, Colour shadow_colour) {
    const GlyphBitmap g = chain.glyph(cp, decorated_em(size, outline, shadow), true);
    if (g.width <= 0 || g.height <= 0) return;
    const int64_t gx64 = int64_t{pen_x} + g.left;
    // The bottom edge is measured upwards from the baseline while raster rows grow downwards:
    // baseline 100, bottom -3 and height 20 put the top row at 83.
    const int64_t gy64 = int64_t{baseline} - g.bottom - g.height;
    if (gx64 >= INT32_MAX || gx64 < INT32_MIN / 2 || gy64 >= INT32_MAX / 2 || gy64 < INT32_MIN / 2) return;
    const auto gx = static_cast<int32_t>(gx64), gy = static_cast<int32_t>(gy64);
    if (shadow != 0) {
        // Divides by four rounding up, so shadows 1 to 4 shift by one pixel and 5 shifts by two.
        const int32_t t = (shadow + 3) / 4;
        blend_coverage(r, gx + t, gy + t, g.coverage, g.width, g.height, shadow_colour);
    }
    if (outline != 0 && outline_colour[3] != 0) {
        // One image of every stamp of the disc, drawn once.
        const int32_t m = (outline + 3) / 4;
        const std::vector<uint8_t> ring =
            outline_alphas(g.coverage, g.width, g.height, m, truncated_alphas(outline_colour[3]));
        // The ring image is m pixels larger on every side, so its origin moves back by m to stay
        // centred on the glyph. Its alphas already include the outline colour's alpha, hence the
        // identity table.
        blend_rows(r, gx - m, gy - m, ring, g.width + 2 * m, g.height + 2 * m, same_alphas(), outline_colour);
    }
    // Drawn last so that the text covers the parts of the shadow and ring beneath it.
    blend_coverage(r, gx, gy, g.coverage, g.width, g.height, text);
}

Box decorated_glyph_box(GlyphChain& chain, int32_t pen_x, int32_t baseline, char32_t cp, int32_t outline, float size,
                        int32_t shadow) {
    // Needs only the dimensions, so no coverage is requested. The em must come from the same
    // formula as in drawing, or the box would describe another glyph size.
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
        // The shadow is offset from the bare glyph, not from the box grown by the outline, as in
        // drawing.
        box = union_box(box, Box{body.x + t, body.y + t, body.w, body.h});
    }
    return box;
}

Box draw_gaiji_mask(Raster r, const GaijiMask& mask, int32_t x, int32_t top, double g, Colour colour) {
    // Rejects zero, negative, NaN and infinite scales before they reach the rounding below.
    if (!(g > 0.0) || !std::isfinite(g)) return {};
    const int64_t x0 = int64_t{x} + round_away(mask.offset_x * g);
    const int64_t y0 = int64_t{top} + round_away(mask.offset_y * g);
    if (mask.width > 0 && mask.height > 0 &&
        mask.alpha.size() >= static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
        for (int32_t row = 0; row < mask.height; ++row) {
            const int64_t ry0 = y0 + to_i64(std::floor(row * g));
            // Floor and ceiling make neighbouring cells meet without gaps: at g = 1.5, mask row 0
            // covers raster rows 0 and 1 from the origin, and mask row 1 covers rows 1 and 2. Each
            // cell is at least one pixel high.
            const int64_t ry1 = std::max(y0 + to_i64(std::ceil((row + 1) * g)), ry0 + 1);
            if (ry1 <= 0 || ry0 >= r.height) continue;
            for (int32_t col = 0; col < mask.width; ++col) {
                const uint32_t v = mask.alpha[static_cast<size_t>(row) * mask.width + col];
                // Products below 255 would truncate to alpha 0, and composite expects at least 1.
                if (v * colour[3] < 255) continue;
                const uint32_t a = v * colour[3] / 255;
                const int64_t rx0 = x0 + to_i64(std::floor(col * g));
                const int64_t rx1 = std::max(x0 + to_i64(std::ceil((col + 1) * g)), rx0 + 1);
                for (int64_t py = std::max<int64_t>(ry0, 0); py < std::min<int64_t>(ry1, r.height); ++py) {
                    for (int64_t px = std::max<int64_t>(rx0, 0); px < std::min<int64_t>(rx1, r.width); ++px) {
                        composite(&r.rgba[(static_cast<size_t>(py) * r.width + static_cast<size_t>(px)) * 4], a, colour);
                    }
                }
            }
        }
    }
    // A non-empty side stays visible in the box even when it rounds to nothing: 24 at g = 0.02 is
    // 0.48 and becomes 1. The box is not clipped to the raster.
    auto side = [&](int32_t n) { return n == 0 ? 0 : std::max(round_away(n * g), 1); };
    return Box{static_cast<int32_t>(std::clamp<int64_t>(x0, INT32_MIN, INT32_MAX)),
               static_cast<int32_t>(std::clamp<int64_t>(y0, INT32_MIN, INT32_MAX)), side(mask.width), side(mask.height)};
}

Box clip_box(const Box& b, int32_t width, int32_t height) {
    if (b.empty()) return b;
    const int64_t x0 = std::clamp<int64_t>(b.x, 0, width), y0 = std::clamp<int64_t>(b.y, 0, height);
    // Clamping both edges gives a box wholly outside the raster a zero side. With x = -5 and w =
    // 12, the edges 0 and 7 leave a width of 7.
    const int64_t x1 = std::clamp<int64_t>(int64_t{b.x} + b.w, 0, width);
    const int64_t y1 = std::clamp<int64_t>(int64_t{b.y} + b.h, 0, height);
    return Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(std::max<int64_t>(x1 - x0, 0)),
               static_cast<int32_t>(std::max<int64_t>(y1 - y0, 0))};
}

// Narrows the box to the columns holding a pixel with non-zero alpha; top and height stay as
// clipped, even if those rows are blank.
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
    // No inked column gives the default box, without the clipped position.
    if (first == c.x + c.w) return {};
    // The backward scan can stop at first, which is already known to hold ink, so the width is at
    // least 1.
    int32_t last = c.x + c.w - 1;
    while (last > first && !column_inked(last)) --last;
    return Box{first, c.y, last - first + 1, c.h};
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout

/*
 * Turns a line of text into a width or a cropped coverage bitmap. Both paths strip format
 * characters and shape the rest run by run in visual order; measuring stops at the summed advance,
 * while rendering draws each glyph outline onto a padded canvas, crops it to the ink and stores
 * the result in the configuration's cache. Glyph pointers lead into the fallback chain, so the
 * chain must live as long as the shaped runs. The dilation works on a plain coverage buffer, and
 * the hash at the end turns the render inputs into the cache key.
 */
#include "engine/subsystem/resources/text_manager/shaping/line.h"

#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/subsystem/resources/text_manager/shaping/harfbuzz.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline shaping {

namespace {

// Bounds the canvas to 8192 × 1024 one-byte pixels, 8 MiB. Ink past the edge of a longer line is
// clipped in draw_glyph.
constexpr uint32_t kMaxLineWidth = 8192;
constexpr uint32_t kMaxLineHeight = 1024;

// U+200C and U+200D are left out on purpose of the set: they change how neighbouring letters join,
// so the shaper has to see them. Bidi controls are in it, so run direction comes from the rtl
// argument and the remaining characters.
bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Counts code points, not bytes: next_code_point moves `at` past each one.
size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (size_t at = 0; at < text.size(); ++n) (void)utils::next_code_point(text, at);
    return n;
}

// The finite test comes first because std::clamp would pass a NaN through.
float clamp_scale(float scale) { return std::isfinite(scale) ? std::clamp(scale, 1.0f, 4.0f) : 1.0f; }

// One font run shaped: its face and glyphs.
struct ShapedRun {
    // Points into the caller's chain, not into the temporary font runs.
    const FallbackFont* font = nullptr;
    std::vector<ShapedGlyph> glyphs;
};

// Every font run of the line in visual order, shaped at px; the total advance.
std::vector<ShapedRun> shape_runs(const std::vector<FallbackFont>& chain, std::string_view cleaned, bool rtl,
                                  const std::string* locale, float px, float& total) {
    std::vector<ShapedRun> out;
    total = 0;
    for (const BidiRun& run : split_bidi_runs(cleaned, rtl)) {
        std::vector<FontRun> font_runs = split_font_runs(chain, run.text, locale);
        // Font runs arrive in logical order, and HarfBuzz reverses glyphs only within one run. For
        // right-to-left text the runs A, B must therefore be laid out as B, A.
        if (run.rtl) std::reverse(font_runs.begin(), font_runs.end());
        for (const FontRun& fr : font_runs) {
            // A run without font bytes, or one that fails to shape, is left out and adds nothing
            // to the total, so the width and the drawn glyphs stay in step.
            if (fr.font == nullptr || !fr.font->data) continue;
            auto glyphs = shape_with_harfbuzz_shared(fr.font->data, fr.font->face_index, fr.text, run.rtl, px);
            if (!glyphs) continue;
            for (const ShapedGlyph& g : *glyphs) total += g.x_advance;
            out.push_back(ShapedRun{fr.font, std::move(*glyphs)});
        }
    }
    return out;
}

// Low byte first whatever the machine's byte order.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Hashes every input that render_shaped_line takes, unprocessed: the text before stripping and the
// scale before clamping, so scales 4 and 5 get separate entries for the same picture. A new
// generation() value changes every key, so lines stored under an earlier one are no longer found.
uint64_t line_key(const ShapingFontConfig& config, std::string_view text, bool rtl, const std::string* locale,
                  float size, float scale) {
    std::vector<uint8_t> b(text.begin(), text.end());
    // 0xFF cannot occur in valid UTF-8, so it marks where the text ends and the fixed-size fields
    // begin.
    b.push_back(0xFF);
    put_u32(b, float_bits(size));
    put_u32(b, float_bits(scale));
    b.push_back(rtl ? 1 : 0);
    // Tells a null locale from an empty one.
    put_u64(b, locale ? 1 : 0);
    if (locale) {
        b.insert(b.end(), locale->begin(), locale->end());
        b.push_back(0xFF);
    }
    put_u64(b, config.generation());
    return siphash13(b);
}

int32_t ceil_i32(double v) { return static_cast<int32_t>(std::ceil(v)); }

// Draws one glyph's outline at (ox, oy) (pixels, y down) with `scale` pixels per font unit into the
// canvas, keeping the larger coverage per pixel.
void draw_glyph(std::vector<uint8_t>& canvas, uint32_t cw, uint32_t ch, const FaceHandle& face, uint32_t glyph_id,
                float ox, float oy, float scale) {
    auto outline = glyph_outline(face, glyph_id);
    if (!outline || outline->curves.empty()) return;
    // One spare pixel on each side of the scaled box. Font units grow upward and canvas rows
    // downward, so the top row comes from y_max and the bottom one from y_min.
    const double x0 = std::floor(ox + outline->x_min * scale) - 1, x1 = std::ceil(ox + outline->x_max * scale) + 1;
    const double y0 = std::floor(oy - outline->y_max * scale) - 1, y1 = std::ceil(oy - outline->y_min * scale) + 1;
    // Only the part of the glyph box inside the canvas is accumulated.
    const double cx0 = std::max(x0, 0.0), cy0 = std::max(y0, 0.0);
    const double cx1 = std::min(x1, static_cast<double>(cw)), cy1 = std::min(y1, static_cast<double>(ch));
    if (!(cx1 > cx0) || !(cy1 > cy0)) return;
    // The accumulator runs to the glyph's own right edge even past the canvas, while wcols below
    // stops at the canvas. With cw 100, cx0 90 and x1 120 it is 30 columns wide, of which 10 are
    // copied.
    const auto bw = static_cast<uint32_t>(x1 - cx0), bh = static_cast<uint32_t>(cy1 - cy0);
    if (bw == 0 || bh == 0 || bw > 4 * kMaxLineWidth) return;
    CoverageAccumulator acc(bw, bh);
    // Font units to accumulator pixels, with y flipped: ox 20, p.x 500, scale 0.016 and cx0 19
    // give x = 20 + 8 − 19 = 9.
    auto map = [&](OutlinePoint p) {
        return OutlinePoint{static_cast<float>(ox + p.x * scale - cx0), static_cast<float>(oy - p.y * scale - cy0)};
    };
    for (const OutlineCurve& c : outline->curves) {
        switch (c.kind) {
            case OutlineCurve::Kind::Line: acc.line(map(c.p0), map(c.p1)); break;
            case OutlineCurve::Kind::Quad: acc.quad(map(c.p0), map(c.c0), map(c.p1)); break;
            case OutlineCurve::Kind::Cubic: acc.cubic(map(c.p0), map(c.c0), map(c.c1), map(c.p1)); break;
        }
    }
    const std::vector<uint8_t> cov = acc.coverage();
    const auto ix0 = static_cast<uint32_t>(cx0), iy0 = static_cast<uint32_t>(cy0);
    const auto wcols = static_cast<uint32_t>(cx1 - cx0);
    for (uint32_t row = 0; row < bh; ++row) {
        for (uint32_t col = 0; col < wcols; ++col) {
            const uint8_t v = cov[static_cast<size_t>(row) * bw + col];
            uint8_t& dst = canvas[static_cast<size_t>(iy0 + row) * cw + ix0 + col];
            // Where glyphs overlap, 200 over 100 stays 200; a sum would not fit the byte.
            dst = std::max(dst, v);
        }
    }
}

}  // namespace

std::string strip_invisible_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const char32_t c = utils::next_code_point(text, at);
        // Copies the source bytes of the character as they are, with no re-encoding.
        if (!is_invisible(c)) out.append(text.substr(start, at - start));
    }
    return out;
}

float measure_text_width(const ShapingFontConfig& config, std::string_view text, bool rtl, const std::string* locale,
                         float size, float scale) {
    const std::string cleaned = strip_invisible_chars(text);
    if (cleaned.empty()) return 0.0f;
    const std::vector<FallbackFont> chain = config.font_chain();
    // The estimate is already in layout units, so scale plays no part: 5 characters at size 20
    // give 60.
    if (chain.empty()) return static_cast<float>(count_chars(cleaned)) * size * 0.6f;
    const float s = clamp_scale(scale);
    float total = 0;
    (void)shape_runs(chain, cleaned, rtl, locale, size * s, total);
    // Shaping ran at size × s, so the sum is divided back to layout units: size 16 at scale 2
    // shapes at 32 px, and a total of 200 gives 100. A negative sum of advances becomes 0.
    return std::max(total / s, 0.0f);
}

std::optional<ShapedLine> render_shaped_line(const ShapingFontConfig& config, std::string_view text, bool rtl,
                                             const std::string* locale, float size, float scale) {
    // Computed before any cleaning so that a hit costs only the hash and the lookup. Calls that
    // end in nullopt store nothing and do the work again next time.
    const uint64_t key = line_key(config, text, rtl, locale, size, scale);
    if (auto hit = config.cached(key)) return hit;
    const std::string cleaned = strip_invisible_chars(text);
    if (cleaned.empty()) return std::nullopt;
    const std::vector<FallbackFont> chain = config.font_chain();
    if (chain.empty()) return std::nullopt;
    const float s = clamp_scale(scale);
    const float px = size * s;
    if (!std::isfinite(px) || !(px > 0.0f)) return std::nullopt;
    float total = 0;
    const std::vector<ShapedRun> runs = shape_runs(chain, cleaned, rtl, locale, px, total);
    if (runs.empty()) return std::nullopt;

    // Room around the text for ink that leaves its advance box; the constants take over at small
    // sizes. At 32 px pad is 16, asc 36 and desc 26, so the height is 36 + 26 + 32 = 94 and the
    // baseline row round(36 + 27.2) = 63. A total of 100 gives a width of 132.
    const int32_t pad = std::max(ceil_i32(0.5 * px), 12);
    const int32_t asc = std::max(ceil_i32(1.1 * px), 22);
    const int32_t desc = std::max(ceil_i32(0.8 * px), 16);
    const auto width = static_cast<uint32_t>(
        std::clamp<double>(std::ceil(static_cast<double>(total)) + 2.0 * pad, 1.0, kMaxLineWidth));
    const auto height = static_cast<uint32_t>(
        std::clamp<double>(static_cast<double>(asc) + desc + std::ceil(static_cast<double>(px)), 1.0, kMaxLineHeight));
    std::vector<uint8_t> canvas(static_cast<size_t>(width) * height, 0);
    const double baseline = std::round(asc + 0.85 * static_cast<double>(px));
    float pen = static_cast<float>(pad);
    for (const ShapedRun& run : runs) {
        const FaceUnitMetrics m = face_metrics(run.font->font);
        // A face that reports no units per em, or zero, is drawn as if it had 1000.
        const float upem = m.units_per_em && *m.units_per_em > 0 ? static_cast<float>(*m.units_per_em) : 1000.0f;
        const float gscale = px / upem;
        for (const ShapedGlyph& g : run.glyphs) {
            // The offsets move this glyph only; the pen goes on by the advance alone. y_offset
            // points up, hence the minus.
            draw_glyph(canvas, width, height, run.font->font, g.glyph_id, pen + g.x_offset,
                       static_cast<float>(baseline) - g.y_offset, gscale);
            pen += g.x_advance;
        }
    }

    // Inclusive bounds of the inked pixels, started inside out so that the first one sets all
    // four. Columns 16 to 45 give a width of 30, hence the + 1 below.
    uint32_t min_x = width, min_y = height, max_x = 0, max_y = 0;
    bool inked = false;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (canvas[static_cast<size_t>(y) * width + x] != 0) {
                inked = true;
                min_x = std::min(min_x, x);
                max_x = std::max(max_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            }
    // Text of spaces only ends here.
    if (!inked) return std::nullopt;
    ShapedLine line;
    line.width = max_x - min_x + 1;
    line.height = max_y - min_y + 1;
    std::vector<uint8_t> crop(static_cast<size_t>(line.width) * line.height);
    for (uint32_t y = 0; y < line.height; ++y)
        std::memcpy(&crop[static_cast<size_t>(y) * line.width], &canvas[static_cast<size_t>(min_y + y) * width + min_x],
                    line.width);
    // Shared and const, so copies of the line use one pixel buffer and cannot alter it.
    line.coverage = std::make_shared<const std::vector<uint8_t>>(std::move(crop));
    // Offsets of the crop from the pen start and the baseline, negative for ink to the left or
    // above: min_y 40 with the baseline at 63 gives top −23.
    line.left = static_cast<int32_t>(min_x) - pad;
    line.top = static_cast<int32_t>(min_y) - static_cast<int32_t>(baseline);
    // In shaped pixels, not divided by the scale as measure_text_width does.
    line.advance = total;
    config.insert(key, line);
    return line;
}

CoverageImage dilate_coverage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t r) {
    // A buffer shorter than width × height also comes back as a plain copy, since the loops below
    // would read past its end.
    if (r == 0 || width == 0 || height == 0 || pixels.size() < static_cast<size_t>(width) * height)
        return CoverageImage{std::vector<uint8_t>(pixels.begin(), pixels.end()), width, height};
    CoverageImage out;
    out.width = width + 2 * r;
    out.height = height + 2 * r;
    out.pixels.assign(static_cast<size_t>(out.width) * out.height, 0);
    const auto ri = static_cast<int64_t>(r);
    // The extra r rounds the disc outward. For r = 1 the limit is 2, so the diagonal (1, 1) is in
    // and the full 3 × 3 square is set; for r = 2 it is 6, so (2, 1) is in and (2, 2) is out.
    const int64_t limit = ri * (ri + 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t v = pixels[static_cast<size_t>(y) * width + x];
            if (v == 0) continue;
            for (int64_t dy = -ri; dy <= ri; ++dy) {
                for (int64_t dx = -ri; dx <= ri; ++dx) {
                    if (dx * dx + dy * dy > limit) continue;
                    // The added ri puts the source pixel at its place in the larger image and
                    // keeps the index from going negative, as dy and dx are at least −ri. The
                    // maximum makes the result independent of pixel order.
                    uint8_t& dst = out.pixels[static_cast<size_t>(y + ri + dy) * out.width + static_cast<size_t>(x + ri + dx)];
                    dst = std::max(dst, v);
                }
            }
        }
    }
    return out;
}

uint64_t siphash13(std::span<const uint8_t> bytes) {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;  // the zero key leaves the initial constants as they are
    // b must lie between 1 and 63, as a shift by 64 is undefined.
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t n = bytes.size();
    size_t at = 0;
    // One round for each whole 8-byte word, read low byte first.
    for (; at + 8 <= n; at += 8) {
        uint64_t m = 0;
        for (int i = 0; i < 8; ++i) m |= uint64_t{bytes[at + static_cast<size_t>(i)]} << (8 * i);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the length's low byte on top and the 0 to 7 leftover bytes below. For
    // 11 bytes it is 11 << 56 with the last 3 bytes; it is mixed in even when nothing is left
    // over.
    uint64_t last = uint64_t{n & 0xFF} << 56;
    for (size_t i = 0; at + i < n; ++i) last |= uint64_t{bytes[at + i]} << (8 * i);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

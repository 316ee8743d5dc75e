#include "engine/subsystem/resources/text_manager/layout/shaped_raster.h"

#include "engine/subsystem/resources/text_manager/layout/draw.h"
#include "engine/subsystem/resources/text_manager/layout/layout.h"
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"
#include "engine/subsystem/resources/text_manager/shaping/line.h"
#include "engine/subsystem/resources/text_manager/shaping/wrap.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout {

namespace {

// Font-size steps of the size search, largest first; the last is taken whether or not it fits.
constexpr double kSizeSteps[] = {1.0, 0.92, 0.84, 0.76, 0.68, 0.60, 0.52, 0.44};

// The layout box, in box units.
constexpr double kMinWrapWidth = 24;            // a narrower wrap width is widened to this
constexpr double kMinSpanFromCursor = 28;       // text starts at the cursor only with more room to its right
constexpr double kDefaultFontSize = 16;         // the base size of a slot without one
constexpr double kSingleLineBoxLines = 1.95;    // a box lower than this many base sizes holds one line
constexpr double kRightInsetSingleLine = 10;    // kept free before the right edge in a one-line box
constexpr double kRightInset = 8;               // the same in a taller box
constexpr double kMinLineWidth = 24;            // the right limit stays at least this far from the start
constexpr double kTopAtMost = 0.25;             // the first line starts within this share of the box height
constexpr double kMinAvailableHeight = 16;      // available height, at least
constexpr double kAvailableHeightShare = 0.75;  // ... and at least this share of the box height
constexpr double kInkInset = 4;                 // taken off the width besides the decoration margin
constexpr double kMinAvailableWidth = 16;       // available width, at least

// Sizes and line heights.
constexpr double kBaseSizeShare = 0.94;         // of the slot's font size, before the size steps
constexpr double kMinFontSize = 10;             // a size step never goes below this
constexpr float kMinTextScale = 0.5f, kMaxTextScale = 2.0f;
constexpr double kLineHeight = 1.2;             // line height, in font sizes
constexpr double kTallLineHeight = 1.32;        // the same for scripts with stacked marks
constexpr double kUntranslatedSizeShare = 0.78; // the untranslated line under a translation, of its size
constexpr double kMinUntranslatedSize = 9.5;
constexpr double kUntranslatedLineHeight = 1.22;
constexpr double kGapShare = 0.24;              // the gap above the untranslated lines, of the size
constexpr double kMinGap = 2, kMaxGap = 8;
constexpr double kHeightSlack = 2;              // added to the lines' height before it must fit

// Line placement, in raster pixels.
constexpr double kMinRightAlignedBoxWidth = 241;  // a right-to-left line is right-aligned from this box width
constexpr int32_t kLeftPad = 1;                 // between the box start or the outline and the ink
constexpr int32_t kRightPad = 2;                // kept free after the ink, its outline and shadow
constexpr double kAscentShare = 0.85;           // the baseline below the line's top, of the font size

int32_t round_i32(double v) {
    const double r = std::round(v);
    if (!(r > -2147483648.0)) return std::numeric_limits<int32_t>::min();
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

// Decoration radius in raster pixels of an outline or shadow given in quarter pixels.
int32_t decoration_radius(uint8_t quarters, float rs) {
    if (quarters == 0) return 0;
    return (std::clamp(round_i32(quarters * static_cast<double>(rs)), 1, 255) + 3) / 4;
}

bool needs_tall_lines(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const char32_t c = utils::next_code_point(text, i);
        if (is_complex_script(c) || (c >= 0x1E00 && c <= 0x1EFF)) return true;
    }
    return false;
}

size_t count_code_points(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) (void)utils::next_code_point(text, i);
    return n;
}

// One shaped line placed in the raster.
struct LineRecord {
    std::string text;
    std::shared_ptr<const std::vector<uint8_t>> coverage;
    int32_t width = 0, height = 0;
    int32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // inked extent in the image, max exclusive
    int32_t x = 0, y = 0;                                 // image position, raster pixels
    bool untranslated = false;
    bool rtl = false;
};

// The inked extent of a coverage image; false when nothing is inked.
bool ink_extent(LineRecord& r) {
    int32_t x0 = r.width, y0 = r.height, x1 = -1, y1 = -1;
    for (int32_t row = 0; row < r.height; ++row) {
        for (int32_t col = 0; col < r.width; ++col) {
            if ((*r.coverage)[static_cast<size_t>(row) * static_cast<size_t>(r.width) + static_cast<size_t>(col)] == 0)
                continue;
            x0 = std::min(x0, col);
            x1 = std::max(x1, col);
            y0 = std::min(y0, row);
            y1 = row;
        }
    }
    if (x1 < 0) return false;
    r.min_x = x0;
    r.min_y = y0;
    r.max_x = x1 + 1;
    r.max_y = y1 + 1;
    return true;
}

std::vector<std::string> shape_and_wrap(const ShapingFontConfig& fonts, std::string_view text, bool rtl,
                                        const std::string* language, float size, float width, float rs) {
    const MeasureLine measure = [&](std::string_view line) {
        return measure_text_width(fonts, line, rtl, language, size, rs);
    };
    return wrap_lines(text, size, width, measure);
}

// The layout box of a slot, in box units, and the decoration around the ink.
struct ShapedBox {
    double bw = 0, bh = 0;            // the box, narrowed to the wrap width
    double x0 = 0;                    // where lines start
    double right_limit = 0;           // where they must end
    double y0 = 0;                    // the first line's top
    double avail_h = 0;               // the height the lines may take
    float avail_w = 0;                // the width a line may take
    double base = 0;                  // the slot's base font size
    bool single_line = false;         // the box holds one line
    int32_t ro = 0, rsh = 0;          // outline and shadow radius, raster pixels
    double p = 0;                     // the decoration's share of the height and width, box units
};

ShapedBox shaped_box(const TextSlot& slot, float rs, std::optional<uint32_t> wrap_width) {
    ShapedBox b;
    b.bw = slot.box_w;
    b.bh = slot.box_h;
    if (wrap_width) b.bw = std::min(b.bw, std::max(kMinWrapWidth, static_cast<double>(*wrap_width)));
    double r = std::min(std::max(b.bw - slot.hang_margin, b.bw / 2), b.bw);
    b.x0 = std::max(slot.cursor_x, slot.left_margin);
    if (!(b.x0 + kMinSpanFromCursor < r)) {
        b.x0 = 0;
        r = b.bw;
    }
    b.base = slot.font_size != 0 ? slot.font_size : kDefaultFontSize;
    b.single_line = b.bh < kSingleLineBoxLines * b.base;
    b.right_limit = std::max(r - (b.single_line ? kRightInsetSingleLine : kRightInset), b.x0 + kMinLineWidth);
    b.y0 = std::min(static_cast<double>(slot.cursor_y), b.bh * kTopAtMost);
    b.avail_h = std::max(kMinAvailableHeight, std::max(b.bh * kAvailableHeightShare, b.bh - b.y0));
    b.ro = decoration_radius(slot.outline, rs);
    b.rsh = decoration_radius(slot.shadow, rs);
    b.p = 2 * std::ceil((b.ro + b.rsh) / static_cast<double>(rs));
    b.avail_w = static_cast<float>(std::max(b.right_limit - b.x0 - b.p - kInkInset, kMinAvailableWidth));
    return b;
}

// The text wrapped at the size the search settled on: the body lines and the untranslated lines under
// them, with their sizes, line heights and the gap between.
struct SizedLines {
    double sz = 0, osz = 0, gap = 0, lh = 0, olh = 0;
    std::vector<std::string> body, under;
};

const std::string& japanese() {
    static const std::string kJapanese = "ja";
    return kJapanese;
}

// Tries the size steps from the largest until the lines fit the box (the last step is taken anyway).
SizedLines search_size(const ShapingFontConfig& fonts, const TextSlot& slot, const ShapedBox& b,
                       std::string_view display, const std::optional<std::string>& untranslated, bool rtl,
                       const std::string* lang, float rs) {
    const double k = needs_tall_lines(display) ? kTallLineHeight : kLineHeight;
    const float t = std::isfinite(slot.text_scale) ? std::clamp(slot.text_scale, kMinTextScale, kMaxTextScale) : 1.0f;
    const double sb = std::max(b.base * kBaseSizeShare * t, kMinFontSize);
    SizedLines s;
    for (double f : kSizeSteps) {
        s.sz = std::max(sb * f, kMinFontSize);
        s.body = shape_and_wrap(fonts, display, rtl, lang, static_cast<float>(s.sz), b.avail_w, rs);
        double extra = 0;
        s.under.clear();
        if (untranslated) {
            s.osz = std::max(s.sz * kUntranslatedSizeShare, kMinUntranslatedSize);
            s.under = shape_and_wrap(fonts, *untranslated, false, &japanese(), static_cast<float>(s.osz), b.avail_w, rs);
            s.olh = std::ceil(s.osz * kUntranslatedLineHeight);
            s.gap = std::clamp(s.sz * kGapShare, kMinGap, kMaxGap);
            if (!s.under.empty()) extra = static_cast<double>(s.under.size()) * s.olh + s.gap;
        }
        s.lh = std::ceil(std::max(f * std::max<int32_t>(slot.line_spacing, 0) + s.sz, k * s.sz));
        const double height = static_cast<double>(std::max<size_t>(s.body.size(), 1)) * s.lh + extra + b.p + kHeightSlack;
        if (height <= b.avail_h && (!b.single_line || s.body.size() <= 1)) break;
    }
    return s;
}

// Shapes every line into its image and places it in a raster `W` pixels wide; lines without ink are
// left out but keep their height.
std::vector<LineRecord> place_lines(const ShapingFontConfig& fonts, const ShapedBox& b, const SizedLines& s, bool rtl,
                                    const std::string* lang, float rs, uint32_t W) {
    const int32_t X0 = round_i32(b.x0 * rs);
    const int32_t right = std::min(round_i32(b.right_limit * rs), static_cast<int32_t>(W));
    const int32_t ro = b.ro, rsh = b.rsh;
    double y = round_i32(b.y0 * rs);
    std::vector<LineRecord> records;
    auto place = [&](const std::string& raw, bool is_under) {
        const double size = is_under ? s.osz : s.sz;
        const std::string text(utils::trim_unicode_white_space(raw));
        if (!text.empty()) {
            const bool line_rtl = is_under ? detect_rtl(text, &japanese()) : (rtl || detect_rtl(text, lang));
            const auto shaped = render_shaped_line(fonts, text, line_rtl, is_under ? &japanese() : lang,
                                                   static_cast<float>(size), rs);
            LineRecord rec;
            if (shaped && shaped->coverage) {
                rec.coverage = shaped->coverage;
                rec.width = static_cast<int32_t>(shaped->width);
                rec.height = static_cast<int32_t>(shaped->height);
            }
            if (rec.coverage && rec.coverage->size() >= static_cast<size_t>(rec.width) * static_cast<size_t>(rec.height) &&
                ink_extent(rec)) {
                rec.text = text;
                rec.untranslated = is_under;
                rec.rtl = line_rtl;
                const int32_t L = X0 + ro + kLeftPad - rec.min_x;
                const int32_t N = ro + kLeftPad - rec.min_x;
                const int32_t Rp = right - ro - rec.max_x - rsh - kRightPad;
                if (line_rtl && !b.single_line && b.bw >= kMinRightAlignedBoxWidth) {
                    const int32_t flush_right = right - ro - rsh - kRightPad;
                    const int32_t left_aligned_end = ro + rec.max_x + X0 - rec.min_x + kLeftPad;
                    rec.x = std::max(std::max(flush_right, left_aligned_end) - rec.max_x, L);
                } else {
                    rec.x = std::max(std::min(L, Rp), N);
                }
                rec.y = round_i32(y + kAscentShare * rs * size) + shaped->top;
                records.push_back(std::move(rec));
            }
        }
        y += (is_under ? s.olh : s.lh) * rs;
    };
    for (const std::string& line : s.body) place(line, false);
    if (!s.under.empty()) {
        y += s.gap * rs;
        for (const std::string& line : s.under) place(line, true);
    }
    return records;
}

// Moves the lines down so the decorated ink starts below the raster's top, or up as far as the top
// allows when it would run past the bottom of a raster `H` pixels high.
void fit_vertically(std::vector<LineRecord>& records, int32_t ro, int32_t rsh, uint32_t H) {
    if (records.empty()) return;
    int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
    for (const LineRecord& rec : records) {
        top = std::min<int64_t>(top, int64_t{rec.y} + rec.min_y - ro);
        bottom = std::max<int64_t>(bottom, int64_t{rec.y} + rec.max_y + ro + rsh);
    }
    int64_t s = top < 1 ? 1 - top : 0;
    if (bottom + s >= int64_t{H}) s -= std::min(std::max<int64_t>(top + s - 1, 0), bottom + s - int64_t{H} + 1);
    for (LineRecord& rec : records) rec.y = static_cast<int32_t>(rec.y + s);
}

// Draws each line with its shadow and outline in the slot's colours.
void draw_lines(const Raster& raster, const std::vector<LineRecord>& records, const TextSlot& slot, int32_t ro,
                int32_t rsh) {
    for (const LineRecord& rec : records) {
        Colour colour = slot.text_color;
        if (rec.untranslated) colour[3] = static_cast<uint8_t>(colour[3] * kUntranslatedAlpha / 255);
        const std::vector<uint8_t>& cov = *rec.coverage;
        const bool shadow = rsh >= 1 && slot.shadow_color[3] != 0;
        if (ro >= 1 && slot.outline_color[3] != 0) {
            const CoverageImage grown = dilate_coverage(cov, static_cast<uint32_t>(rec.width),
                                                        static_cast<uint32_t>(rec.height), static_cast<uint32_t>(ro));
            const auto gw = static_cast<int32_t>(grown.width), gh = static_cast<int32_t>(grown.height);
            if (shadow)
                blend_coverage_rounded(raster, rec.x + rsh - ro, rec.y + rsh - ro, grown.pixels, gw, gh, slot.shadow_color);
            blend_coverage_rounded(raster, rec.x - ro, rec.y - ro, grown.pixels, gw, gh, slot.outline_color);
        } else if (shadow) {
            blend_coverage_rounded(raster, rec.x + rsh, rec.y + rsh, cov, rec.width, rec.height, slot.shadow_color);
        }
        blend_coverage_rounded(raster, rec.x, rec.y, cov, rec.width, rec.height, colour);
    }
}

// The slot's glyph boxes (one per line's decorated ink, its reveal units by width), the layout clusters
// of the translated lines (one per code point, spread evenly over the line's ink) and its direction;
// gives the reveal units in all.
uint64_t record_layout(TextSlot& slot, const Raster& raster, const std::vector<LineRecord>& records, float rs,
                       int32_t ro, int32_t rsh) {
    slot.wait_points.clear();
    slot.next_wait = 0;
    slot.glyph_boxes.clear();
    std::vector<TextLayoutCluster> clusters;
    bool slot_rtl = false;
    uint64_t units = 0;
    for (const LineRecord& rec : records) {
        if (!rec.untranslated) {
            const float bx = static_cast<float>(rec.x + rec.min_x) / rs, by = static_cast<float>(rec.y + rec.min_y) / rs;
            const float w = static_cast<float>(rec.max_x - rec.min_x) / rs;
            const float h = std::max(static_cast<float>(rec.max_y - rec.min_y) / rs, 1.0f);
            const size_t n = std::max<size_t>(count_code_points(rec.text), 1);
            const float cw = w / static_cast<float>(n);
            if (!clusters.empty()) clusters.push_back({" ", units, bx, by, 1.0f, h});
            size_t i = 0;
            for (size_t at = 0; at < rec.text.size(); ++i) {
                std::string ch;
                utils::append_utf8(ch, utils::next_code_point(rec.text, at));
                const float cx = rec.rtl ? bx + w - static_cast<float>(i + 1) * cw : bx + static_cast<float>(i) * cw;
                clusters.push_back({std::move(ch), units, cx, by, std::max(cw, 1.0f), h});
            }
            slot_rtl = rec.rtl;
        }
        const Box decorated{std::max(rec.x + rec.min_x - ro, 0), std::max(rec.y + rec.min_y - ro, 0),
                            rec.max_x - rec.min_x + 2 * ro + 2 + rsh, rec.max_y - rec.min_y + 2 * ro + 2 + rsh};
        const Box ink = ink_trim(raster, decorated);
        if (ink.empty()) continue;
        const int32_t n = std::max(round_i32(std::ceil(ink.w / static_cast<double>(rs))), 1);
        slot.glyph_boxes.push_back({ink.x, ink.y, ink.w, ink.h, n});
        units += static_cast<uint64_t>(n);
    }
    slot.layout_clusters = std::move(clusters);
    slot.rtl = slot_rtl;
    return units;
}

}  // namespace

VoidResult shape_slot_text(TextSlot& slot, const ShapingFontConfig& fonts, std::string_view display,
                           const std::optional<std::string>& untranslated, const std::optional<std::string>& language,
                           std::optional<uint32_t> wrap_width) {
    const bool was_complete = slot_was_complete(slot);
    const float rs = raster_scale(slot);
    const auto [W, H] = slot_raster_size(slot, rs);
    if (uint64_t{W} * H > (uint64_t{1} << 62) - 1) return Error::format("translated text raster size overflow: {}x{}", W, H);
    if (uint64_t{W} * H == 0) {
        drop_slot_output(slot);
        slot.relayout = false;
        return {};
    }
    const std::string* lang = language ? &*language : nullptr;
    const ShapedBox box = shaped_box(slot, rs, wrap_width);
    const bool rtl = detect_rtl(display, lang);
    const SizedLines sized = search_size(fonts, slot, box, display, untranslated, rtl, lang, rs);
    std::vector<LineRecord> records = place_lines(fonts, box, sized, rtl, lang, rs, W);
    fit_vertically(records, box.ro, box.rsh, H);

    std::vector<uint8_t> full(static_cast<size_t>(W) * H * 4, 0);
    const Raster raster{full, static_cast<int32_t>(W), static_cast<int32_t>(H)};
    draw_lines(raster, records, slot, box.ro, box.rsh);
    const uint64_t units = record_layout(slot, raster, records, rs, box.ro, box.rsh);
    finish_slot_raster(slot, std::move(full), W, H, was_complete, units);
    slot.relayout = false;
    return {};
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout

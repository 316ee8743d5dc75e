/*
 * Lays out a slot's markup and draws it in the same walk, then prepares the pixels for the graph.
 * `rasterize_slot_if_needed` chooses between shaped text and the markup layout, and retries the
 * latter at smaller sizes when enlarged text overflows its box. The layout moves a pen in box
 * pixels while drawing into a raster that may be larger by the factor rs. Inked boxes are worth
 * units, about one per box pixel of width, and typing and waits count in them.
 * `finish_slot_raster` stores either a trimmed complete picture or a blank one that `reveal` fills
 * column by column as visible_units grows.
 */
#include "engine/subsystem/resources/text_manager/layout/layout.h"

#include "engine/subsystem/resources/text_manager/layout/draw.h"
#include "engine/subsystem/resources/text_manager/layout/shaped_raster.h"
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager::layout";

// Closing brackets, small kana, marks and punctuation that should stay with the text before them;
// `line_limit_for` lets them run into the hang margin instead of starting a new line.
constexpr char32_t kNoLineStart[] = {
    U'!', U')', U'?', U']', U'}', 0xBB, 0x3001, 0x3002, 0x3005, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
    0x3015, 0x3017, 0x3019, 0x301B, 0x301C, 0x303B, 0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083,
    0x3085, 0x3087, 0x308E, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE,
    0x30F5, 0x30F6, 0x309D, 0x309E, 0x30A0, 0x30FB, 0x30FC, 0x30FD, 0x30FE, 0xFE42, 0xFE44, 0xFF01, 0xFF09,
    0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D, 0xFF60,
};
static_assert(std::size(kNoLineStart) == 61);

// Punctuation that `breaks_before_word` counts as part of the word it follows, so that a word is
// not judged to fit while its comma does not.
bool is_word_tail(char32_t c) {
    switch (c) {
        case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']': case U'}': return true;
        default: return false;
    }
}

// Remembers the glyphs of one layout: measuring, boxing and drawing ask for the same glyphs again.
class MemoChain final : public GlyphChain {
public:
    explicit MemoChain(std::unique_ptr<GlyphChain> inner) : inner_(std::move(inner)) {}
    FaceMetrics metrics(char32_t cp) override {
        auto it = metrics_.find(cp);
        if (it == metrics_.end()) it = metrics_.emplace(cp, inner_->metrics(cp)).first;
        return it->second;
    }
    GlyphBitmap glyph(char32_t cp, float em, bool with_coverage) override {
        // The em is keyed by its bits, so only exactly equal sizes share an entry.
        const auto key = std::tuple{cp, std::bit_cast<uint32_t>(em)};
        auto it = glyphs_.find(key);
        // An entry fetched for measuring has no coverage and cannot serve a drawing request, while
        // one with coverage serves both. A glyph that is measured and then drawn is therefore
        // fetched twice, and not again after that.
        if (it != glyphs_.end() && (!with_coverage || it->second.second)) return it->second.first;
        GlyphBitmap g = inner_->glyph(cp, em, with_coverage);
        glyphs_[key] = {g, with_coverage};
        return g;
    }

private:
    std::unique_ptr<GlyphChain> inner_;
    std::map<char32_t, FaceMetrics> metrics_;
    std::map<std::tuple<char32_t, uint32_t>, std::pair<GlyphBitmap, bool>> glyphs_;
};

int32_t round_i32(double v) {
    const double r = std::round(v);
    // Written as a negated comparison so that NaN also ends here; casting NaN or an out-of-range
    // double to an integer is undefined. Halves round away from zero: 2.5 gives 3 and -2.5 gives
    // -3.
    if (!(r > -2147483648.0)) return std::numeric_limits<int32_t>::min();
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

int32_t ceil_i32(double v) { return round_i32(std::ceil(v)); }

// NaN and infinity count as 1, as clamping alone would not deal with NaN.
float finite_scale(float s) { return std::isfinite(s) ? std::clamp(s, 0.5f, 2.0f) : 1.0f; }

// Everything one layout works with.
struct Layout {
    TextSlot& slot;
    GlyphChain& main;
    GlyphChain& ruby_chain;
    const motion_manager::GaijiTable& gaiji;
    // Raster pixels per box pixel. The pen, widths and line heights below are box pixels;
    // `draw_char` and `layout_gaiji` multiply by rs when they draw, and the boxes they get back
    // are raster pixels.
    float rs = 1.0f;
    float size = 16.0f;
    float ruby = 8.0f;
    int32_t o = 0, ro = 0, sh = 0;  // raster quarter pixels
    int32_t rb = 0;                 // ruby band
    int32_t lh = 0;                 // line height
    Raster raster;

    // Left edge of the next item and top of the line's base text, below the ruby band.
    int32_t x = 0, y = 0;
    // Units of all glyph boxes so far, which is also the position given to the next wait or
    // cluster.
    uint64_t units = 0;
    // While nothing stands on the line no automatic break is made, so an item wider than the box
    // is placed anyway instead of leaving an empty line before it.
    bool line_empty = true;
    // Set when a blank itself caused the break: the blanks that follow it are dropped too, until
    // something is placed.
    bool skip_blanks = false;
    std::vector<TextLayoutCluster> clusters;

    // Room for the outline on both sides and the shadow, from quarter pixels rounded up: outline 4
    // and shadow 2 give (2 + 8 + 3) / 4 = 3.
    int32_t d_text() const { return (slot.shadow + 2 * slot.outline + 3) / 4; }
    int32_t d_ruby() const { return (slot.shadow + 2 * slot.ruby_outline + 3) / 4; }

    // Measures with the slot's unscaled size and decoration, so line breaks do not depend on the
    // raster scale.
    int32_t advance(GlyphChain& chain, char32_t c, float at_size, int32_t outline) {
        const float em = decorated_em(at_size, outline, slot.shadow);
        return ceil_i32(chain.glyph(c, em, false).advance);
    }
    int32_t char_width(char32_t c) { return d_text() + slot.char_spacing + advance(main, c, size, slot.outline); }

    int32_t base_width(const std::u32string& base) {
        int32_t w = 0;
        for (char32_t b : base) w += char_width(b);
        return w;
    }
    int32_t reading_width(const std::u32string& reading) {
        int32_t w = 0;
        for (char32_t r : reading) w += d_ruby() + slot.ruby_spacing + advance(ruby_chain, r, ruby, slot.ruby_outline);
        return w;
    }
    int32_t gaiji_text_size() const { return slot.font_size != 0 ? slot.font_size : 16; }

    int32_t measure(const MarkupItem& item) {
        if (const auto* ch = std::get_if<MarkupChar>(&item)) return char_width(ch->cp);
        if (const auto* r = std::get_if<MarkupRuby>(&item)) {
            const int32_t b = base_width(r->base);
            // The wider of base and reading is used to decide about a line break; `layout_ruby`
            // then moves the pen by the base width alone.
            return slot.ruby_markup >= 2 ? std::max(b, reading_width(r->reading)) : b;
        }
        if (const auto* g = std::get_if<MarkupGaiji>(&item)) {
            if (const auto* entry = find_gaiji(gaiji, g->name, gaiji_text_size())) {
                return entry->first.size + slot.char_spacing;
            }
            // Without an image the name is set as text, with the character spacing added once at
            // the end, just as `layout_gaiji` draws it.
            int32_t w = 0;
            for (size_t i = 0; i < g->name.size();) {
                w += d_text() + advance(main, utils::next_code_point(g->name, i), size, slot.outline);
            }
            return w + slot.char_spacing;
        }
        return 0;
    }

    // Leaves line_empty alone: after an automatic break an item usually follows at once, and the
    // branches that leave the line bare set the flag themselves.
    void new_line() {
        x = slot.left_margin;
        y += lh;
    }

    // Draws one character with its line top at box y `top`; gives its decorated box (raster pixels).
    Box draw_char(GlyphChain& chain, char32_t c, int32_t at_x, int32_t top, float at_size, int32_t outline) {
        // Each position is scaled from box pixels and rounded by itself, so rounding errors do not
        // add up along a line.
        const int32_t X = round_i32(at_x * static_cast<double>(rs));
        const int32_t Y = round_i32(top * static_cast<double>(rs));
        const float em_size = rs * at_size;
        const float e = decorated_em(em_size, outline, sh);
        const FaceMetrics m = chain.metrics(c);
        const float h = m.ascent - m.descent;
        int32_t baseline = Y;
        if (h > 0.0f) {
            // Turns the ascent into raster pixels. With ascent 880, descent -120, 1000 units per
            // em and e = 20, h is 1000 and scale 20, so the baseline lies ceil(17.6) = 18 below Y.
            // Without units per em the whole height is taken to be e.
            const float scale = m.units_per_em && *m.units_per_em > 0.0f ? h * e / *m.units_per_em : e;
            baseline = Y + ceil_i32(scale / h * m.ascent);
        } else {
            baseline = Y + ceil_i32(e);
        }
        draw_decorated_glyph(raster, chain, X, em_size, baseline, c, slot.text_color, outline, slot.outline_color, sh,
                             slot.shadow_color);
        return decorated_glyph_box(chain, X, baseline, c, outline, em_size, sh);
    }

    // Trims the box to its ink and, when something is left, makes it a glyph box with its units.
    void add_glyph_box(const Box& box) {
        // Looks at the raster itself, so the glyph has to be drawn before this call.
        const Box ink = ink_trim(raster, box);
        // Something without ink, such as a space, gets no box and no units, so typing spends no
        // time on it.
        if (ink.empty()) return;
        // Ink width in box pixels, rounded up: 25 raster pixels at rs 1.5 give 17 units. At least
        // 1, so that even a thin glyph takes part in typing.
        const int32_t n = std::max(ceil_i32(ink.w / static_cast<double>(rs)), 1);
        slot.glyph_boxes.push_back({ink.x, ink.y, ink.w, ink.h, n});
        units += static_cast<uint64_t>(n);
    }

    void cluster(std::string text, uint64_t start, int32_t at_x, int32_t w) {
        clusters.push_back({std::move(text), start, static_cast<float>(at_x), static_cast<float>(y),
                            static_cast<float>(std::max(w, 1)), std::max(size, 1.0f)});
    }

    void place_char(char32_t c, int32_t w) {
        // Read before the glyph box raises `units`, so the cluster points at the first unit of its
        // own glyph.
        const uint64_t start = units;
        add_glyph_box(draw_char(main, c, x, y, size, o));
        std::string text;
        utils::append_utf8(text, c);
        cluster(std::move(text), start, x, w - slot.char_spacing);
        x += w;
        line_empty = false;
        skip_blanks = false;
    }

    bool breaks_before_word(const std::vector<MarkupItem>& items, size_t i, char32_t c) {
        if (!is_word_char(c) || line_empty) return false;
        // The question is settled at the first character of a word; inside the word the answer is
        // no, or it would be torn apart here.
        if (i > 0) {
            const auto* prev = std::get_if<MarkupChar>(&items[i - 1]);
            if (prev != nullptr && is_word_char(prev->cp)) return false;
        }
        int64_t word = 0;
        size_t j = i;
        for (; j < items.size(); ++j) {
            const auto* ch = std::get_if<MarkupChar>(&items[j]);
            if (ch == nullptr || !is_word_char(ch->cp)) break;
            word += char_width(ch->cp);
        }
        for (; j < items.size(); ++j) {
            const auto* ch = std::get_if<MarkupChar>(&items[j]);
            if (ch == nullptr || !is_word_tail(ch->cp)) break;
            word += char_width(ch->cp);
        }
        const int64_t limit = line_limit_for(slot, c);
        const int64_t full = limit - slot.left_margin;
        // Breaks only when the word does not fit on the rest of the line but would fit on a fresh
        // one. With limit 300, no margin and x 260, a word of 60 moves down; a word of 400 stays
        // and is split character by character.
        return limit >= 1 && full >= 1 && limit < x + word && full >= word;
    }

    void layout_char(const std::vector<MarkupItem>& items, size_t i, char32_t c) {
        if (c == U'\n') {
            new_line();
            line_empty = true;
            skip_blanks = false;
            return;
        }
        const bool blank = c == U' ' || c == U'\t';
        if (blank && skip_blanks) return;
        const int32_t w = char_width(c);
        bool brk = breaks_before_word(items, i, c);
        if (!brk && !line_empty && w > 0) {
            const int64_t limit = line_limit_for(slot, c);
            // The spacing after the character may hang over: with limit 300, x 280 and w 22
            // including 2 of spacing, the right edge is 300 and it still fits.
            brk = limit >= 1 && limit < int64_t{x} + std::max(w - slot.char_spacing, 1);
        }
        if (brk) {
            new_line();
            // The blank that caused the break is swallowed, so the wrapped line does not begin
            // with a space.
            if (blank) {
                line_empty = true;
                skip_blanks = true;
                return;
            }
        }
        place_char(c, w);
    }

    void layout_ruby(const MarkupRuby& r) {
        const int32_t w = measure(MarkupItem{r});
        if (!line_empty && w > 0) {
            // The first base character decides whether the hang margin may be used; the group then
            // moves as a whole and is not split.
            const int64_t limit = r.base.empty() ? slot.box_w : line_limit_for(slot, r.base.front());
            if (limit >= 1 && limit < int64_t{x} + std::max(w - slot.char_spacing, 1)) new_line();
        }
        const uint64_t start = units;
        // Base and reading are joined into one glyph box, so typing uncovers them together from
        // left to right; for the same reason the base clusters all share one start.
        Box all;
        int32_t bx = x;
        for (char32_t b : r.base) {
            const int32_t adv = d_text() + advance(main, b, size, slot.outline);
            all = union_box(all, draw_char(main, b, bx, y, size, o));
            std::string text;
            utils::append_utf8(text, b);
            cluster(std::move(text), start, bx, adv);
            bx += adv + slot.char_spacing;
        }
        const int32_t base_w = bx - x;
        // Centres the reading over the base. A longer reading sticks out on both sides: base 32
        // and reading 48 start it at x - 8.
        int32_t rx = x + (base_w - reading_width(r.reading)) / 2;
        for (char32_t c : r.reading) {
            // The reading's line top lies one ruby band above that of the base.
            all = union_box(all, draw_char(ruby_chain, c, rx, y - rb, ruby, ro));
            rx += d_ruby() + advance(ruby_chain, c, ruby, slot.ruby_outline) + slot.ruby_spacing;
        }
        add_glyph_box(all);
        x += base_w;
        line_empty = false;
    }

    void layout_gaiji(const MarkupGaiji& g) {
        const int32_t w = measure(MarkupItem{g});
        // Images are measured against the whole box width, without the hang margin; a box width of
        // 0 means no wrapping.
        if (!line_empty && w > 0 && slot.box_w != 0 &&
            int64_t{slot.box_w} < int64_t{x} + std::max(w - slot.char_spacing, 1)) {
            new_line();
        }
        const uint64_t start = units;
        const auto* entry = find_gaiji(gaiji, g.name, gaiji_text_size());
        std::optional<AlphaPlane> plane;
        if (entry != nullptr) plane = entry->second.alpha_plane();
        if (entry != nullptr && plane) {
            const int32_t entry_size = entry->first.size;
            // Brings the plane's width to the entry's size in raster pixels: size 24, plane width
            // 48 and rs 2 give 24 / 48 x 2 = 1.
            const double scale = entry_size / static_cast<double>(std::max<int32_t>(plane->width, 1)) * rs;
            GaijiMask mask{plane->alpha, plane->width, plane->height, plane->offset_x, plane->offset_y};
            const Box box = draw_gaiji_mask(raster, mask, round_i32(x * static_cast<double>(rs)),
                                            round_i32(y * static_cast<double>(rs)), scale, slot.text_color);
            add_glyph_box(box);
            cluster(g.name, start, x, entry_size);
            x += entry_size + slot.char_spacing;
        } else {
            // No image: the characters of the name are drawn in a row with no break between them
            // and share one glyph box.
            Box all;
            for (size_t i = 0; i < g.name.size();) {
                const char32_t c = utils::next_code_point(g.name, i);
                const int32_t adv = d_text() + advance(main, c, size, slot.outline);
                all = union_box(all, draw_char(main, c, x, y, size, o));
                std::string text;
                utils::append_utf8(text, c);
                cluster(std::move(text), start, x, adv);
                x += adv;
            }
            add_glyph_box(all);
            x += slot.char_spacing;
        }
        line_empty = false;
        skip_blanks = false;
    }
};

int32_t decoration(uint8_t value, float rs) {
    if (value == 0) return 0;
    // A decoration that is present stays at least 1 quarter pixel wide after scaling, so it does
    // not vanish: 3 at rs 1.5 is 4.5, rounded to 5.
    return std::clamp(round_i32(value * static_cast<double>(rs)), 1, 255);
}

}  // namespace

bool is_no_line_start(char32_t c) { return std::find(std::begin(kNoLineStart), std::end(kNoLineStart), c) != std::end(kNoLineStart); }

// The right edge in box pixels that `next` may reach, where 0 is read by the callers as no limit.
// With a box of 300 and a hang margin of 20, a full stop in kNoLineStart may end at 300 while
// other characters stop at 280.
int32_t line_limit_for(const TextSlot& slot, char32_t next) {
    if (slot.box_w == 0) return 0;
    if (is_no_line_start(next) ||
        std::find(slot.no_break_chars.begin(), slot.no_break_chars.end(), next) != slot.no_break_chars.end()) {
        return slot.box_w;
    }
    return std::max(int32_t{slot.box_w} - int32_t{slot.hang_margin}, 0);
}

float raster_scale(const TextSlot& slot) {
    const float h = slot.hidpi_scale;
    if (!std::isfinite(h) || h <= 1.0f) return 1.0f;
    const float side = std::max<float>(slot.box_w, slot.box_h);
    // Lowers the scale until the longer side just meets the limit, but not below 1: were the limit
    // 4096, a side of 2048 asking for 3 would get 2.
    if (h * side > static_cast<float>(kMaxRasterSide)) return std::min(h, std::max(1.0f, kMaxRasterSide / side));
    return h;
}

// Gives the entry of exactly this size, else the one of the same name with the nearest size, else
// null. The pointer leads into the table and is good only while that entry stays there.
const motion_manager::GaijiTable::value_type* find_gaiji(const motion_manager::GaijiTable& table,
                                                        const std::string& name, int32_t size) {
    auto exact = table.find(motion_manager::GaijiKey{name, size});
    if (exact != table.end()) return &*exact;
    const motion_manager::GaijiTable::value_type* best = nullptr;
    // Keys of one name lie together, and the smallest possible size finds the first of them.
    for (auto it = table.lower_bound(motion_manager::GaijiKey{name, std::numeric_limits<int32_t>::min()});
         it != table.end() && it->first.name == name; ++it) {
        // The strict comparison keeps the first found on a tie: of sizes 16 and 24, a request for
        // 20 gets 16. The 64-bit difference cannot overflow.
        if (best == nullptr || std::abs(int64_t{it->first.size} - size) < std::abs(int64_t{best->first.size} - size)) {
            best = &*it;
        }
    }
    return best;
}

bool slot_was_complete(const TextSlot& slot) {
    return slot.speed == 0 || (slot.total_units != 0 && slot.visible_units >= slot.total_units);
}

std::pair<uint32_t, uint32_t> slot_raster_size(const TextSlot& slot, float rs) {
    auto side = [&](uint16_t box) {
        const double v = std::round(static_cast<double>(rs) * box);
        // Rounding does not make the raster smaller than the box; only the side limit below can.
        return static_cast<uint32_t>(std::max<double>(std::min<double>(v, UINT32_MAX), box));
    };
    uint32_t W = side(slot.box_w), H = side(slot.box_h);
    if (W > kMaxRasterSide || H > kMaxRasterSide) {
        LOG_DEBUG(kTarget, "text raster {}x{} clamped to {} pixels a side", W, H, kMaxRasterSide);
        W = std::min(W, kMaxRasterSide);
        H = std::min(H, kMaxRasterSide);
    }
    return {W, H};
}

// Forgets pixels, boxes and sizes but leaves total_units and visible_units as they are.
void drop_slot_output(TextSlot& s) {
    s.full_raster = {};
    s.shown_raster = {};
    s.glyph_boxes.clear();
    s.revealed_units = 0;
    s.trim_x = s.trim_y = 0;
    s.raster_w = s.raster_h = 0;
    s.picture_in_graph = false;
}

void finish_slot_raster(TextSlot& slot, std::vector<uint8_t> full, uint32_t W, uint32_t H, bool was_complete,
                        uint64_t units) {
    slot.picture_in_graph = false;
    slot.total_units = units;
    // A text that was fully shown stays so after a new layout: 40 of 40 units become 55 of 55 when
    // the total grows. A half-typed one keeps its count, capped at the new total.
    slot.visible_units = was_complete || slot.speed == 0 ? slot.total_units
                                                         : std::min(slot.visible_units, slot.total_units);

    if (slot.speed == 0) {
        // Bounding box of the inked pixels.
        int64_t x0 = W, y0 = H, x1 = -1, y1 = -1;
        for (uint32_t row = 0; row < H; ++row) {
            const uint8_t* line = &full[static_cast<size_t>(row) * W * 4];
            for (uint32_t col = 0; col < W; ++col) {
                if (line[col * 4 + 3] == 0) continue;
                x0 = std::min<int64_t>(x0, col);
                x1 = std::max<int64_t>(x1, col);
                y0 = std::min<int64_t>(y0, row);
                y1 = row;
            }
        }
        Box ink;
        // x1 is still -1 when no pixel had ink, which leaves the box empty.
        if (x1 >= 0) ink = Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0 + 1),
                               static_cast<int32_t>(y1 - y0 + 1)};
        if (ink.empty()) {
            slot.shown_raster = {};
            slot.trim_x = slot.trim_y = 0;
            slot.raster_w = slot.raster_h = 0;
        } else {
            // Keeps one pixel around the ink where the raster has it: ink at x 0 with width 10
            // asks for -1 and width 12, and clipping leaves 0 and width 11.
            const Box t = clip_box(Box{ink.x - 1, ink.y - 1, ink.w + 2, ink.h + 2}, static_cast<int32_t>(W),
                                   static_cast<int32_t>(H));
            slot.trim_x = t.x;
            slot.trim_y = t.y;
            slot.raster_w = static_cast<uint32_t>(t.w);
            slot.raster_h = static_cast<uint32_t>(t.h);
            if (slot.raster_w == W && slot.raster_h == H) {
                slot.shown_raster = std::move(full);
            } else {
                std::vector<uint8_t> shown(static_cast<size_t>(t.w) * t.h * 4);
                for (int32_t row = 0; row < t.h; ++row) {
                    std::memcpy(&shown[static_cast<size_t>(row) * t.w * 4],
                                &full[(static_cast<size_t>(t.y + row) * W + static_cast<size_t>(t.x)) * 4],
                                static_cast<size_t>(t.w) * 4);
                }
                slot.shown_raster = std::move(shown);
            }
        }
        // Everything is visible at once, so `reveal` will not need the full picture or the boxes.
        slot.full_raster = {};
        slot.glyph_boxes.clear();
        slot.revealed_units = slot.total_units;
    } else {
        // Text that is typed out is not trimmed, so its picture keeps one size and origin while
        // glyphs appear.
        slot.trim_x = slot.trim_y = 0;
        slot.raster_w = W;
        slot.raster_h = H;
        slot.full_raster = std::move(full);
        // Has to be 0 to match the blank picture; `reveal` then copies back all units that were
        // already visible, so a new layout does not restart the typing.
        slot.revealed_units = 0;
        slot.shown_raster.assign(slot.full_raster.size(), 0);
        reveal(slot);
    }
}

// Gives true when the last line reaches below the box, which makes the caller try a smaller scale.
// A failed or missing font does not stop the layout; an empty chain takes its place.
Result<bool> layout_and_raster(TextSlot& slot, GlyphProvider* glyphs, const motion_manager::GaijiTable& gaiji,
                               float scale) {
    // Read first, because `finish_slot_raster` replaces the unit counts it depends on.
    const bool was_complete = slot_was_complete(slot);
    const float rs = raster_scale(slot);
    const auto [W, H] = slot_raster_size(slot, rs);
    if (uint64_t{W} * H == 0) {
        drop_slot_output(slot);
        slot.relayout = false;
        return false;
    }

    std::unique_ptr<GlyphChain> main_inner, ruby_inner;
    if (glyphs != nullptr) {
        main_inner = glyphs->chain(slot.font_id);
        ruby_inner = glyphs->chain(slot.ruby_font_id);
    }
    if (!main_inner) main_inner = std::make_unique<EmptyGlyphChain>();
    if (!ruby_inner) ruby_inner = std::make_unique<EmptyGlyphChain>();
    MemoChain main(std::move(main_inner)), ruby_chain(std::move(ruby_inner));

    std::vector<uint8_t> full(static_cast<size_t>(W) * H * 4, 0);
    // The raster is a view of `full`, so the vector may be given away only after the last glyph is
    // drawn.
    Layout L{slot, main, ruby_chain, gaiji, rs, 16.0f, 8.0f, 0, 0, 0, 0, 0,
             Raster{full, static_cast<int32_t>(W), static_cast<int32_t>(H)}, 0, 0, 0, true, false, {}};
    L.size = slot.font_size != 0 ? slot.font_size : 16.0f;
    // Without a ruby size the reading gets 0.6 of the text size, at least 8: text of 24 gives
    // 14.4.
    L.ruby = slot.ruby_size != 0 ? static_cast<float>(slot.ruby_size) : std::max(0.6f * L.size, 8.0f);
    // The lower bounds of 8 and 6 apply only to scaled text; a font of size 6 at scale 1 stays 6.
    if (std::fabs(scale - 1.0f) > 0.0001f) {
        L.size = std::max(L.size * scale, 8.0f);
        L.ruby = std::max(L.ruby * scale, 6.0f);
    }
    L.o = decoration(slot.outline, rs);
    L.ro = decoration(slot.ruby_outline, rs);
    L.sh = decoration(slot.shadow, rs);
    L.rb = slot.ruby_markup >= 2 ? round_i32(L.ruby) + slot.ruby_gap : 0;
    L.lh = slot.line_spacing + L.rb + round_i32(L.size);
    // The slot's line spacing does not grow with the scale, so enlarged text gets at least 1.15 of
    // its size: at size 36 without ruby, a spacing of 2 would give 38 and is raised to 42.
    if (scale > 1.001f) L.lh = std::max(L.lh, L.rb + ceil_i32(1.15 * L.size));
    // Only the first line starts at the cursor; later ones start at the left margin.
    L.x = std::max(slot.left_margin, slot.cursor_x);
    L.y = slot.cursor_y + L.rb;
    slot.wait_points.clear();
    slot.next_wait = 0;
    slot.glyph_boxes.clear();

    const std::vector<MarkupItem>& items = slot.items;
    for (size_t i = 0; i < items.size(); ++i) {
        const MarkupItem& item = items[i];
        if (const auto* w = std::get_if<MarkupWait>(&item)) {
            // The wait lies after the ink placed so far: behind glyphs of 17 and 12 units it is at
            // 29.
            slot.wait_points.push_back({L.units, w->ms});
        } else if (const auto* ch = std::get_if<MarkupChar>(&item)) {
            L.layout_char(items, i, ch->cp);
        } else if (const auto* r = std::get_if<MarkupRuby>(&item)) {
            L.layout_ruby(*r);
        } else if (const auto* g = std::get_if<MarkupGaiji>(&item)) {
            L.layout_gaiji(*g);
        }
    }

    slot.layout_clusters = std::move(L.clusters);
    slot.rtl = false;
    // Tests the last line only, taking 0.95 of the size as its height: y 90 and size 20 reach 109,
    // too much for a box of 100.
    const bool overflow = slot.box_h != 0 && int64_t{L.y} + ceil_i32(0.95 * L.size) > slot.box_h;
    finish_slot_raster(slot, std::move(full), W, H, was_complete, L.units);
    slot.relayout = false;
    return overflow;
}

// Copies from the full picture only the columns that became visible since the last call, walking
// the boxes in the order they were placed and counting their units.
void reveal(TextSlot& s) {
    if (s.revealed_units >= s.visible_units || s.full_raster.size() != s.shown_raster.size()) return;
    const uint64_t v = std::min(s.visible_units, s.total_units);
    const double rs = raster_scale(s);
    const auto W = static_cast<int32_t>(s.raster_w), H = static_cast<int32_t>(s.raster_h);
    if (s.full_raster.size() != static_cast<size_t>(s.raster_w) * s.raster_h * 4) return;
    uint64_t start = 0;
    for (const TextGlyphBox& g : s.glyph_boxes) {
        if (g.w <= 0 || g.h <= 0) continue;
        if (start >= v) break;
        const uint64_t n = g.units > 0 ? static_cast<uint64_t>(g.units) : 0;
        // Boxes uncovered earlier are passed over, but their units still count towards `start`.
        if (s.revealed_units < start + n) {
            const uint64_t a = s.revealed_units > start ? s.revealed_units - start : 0;
            const uint64_t b = std::min(v - start, n);
            if (a < b) {
                const Box c = clip_box(Box{g.x, g.y, g.w, g.h}, W, H);
                if (!c.empty()) {
                    // Rounds outwards so that no column is missed between two calls: units 2 to 5
                    // at rs 1.5 copy columns 3 to 7. A column copied twice gets the same bytes.
                    // The cap is needed as units were rounded up: 17 x 1.5 reaches past an ink
                    // width of 25.
                    const int32_t c0 = std::min(static_cast<int32_t>(std::floor(a * rs)), c.w);
                    const int32_t c1 = std::min(static_cast<int32_t>(std::ceil(b * rs)), c.w);
                    for (int32_t row = c.y; row < c.y + c.h && c1 > c0; ++row) {
                        const size_t at = (static_cast<size_t>(row) * W + static_cast<size_t>(c.x + c0)) * 4;
                        std::memcpy(&s.shown_raster[at], &s.full_raster[at], static_cast<size_t>(c1 - c0) * 4);
                    }
                }
            }
        }
        start += n;
    }
    s.revealed_units = v;
}

namespace {

// The text the shaped path draws for the slot, with the untranslated line of the bilingual display;
// none when the markup layout draws it. A text without a translation is drawn as it is: shaped when it
// holds a complex-script character, whether the translation display is on or off.
std::optional<DisplayText> shaped_text_of(const TextManager& manager, const TextSlot& slot) {
    if (manager.translation.is_active()) {
        const double base = slot.font_size != 0 ? slot.font_size : 16;
        // Judged by shape alone: at least 2.2 font sizes high and wider than 259, so a font of 24
        // needs a height of 53.
        const bool message_box = slot.box_h >= 2.2 * base && slot.box_w > 259;
        if (auto translated = manager.translation.display_text(slot.layout_text, message_box)) return translated;
    }
    std::string plain;
    bool complex = false;
    for (const MarkupItem& item : slot.items) {
        const auto* ch = std::get_if<MarkupChar>(&item);
        // Only plain characters are collected; ruby, images and waits have no part in this text.
        if (ch == nullptr) continue;
        complex = complex || is_complex_script(ch->cp);
        utils::append_utf8(plain, ch->cp);
    }
    if (!complex) return std::nullopt;
    return DisplayText{std::move(plain), std::nullopt};
}

}  // namespace

RasterOutcome rasterize_slot_if_needed(TextManager& manager, uint32_t id, GlyphProvider* glyphs,
                                       const motion_manager::GaijiTable& gaiji, bool force,
                                       std::optional<uint32_t> wrap_width) {
    if (id >= manager.slots.size()) return RasterUnchanged{};
    TextSlot& slot = manager.slots[id];
    if (!slot.active || (!force && !slot.dirty && !slot.relayout)) return RasterUnchanged{};
    if (slot.layout_text.empty() && slot.items.empty()) {
        drop_slot_output(slot);
        slot.relayout = false;
        slot.dirty = false;
        return RasterCleared{};
    }
    // A slot that is merely dirty, for instance after more units were revealed, skips the layout
    // and hands over the pixels it has.
    if (slot.relayout || (slot.shown_raster.empty() && !slot.picture_in_graph)) {
        const float s = finite_scale(slot.text_scale);
        if (auto shaped = shaped_text_of(manager, slot)) {
            auto r = shape_slot_text(slot, manager.shaping_fonts, shaped->translated, shaped->original,
                                     manager.translation.target_language, wrap_width);
            if (!r) return RasterFailed{r.error().to_string()};
        } else if (s <= 1.01f || slot.box_h == 0) {
            auto r = layout_and_raster(slot, glyphs, gaiji, s);
            if (!r) return RasterFailed{r.error().to_string()};
        } else {
            constexpr float kSteps[] = {1.0f, 0.9f, 0.82f, 0.74f, 0.66f, 0.58f, 0.5f};
            // Each step lays the text out anew and replaces the result of the one before. A scale
            // of 1.5 tries 1.5, 1.35, 1.23 and so on down to 0.75, and the last result is kept
            // even if it still overflows.
            for (float step : kSteps) {
                auto r = layout_and_raster(slot, glyphs, gaiji, s * step);
                if (!r) return RasterFailed{r.error().to_string()};
                if (!*r) break;
            }
        }
    }
    if (!slot.shown_raster.empty() && slot.raster_w != 0 && slot.raster_h != 0) {
        const uint64_t px = uint64_t{slot.raster_w} * slot.raster_h;
        if (px > std::numeric_limits<uint64_t>::max() / 4) return RasterFailed{"rasterize_slot_if_needed: size overflow"};
        // The size given to the graph and the bytes behind it have to agree. The failure returns
        // before dirty is cleared, so the slot is tried again.
        if (slot.shown_raster.size() != px * 4) {
            return RasterFailed{fmt::format("rasterize_slot_if_needed: invalid buffer length: got {}, expected {}",
                                            slot.shown_raster.size(), px * 4)};
        }
        slot.dirty = false;
        return RasterReady{slot.raster_w, slot.raster_h, slot.box_w, slot.box_h, slot.trim_x, slot.trim_y,
                           raster_scale(slot), slot.speed == 0 || slot.typing_done()};
    }
    slot.dirty = false;
    // The finished picture already lies in the graph: nothing to hand over again.
    if (slot.picture_in_graph) return RasterUnchanged{};
    // The layout left no ink or no area, so the old picture has to go.
    return RasterCleared{};
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout

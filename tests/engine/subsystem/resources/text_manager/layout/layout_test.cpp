/*
 * Lays out marked-up text with box glyphs of known size, so that cluster positions, raster sizes
 * and unit counts can be worked out by hand. A test fills slot 0, may change its settings, and
 * then rasterises; the outcome says whether a picture is ready, the slot was cleared or nothing
 * had changed, and the slot holds the clusters, glyph boxes and rasters. Text at speed 0 is shown
 * at once and cropped, while text that types out keeps its whole box and is uncovered column by
 * column. A closing random run puts extreme settings through the same steps.
 */
#include "engine/subsystem/resources/text_manager/layout/layout.h"

#include "tests/support/box_glyphs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// With the box glyphs at the default size 16: ASCII advances 8 box units with 7 inked columns, other
// characters 16 with 14; a line is 16 high; glyphs are 11 rows high, 2 rows below the line top.
constexpr Rgba kWhite{255, 255, 255, 255};

struct Fixture {
    TextManager tm;
    motion_manager::GaijiTable gaiji;
    testing::BoxGlyphProvider glyphs;
    uint8_t ruby_markup = 1;  // 2 reserves a ruby band above every line

    // Sets slot 0 up afresh and returns a reference into tm. Layout happens in raster(), so a test
    // can still change margins, cursor or scale on the returned slot before that call. Speed 0
    // shows the text at once; a positive speed types it out.
    TextSlot& slot(uint32_t w, uint32_t h, std::string_view text, int32_t speed = 0) {
        tm.init_slot(0, static_cast<int32_t>(w), static_cast<int32_t>(h));
        TextSlot& s = tm.slots[0];
        s.text_color = kWhite;
        s.ruby_markup = ruby_markup;
        s.wait_markup = 2;
        s.gaiji_markup = 1;
        s.speed = speed;
        s.set_text(text);
        return s;
    }
    RasterOutcome raster(bool force = false) { return rasterize_slot_if_needed(tm, 0, &glyphs, gaiji, force); }
};

// (x, y) of the clusters, in order.
std::vector<std::pair<float, float>> positions(const TextSlot& s) {
    std::vector<std::pair<float, float>> out;
    for (const auto& c : s.layout_clusters) out.emplace_back(c.x, c.y);
    return out;
}

// The ink covers x 0..14 and rows 2..12. One more pixel on each side, cut at the left edge of the
// box, gives x 0..15 and rows 1..13, hence 16 x 13 at (0, 1). The 14 units are the 7 inked columns
// of each letter; the empty column between them does not count.
TEST(TextLayout, ShowsAtOnceCroppedToTheInkPlusOnePixel) {
    Fixture f;
    TextSlot& s = f.slot(100, 40, "ab");
    auto out = f.raster();
    ASSERT_TRUE(std::holds_alternative<RasterReady>(out));
    const auto& r = std::get<RasterReady>(out);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(s.total_units, 14u);
    EXPECT_EQ(s.visible_units, 14u);
    EXPECT_EQ((std::tuple{r.trim_x, r.trim_y, r.raster_w, r.raster_h}), (std::tuple{0, 1, 16u, 13u}));
    EXPECT_EQ(s.shown_raster.size(), 16u * 13 * 4);
    EXPECT_TRUE(s.full_raster.empty());
    EXPECT_FALSE(s.dirty);
    EXPECT_FALSE(s.relayout);
    EXPECT_TRUE(std::holds_alternative<RasterUnchanged>(f.raster())) << "nothing to do until marked";
}

TEST(TextLayout, BreaksLinesWithKinsokuAndWholeWords) {
    struct Case {
        const char* text;
        uint16_t box_w;
        // Ordinary characters must end before this margin: with box 48 and hang 16 their limit is
        // 32, while characters that may hang go up to 48.
        uint16_t hang;
        std::vector<std::pair<float, float>> want;
    };
    // In "ab cde," the word with its comma is 4 x 8 = 32 wide and would run from 24 to 56, past
    // 40, so it moves down as a whole; the blank at x 16 stays on the first line.
    const std::vector<Case> cases = {
        // The end of a character without its spacing may reach the limit exactly.
        {"aaaaaa", 40, 0, {{0, 0}, {8, 0}, {16, 0}, {24, 0}, {32, 0}, {0, 16}}},
        // An ideographic full stop may use the hanging margin; an ideograph may not.
        {"漢字。", 48, 16, {{0, 0}, {16, 0}, {32, 0}}},
        {"漢字漢", 48, 16, {{0, 0}, {16, 0}, {0, 16}}},
        // A Latin word (with its trailing comma) wraps whole...
        {"ab cde,", 40, 0, {{0, 0}, {8, 0}, {16, 0}, {0, 16}, {8, 16}, {16, 16}, {24, 16}}},
        {"漢字a", 48, 16, {{0, 0}, {16, 0}, {0, 16}}},
        // ...unless it is wider than a line: then it breaks by character.
        {"abcdefghij", 40, 0, {{0, 0}, {8, 0}, {16, 0}, {24, 0}, {32, 0}, {0, 16}, {8, 16}, {16, 16}, {24, 16}, {32, 16}}},
        // Blanks after an automatic break are dropped, after a line feed they stay.
        {"abcde  fg", 40, 0, {{0, 0}, {8, 0}, {16, 0}, {24, 0}, {32, 0}, {0, 16}, {8, 16}}},
        {"a~ b", 40, 0, {{0, 0}, {0, 16}, {8, 16}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        TextSlot& s = f.slot(c.box_w, 200, c.text);
        s.hang_margin = c.hang;
        ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster())) << c.text;
        std::vector<std::pair<float, float>> got = positions(s);
        // Line feeds leave no cluster; blanks that stay do.
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// A box without width, text of blanks alone, colours with alpha 0 and a missing glyph provider end
// the same way: the slot is cleared instead of failing. Where the unit total is checked it is 0,
// so nothing is left to type out.
TEST(TextLayout, EmptyBoxesAndInklessTextClearTheSlot) {
    {
        Fixture f;
        f.slot(0, 100, "abc");
        EXPECT_TRUE(std::holds_alternative<RasterCleared>(f.raster()));
    }
    {
        Fixture f;
        TextSlot& s = f.slot(100, 100, " \t 　");
        EXPECT_TRUE(std::holds_alternative<RasterCleared>(f.raster()));
        EXPECT_EQ(s.total_units, 0u);
    }
    {
        Fixture f;
        TextSlot& s = f.slot(100, 100, "abc");
        s.text_color = {0, 0, 0, 0};  // the colours before any TextColor
        EXPECT_TRUE(std::holds_alternative<RasterCleared>(f.raster()));
        EXPECT_EQ(s.total_units, 0u);
    }
    {
        Fixture f;
        TextSlot& s = f.slot(100, 100, "abc");
        EXPECT_TRUE(std::holds_alternative<RasterCleared>(rasterize_slot_if_needed(f.tm, 0, nullptr, f.gaiji, false)))
            << "without faces nothing is drawn";
        EXPECT_EQ(s.total_units, 0u);
    }
}

// At scale 1.5 the size is 24 and two lines need 48, more than the box height of 20. The last step
// halves it to 16 x 1.5 x 0.5 = 12, which still needs 24. A cluster's h shows the size that was
// finally used.
TEST(TextLayout, EnlargedTextShrinksUntilItFits) {
    struct Case {
        uint16_t box_h;
        float scale;
        float want_size;
    };
    // Two lines never fit in 20: the last step (x 0.5) is used anyway. In 100 they fit at once; 1.01
    // never retries.
    for (Case c : {Case{20, 1.5f, 12.0f}, Case{100, 1.5f, 24.0f}, Case{20, 1.01f, 16.16f}}) {
        Fixture f;
        TextSlot& s = f.slot(300, c.box_h, "a~a");
        s.set_text_scale(c.scale);
        ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
        ASSERT_FALSE(s.layout_clusters.empty());
        EXPECT_FLOAT_EQ(s.layout_clusters[0].h, c.want_size) << c.box_h << " " << c.scale;
    }
}

// A width of 2000 at scale 3 would be 6000 pixels, so the scale is lowered to 4096 / 2000 = 2.048.
// The height follows the same factor, 500 x 2.048 = 1024, which keeps the proportions.
TEST(TextLayout, RasterScaleKeepsTheRasterWithin4096) {
    Fixture f;
    TextSlot& s = f.slot(2000, 500, "a", 5);
    s.set_hidpi_scale(3.0f);
    EXPECT_FLOAT_EQ(raster_scale(s), 2.048f);
    auto out = f.raster();
    ASSERT_TRUE(std::holds_alternative<RasterReady>(out));
    EXPECT_EQ(std::get<RasterReady>(out).raster_w, 4096u);
    EXPECT_EQ(std::get<RasterReady>(out).raster_h, 1024u);
    EXPECT_FALSE(std::get<RasterReady>(out).finished);
}

// The speed is positive so that the raster spans the box: text shown at once would be cropped to
// its ink and hide the clamp.
TEST(TextLayout, OversizedBoxesAreClampedBeforeAllocating) {
    Fixture f;
    TextSlot& s = f.slot(65535, 65535, "a", 5);
    auto out = f.raster();
    ASSERT_TRUE(std::holds_alternative<RasterReady>(out));
    EXPECT_EQ(std::get<RasterReady>(out).raster_w, kMaxRasterSide);
    EXPECT_EQ(std::get<RasterReady>(out).raster_h, kMaxRasterSide);
    EXPECT_EQ(s.total_units, 7u);
}

// Units count inked columns, not pixels: 9 units are the 7 columns of 'a' at x 0..6 and the first
// two of 'b' at x 8 and 9, since the gap at x 7 costs nothing. full_raster holds the finished
// picture from the start, and reveal copies the visible part into shown_raster.
TEST(TextLayout, TypingRevealsColumnsOfTheFullRaster) {
    Fixture f;
    TextSlot& s = f.slot(100, 40, "{1}ab", 1);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    ASSERT_EQ(s.wait_points, (std::vector<TextWaitPoint>{{0, 100}})) << "a wait at the start is at 0 units";
    EXPECT_EQ(s.total_units, 14u);
    EXPECT_EQ(s.shown_raster, std::vector<uint8_t>(s.full_raster.size(), 0));
    // Row 5 is used because the glyphs cover rows 2 to 12; in a row above or below, each column
    // would read 0.
    auto column_alpha = [&](const std::vector<uint8_t>& px, uint32_t x) { return px[(5 * s.raster_w + x) * 4 + 3]; };
    s.visible_units = 3;
    reveal(s);
    EXPECT_EQ(column_alpha(s.shown_raster, 2), 255);
    EXPECT_EQ(column_alpha(s.shown_raster, 3), 0);
    EXPECT_EQ(column_alpha(s.full_raster, 3), 255);
    s.visible_units = 9;  // 'a' whole, then two columns of 'b' (which starts at x 8)
    reveal(s);
    EXPECT_EQ(column_alpha(s.shown_raster, 6), 255);
    EXPECT_EQ(column_alpha(s.shown_raster, 9), 255);
    EXPECT_EQ(column_alpha(s.shown_raster, 10), 0);
    s.visible_units = 14;
    reveal(s);
    EXPECT_EQ(s.shown_raster, s.full_raster);
}

TEST(TextLayout, RubyIsCentredOverItsBaseAndIsOneGlyphBox) {
    Fixture f;
    f.ruby_markup = 2;
    TextSlot& s = f.slot(200, 100, "[かな|漢]x", 5);
    // The cursor leaves room for the reading to stick out on the left. The base spans 20..36 with
    // its centre at 28, so the reading of 24 starts at 28 - 12 = 16; from x 0 it would start
    // outside the box.
    s.cursor_x = 20;
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    // Ruby size 12: ruby glyphs advance 12 (10 inked columns); the band is 12 high.
    ASSERT_EQ(s.layout_clusters.size(), 2u);
    EXPECT_EQ(positions(s), (std::vector<std::pair<float, float>>{{20, 12}, {36, 12}}))
        << "the pen advances by the base only";
    ASSERT_EQ(s.glyph_boxes.size(), 2u);
    // Reading of 24 centred over a base of 16: from 16 to 38 (the last glyph inked up to 37).
    EXPECT_EQ(s.glyph_boxes[0].x, 16);
    EXPECT_EQ(s.glyph_boxes[0].w, 22);
    EXPECT_EQ(s.glyph_boxes[0].units, 22);
}

// The name becomes two clusters but a single glyph box, so the empty column between 'a' and 'b'
// counts too: 15 units, where the plain text "ab" has 14.
TEST(TextLayout, GaijiWithoutAnEntryIsDrawnAsItsName) {
    Fixture f;
    TextSlot& s = f.slot(200, 100, "<ab>c");
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    ASSERT_EQ(s.layout_clusters.size(), 3u);
    EXPECT_EQ(s.layout_clusters[0].text, "a");
    EXPECT_EQ(s.layout_clusters[1].start, 0u) << "the name's characters start with the item";
    EXPECT_EQ(s.total_units, 15u + 7u) << "one glyph box for the name (0..14), one for c";
}

// The entry is found by name and size, and 16 is the slot's default font size. Its 4 x 4 picture,
// two bytes a pixel, is enlarged to 16 x 16, and the next character starts right behind it at x
// 16.
TEST(TextLayout, GaijiEntryIsDrawnAtItsSize) {
    Fixture f;
    GraphBuff glyph;
    Image img;
    img.format = PixelFormat::LumaAlpha8;
    img.width = 4;
    img.height = 4;
    img.pixels.assign(4 * 4 * 2, 255);
    glyph.image = img;
    glyph.width = 4;
    glyph.height = 4;
    glyph.loaded = true;
    f.gaiji.emplace(motion_manager::GaijiKey{"heart", 16}, glyph);
    TextSlot& s = f.slot(200, 100, "<heart>a", 5);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    ASSERT_EQ(s.layout_clusters.size(), 2u);
    EXPECT_EQ(s.layout_clusters[0].text, "heart");
    EXPECT_FLOAT_EQ(s.layout_clusters[1].x, 16.0f);
    ASSERT_EQ(s.glyph_boxes.size(), 2u);
    EXPECT_EQ(s.glyph_boxes[0].w, 16);
    EXPECT_EQ(s.glyph_boxes[0].h, 16);
}

// The limit is the box width, less the hanging margin for characters that may not hang: 100 - 20 =
// 80. Characters given to set_no_break_chars may hang as well. A margin wider than the box gives
// 0, not a negative limit.
TEST(TextLayout, LineLimits) {
    TextSlot s;
    EXPECT_EQ(line_limit_for(s, U'a'), 0);
    s.box_w = 100;
    s.hang_margin = 20;
    EXPECT_EQ(line_limit_for(s, U'a'), 80);
    EXPECT_EQ(line_limit_for(s, U'」'), 100);
    s.set_no_break_chars("a");
    EXPECT_EQ(line_limit_for(s, U'a'), 100);
    s.hang_margin = 200;
    EXPECT_EQ(line_limit_for(s, U'b'), 0);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

namespace lumo::subsystem::resources::text_manager {
namespace {

// Script-chosen settings and texts at their extremes: layout and typing stay inside their rasters (the
// sanitizers check every access) and the reported sizes match the pictures.
TEST(TextLayout, ExtremeSettingsAndTextsStayInsideTheRaster) {
    std::mt19937 rng(1234);
    // Markup signs are mixed without regard to pairing, so groups may be left open or closed
    // twice. The list also holds bytes that are not valid UTF-8, a sequence cut short, and a wait
    // number too large for 32 bits.
    const std::vector<std::string> pieces = {"a", "漢", "。", " ", "~", "[", "|", "]", "{", "}", "<", ">", "0", "9",
                                             "\xff", "\xe3\x81", "」", "\t", "word", "{99999999999}", "<>", "[|]"};
    // Both ends are included. How the distribution maps the generator's output is left to the
    // standard library, so the same seed can give other cases on another platform.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        Fixture f;
        f.ruby_markup = static_cast<uint8_t>(pick(0, 2));
        std::string text;
        for (int i = pick(0, 40); i > 0; --i) text += pieces[static_cast<size_t>(pick(0, int(pieces.size()) - 1))];
        // The width is a product of two draws, 0 to 900, so boxes of width 0 come up often. The
        // order in which the arguments are evaluated is up to the compiler, which also affects
        // what a seed yields.
        TextSlot& s = f.slot(static_cast<uint32_t>(pick(0, 3)) * static_cast<uint32_t>(pick(0, 300)),
                             static_cast<uint32_t>(pick(0, 200)), text, pick(-1, 3));
        s.outline = static_cast<uint8_t>(pick(0, 12));
        s.ruby_outline = static_cast<uint8_t>(pick(0, 8));
        s.shadow = static_cast<uint8_t>(pick(0, 12));
        s.char_spacing = static_cast<int16_t>(pick(-32, 32));
        s.line_spacing = static_cast<int16_t>(pick(-32, 32));
        s.ruby_gap = static_cast<int16_t>(pick(-16, 16));
        s.ruby_spacing = static_cast<int16_t>(pick(-16, 16));
        s.left_margin = static_cast<uint16_t>(pick(0, 64));
        s.hang_margin = static_cast<uint16_t>(pick(0, 64));
        // About one round in four puts the cursor far to the right of the widest box drawn here.
        s.cursor_x = static_cast<uint16_t>(pick(0, 3) == 0 ? 65535 : pick(0, 100));
        s.cursor_y = static_cast<uint16_t>(pick(0, 60));
        s.font_size = static_cast<uint8_t>(pick(0, 64));
        s.set_hidpi_scale(pick(0, 1) ? 1.0f : 2.5f);
        s.set_text_scale(pick(0, 1) ? 1.0f : 1.7f);
        auto out = f.raster(true);
        ASSERT_FALSE(std::holds_alternative<RasterFailed>(out)) << text;
        // A cleared slot is a valid outcome too, so the size is checked when a picture was made.
        if (const auto* r = std::get_if<RasterReady>(&out)) {
            ASSERT_EQ(s.shown_raster.size(), size_t{r->raster_w} * r->raster_h * 4) << text;
            ASSERT_LE(r->raster_w, kMaxRasterSide);
        }
        // x is checked for its sign first, since a negative value cast to uint64_t would turn into
        // a huge one. The sum is formed in 64 bits so that it cannot wrap.
        for (const TextGlyphBox& g : s.glyph_boxes) {
            ASSERT_GE(g.x, 0);
            ASSERT_LE(uint64_t(g.x) + uint64_t(g.w), uint64_t{s.raster_w});
        }
        // Typing is stopped at a random point, then completed, and the slot is rasterised again by
        // force, so that layout also runs on a slot whose progress is no longer at its start.
        f.tm.advance_typing(static_cast<uint32_t>(pick(0, 5000)), 1, pick(0, 1) == 1);
        f.tm.complete_typing();
        ASSERT_FALSE(std::holds_alternative<RasterFailed>(f.raster(true)));
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

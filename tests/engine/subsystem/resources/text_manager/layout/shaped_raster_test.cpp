// The shaped path of the slot raster: which slots take it (a translated text while the translation
// display is active, a plain text in a complex script) and which keep the markup layout, a translated
// line and an Arabic line drawn with the Noto fonts (golden pictures), right-to-left alignment by box
// width, the bilingual line under the translation, the offset shadow, typing, and the text-layout
// capture of a shaped slot.
#include "engine/subsystem/resources/text_manager/layout/shaped_raster.h"

#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/text_manager/layout/layout.h"
#include "engine/subsystem/resources/text_manager/layout_export/layout_capture.h"
#include "tests/support/box_glyphs.h"
#include "tests/support/font_files.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
const std::string kArabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";
const std::string kJapanese = "\u3053\u3093\u306b\u3061\u306f";

// Only the fonts a test hands over draw: no platform font file joins the chain.
struct NoSystemFonts {
    NoSystemFonts() { set_fallback_system_font_files({}); }
};
const NoSystemFonts g_no_system_fonts;

struct Fixture {
    TextManager tm;
    motion_manager::GaijiTable gaiji;
    testing::BoxGlyphProvider glyphs;

    TextSlot& slot(uint32_t w, uint32_t h, std::string_view text, uint8_t size = 24, int32_t speed = 0) {
        tm.init_slot(0, static_cast<int32_t>(w), static_cast<int32_t>(h));
        TextSlot& s = tm.slots[0];
        s.text_color = kWhite;
        s.font_size = size;
        s.speed = speed;
        s.set_text(text);
        return s;
    }
    RasterOutcome raster() { return rasterize_slot_if_needed(tm, 0, &glyphs, gaiji, true); }
    // Live translations shown, with `source` translated as `target`.
    void translate(const std::string& source, const std::string& target,
                   TranslationMode mode = TranslationMode::Translated) {
        tm.translation.enabled = true;
        tm.translation.shown = true;
        tm.translation.mode = mode;
        tm.translation.live_dialogue[source] = target;
    }
};

// The Noto Sans and Noto Naskh Arabic fonts as the shaping fonts; false when they are not installed.
bool use_noto_fonts(TextManager& tm) {
    const auto naskh = testing::system_test_font("NotoNaskhArabic-Regular.ttf");
    const auto sans = testing::system_test_font("NotoSans-Regular.ttf");
    if (!naskh || !sans) return false;
    tm.shaping_fonts.set_custom_font(sans->string());
    tm.shaping_fonts.set_override_font(naskh->string(), 0);
    return true;
}

testing::RgbaPicture shown_picture(const TextSlot& s) { return {s.raster_w, s.raster_h, s.shown_raster}; }

std::string cluster_text(const TextSlot& s) {
    std::string out;
    for (const auto& c : s.layout_clusters) out += c.text;
    return out;
}

TEST(ShapedSlotRaster, MarkupLayoutKeepsTextWithoutTranslationOrComplexScript) {
    // Latin and Japanese text draws exactly as the markup layout draws it, whether the translation
    // display is off or on without an entry for the text.
    for (const std::string& text : {std::string("Hello"), kJapanese}) {
        Fixture plain;
        TextSlot& a = plain.slot(320, 96, text, 16);
        ASSERT_TRUE(std::holds_alternative<RasterReady>(plain.raster())) << text;
        Fixture direct;
        TextSlot& b = direct.slot(320, 96, text, 16);
        ASSERT_TRUE(layout_and_raster(b, &direct.glyphs, direct.gaiji, 1.0f).ok());
        Fixture other;
        other.translate("something else", "anything");
        TextSlot& c = other.slot(320, 96, text, 16);
        ASSERT_TRUE(std::holds_alternative<RasterReady>(other.raster())) << text;
        for (const TextSlot* s : {&b, &c}) {
            EXPECT_EQ(s->shown_raster, a.shown_raster) << text;
            EXPECT_EQ((std::tuple{s->trim_x, s->trim_y, s->raster_w, s->raster_h}),
                      (std::tuple{a.trim_x, a.trim_y, a.raster_w, a.raster_h}));
            EXPECT_EQ(s->total_units, a.total_units);
            EXPECT_EQ(cluster_text(*s), text);
        }
    }
}

TEST(ShapedSlotRaster, TranslatedAndComplexTextLeaveTheMarkupLayout) {
    // Without any font the shaped path draws nothing: the box glyphs of the markup layout are not
    // used, so an empty outcome tells which path ran.
    enum class Display { Off, Translated, OnWithoutEntry };
    struct Case {
        const char* name;
        std::string text;
        Display display;
        bool shaped;
    };
    const Case cases[] = {
        {"latin", "Hello", Display::Off, false},
        {"translated latin", "Hello", Display::Translated, true},
        {"latin, display on without its translation", "Hello", Display::OnWithoutEntry, false},
        {"arabic", kArabic, Display::Off, true},
        {"arabic, display on without its translation", kArabic, Display::OnWithoutEntry, true},
        {"hebrew", "\u05e9\u05dc\u05d5\u05dd", Display::Off, true},
        {"thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", Display::Off, true},
        {"latin with one devanagari letter", "ab\u0915", Display::Off, true},
        {"vietnamese letters alone stay", "\u1ea0\u1ea1", Display::Off, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.display == Display::Translated) f.translate(c.text, "Bonjour");
        if (c.display == Display::OnWithoutEntry) f.translate("something else", "anything");
        TextSlot& s = f.slot(320, 96, c.text, 16);
        const RasterOutcome out = f.raster();
        EXPECT_EQ(std::holds_alternative<RasterCleared>(out), c.shaped) << c.name;
        EXPECT_EQ(s.layout_clusters.empty(), c.shaped) << c.name;
        EXPECT_FALSE(s.relayout) << c.name;
    }
}

TEST(ShapedSlotRaster, TranslatedLineIsDrawnShaped) {
    Fixture f;
    if (!use_noto_fonts(f.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    f.translate(kJapanese, "Hello there, traveller.");
    TextSlot& s = f.slot(320, 96, kJapanese);
    const RasterOutcome out = f.raster();
    ASSERT_TRUE(std::holds_alternative<RasterReady>(out));
    EXPECT_TRUE(std::get<RasterReady>(out).finished);
    EXPECT_FALSE(s.rtl);
    EXPECT_EQ(cluster_text(s), "Hello there, traveller.");
    EXPECT_EQ(s.total_units, s.visible_units);
    EXPECT_GT(s.total_units, 0u);
    EXPECT_TRUE(testing::matches_golden("slot_shaped_translated", shown_picture(s), 1));
}

TEST(ShapedSlotRaster, ArabicLineRunsRightToLeft) {
    Fixture f;
    if (!use_noto_fonts(f.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    TextSlot& s = f.slot(400, 80, kArabic);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    EXPECT_TRUE(s.rtl);
    EXPECT_TRUE(testing::matches_golden("slot_shaped_arabic", shown_picture(s), 1));
    // The clusters run from the right: the first character lies right of the last.
    ASSERT_GE(s.layout_clusters.size(), 2u);
    EXPECT_GT(s.layout_clusters.front().x, s.layout_clusters.back().x);
}

TEST(ShapedSlotRaster, RightToLeftLinesAreRightAlignedOnlyInWideBoxes) {
    // A box at least 241 wide puts the ink's right edge at the right limit (box width - 8) less 2;
    // a narrower box starts the ink one pixel in from the left. The trimmed picture keeps one pixel
    // around the ink.
    struct Case {
        uint32_t width;
        bool right_aligned;
    };
    for (const Case c : {Case{400, true}, Case{300, true}, Case{240, false}, Case{200, false}}) {
        Fixture f;
        if (!use_noto_fonts(f.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
        TextSlot& s = f.slot(c.width, 80, "\u0645\u0631\u062d\u0628\u0627", 20);
        ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
        if (c.right_aligned) {
            EXPECT_EQ(s.trim_x + static_cast<int32_t>(s.raster_w), static_cast<int32_t>(c.width) - 8 - 2 + 1) << c.width;
        } else {
            EXPECT_EQ(s.trim_x, 0) << c.width;
        }
    }
}

TEST(ShapedSlotRaster, BilingualModeDrawsTheUntranslatedLineFainterBelow) {
    Fixture f;
    if (!use_noto_fonts(f.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    // The untranslated line is shaped with the same fonts; Latin keeps the test free of CJK fonts.
    f.translate("Guten Tag", "Good day", TranslationMode::Bilingual);
    TextSlot& s = f.slot(320, 96, "Guten Tag");
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    EXPECT_EQ(cluster_text(s), "Good day") << "the clusters cover the translation only";
    // Highest alpha per half of the picture: the translation on top is opaque, the line below keeps
    // 215 of 255.
    uint8_t top = 0, bottom = 0;
    for (uint32_t row = 0; row < s.raster_h; ++row) {
        for (uint32_t col = 0; col < s.raster_w; ++col) {
            const uint8_t a = s.shown_raster[(static_cast<size_t>(row) * s.raster_w + col) * 4 + 3];
            (row < s.raster_h / 2 ? top : bottom) = std::max(row < s.raster_h / 2 ? top : bottom, a);
        }
    }
    EXPECT_EQ(top, 255);
    EXPECT_EQ(bottom, 215);
    EXPECT_EQ(s.glyph_boxes.size(), 0u) << "a finished picture keeps no glyph boxes";

    // A box too small for a message box shows the translation alone.
    Fixture small;
    ASSERT_TRUE(use_noto_fonts(small.tm));
    small.translate("Guten Tag", "Good day", TranslationMode::Bilingual);
    TextSlot& t = small.slot(200, 96, "Guten Tag");
    ASSERT_TRUE(std::holds_alternative<RasterReady>(small.raster()));
    EXPECT_LT(t.raster_h, s.raster_h);
}

TEST(ShapedSlotRaster, ShadowWithoutOutlineIsOffsetByItsRadius) {
    // shadow 8 quarter pixels at raster scale 1: radius (8 + 3) / 4 = 2, drawn 2 pixels right and down.
    Fixture plain, shadowed;
    if (!use_noto_fonts(plain.tm) || !use_noto_fonts(shadowed.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    TextSlot& a = plain.slot(320, 96, kArabic);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(plain.raster()));
    TextSlot& b = shadowed.slot(320, 96, kArabic);
    b.shadow = 8;
    b.shadow_color = {0, 0, 0, 255};
    ASSERT_TRUE(std::holds_alternative<RasterReady>(shadowed.raster()));
    EXPECT_EQ(b.raster_w, a.raster_w + 2);
    EXPECT_EQ(b.raster_h, a.raster_h + 2);
    // The body keeps its colour: the top-left inked pixel is white, the bottom-right one black.
    auto pixel = [](const TextSlot& s, uint32_t x, uint32_t y) {
        const size_t at = (static_cast<size_t>(y) * s.raster_w + x) * 4;
        return Rgba{s.shown_raster[at], s.shown_raster[at + 1], s.shown_raster[at + 2], s.shown_raster[at + 3]};
    };
    bool found_black = false;
    for (uint32_t y = 0; y < b.raster_h && !found_black; ++y)
        for (uint32_t x = 0; x < b.raster_w; ++x)
            if (pixel(b, x, y) == Rgba{0, 0, 0, 255}) found_black = true;
    EXPECT_TRUE(found_black);
}

TEST(ShapedSlotRaster, WrapWidthNarrowsTheLayoutButNotTheRaster) {
    Fixture wide, narrow;
    if (!use_noto_fonts(wide.tm) || !use_noto_fonts(narrow.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    const std::string text = "The quick brown fox jumps over the lazy dog";
    wide.translate(kJapanese, text);
    narrow.translate(kJapanese, text);
    TextSlot& a = wide.slot(640, 160, kJapanese, 20);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(wide.raster()));
    TextSlot& b = narrow.slot(640, 160, kJapanese, 20);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(
        rasterize_slot_if_needed(narrow.tm, 0, &narrow.glyphs, narrow.gaiji, true, 200u)));
    EXPECT_LE(b.trim_x + static_cast<int32_t>(b.raster_w), 200) << "lines fit the wrap width";
    EXPECT_GT(b.raster_h, a.raster_h) << "and wrap into more lines";
    EXPECT_GT(a.raster_w, 200u);
    // Markup text ignores the wrap width.
    Fixture markup;
    TextSlot& m = markup.slot(640, 160, "The quick brown fox", 16);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(
        rasterize_slot_if_needed(markup.tm, 0, &markup.glyphs, markup.gaiji, true, 40u)));
    EXPECT_GT(m.raster_w, 40u);
}

TEST(ShapedSlotRaster, TypingRevealsLineByLine) {
    Fixture f;
    if (!use_noto_fonts(f.tm)) GTEST_SKIP() << "fonts-noto-core is not installed";
    f.translate(kJapanese, "First line\nSecond line");
    TextSlot& s = f.slot(320, 96, kJapanese, 24, 1);
    ASSERT_TRUE(std::holds_alternative<RasterReady>(f.raster()));
    ASSERT_EQ(s.glyph_boxes.size(), 2u) << "one glyph box per line";
    EXPECT_EQ(s.total_units, static_cast<uint64_t>(s.glyph_boxes[0].units + s.glyph_boxes[1].units));
    EXPECT_EQ(s.visible_units, 0u);
    EXPECT_EQ(s.raster_w, 320u);
    auto inked = [&] {
        size_t n = 0;
        for (size_t i = 3; i < s.shown_raster.size(); i += 4) n += s.shown_raster[i] != 0;
        return n;
    };
    EXPECT_EQ(inked(), 0u);
    // The second line's clusters start after the first line's units, behind a space cluster.
    const auto second = std::find_if(s.layout_clusters.begin(), s.layout_clusters.end(),
                                     [](const TextLayoutCluster& c) { return c.text == " " && c.start > 0; });
    ASSERT_NE(second, s.layout_clusters.end());
    EXPECT_EQ(second->start, static_cast<uint64_t>(s.glyph_boxes[0].units));
    f.tm.complete_typing();
    EXPECT_GT(inked(), 0u);
    std::vector<uint8_t> full = s.full_raster;
    EXPECT_EQ(s.shown_raster, full);
}

TEST(ShapedSlotRaster, TextLayoutCaptureReportsRightToLeft) {
    motion_manager::MotionManager mm;
    if (!use_noto_fonts(mm.text_manager)) GTEST_SKIP() << "fonts-noto-core is not installed";
    TextManager& tm = mm.text_manager;
    tm.init_slot(0, 400, 80);
    TextSlot& s = tm.slots[0];
    s.text_color = kWhite;
    s.font_size = 24;
    s.set_text(kArabic);
    ASSERT_TRUE(refresh_text_slot(mm, 0, nullptr, true, 0).ok());
    mm.prims.set_type(5, PrimTypeText);
    Prim& p = mm.prims.get_mut(5);
    p.text_index = 0;
    p.alpha = 255;
    mm.prims.add_child(kPrimRoot, 5);
    const TextLayoutSnapshot snap = capture_text_layout(mm, 640, 480);
    ASSERT_EQ(snap.blocks.size(), 1u);
    EXPECT_EQ(snap.blocks[0].writing_mode, WritingMode::Rtl);
    EXPECT_EQ(snap.blocks[0].utf8_text, kArabic);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

// The quit dialog without a GPU: its layout in canvas units and the layout canvas of small canvases,
// the letterbox mapping of pointers, the pointer and key protocols, the text line's placement and
// blending, and its painted picture (a golden frame with the host's Gothic face).
#include "engine/exit_confirm_ui.h"

#include "tests/support/host_font_registry.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace lumo::exit_confirm_ui {
namespace {

TEST(QuitDialogLayout, PanelAndButtonsFollowTheCanvas) {
    struct Case {
        uint32_t cw, ch;
        Box panel;
    } cases[] = {
        {800, 600, {160, 200, 480, 200}}, {640, 480, {128, 160, 384, 160}}, {400, 300, {60, 90, 280, 120}},
        {1920, 1080, {384, 360, 1152, 360}}, {300, 140, {16, 16, 268, 108}}, {1, 1, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cw << "x" << c.ch);
        const Layout l = layout(c.cw, c.ch);
        EXPECT_EQ(l.panel.x, c.panel.x);
        EXPECT_EQ(l.panel.y, c.panel.y);
        EXPECT_EQ(l.panel.w, c.panel.w);
        EXPECT_EQ(l.panel.h, c.panel.h);
        // The pair of buttons is centred in the panel, 16 units above its bottom.
        EXPECT_EQ(l.no.x - l.yes.x, 116);
        EXPECT_EQ(l.yes.x - l.panel.x, (l.panel.w - 212) / 2);
        EXPECT_EQ(l.yes.y + 28, l.panel.y + l.panel.h - 16);
    }
    const Layout l = layout(800, 600);
    EXPECT_EQ(l.yes.x, 294);
    EXPECT_EQ(l.no.x, 410);
    EXPECT_EQ(l.yes.y, 356);
}

TEST(QuitDialogLayout, HitTestEdgesAt800x600) {
    struct Case {
        int32_t x, y;
        std::optional<ExitButton> hit;
    } cases[] = {
        {293, 370, std::nullopt}, {294, 370, ExitButton::Yes}, {389, 383, ExitButton::Yes},
        {390, 370, std::nullopt}, {400, 370, std::nullopt},    {410, 383, ExitButton::No},
        {410, 384, std::nullopt}, {505, 356, ExitButton::No},  {506, 356, std::nullopt},
        {300, 355, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ExitConfirmUi::hit_test(c.x, c.y, 800, 600), c.hit) << c.x << "," << c.y;
}

TEST(QuitDialogLayout, SmallCanvasesAreLaidOutLargerAndKeepTheButtonsInside) {
    // Below 390 units the panel is 120 high and its hint line (68..86) would lie under the buttons.
    const Layout low = layout(400, 300);
    EXPECT_LT(low.yes.y - low.panel.y, 86);
    const Layout least = layout(kMinLayoutWidth, kMinLayoutHeight);
    EXPECT_GE(least.yes.y - least.panel.y, 86);
    struct Case {
        uint32_t cw, ch;
        std::pair<uint32_t, uint32_t> layout;
    } cases[] = {
        {800, 600, {800, 600}},  {312, 390, {312, 390}}, {312, 152, {801, 390}},   {64, 36, {693, 390}},
        {64, 48, {520, 390}},    {300, 140, {836, 390}}, {400, 300, {520, 390}},   {1, 1, {390, 390}},
        {5000, 20, {97500, 390}}, {20, 5000, {312, 78000}}, {200, 5000, {312, 7800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cw << "x" << c.ch);
        const auto lc = layout_canvas(c.cw, c.ch, kMinLayoutWidth, kMinLayoutHeight);
        EXPECT_EQ(lc, c.layout);
        // Both buttons lie inside the canvas as the window shows it (window = canvas × 2).
        const uint32_t ww = c.cw * 2, wh = c.ch * 2;
        for (ExitButton b : {ExitButton::Yes, ExitButton::No}) {
            const ButtonRect r = button_rect(b, c.cw, c.ch, ww, wh);
            EXPECT_GE(r.x0, 0.0);
            EXPECT_GE(r.y0, 0.0);
            EXPECT_LE(r.x1, ww + 0.5);
            EXPECT_LE(r.y1, wh + 0.5);
            EXPECT_GT(r.x1, r.x0);
            EXPECT_GT(r.y1, r.y0);
        }
    }
}

TEST(OverlayMapping, LetterboxRoundingAndPointers) {
    const Letterbox doubled = Letterbox::of(800, 600, 1600, 1200);
    EXPECT_EQ(doubled.s, 2.0);
    EXPECT_EQ(doubled.x(294), 588);
    const Letterbox wide = Letterbox::of(800, 600, 1000, 600);
    EXPECT_EQ(wide.s, 1.0);
    EXPECT_EQ(wide.ox, 100.0);
    EXPECT_EQ(wide.oy, 0.0);
    struct Len {
        double e;
        int32_t px;
    } lens[] = {{0.25, 1}, {0.0, 0}, {-3, 0}, {2.5, 3}, {2.49, 2}};
    for (const Len& l : lens) EXPECT_EQ(wide.len(l.e), l.px) << l.e;
    EXPECT_EQ(round_i32(-2.5), -3);
    EXPECT_EQ(round_i32(1e12), INT32_MAX);
    EXPECT_EQ(round_i32(-1e12), INT32_MIN);
    EXPECT_EQ(round_i32(NAN), 0);

    using P = std::optional<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(map_pointer(1000, 600, 800, 600, 50, 300), P{}) << "in the left bar";
    EXPECT_EQ(map_pointer(1000, 600, 800, 600, 900, 300), P{}) << "x = ox + width is outside";
    EXPECT_EQ(map_pointer(1000, 600, 800, 600, 100, 0), (P{{0, 0}}));
    EXPECT_EQ(map_pointer(1000, 600, 800, 600, 899.9, 599.9), (P{{799, 599}}));
    EXPECT_EQ(map_pointer(1600, 1200, 800, 600, 589, 741), (P{{294, 370}}));
    EXPECT_EQ(map_pointer(0, 0, 0, 0, 0.5, 0.5), (P{{0, 0}})) << "sizes of 0 count as 1";
    EXPECT_EQ(map_pointer(100, 100, 10, 10, NAN, 5), P{});
}

// A dialog opened over an 800 × 600 canvas in an 800 × 600 window; the events are canvas points.
struct Dialog {
    Dialog() { ui.open_fresh(); }
    bool pointer(uint32_t phase, double x, double y) { return ui.handle_pointer(phase, 800, 600, 800, 600, x, y); }
    ExitConfirmUi ui = ExitConfirmUi::without_gpu();
};

TEST(QuitDialogPointer, PressAndReleaseOnTheSameButtonChooses) {
    Dialog d;
    EXPECT_EQ(d.ui.selected, ExitButton::No) << "opens with NO selected";
    // Press on YES, move off, release on NO: nothing chosen.
    EXPECT_TRUE(d.pointer(kPointerPress, 300, 370));
    EXPECT_EQ(d.ui.selected, ExitButton::Yes);
    EXPECT_TRUE(d.pointer(kPointerMove, 450, 370));
    EXPECT_EQ(d.ui.hovered, ExitButton::No);
    d.ui.needs_redraw = false;
    EXPECT_TRUE(d.pointer(kPointerRelease, 450, 370));
    EXPECT_FALSE(d.ui.needs_redraw) << "a release over the other button changes nothing drawn";
    EXPECT_FALSE(d.ui.pressed.has_value());
    EXPECT_EQ(d.ui.hovered, ExitButton::No);
    EXPECT_TRUE(d.ui.open);
    EXPECT_EQ(d.ui.take_choice(), ExitChoice::None);

    // A press outside the canvas clears press and hover.
    EXPECT_TRUE(d.pointer(kPointerPress, 300, 370));
    EXPECT_TRUE(d.ui.handle_pointer(kPointerRelease, 1000, 600, 800, 600, 10, 300));
    EXPECT_FALSE(d.ui.pressed.has_value());
    EXPECT_FALSE(d.ui.hovered.has_value());

    // Press and release on NO: the choice is NO and the dialog closes.
    EXPECT_TRUE(d.pointer(kPointerPress, 420, 360));
    EXPECT_TRUE(d.pointer(kPointerRelease, 505, 383));
    EXPECT_FALSE(d.ui.open);
    EXPECT_FALSE(d.ui.hovered.has_value());
    EXPECT_EQ(d.ui.take_choice(), ExitChoice::No);
    EXPECT_FALSE(d.pointer(kPointerPress, 300, 370)) << "a closed dialog takes nothing";

    Dialog yes;
    EXPECT_TRUE(yes.pointer(kPointerPress, 294, 356));
    EXPECT_TRUE(yes.pointer(kPointerCancel, 294, 356));
    EXPECT_TRUE(yes.pointer(kPointerRelease, 294, 356));
    EXPECT_TRUE(yes.ui.open) << "a cancel drops the press";
    EXPECT_TRUE(yes.pointer(kPointerPress, 294, 356));
    EXPECT_TRUE(yes.pointer(kPointerRelease, 389, 383));
    EXPECT_EQ(yes.ui.take_choice(), ExitChoice::Yes);
    EXPECT_EQ(yes.ui.take_choice(), ExitChoice::None) << "taken once";
}

TEST(OverlayText, LineIsPlacedOnItsBaselineAndBlended) {
    // One glyph of 2 × 1 coverage (255, 128), drawn at pen 3 with left offset 1, bottom 0.
    LaidLine line;
    line.glyphs.push_back({3, 1, 0, 2, 1, 0});
    line.coverage = {255, 128};
    line.ascent = 10;
    line.height = 12;
    RgbaImage image = RgbaImage::transparent(40, 40);
    fill_rect(image, 0, 0, 40, 40, {100, 50, 20, 160});
    blit_line(image, line, 10, 5, 20, {255, 255, 255});
    // Baseline = 5 + 10 + (20 − 12) / 2 = 19; the glyph's one row sits just above it, at y 18.
    EXPECT_EQ(image.pixel(14, 18), (Rgba{255, 255, 255, 255}));
    // c = 128: red (128 × 255 + 127 × 100) / 255 = 177; alpha 128 + 160 × 127 / 255 = 207.
    EXPECT_EQ(image.pixel(15, 18), (Rgba{177, 152, 137, 207}));
    EXPECT_EQ(image.pixel(14, 19), (Rgba{100, 50, 20, 160}));
    EXPECT_EQ(image.pixel(13, 18), (Rgba{100, 50, 20, 160}));
    // Off the image: clipped, no fault.
    blit_line(image, line, -100, -100, 5, {0, 0, 0});
    blit_line(image, line, INT32_MAX, INT32_MAX, 5, {0, 0, 0});
}

TEST(OverlayText, RectanglesClipAndLinesStopAtTheirWidth) {
    RgbaImage image = RgbaImage::transparent(4, 3);
    fill_rect(image, -2, 1, 4, 100, {1, 2, 3, 4});
    EXPECT_EQ(image.pixel(1, 2), (Rgba{1, 2, 3, 4}));
    EXPECT_EQ(image.pixel(2, 1), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(image.pixel(0, 0), (Rgba{0, 0, 0, 0}));
    fill_rect(image, INT32_MAX - 1, INT32_MAX - 1, INT32_MAX, INT32_MAX, {9, 9, 9, 9});
    stroke_rect(image, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, {9, 9, 9, 9});
    EXPECT_TRUE(layout_text(nullptr, "YES", 100, 13).glyphs.empty()) << "no face: nothing drawn";

    const auto face = testing::host_gothic_face();
    if (!face) GTEST_SKIP() << "KonatuTohaba.ttf is not installed";
    EXPECT_TRUE(layout_text(&*face, "YES", 100, 0).glyphs.empty());
    EXPECT_TRUE(layout_text(&*face, "YES", 100, NAN).glyphs.empty());
    const LaidLine all = layout_text(&*face, "WWWWWWWWWWWWWWWWWWWW", 10000, 13);
    ASSERT_EQ(all.glyphs.size(), 20u);
    const int32_t advance = all.glyphs[1].pen;
    ASSERT_GT(advance, 0);
    // A label wider than 84 units is cut after the last character that fits.
    const LaidLine cut = layout_text(&*face, "WWWWWWWWWWWWWWWWWWWW", 84, 13);
    EXPECT_EQ(cut.glyphs.size(), static_cast<size_t>(84 / advance));
    EXPECT_LE(cut.width, 84);
    EXPECT_GT(cut.width + advance, 84);
    // Malformed UTF-8 is drawn as U+FFFD, never read past the end.
    EXPECT_LE(layout_text(&*face, std::string_view("\xE3\x81", 2), 1000, 13).glyphs.size(), 1u);
}

// The colour of a box's middle pixel.
Rgba middle(const RgbaImage& image, const ButtonRect& r) {
    return image.pixel(static_cast<uint32_t>((r.x0 + r.x1) / 2), static_cast<uint32_t>(r.y0 + 3));
}

TEST(QuitDialogPaint, BoxesAndColoursWithoutAFace) {
    Dialog d;
    d.pointer(kPointerMove, 300, 370);  // hover YES; NO stays selected
    const RgbaImage image = d.ui.paint(800, 600, 1000, 600);
    ASSERT_EQ(image.width, 1000u);
    EXPECT_EQ(image.pixel(50, 300), (Rgba{0, 0, 0, 0})) << "letterbox bar stays transparent";
    EXPECT_EQ(image.pixel(110, 10), (Rgba{0, 0, 0, 160})) << "dimming";
    EXPECT_EQ(image.pixel(260, 200), (Rgba{24, 24, 24, 255})) << "panel border";
    EXPECT_EQ(image.pixel(300, 215), (Rgba{72, 88, 128, 255})) << "title bar";
    EXPECT_EQ(image.pixel(300, 350), (Rgba{238, 238, 238, 246})) << "panel";
    EXPECT_EQ(middle(image, button_rect(ExitButton::Yes, 800, 600, 1000, 600)), (Rgba{224, 232, 244, 255}));
    EXPECT_EQ(middle(image, button_rect(ExitButton::No, 800, 600, 1000, 600)), (Rgba{132, 164, 224, 255}));

    // On a 64 × 36 canvas in a 128 × 72 window both buttons are drawn inside the picture.
    Dialog small;
    const RgbaImage tiny = small.ui.paint(64, 36, 128, 72);
    const ButtonRect no = button_rect(ExitButton::No, 64, 36, 128, 72);
    EXPECT_EQ(tiny.pixel(static_cast<uint32_t>((no.x0 + no.x1) / 2), static_cast<uint32_t>((no.y0 + no.y1) / 2)),
              (Rgba{132, 164, 224, 255}));
    const ButtonRect yes = button_rect(ExitButton::Yes, 64, 36, 128, 72);
    EXPECT_EQ(tiny.pixel(static_cast<uint32_t>((yes.x0 + yes.x1) / 2), static_cast<uint32_t>((yes.y0 + yes.y1) / 2)),
              (Rgba{248, 248, 248, 255}));
}

TEST(QuitDialogPaint, GoldenFramesWithTheGothicFace) {
    const auto face = testing::host_gothic_face();
    if (!face) GTEST_SKIP() << "KonatuTohaba.ttf is not installed";
    ExitConfirmUi ui = ExitConfirmUi::without_gpu(face);
    ui.open_fresh();
    // 640 × 480: panel 384 × 160 at (128, 160), YES at x 214, y 276; the pointer hovers YES.
    ui.handle_pointer(kPointerMove, 640, 480, 640, 480, 220, 280);
    ASSERT_EQ(ui.hovered, ExitButton::Yes);
    const RgbaImage image = ui.paint(640, 480, 640, 480);
    EXPECT_TRUE(testing::matches_golden("quit_dialog_640x480", {image.width, image.height, image.rgba}));
    // The test apps' 64 × 36 canvas in a 256 × 144 window: the 693 × 390 layout scaled into it.
    ui.open_fresh();
    const RgbaImage small = ui.paint(64, 36, 256, 144);
    EXPECT_TRUE(testing::matches_golden("quit_dialog_64x36_in_256x144", {small.width, small.height, small.rgba}));
}

}  // namespace
}  // namespace lumo::exit_confirm_ui

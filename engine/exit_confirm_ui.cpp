/*
 * Paints a yes/no quit dialog into an image the size of the window and turns pointer events into
 * an answer. Painting and hit testing derive the same layout from the canvas and window sizes, so
 * what is drawn and what is clicked agree. Pointer handling updates the selected, hovered and
 * pressed buttons and sets needs_redraw; render repaints through the GPU quad and clears it. Both
 * do nothing while the dialog is closed, so open_fresh starts each round. An answer closes the
 * dialog and waits in choice until take_choice collects it.
 */
#include "engine/exit_confirm_ui.h"

#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::exit_confirm_ui {

namespace tm = subsystem::resources::text_manager;

namespace {
constexpr const char* LOG_TARGET = "lumo::exit_confirm_ui";

constexpr Rgba kDimming = {0, 0, 0, 160};
constexpr Rgba kPanel = {238, 238, 238, 246};
constexpr Rgba kBorder = {24, 24, 24, 255};
constexpr Rgba kTitleBar = {72, 88, 128, 255};
constexpr Rgb kTitleText = {255, 255, 255};
constexpr Rgb kMessageText = {0, 0, 0};
constexpr Rgb kHintText = {48, 48, 48};
constexpr Rgba kSelectedButton = {132, 164, 224, 255};
constexpr Rgba kHoveredButton = {224, 232, 244, 255};
constexpr Rgba kOtherButton = {248, 248, 248, 255};
constexpr Rgb kLabelText = {0, 0, 0};

constexpr int32_t kButtonWidth = 96;
constexpr int32_t kButtonHeight = 28;
constexpr int32_t kButtonGap = 20;
constexpr int32_t kButtonsWidth = 2 * kButtonWidth + kButtonGap;  // 212

int32_t ceil_i32(double v) { return round_i32(std::ceil(v)); }

int32_t saturating_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{a} + b, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- painting helpers

RgbaImage RgbaImage::transparent(uint32_t width, uint32_t height) {
    RgbaImage image;
    image.width = std::max<uint32_t>(width, 1);
    image.height = std::max<uint32_t>(height, 1);
    image.rgba.assign(size_t{image.width} * image.height * 4, 0);
    return image;
}

Rgba RgbaImage::pixel(uint32_t x, uint32_t y) const {
    if (x >= width || y >= height) return {0, 0, 0, 0};
    const size_t at = (size_t{y} * width + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

int32_t round_i32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    // The limits are checked before the cast, which is undefined for a double outside int32.
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

// Takes the largest uniform scale that fits and centres the canvas: 800x600 in a 1000x600 window
// has s = min(1.25, 1) = 1, ox = 100 and oy = 0.
Letterbox Letterbox::of(uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width, uint32_t window_height) {
    const double cw = std::max<uint32_t>(canvas_width, 1), ch = std::max<uint32_t>(canvas_height, 1);
    const double ww = std::max<uint32_t>(window_width, 1), wh = std::max<uint32_t>(window_height, 1);
    Letterbox box;
    box.s = std::min(ww / cw, wh / ch);
    box.ox = (ww - cw * box.s) / 2.0;
    box.oy = (wh - ch * box.s) / 2.0;
    return box;
}

int32_t Letterbox::x(double v) const { return round_i32(v * s + ox); }
int32_t Letterbox::y(double v) const { return round_i32(v * s + oy); }
int32_t Letterbox::len(double e) const {
    // Written as a negation so that NaN also gives 0; a positive length keeps at least one pixel
    // at small scales.
    if (!(e > 0)) return 0;
    return std::max(round_i32(e * s), 1);
}

// Enlarges a canvas too small for the dialog and keeps its shape where the minimums allow. For
// 800x200 with a minimum of 400x300, 800 * 300 exceeds 200 * 400, so the height becomes 300 and
// the width (240000 + 100) / 200 = 1200.
std::pair<uint32_t, uint32_t> layout_canvas(uint32_t canvas_width, uint32_t canvas_height, uint32_t min_width,
                                            uint32_t min_height) {
    const uint64_t cw = std::max<uint32_t>(canvas_width, 1), ch = std::max<uint32_t>(canvas_height, 1);
    const uint64_t mw = std::max<uint32_t>(min_width, 1), mh = std::max<uint32_t>(min_height, 1);
    if (cw >= mw && ch >= mh) return {static_cast<uint32_t>(cw), static_cast<uint32_t>(ch)};
    // The side with the smaller ratio to its minimum becomes the minimum; the other keeps the shape
    // (rounded to the nearest unit, never below its own minimum).
    if (cw * mh <= ch * mw) {
        const uint64_t h = (ch * mw + cw / 2) / cw;
        return {static_cast<uint32_t>(mw), static_cast<uint32_t>(std::clamp<uint64_t>(h, mh, UINT32_MAX))};
    }
    const uint64_t w = (cw * mh + ch / 2) / ch;
    return {static_cast<uint32_t>(std::clamp<uint64_t>(w, mw, UINT32_MAX)), static_cast<uint32_t>(mh)};
}

// Turns a window position into a whole canvas unit, or nullopt in the bars around the canvas. With
// an 800x600 canvas in a 1000x600 window, x = 100 gives 0, 899.5 gives 799 and 900 is outside.
std::optional<std::pair<int32_t, int32_t>> map_pointer(uint32_t window_width, uint32_t window_height,
                                                       uint32_t canvas_width, uint32_t canvas_height, double x,
                                                       double y) {
    const uint32_t cw = std::max<uint32_t>(canvas_width, 1), ch = std::max<uint32_t>(canvas_height, 1);
    const Letterbox box = Letterbox::of(cw, ch, window_width, window_height);
    // Left and top edges are inside, right and bottom ones outside; NaN fails the comparisons and
    // gives nullopt.
    if (!(x >= box.ox && x < box.ox + cw * box.s && y >= box.oy && y < box.oy + ch * box.s)) return std::nullopt;
    const double lx = std::trunc((x - box.ox) / box.s), ly = std::trunc((y - box.oy) / box.s);
    return std::pair{static_cast<int32_t>(std::clamp(lx, 0.0, static_cast<double>(cw - 1))),
                     static_cast<int32_t>(std::clamp(ly, 0.0, static_cast<double>(ch - 1)))};
}

// Replaces pixels, alpha included, without blending, so a later call covers an earlier one. Edges
// are clipped in 64 bits because x + width may pass the int32 range.
void fill_rect(RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height, Rgba colour) {
    if (width <= 0 || height <= 0) return;
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + width, image.width);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + height, image.height);
    for (int64_t row = y0; row < y1; ++row) {
        uint8_t* p = image.rgba.data() + (static_cast<size_t>(row) * image.width + static_cast<size_t>(x0)) * 4;
        for (int64_t col = x0; col < x1; ++col, p += 4) std::copy(colour.begin(), colour.end(), p);
    }
}

// The border is one pixel thick and lies inside the rectangle.
void stroke_rect(RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height, Rgba colour) {
    if (width <= 0 || height <= 0) return;
    fill_rect(image, x, y, width, 1, colour);
    fill_rect(image, x, saturating_add(y, height - 1), width, 1, colour);
    fill_rect(image, x, y, 1, height, colour);
    fill_rect(image, saturating_add(x, width - 1), y, 1, height, colour);
}

// Lays out one line and stops at the first glyph that would pass max_width, with no wrapping or
// ellipsis. Coverage of all glyphs goes into one buffer, where each finds its own by offset. An
// unusable font or size gives a line without glyphs, which draws nothing.
LaidLine layout_text(const FaceHandle* font, std::string_view text, int32_t max_width, float size) {
    LaidLine line;
    if (font == nullptr || !font->face || !std::isfinite(size) || size <= 0) return line;
    const tm::FaceUnitMetrics m = tm::face_metrics(*font);
    const double height_units = static_cast<double>(m.ascent) - m.descent;
    if (height_units <= 0) return line;
    double px = size;
    // Here size measures the em, so the line height is scaled from it: ascent 900, descent -300,
    // 1000 units per em and size 16 give px = 19.2, ascent 15 and height 20.
    if (font->em_sized && m.units_per_em && *m.units_per_em > 0) px = size * height_units / *m.units_per_em;
    const double scale = px / height_units;
    line.ascent = ceil_i32(m.ascent * scale);
    line.height = ceil_i32(height_units * scale);

    int64_t pen = 0;
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = utils::next_code_point(text, i);
        const tm::GlyphRaster metrics = tm::rasterize_glyph(*font, cp, false, size);
        // Advances round up to whole pixels, and a negative or non-finite one counts as 0, so the
        // pen never moves left.
        const double advance = std::ceil(static_cast<double>(metrics.advance_width));
        const int64_t step = std::isfinite(advance) ? std::clamp<int64_t>(static_cast<int64_t>(advance), 0, INT32_MAX) : 0;
        // Stopping here also keeps pen within int32 for the casts below.
        if (pen + step > max_width) break;
        const tm::GlyphRaster glyph = tm::rasterize_glyph(*font, cp, true, size);
        LaidGlyph laid;
        laid.pen = static_cast<int32_t>(pen);
        laid.left = glyph.xmin;
        laid.bottom = glyph.ymin;
        if (glyph.coverage.size() == glyph.width * glyph.height) {
            laid.width = static_cast<uint32_t>(glyph.width);
            laid.height = static_cast<uint32_t>(glyph.height);
            laid.offset = line.coverage.size();
            line.coverage.insert(line.coverage.end(), glyph.coverage.begin(), glyph.coverage.end());
        }
        line.glyphs.push_back(laid);
        pen += step;
    }
    line.width = static_cast<int32_t>(pen);
    return line;
}

// Centres the line vertically in the box, or starts at its top when the line is taller. Pixels are
// clipped to the image, not to the box.
void blit_line(RgbaImage& image, const LaidLine& line, int32_t x, int32_t box_y, int32_t box_height, Rgb colour) {
    const int64_t baseline = int64_t{box_y} + line.ascent + std::max<int64_t>(int64_t{box_height} - line.height, 0) / 2;
    for (const LaidGlyph& g : line.glyphs) {
        const int64_t gx = int64_t{x} + g.pen + g.left;
        // bottom counts upwards from the baseline while image rows count downwards, so the glyph's
        // top is bottom + height above the baseline.
        const int64_t gy = baseline - (int64_t{g.bottom} + g.height);
        for (uint32_t row = 0; row < g.height; ++row) {
            const int64_t py = gy + row;
            if (py < 0 || py >= image.height) continue;
            for (uint32_t col = 0; col < g.width; ++col) {
                const int64_t px = gx + col;
                if (px < 0 || px >= image.width) continue;
                const uint32_t c = line.coverage[g.offset + size_t{row} * g.width + col];
                if (c == 0) continue;
                uint8_t* p = image.rgba.data() + (static_cast<size_t>(py) * image.width + static_cast<size_t>(px)) * 4;
                // Mixes as though the pixel beneath were opaque: coverage 128 of white over the
                // title bar's red 72 gives (128 * 255 + 127 * 72) / 255 = 163.
                for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((c * colour[k] + (255 - c) * p[k]) / 255);
                // Coverage 128 over the panel's alpha 246 gives 128 + 122 = 250.
                p[3] = static_cast<uint8_t>(std::min<uint32_t>(c + p[3] * (255 - c) / 255, 255));
            }
        }
    }
}

void draw_text(const FaceHandle* font, RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height,
               Rgb colour, std::string_view text, float size, Align align) {
    if (width <= 0 || height <= 0) return;
    const LaidLine line = layout_text(font, text, width, size);
    if (line.glyphs.empty()) return;
    const int32_t start = align == Align::Centre ? saturating_add(x, std::max(width - line.width, 0) / 2) : x;
    blit_line(image, line, start, y, height, colour);
}

// ---- the dialog's layout

Layout layout(uint32_t layout_width, uint32_t layout_height) {
    const int64_t cw = std::max<uint32_t>(layout_width, 1), ch = std::max<uint32_t>(layout_height, 1);
    // The width stays at 280 up to 467 units, where 3 * 467 / 5 is also 280, so it grows without a
    // jump; the height does the same at 360, where a third is 120.
    int64_t w = 3 * cw < 1400 ? 280 : std::min(3 * cw / 5, cw - 32);
    int64_t h = ch < 360 ? 120 : std::min(ch / 3, ch - 32);
    // A canvas without room for the smallest panel and 32 units around it gets a panel 32 units
    // smaller than itself, but at least 1.
    if (cw < 312) w = std::max<int64_t>(cw - 32, 1);
    if (ch < 152) h = std::max<int64_t>(ch - 32, 1);
    Layout out;
    const auto i32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    const int64_t x0 = (cw - w) / 2, y0 = (ch - h) / 2;
    out.panel = {i32(x0), i32(y0), i32(w), i32(h)};
    // The button row ends 16 units above the panel's bottom (44 - 28). A 1280x720 canvas gives a
    // 768x240 panel at (256, 240), Yes at (534, 436) and No at (650, 436).
    const int64_t bx = x0 + (w - kButtonsWidth) / 2, by = y0 + h - 44;
    out.yes = {i32(bx), i32(by), kButtonWidth, kButtonHeight};
    out.no = {i32(bx + kButtonWidth + kButtonGap), i32(by), kButtonWidth, kButtonHeight};
    return out;
}

// Follows the same steps as paint, but leaves the window-pixel edges unrounded.
ButtonRect button_rect(ExitButton button, uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width,
                       uint32_t window_height) {
    const auto [lw, lh] = layout_canvas(canvas_width, canvas_height, kMinLayoutWidth, kMinLayoutHeight);
    const Letterbox box = Letterbox::of(lw, lh, window_width, window_height);
    const Layout l = layout(lw, lh);
    const Box& b = button == ExitButton::Yes ? l.yes : l.no;
    return {b.x * box.s + box.ox, b.y * box.s + box.oy, (b.x + b.w) * box.s + box.ox, (b.y + b.h) * box.s + box.oy};
}

// ---- the dialog

Result<ExitConfirmUi> ExitConfirmUi::create(const GpuContext& gpu, std::optional<FaceHandle> font) {
    ExitConfirmUi ui;
    ui.font_ = std::move(font);
    ui.quad_ = TRY(rendering::PanelQuad::create(gpu, "exit_confirm_ui", {0, 0, 0, 0}, "exit dialog"));
    return ui;
}

// quad_ stays unset, so render returns at once, while paint and pointer handling still work.
ExitConfirmUi ExitConfirmUi::without_gpu(std::optional<FaceHandle> font) {
    ExitConfirmUi ui;
    ui.font_ = std::move(font);
    return ui;
}

// Drops what an earlier round left, even an answer not yet collected, and starts on No. The redraw
// is needed because the last image may show another selection.
void ExitConfirmUi::open_fresh() {
    open = true;
    selected = ExitButton::No;
    needs_redraw = true;
    hovered.reset();
    pressed.reset();
    choice = ExitChoice::None;
}

// Works from back to front, since fills replace what lies under them. Positions are layout units
// that the letterbox turns into pixels; the bars around the canvas stay transparent. Without a
// font the boxes are still painted, only without text.
RgbaImage ExitConfirmUi::paint(uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width,
                               uint32_t window_height) const {
    const auto [lw, lh] = layout_canvas(canvas_width, canvas_height, kMinLayoutWidth, kMinLayoutHeight);
    const Letterbox t = Letterbox::of(lw, lh, window_width, window_height);
    const Layout l = layout(lw, lh);
    const FaceHandle* face = font_ ? &*font_ : nullptr;
    RgbaImage image = RgbaImage::transparent(window_width, window_height);

    fill_rect(image, round_i32(t.ox), round_i32(t.oy), round_i32(lw * t.s), round_i32(lh * t.s), kDimming);
    const Box& p = l.panel;
    const int32_t px = t.x(p.x), py = t.y(p.y), pw = t.len(p.w), ph = t.len(p.h);
    fill_rect(image, px, py, pw, ph, kPanel);
    stroke_rect(image, px, py, pw, ph, kBorder);
    fill_rect(image, t.x(p.x + 1), t.y(p.y + 1), t.len(p.w - 2), t.len(28), kTitleBar);
    const float big = static_cast<float>(std::max(16 * t.s, 1.0));
    draw_text(face, image, t.x(p.x + 10), t.y(p.y + 4), t.len(p.w - 20), t.len(20), kTitleText, "EXIT", big);
    draw_text(face, image, t.x(p.x + 16), t.y(p.y + 40), t.len(p.w - 32), t.len(24), kMessageText,
              "Are you sure you want to quit?", big);
    draw_text(face, image, t.x(p.x + 16), t.y(p.y + 68), t.len(p.w - 32), t.len(18), kHintText,
              "Enter: confirm  Esc: cancel", static_cast<float>(std::max(12 * t.s, 1.0)));

    const float label_size = static_cast<float>(std::max(13 * t.s, 1.0));
    const int32_t label_width = std::max(round_i32(84 * t.s), 1);
    for (ExitButton button : {ExitButton::Yes, ExitButton::No}) {
        const Box& b = button == ExitButton::Yes ? l.yes : l.no;
        // Selection wins over hover, so hovering the selected button does not change its colour.
        const Rgba fill = selected == button ? kSelectedButton : hovered == button ? kHoveredButton : kOtherButton;
        const int32_t bx = t.x(b.x), by = t.y(b.y), bw = t.len(b.w), bh = t.len(b.h);
        fill_rect(image, bx, by, bw, bh, fill);
        stroke_rect(image, bx, by, bw, bh, kBorder);
        const LaidLine label = layout_text(face, button == ExitButton::Yes ? "YES" : "NO", label_width, label_size);
        // The label area is 6 units in from each side (96 - 2 * 6 = 84) and starts 3 below the
        // button's top, which is at p.h - 44 in the panel.
        const int32_t lx = saturating_add(t.x(b.x + 6), std::max(label_width - label.width, 0) / 2);
        blit_line(image, label, lx, t.y(p.y + p.h - 41), round_i32(22 * t.s), kLabelText);
    }
    return image;
}

void ExitConfirmUi::render(const GpuContext& gpu, uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width,
                           uint32_t window_height) {
    if (!open || !quad_) return;
    const auto painter = [&](uint32_t w, uint32_t h) { return paint(canvas_width, canvas_height, w, h).rgba; };
    // On false the flag stays as it was, so a pending redraw is offered again at the next call.
    if (!quad_->refresh(gpu, window_width, window_height, needs_redraw, painter, LOG_TARGET, "exit dialog")) return;
    needs_redraw = false;
    ++redraws;
}

std::optional<ExitButton> ExitConfirmUi::hit_test(int32_t x, int32_t y, uint32_t layout_width, uint32_t layout_height) {
    const Layout l = layout(layout_width, layout_height);
    if (l.yes.contains(x, y)) return ExitButton::Yes;
    if (l.no.contains(x, y)) return ExitButton::No;
    return std::nullopt;
}

// The answer outlives the closing, until take_choice or the next open_fresh clears it.
void ExitConfirmUi::choose(ExitButton button) {
    selected = button;
    choice = button == ExitButton::Yes ? ExitChoice::Yes : ExitChoice::No;
    open = false;
    hovered.reset();
    pressed.reset();
}

// A click counts when press and release fall on the same button. While the dialog is open every
// event returns true, even beside the buttons or with an unknown phase.
bool ExitConfirmUi::handle_pointer(uint32_t phase, uint32_t window_width, uint32_t window_height, uint32_t canvas_width,
                                   uint32_t canvas_height, double x, double y) {
    if (!open) return false;
    const auto [lw, lh] = layout_canvas(canvas_width, canvas_height, kMinLayoutWidth, kMinLayoutHeight);
    // The pointer must be mapped with the enlarged canvas from layout_canvas, because hit_test
    // compares against boxes laid out in those units.
    const auto point = map_pointer(window_width, window_height, lw, lh, x, y);
    if (!point) {
        hovered.reset();
        // Moving off the canvas keeps the press, so the pointer may come back and release on its
        // button; any other phase out there drops it.
        if (phase != kPointerMove) pressed.reset();
        needs_redraw = true;
        return true;
    }
    const std::optional<ExitButton> b = hit_test(point->first, point->second, lw, lh);
    switch (phase) {
        case kPointerPress:
            pressed = b;
            hovered = b;
            if (b) selected = *b;
            break;
        case kPointerMove:
            hovered = b;
            break;
        case kPointerRelease: {
            // The press is used up whatever the outcome, so it cannot pair with a later release.
            const std::optional<ExitButton> was = std::exchange(pressed, std::nullopt);
            hovered = b;
            if (b && was) {
                if (*b != *was) return true;  // released over the other button: nothing to redraw
                choose(*b);
            }
            break;
        }
        case kPointerCancel:
            hovered.reset();
            pressed.reset();
            break;
        default:
            break;
    }
    needs_redraw = true;
    return true;
}

// Hands an answer over once; further calls give None until another is chosen.
ExitChoice ExitConfirmUi::take_choice() { return std::exchange(choice, ExitChoice::None); }

// Like bind_group, this needs a dialog made by create, since without_gpu sets no quad_.
rendering::Mesh ExitConfirmUi::mesh() const { return quad_->mesh(); }

const std::shared_ptr<gpu::BindGroup>& ExitConfirmUi::bind_group() const { return quad_->bind_group(); }

}  // namespace lumo::exit_confirm_ui

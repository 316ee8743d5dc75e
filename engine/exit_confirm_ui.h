// The engine-drawn quit dialog: "EXIT" / "Are you sure you want to quit?" with a YES and a NO button
// over the game picture, shown when the script asks to quit and the game declares the engine's own
// configuration menu. The frame driver opens it, the host bridge feeds it pointer events (it has no
// keyboard operation) and takes the player's choice; while it is open the VM is halted and the scene
// does not update.
//
// The dialog is laid out in canvas units and painted on the CPU into an RGBA image the size of the
// window (the canvas letterboxed in it), uploaded only when it changed. The painting helpers of this
// module (letterbox mapping, rectangles, one line of text with a face) also serve the save/load list.
//
// Small canvases: the layout needs a canvas of at least 312 × 152 units for both buttons to lie inside
// it, and one at least 390 high for the panel (120 units high below that) to leave the hint line above
// the buttons. A smaller canvas is laid out as a larger "layout canvas" of the same shape (the smallest
// that holds 312 × 390) that is scaled down into the window, so the dialog keeps its proportions, the
// buttons stay reachable and no text lies under them; from 312 × 390 up the layout is the canvas itself.
#pragma once

#include "engine/rendering/gpu_context.h"
#include "engine/rendering/panel_quad.h"
#include "engine/rendering/pipelines.h"
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"
#include "engine/utils/error.h"
#include "engine/utils/input_codes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::exit_confirm_ui {

using rendering::GpuContext;
using subsystem::resources::text_manager::FaceHandle;

// ---- painting helpers shared by the engine-drawn overlays

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4, rows top to bottom

    static RgbaImage transparent(uint32_t width, uint32_t height);
    std::array<uint8_t, 4> pixel(uint32_t x, uint32_t y) const;
};

using Rgba = std::array<uint8_t, 4>;
using Rgb = std::array<uint8_t, 3>;

// A canvas shown letterboxed in a window: s = min(window / canvas) per side, centred. Every side is
// taken as at least 1.
struct Letterbox {
    double s = 1, ox = 0, oy = 0;

    static Letterbox of(uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width, uint32_t window_height);
    // Canvas position to window pixel: round(v × s + offset), halves away from zero, saturating to i32.
    int32_t x(double v) const;
    int32_t y(double v) const;
    // Canvas extent to pixels: round(e × s); at least 1 when e is positive, 0 when it is not.
    int32_t len(double e) const;
};

// round(v) with halves away from zero, saturating to the i32 range (NaN gives 0).
int32_t round_i32(double v);

// The canvas the overlays are laid out in: the canvas itself when it is at least min_width ×
// min_height, else the smallest canvas of the same shape that is (one side exactly the minimum).
std::pair<uint32_t, uint32_t> layout_canvas(uint32_t canvas_width, uint32_t canvas_height, uint32_t min_width,
                                            uint32_t min_height);

// A window point as a canvas point (truncated toward zero, clamped into the canvas), or nothing when
// it falls outside the letterboxed canvas.
std::optional<std::pair<int32_t, int32_t>> map_pointer(uint32_t window_width, uint32_t window_height,
                                                       uint32_t canvas_width, uint32_t canvas_height, double x,
                                                       double y);

// Overwrites the rectangle's pixels with the colour, clipped to the image; nothing when width or height
// is 0 or less.
void fill_rect(RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height, Rgba colour);
// Four one-pixel lines on the rectangle's edges.
void stroke_rect(RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height, Rgba colour);

// One laid-out glyph: its coverage is `width` × `height` bytes at `offset` of the line's buffer.
struct LaidGlyph {
    int32_t pen = 0;     // pen position of the glyph from the line's start
    int32_t left = 0;    // left edge relative to the pen
    int32_t bottom = 0;  // bottom edge relative to the baseline, y up
    uint32_t width = 0;
    uint32_t height = 0;
    size_t offset = 0;
};

struct LaidLine {
    std::vector<LaidGlyph> glyphs;
    std::vector<uint8_t> coverage;
    int32_t width = 0;   // the final pen position
    int32_t ascent = 0;  // ceil(ascent × scale)
    int32_t height = 0;  // ceil((ascent − descent) × scale)
};

// One line of UTF-8 text at a pixel size: each character's advance is rounded up to a whole pixel,
// and the line stops before the first character that would pass `max_width`. An absent face, a size
// that is not positive or a face without usable metrics gives an empty line.
LaidLine layout_text(const FaceHandle* font, std::string_view text, int32_t max_width, float size);

// Blends a laid-out line into the image in the colour (coverage gives the opacity), the pen starting
// at `x`, vertically centred in the box from `box_y` of `box_height` pixels by its ascent-to-descent
// height. Clipped only to the image.
void blit_line(RgbaImage& image, const LaidLine& line, int32_t x, int32_t box_y, int32_t box_height, Rgb colour);

enum class Align : uint8_t { Left, Centre };
// Lays out and draws one line in the window-pixel box (nothing when its width or height is 0 or less);
// centred text starts at half the width left over.
void draw_text(const FaceHandle* font, RgbaImage& image, int32_t x, int32_t y, int32_t width, int32_t height,
               Rgb colour, std::string_view text, float size, Align align = Align::Left);

// ---- the dialog

enum class ExitChoice : uint8_t { Yes = 0, No = 1, None = 2 };
enum class ExitButton : uint8_t { Yes = 0, No = 1 };

// Pointer phases of handle_pointer.
using utils::input_codes::kPointerCancel;
using utils::input_codes::kPointerMove;
using utils::input_codes::kPointerPress;
using utils::input_codes::kPointerRelease;

// The smallest layout canvas that holds the whole dialog with its hint line clear of the buttons.
inline constexpr uint32_t kMinLayoutWidth = 312;
inline constexpr uint32_t kMinLayoutHeight = 390;

// The dialog's boxes in layout-canvas units (x, y inclusive; x + w, y + h exclusive).
struct Box {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool contains(int32_t px, int32_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
struct Layout {
    Box panel;
    Box yes;
    Box no;
};
// The layout of a layout canvas (each side taken as at least 1).
Layout layout(uint32_t layout_width, uint32_t layout_height);

// A button's box in window pixels (x0, y0, x1, y1; x1 and y1 exclusive), for a canvas in a window.
struct ButtonRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(double x, double y) const { return x >= x0 && y >= y0 && x < x1 && y < y1; }
};
ButtonRect button_rect(ExitButton button, uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width,
                       uint32_t window_height);

class ExitConfirmUi {
public:
    // The dialog, closed, with its quad and a 1 × 1 transparent texture. `font` is the face all text is
    // drawn with; without one the dialog draws its boxes only.
    static Result<ExitConfirmUi> create(const GpuContext& gpu, std::optional<FaceHandle> font = std::nullopt);
    // The same dialog without GPU objects: it keeps state and paints, and render does nothing (for
    // tools and tests that look at the picture).
    static ExitConfirmUi without_gpu(std::optional<FaceHandle> font = std::nullopt);

    ExitConfirmUi(ExitConfirmUi&&) noexcept = default;
    ExitConfirmUi& operator=(ExitConfirmUi&&) noexcept = default;

    // Opens it in its initial state (NO selected), marked for redrawing, nothing hovered or pressed,
    // no choice.
    void open_fresh();

    // When open: after a window resize or a change, paints the picture and uploads it.
    void render(const GpuContext& gpu, uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width,
                uint32_t window_height);
    // The picture of the current state (what render uploads).
    RgbaImage paint(uint32_t canvas_width, uint32_t canvas_height, uint32_t window_width, uint32_t window_height) const;

    // The button at a point of the layout canvas, or nothing.
    static std::optional<ExitButton> hit_test(int32_t x, int32_t y, uint32_t layout_width, uint32_t layout_height);

    // Pointer events in window pixels: a press on a button selects it, a release on the button pressed
    // chooses it (and closes the dialog); dragging off cancels the press. Returns whether the dialog
    // was open (the event is then consumed).
    bool handle_pointer(uint32_t phase, uint32_t window_width, uint32_t window_height, uint32_t canvas_width,
                        uint32_t canvas_height, double x, double y);
    // The pending choice, reset to None.
    ExitChoice take_choice();

    // The quad of the present pass (6 indices, one instance) and its texture (made by create).
    rendering::Mesh mesh() const;
    const std::shared_ptr<gpu::BindGroup>& bind_group() const;

    // State the frame driver and the host bridge set and read.
    bool open = false;
    ExitButton selected = ExitButton::No;
    bool needs_redraw = false;
    std::optional<ExitButton> hovered;
    std::optional<ExitButton> pressed;
    ExitChoice choice = ExitChoice::None;
    // Number of redraws so far (a cheap witness for tests and traces).
    uint64_t redraws = 0;

private:
    ExitConfirmUi() = default;
    void choose(ExitButton button);
    std::optional<FaceHandle> font_;
    std::optional<rendering::PanelQuad> quad_;
};

}  // namespace lumo::exit_confirm_ui

// The engine-drawn quit dialog: a "YES" / "NO" question over the game picture, shown when the script
// asks to quit and the game declares the engine's own configuration menu. The frame driver opens it,
// the host bridge feeds it pointer events and takes the player's choice; while it is open the VM is
// halted and the scene does not update.
//
// Its picture is a plain dimming panel for now (the text face is not used yet); the button hit areas
// and the pointer protocol are the final ones.
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/panel_quad.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace lumo::exit_confirm_ui {

using rendering::GpuContext;

enum class ExitChoice : uint8_t { Yes = 0, No = 1, None = 2 };
enum class ExitButton : uint8_t { Yes = 0, No = 1 };

// Pointer phases of handle_pointer.
inline constexpr uint32_t kPointerPress = 0;
inline constexpr uint32_t kPointerMove = 1;
inline constexpr uint32_t kPointerRelease = 2;
inline constexpr uint32_t kPointerCancel = 3;

// The buttons' rectangles in surface pixels (x0, y0, x1, y1; x1 and y1 exclusive).
struct ButtonRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(double x, double y) const { return x >= x0 && y >= y0 && x < x1 && y < y1; }
};
ButtonRect button_rect(ExitButton button, uint32_t surface_width, uint32_t surface_height);

class ExitConfirmUi {
public:
    // The dialog, closed, with its quad and panel texture. `text_face` is accepted for the caption
    // drawing and not used yet (it may be null).
    static Result<ExitConfirmUi> create(const GpuContext& gpu, const void* text_face = nullptr);

    ExitConfirmUi(ExitConfirmUi&&) noexcept = default;
    ExitConfirmUi& operator=(ExitConfirmUi&&) noexcept = default;

    // Opens it in its initial state (NO selected), marked for redrawing, nothing hovered or pressed,
    // no choice.
    void open_fresh();

    // Redraws the picture when open and marked for redrawing (the quad follows the output size).
    void render(const GpuContext& gpu, uint32_t canvas_width, uint32_t canvas_height, uint32_t output_width,
                uint32_t output_height);

    // Tracks the hovered and pressed buttons; a release on the pressed button selects it, records it
    // as the choice and closes the dialog. Returns whether the event was consumed (always while open).
    bool handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height, uint32_t canvas_width,
                        uint32_t canvas_height, double x, double y);
    // The pending choice, reset to None.
    ExitChoice take_choice();

    // The quad of the present pass (6 indices, one instance) and its texture.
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
    std::optional<rendering::PanelQuad> quad_;
};

}  // namespace lumo::exit_confirm_ui

#include "engine/exit_confirm_ui.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::exit_confirm_ui {

namespace {
constexpr const char* LOG_TARGET = "lumo::exit_confirm_ui";

// The panel: black at 160/255 over the whole output.
constexpr std::array<uint8_t, 4> kPanelColor = {0, 0, 0, 160};

}  // namespace

ButtonRect button_rect(ExitButton button, uint32_t surface_width, uint32_t surface_height) {
    const double w = std::max<uint32_t>(surface_width, 1), h = std::max<uint32_t>(surface_height, 1);
    const double x0 = button == ExitButton::Yes ? 0.30 : 0.55;
    return {w * x0, h * 0.55, w * (x0 + 0.15), h * 0.65};
}

Result<ExitConfirmUi> ExitConfirmUi::create(const GpuContext& gpu, const void* /*text_face*/) {
    ExitConfirmUi ui;
    ui.quad_ = TRY(rendering::PanelQuad::create(gpu, "lumo_render.exit_confirm", kPanelColor, "exit dialog"));
    return ui;
}

void ExitConfirmUi::open_fresh() {
    open = true;
    selected = ExitButton::No;
    needs_redraw = true;
    hovered.reset();
    pressed.reset();
    choice = ExitChoice::None;
}

void ExitConfirmUi::render(const GpuContext& gpu, uint32_t /*canvas_width*/, uint32_t /*canvas_height*/,
                           uint32_t output_width, uint32_t output_height) {
    if (!open || !needs_redraw) return;
    needs_redraw = false;
    ++redraws;
    quad_->resize(gpu, output_width, output_height, LOG_TARGET, "exit dialog");
}

bool ExitConfirmUi::handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height,
                                   uint32_t /*canvas_width*/, uint32_t /*canvas_height*/, double x, double y) {
    if (!open) return false;
    std::optional<ExitButton> under;
    for (ExitButton b : {ExitButton::Yes, ExitButton::No}) {
        if (button_rect(b, surface_width, surface_height).contains(x, y)) under = b;
    }
    if (under != hovered) {
        hovered = under;
        needs_redraw = true;
    }
    switch (phase) {
        case kPointerPress:
            pressed = under;
            needs_redraw = true;
            break;
        case kPointerRelease:
            if (pressed && under == pressed) {
                selected = *pressed;
                choice = *pressed == ExitButton::Yes ? ExitChoice::Yes : ExitChoice::No;
                open = false;
            }
            pressed.reset();
            needs_redraw = true;
            break;
        case kPointerCancel:
            pressed.reset();
            needs_redraw = true;
            break;
        default:
            break;
    }
    return true;
}

ExitChoice ExitConfirmUi::take_choice() { return std::exchange(choice, ExitChoice::None); }

rendering::Mesh ExitConfirmUi::mesh() const { return quad_->mesh(); }

const std::shared_ptr<gpu::BindGroup>& ExitConfirmUi::bind_group() const { return quad_->bind_group(); }

}  // namespace lumo::exit_confirm_ui

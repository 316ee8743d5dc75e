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

std::array<rendering::SpriteVertex, 4> quad_vertices(uint32_t width, uint32_t height) {
    const float w = static_cast<float>(std::max<uint32_t>(width, 1));
    const float h = static_cast<float>(std::max<uint32_t>(height, 1));
    auto v = [](float x, float y, float u, float vv) { return rendering::SpriteVertex{x, y, 0, 1, 1, 1, 1, u, vv}; };
    return {v(0, 0, 0, 0), v(w, 0, 1, 0), v(w, h, 1, 1), v(0, h, 0, 1)};
}

template <typename T, size_t N>
std::span<const uint8_t> as_bytes(const std::array<T, N>& a) {
    return {reinterpret_cast<const uint8_t*>(a.data()), sizeof(T) * N};
}
}  // namespace

ButtonRect button_rect(ExitButton button, uint32_t surface_width, uint32_t surface_height) {
    const double w = std::max<uint32_t>(surface_width, 1), h = std::max<uint32_t>(surface_height, 1);
    const double x0 = button == ExitButton::Yes ? 0.30 : 0.55;
    return {w * x0, h * 0.55, w * (x0 + 0.15), h * 0.65};
}

Result<ExitConfirmUi> ExitConfirmUi::create(const GpuContext& gpu, const void* /*text_face*/) {
    ExitConfirmUi ui;
    auto scope = gpu.device->enter_scope();
    const auto vertices = quad_vertices(1, 1);
    ui.vertices_ = TRY_CTX(gpu.device->create_buffer_init("lumo_render.exit_confirm.vertices",
                                                          gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST,
                                                          as_bytes(vertices)),
                           "exit dialog");
    constexpr std::array<uint16_t, 6> indices = {0, 1, 2, 0, 2, 3};
    ui.indices_ = TRY_CTX(gpu.device->create_buffer_init("lumo_render.exit_confirm.indices", gpu::BufferUsage::INDEX,
                                                         as_bytes(indices)),
                          "exit dialog");
    ui.panel_ = TRY_CTX(lumo_render::GpuTexture::create(gpu, {1, 1, kPanelColor}, "lumo_render.exit_confirm.panel",
                                                        gpu::TextureFormat::Rgba8UnormSrgb, true),
                        "exit dialog");
    ui.quad_width_ = ui.quad_height_ = 1;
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
    if (output_width == quad_width_ && output_height == quad_height_) return;
    const auto vertices = quad_vertices(output_width, output_height);
    auto written = gpu.queue->write_buffer(*vertices_, 0, as_bytes(vertices));
    if (written.is_error()) {
        LOG_WARN(LOG_TARGET, "exit dialog quad update failed: {}", written.error().to_string());
        return;
    }
    quad_width_ = output_width;
    quad_height_ = output_height;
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

rendering::Mesh ExitConfirmUi::mesh() const {
    rendering::Mesh mesh;
    mesh.vertex_buffer = vertices_;
    mesh.indices = rendering::MeshIndices{indices_, gpu::IndexFormat::Uint16, 0, 0};
    mesh.first = 0;
    mesh.end = 6;
    return mesh;
}

const std::shared_ptr<gpu::BindGroup>& ExitConfirmUi::bind_group() const { return panel_->bind_group(); }

}  // namespace lumo::exit_confirm_ui

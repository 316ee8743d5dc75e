/*
 * Keeps a textured quad stretched over the whole output and repaints it on demand. A frame goes
 * through refresh, which compares the output size with the last painted one, has resize rewrite
 * the corner vertices, calls the painter and passes its pixels to upload; mesh and bind_group then
 * give a sprite draw what it needs. create must come first, because the other methods use the
 * buffers and texture it makes. resize and upload log a failure and keep the earlier state.
 */
#include "engine/rendering/panel_quad.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <span>
#include <string>

#include "engine/utils/forbidden.h"

namespace lumo::rendering {

namespace {

// Corners run clockwise from the top left in output pixels, with uv going from 0 to 1 across them.
// The vertex colour is white, so the sprite shader shows the texels unchanged. A zero side becomes
// 1, as in canvas_projection.
std::array<SpriteVertex, 4> quad_vertices(uint32_t width, uint32_t height) {
    const float w = static_cast<float>(std::max<uint32_t>(width, 1));
    const float h = static_cast<float>(std::max<uint32_t>(height, 1));
    auto v = [](float x, float y, float u, float vv) { return SpriteVertex{x, y, 0, 1, 1, 1, 1, u, vv}; };
    return {v(0, 0, 0, 0), v(w, 0, 1, 0), v(w, h, 1, 1), v(0, h, 0, 1)};
}

template <typename T, size_t N>
std::span<const uint8_t> as_bytes(const std::array<T, N>& a) {
    return {reinterpret_cast<const uint8_t*>(a.data()), sizeof(T) * N};
}

}  // namespace

Result<PanelQuad> PanelQuad::create(const GpuContext& gpu, std::string_view label, std::array<uint8_t, 4> color,
                                    std::string_view what) {
    PanelQuad quad;
    auto scope = gpu.device->enter_scope();
    const std::string base(label);
    const auto vertices = quad_vertices(1, 1);
    quad.vertices_ = TRY_CTX(gpu.device->create_buffer_init(base + ".vb",
                                                            gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST,
                                                            as_bytes(vertices)),
                             "{}", what);
    // Both triangles share the diagonal from corner 0 (top left) to corner 2 (bottom right).
    constexpr std::array<uint16_t, 6> indices = {0, 1, 2, 0, 2, 3};
    quad.indices_ = TRY_CTX(gpu.device->create_buffer_init(base + ".ib", gpu::BufferUsage::INDEX, as_bytes(indices)),
                            "{}", what);
    quad.panel_ = TRY_CTX(lumo_render::GpuTexture::create(gpu, {1, 1, color}, base,
                                                          gpu::TextureFormat::Rgba8UnormSrgb, true),
                          "{}", what);
    quad.label_ = base;
    quad.width_ = quad.height_ = 1;
    return quad;
}

void PanelQuad::resize(const GpuContext& gpu, uint32_t output_width, uint32_t output_height, const char* log_target,
                       std::string_view what) {
    if (output_width == width_ && output_height == height_) return;
    const auto vertices = quad_vertices(output_width, output_height);
    auto written = gpu.queue->write_buffer(*vertices_, 0, as_bytes(vertices));
    if (written.is_error()) {
        LOG_WARN(log_target, "{} quad update failed: {}", what, written.error().to_string());
        return;
    }
    width_ = output_width;
    height_ = output_height;
}

void PanelQuad::upload(const GpuContext& gpu, const lumo_render::RgbaImageView& image, const char* log_target,
                       std::string_view what) {
    // A write in place keeps the texture and its bind group. A replacement brings its own bind
    // group, so take bind_group() after this call.
    if (panel_->write_image(gpu, image)) return;
    auto texture = lumo_render::GpuTexture::create(gpu, image, label_, gpu::TextureFormat::Rgba8UnormSrgb, true);
    if (texture.is_error()) {
        LOG_WARN(log_target, "{} picture upload failed: {}", what, texture.error().to_string());
        return;
    }
    panel_ = texture.release_value();
}

bool PanelQuad::refresh(const GpuContext& gpu, uint32_t output_width, uint32_t output_height, bool dirty,
                        const Painter& paint, const char* log_target, std::string_view what) {
    // The sides are raised before the comparison, so 0×0 counts as 1×1, the starting
    // painted_size_; a first call at 1×1 paints only when dirty is set.
    const std::pair<uint32_t, uint32_t> size{std::max<uint32_t>(output_width, 1), std::max<uint32_t>(output_height, 1)};
    if (size != painted_size_) {
        painted_size_ = size;
        resize(gpu, size.first, size.second, log_target, what);
    } else if (!dirty) {
        return false;
    }
    const std::vector<uint8_t> rgba = paint(size.first, size.second);
    upload(gpu, {size.first, size.second, rgba}, log_target, what);
    return true;
}

Mesh PanelQuad::mesh() const {
    Mesh mesh;
    mesh.vertex_buffer = vertices_;
    mesh.indices = MeshIndices{indices_, gpu::IndexFormat::Uint16, 0, 0};
    mesh.first = 0;
    mesh.end = 6;
    return mesh;
}

}  // namespace lumo::rendering

// The quad the engine-drawn dialogs show: one quad over the whole output with a texture of the
// dialog's picture; the quad moves only when the output size changes, and a picture is uploaded into
// the texture in place while its size matches (a new texture is made when it does not).
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::rendering {

class PanelQuad {
public:
    // Buffers "{label}.vb" and "{label}.ib" and the 1×1 texture "{label}" of the colour; errors carry
    // `what` as their context.
    static Result<PanelQuad> create(const GpuContext& gpu, std::string_view label, std::array<uint8_t, 4> color,
                                    std::string_view what);

    // Moves the quad's corners to the output size; a failed buffer write is logged at warn under
    // `log_target` with `what`, and retried at the next resize.
    void resize(const GpuContext& gpu, uint32_t output_width, uint32_t output_height, const char* log_target,
                std::string_view what);

    // Puts the picture into the texture (a new texture "{label}" when the size differs); a failure is
    // logged at warn under `log_target` with `what`, and the old picture stays.
    void upload(const GpuContext& gpu, const lumo_render::RgbaImageView& image, const char* log_target,
                std::string_view what);

    // An overlay's frame: when the output size differs from the last one (the quad follows it) or
    // `dirty` is set, uploads the picture `paint` makes for the output size (RGBA, each side at least
    // 1) and returns true; otherwise does nothing and returns false.
    using Painter = std::function<std::vector<uint8_t>(uint32_t width, uint32_t height)>;
    bool refresh(const GpuContext& gpu, uint32_t output_width, uint32_t output_height, bool dirty, const Painter& paint,
                 const char* log_target, std::string_view what);

    Mesh mesh() const;
    const std::shared_ptr<gpu::BindGroup>& bind_group() const { return panel_->bind_group(); }

private:
    std::shared_ptr<gpu::Buffer> vertices_;
    std::shared_ptr<gpu::Buffer> indices_;
    std::optional<lumo_render::GpuTexture> panel_;
    std::string label_;
    uint32_t width_ = 0, height_ = 0;
    std::pair<uint32_t, uint32_t> painted_size_{1, 1};
};

}  // namespace lumo::rendering

// The plain panel the engine-drawn dialogs show: one quad over the whole output, textured with a
// single colour, redrawn at a new size only when the output size changes.
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace lumo::rendering {

class PanelQuad {
public:
    // Buffers "{label}.vertices" and "{label}.indices" and the 1×1 texture "{label}.panel"; errors
    // carry `what` as their context.
    static Result<PanelQuad> create(const GpuContext& gpu, std::string_view label, std::array<uint8_t, 4> color,
                                    std::string_view what);

    // Moves the quad's corners to the output size; a failed buffer write is logged at warn under
    // `log_target` with `what`, and retried at the next resize.
    void resize(const GpuContext& gpu, uint32_t output_width, uint32_t output_height, const char* log_target,
                std::string_view what);

    Mesh mesh() const;
    const std::shared_ptr<gpu::BindGroup>& bind_group() const { return panel_->bind_group(); }

private:
    std::shared_ptr<gpu::Buffer> vertices_;
    std::shared_ptr<gpu::Buffer> indices_;
    std::optional<lumo_render::GpuTexture> panel_;
    uint32_t width_ = 0, height_ = 0;
};

}  // namespace lumo::rendering

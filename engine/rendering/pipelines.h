// The two drawing pipelines of the renderer and their shaders.
//
// FillPipeline draws flat-coloured geometry (FillVertex: x, y, z); SpritePipeline draws textured,
// vertex-coloured geometry (SpriteVertex: x, y, z, r, g, b, a, u, v) with normal
// alpha blending, additive blending, or no blending for geometry known to be opaque (alpha 1
// everywhere, where normal blending would give the same picture with a read of the target per
// fragment). Each pipeline object owns a ring of 4096 uniform slots in one
// buffer and binds the slot of each draw with a dynamic offset, so a draw writes only its 80 (fill)
// or 64 (sprite) bytes of uniforms. The writes are queue writes: they land at the next submission,
// so within one submission a pipeline object holds at most 4096 distinct uniform values and the
// 4097th draw reuses slot 0.
//
// Coordinates: matrices (utils::Mat4) are column-major and map into
// the GPU layer's clip space, whose framebuffer row 0 is the top row: canvas_projection maps canvas
// (0, 0) to the top-left corner. Every colour target is Rgba8UnormSrgb, so blending happens on
// linear values.
#pragma once

#include "engine/gpu/device.h"
#include "engine/lumo_render/mesh.h"
#include "engine/utils/error.h"
#include "engine/utils/mat4.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace lumo::rendering {

// Columns (2/W, 0, 0, 0), (0, -2/H, 0, 0), (0, 0, 1, 0), (-1, 1, 0, 1); W and H raised to 1.
utils::Mat4 canvas_projection(uint32_t width, uint32_t height);

// The vertex formats and meshes are the GPU resources' (lower layer's) own.
using lumo_render::FillVertex;
using lumo_render::Mesh;
using lumo_render::MeshIndices;
using lumo_render::SpriteVertex;

// The shared bind-group layout of one texture (binding 0, 2-D float, fragment stage) with its
// filtering sampler (binding 1); every GpuTexture and RenderTarget bind group uses it.
Result<std::shared_ptr<gpu::BindGroupLayout>> create_texture_layout(gpu::Device& device);

// The shader texts (GLSL ES 3.00 for the OpenGL ES back end).
gpu::ShaderModuleDescriptor fill_shader_descriptor();
gpu::ShaderModuleDescriptor sprite_shader_descriptor();
gpu::ShaderModuleDescriptor mask_shader_descriptor();

// How a sprite draw meets the target.
enum class SpriteBlend { Alpha, Additive, Opaque };

// The two blend states of the pipelines.
gpu::BlendState alpha_blend();
gpu::BlendState additive_blend();

inline constexpr uint32_t UNIFORM_SLOTS = 4096;
// Slots a ring starts with; it doubles on demand up to UNIFORM_SLOTS.
inline constexpr uint32_t UNIFORM_FIRST_SLOTS = 64;
inline constexpr uint64_t FILL_UNIFORM_SIZE = 80;
inline constexpr uint64_t SPRITE_UNIFORM_SIZE = 64;
inline constexpr uint64_t MASK_UNIFORM_SIZE = 80;

// Uniform ring shared by both pipeline kinds. Draw n takes slot n mod UNIFORM_SLOTS; the buffer
// starts with UNIFORM_FIRST_SLOTS slots and, when a draw reaches its end, is replaced by one twice
// as large (with its own bind group), so a start-up that draws a few sprites does not allocate
// (and the driver does not zero) a megabyte per ring. A draw reads only the slot it has just
// written; but a draw runs when its submission does, so a draw bound to a smaller buffer must see
// what a later draw of the same submission writes into its slot once the ring wraps (the one
// buffer of full size would hold that). The smaller buffers are therefore kept and written too
// until the ring has wrapped past all of their slots, then released. The frame loop restarts the
// ring at draw 0 once every draw it holds has been submitted, so the buffer is as large as the
// draws of one frame need, not the 4096 slots a long run would reach.
class UniformRing {
public:
    UniformRing() = default;
    UniformRing(UniformRing&& other) noexcept;
    UniformRing& operator=(UniformRing&& other) noexcept;

    uint32_t stride() const { return stride_; }
    const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
    const std::shared_ptr<gpu::BindGroup>& bind_group() const { return bind_group_; }
    const std::shared_ptr<gpu::BindGroupLayout>& layout() const { return layout_; }
    // Draws so far (wraps at 2^32).
    uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }
    // The slot the next draw takes.
    uint32_t next_slot() const { return counter() & (UNIFORM_SLOTS - 1); }

    static Result<UniformRing> create(gpu::Device& device, uint64_t size, uint32_t visibility, const char* layout_label,
                                      const char* buffer_label, const char* group_label);
    // Slots of the current buffer.
    uint32_t capacity() const { return capacity_; }
    // Takes the next slot (growing the buffer when the slot lies past its end), queues the write
    // of `bytes` into it and returns its byte offset; bind `bind_group()` after the push.
    uint32_t push(gpu::Queue& queue, std::span<const uint8_t> bytes);
    // Starts the count of draws again at 0 and releases the outgrown buffers. Only when every draw
    // pushed so far has been submitted (or dropped unsubmitted): a submitted draw has read its slot.
    void restart();

private:
    VoidResult grow_on(gpu::Device& device, uint32_t slots);

    std::weak_ptr<gpu::Device> device_;
    // Buffers the ring has outgrown, with their slots, while draws bound to them may still run.
    std::vector<std::pair<std::shared_ptr<gpu::Buffer>, uint32_t>> outgrown_;
    const char* buffer_label_ = "";
    const char* group_label_ = "";
    uint64_t binding_size_ = 0;
    uint32_t capacity_ = 0;
    uint32_t stride_ = 256;
    std::shared_ptr<gpu::BindGroupLayout> layout_;
    std::shared_ptr<gpu::Buffer> buffer_;
    std::shared_ptr<gpu::BindGroup> bind_group_;
    std::atomic<uint32_t> counter_{0};
};

class FillPipeline {
public:
    static Result<FillPipeline> create(gpu::Device& device, gpu::TextureFormat format);

    // Sets the pipeline, writes matrix and colour into the next uniform slot, binds it and draws.
    void draw(gpu::RenderPass& pass, const Mesh& mesh, const utils::Mat4& matrix, const std::array<float, 4>& color);

    const std::shared_ptr<gpu::RenderPipeline>& pipeline() const { return pipeline_; }
    const UniformRing& uniforms() const { return uniforms_; }
    uint32_t stride() const { return uniforms_.stride(); }
    void restart_uniforms() { uniforms_.restart(); }

private:
    std::shared_ptr<gpu::Queue> queue_;
    std::shared_ptr<gpu::RenderPipeline> pipeline_;
    UniformRing uniforms_;
};

class SpritePipeline {
public:
    static Result<SpritePipeline> create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                         gpu::TextureFormat format);
    // The same over a sprite shader module made earlier (`sprite_shader_descriptor`), so pipelines for
    // several targets compile the shader once.
    static Result<SpritePipeline> create(gpu::Device& device, const std::shared_ptr<gpu::ShaderModule>& module,
                                         const std::shared_ptr<gpu::BindGroupLayout>& texture_layout, gpu::TextureFormat format);

    // Sets the additive or the alpha pipeline, binds the texture at group 0 and the matrix's uniform
    // slot at group 1, and draws.
    void draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& texture, const utils::Mat4& matrix,
              bool additive);
    // The same with the opaque pipeline as a third choice: only for geometry whose every fragment
    // has alpha 1.
    void draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& texture, const utils::Mat4& matrix,
              SpriteBlend blend);

    const std::shared_ptr<gpu::RenderPipeline>& alpha_pipeline() const { return alpha_pipeline_; }
    const std::shared_ptr<gpu::RenderPipeline>& additive_pipeline() const { return additive_pipeline_; }
    const std::shared_ptr<gpu::RenderPipeline>& opaque_pipeline() const { return opaque_pipeline_; }
    const UniformRing& uniforms() const { return uniforms_; }
    uint32_t stride() const { return uniforms_.stride(); }
    void restart_uniforms() { uniforms_.restart(); }

private:
    std::shared_ptr<gpu::Queue> queue_;
    std::shared_ptr<gpu::RenderPipeline> alpha_pipeline_;
    std::shared_ptr<gpu::RenderPipeline> additive_pipeline_;
    std::shared_ptr<gpu::RenderPipeline> opaque_pipeline_;
    UniformRing uniforms_;
};

// Draws a mask dissolve's quad on the GPU from the screen captured when the dissolve began and the
// mask's values at the mask's own size: the picture the CPU image of `MaskDissolve` gives (the same
// texel choice and table), without a full-size image in memory. Alpha blending, sprite vertices.
class MaskPipeline {
public:
    static Result<MaskPipeline> create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                       gpu::TextureFormat format);

    // Binds the captured screen at group 0, the mask's values (alpha bytes, mask_width × mask_height)
    // at group 1 and the matrix with the table code (`mask_threshold_code`) at group 2, and draws.
    void draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& screen,
              const std::shared_ptr<gpu::BindGroup>& mask, const utils::Mat4& matrix, uint16_t code, uint32_t mask_width,
              uint32_t mask_height);

    const UniformRing& uniforms() const { return uniforms_; }
    void restart_uniforms() { uniforms_.restart(); }

private:
    std::shared_ptr<gpu::Queue> queue_;
    std::shared_ptr<gpu::RenderPipeline> pipeline_;
    UniformRing uniforms_;
};

struct RenderPipelines {
    SpritePipeline sprite;         // for render targets
    SpritePipeline sprite_output;  // for the present target
    FillPipeline fill;             // for render targets

    // Builds sprite (render-target format), sprite_output (output format) and fill, in that order;
    // both sprite pipelines use one shader module. The render-target format is Rgba8UnormSrgb.
    static Result<RenderPipelines> create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                          gpu::TextureFormat output_format);
    // Restarts the three uniform rings (see UniformRing::restart).
    void restart_uniforms();
};

// Records `mesh` into the pass after the pipeline and bind groups are set.
void draw_mesh(gpu::RenderPass& pass, const Mesh& mesh);

}  // namespace lumo::rendering

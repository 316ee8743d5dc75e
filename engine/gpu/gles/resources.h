// The OpenGL ES forms of the layer's objects. Every object keeps the device state alive (and with
// it the EGL context), so objects may outlive the Device handle; GL names are deleted under a
// ContextGuard when the object goes.
#pragma once

#include "engine/gpu/device.h"
#include "engine/gpu/gles/egl_context.h"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::gpu::gles {

class GlesBuffer;
class GlesProgram;

// State shared by a device and its objects; guarded by the context's mutex.
struct DeviceState {
    explicit DeviceState(std::shared_ptr<GlContext> ctx, const Limits& lim) : context(std::move(ctx)), limits(lim) {}
    ~DeviceState();

    std::shared_ptr<GlContext> context;
    Limits limits;
    SubmissionIndex last_submitted = 0;
    SubmissionIndex last_completed = 0;
    std::deque<std::pair<SubmissionIndex, GLsync>> fences;
    std::vector<GlesBuffer*> pending_maps;
    // Scratch framebuffers for copies and clears (made on first use).
    GLuint read_fbo = 0;
    GLuint draw_fbo = 0;
    // The live programs by their text (GlesProgram::text): pipelines that differ only in fixed-function
    // state (blending, culling, target format) share one program.
    std::unordered_map<std::string, std::weak_ptr<GlesProgram>> programs;
    // Whether the driver hands out program binaries (asked on first use).
    std::optional<bool> program_binaries;

    GLuint scratch_read_fbo();
    GLuint scratch_draw_fbo();
};

class GlesBuffer final : public Buffer {
public:
    // Needs the context current. `contents` (may be empty) fills the start; the rest is zero.
    static Result<std::shared_ptr<GlesBuffer>> create(std::shared_ptr<DeviceState> state, const BufferDescriptor& desc,
                                                      std::span<const uint8_t> contents);
    ~GlesBuffer() override;

    MapState map_state() const override;
    void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) override;
    std::span<const uint8_t> mapped_range() const override;
    std::span<uint8_t> mapped_range_mut() override;
    void unmap() override;

    GLuint name() const { return name_; }
    // CPU copy of an index buffer's contents (empty for other buffers).
    const std::vector<uint8_t>& index_shadow() const { return index_shadow_; }
    // Keeps the index copy in step with a queue write (context held).
    void note_write(uint64_t offset, std::span<const uint8_t> data);
    // The last submission that wrote the buffer on the GPU.
    SubmissionIndex last_gpu_write = 0;
    // Called by the device's poll with the context current: maps the range, which stays mapped until
    // unmap, or fails. Returns the callback to run with its result.
    std::pair<MapCallback, VoidResult> complete_map();
    // The zeros a new read-back buffer starts with, written when still owed (context held): before a
    // write that may leave bytes of it unwritten, and before a map. A write that covers the whole
    // buffer calls `covered` instead.
    void settle_zeros();
    void covered() { zeros_pending_ = false; }
    bool zeros_pending() const { return zeros_pending_; }
    std::pair<MapCallback, VoidResult> fail_map(Error error);

private:
    GlesBuffer(std::shared_ptr<DeviceState> state, const BufferDescriptor& desc) : Buffer(state.get(), desc), state_(std::move(state)) {}
    void remove_pending();
    // glBufferSubData zeros over [from, to) of the buffer bound to GL_COPY_WRITE_BUFFER.
    static void write_zeros(uint64_t from, uint64_t to);

    std::shared_ptr<DeviceState> state_;
    GLuint name_ = 0;
    MapState map_state_ = MapState::Unmapped;
    bool mapped_for_write_ = false;
    uint64_t map_offset_ = 0, map_size_ = 0;
    MapCallback callback_;
    std::vector<uint8_t> shadow_;            // bytes of a map for writing
    const uint8_t* read_mapping_ = nullptr;  // the driver's mapping of a map for reading, open until unmap
    std::vector<uint8_t> index_shadow_;      // INDEX buffers only
    bool zeros_pending_ = false;             // the initial zeros are not written yet
};

class GlesTexture final : public Texture {
public:
    static Result<std::shared_ptr<GlesTexture>> create(std::shared_ptr<DeviceState> state, const TextureDescriptor& desc,
                                                       bool zero_fill);
    ~GlesTexture() override;

    GLuint name() const { return name_; }
    // The framebuffer with mip 0 of this texture as colour attachment 0 (made on first use).
    GLuint framebuffer();

protected:
    std::shared_ptr<TextureView> make_view(std::shared_ptr<Texture> self) override;

private:
    GlesTexture(std::shared_ptr<DeviceState> state, const TextureDescriptor& desc) : Texture(state.get(), desc), state_(std::move(state)) {}
    std::shared_ptr<DeviceState> state_;
    GLuint name_ = 0;
    GLuint fbo_ = 0;
};

class GlesTextureView final : public TextureView {
public:
    GlesTextureView(const void* owner, std::shared_ptr<Texture> texture) : TextureView(owner, std::move(texture)) {}
    GlesTexture& gl_texture() const { return static_cast<GlesTexture&>(*texture()); }
};

class GlesSampler final : public Sampler {
public:
    static Result<std::shared_ptr<GlesSampler>> create(std::shared_ptr<DeviceState> state, const SamplerDescriptor& desc);
    ~GlesSampler() override;
    GLuint name() const { return name_; }

private:
    GlesSampler(std::shared_ptr<DeviceState> state, const SamplerDescriptor& desc) : Sampler(state.get(), desc), state_(std::move(state)) {}
    std::shared_ptr<DeviceState> state_;
    GLuint name_ = 0;
};

class GlesBindGroupLayout final : public BindGroupLayout {
public:
    GlesBindGroupLayout(const void* owner, const BindGroupLayoutDescriptor& desc) : BindGroupLayout(owner, desc) {}
};

class GlesBindGroup final : public BindGroup {
public:
    GlesBindGroup(const void* owner, const BindGroupDescriptor& desc, std::vector<BindGroupEntry> sorted)
        : BindGroup(owner, desc, std::move(sorted)) {}
};

class GlesPipelineLayout final : public PipelineLayout {
public:
    GlesPipelineLayout(const void* owner, const PipelineLayoutDescriptor& desc) : PipelineLayout(owner, desc) {}
};

class GlesShaderModule final : public ShaderModule {
public:
    // Compiles both stages (with the back end's `main` added) to report errors at once.
    static Result<std::shared_ptr<GlesShaderModule>> create(std::shared_ptr<DeviceState> state, const ShaderModuleDescriptor& desc);
    ~GlesShaderModule() override;

    const GlslEsSource& source() const { return source_; }
    GLuint vertex_shader() const { return vs_; }
    GLuint fragment_shader() const { return fs_; }
    // The stages' texts as compiled (with the back end's `main`).
    const std::string& vertex_text() const { return vertex_text_; }
    const std::string& fragment_text() const { return fragment_text_; }

private:
    GlesShaderModule(std::shared_ptr<DeviceState> state, const ShaderModuleDescriptor& desc)
        : ShaderModule(state.get(), desc.label), state_(std::move(state)), source_(*desc.glsl_es) {}
    std::shared_ptr<DeviceState> state_;
    GlslEsSource source_;
    std::string vertex_text_, fragment_text_;
    GLuint vs_ = 0, fs_ = 0;
};

// One linked program with its uniform blocks and samplers bound to binding points and texture units in
// the order of its bindings. Made once per text and device; with a host cache folder and a driver that
// hands out program binaries, loaded from (and kept in) the program-binary cache (program_cache.h).
class GlesProgram {
public:
    // The live program of this text, or a new one (context held). The bindings are those of both
    // stages, vertex first, without repeats.
    static Result<std::shared_ptr<GlesProgram>> obtain(const std::shared_ptr<DeviceState>& state, const GlesShaderModule& vertex,
                                                       const GlesShaderModule& fragment, const std::vector<GlslBinding>& bindings,
                                                       std::string_view label);
    // What makes a program: both stages' texts as compiled and the bindings in order.
    static std::string text(const GlesShaderModule& vertex, const GlesShaderModule& fragment,
                            const std::vector<GlslBinding>& bindings);
    ~GlesProgram();
    GlesProgram(const GlesProgram&) = delete;
    GlesProgram& operator=(const GlesProgram&) = delete;

    GLuint name() const { return name_; }

private:
    GlesProgram(std::shared_ptr<DeviceState> state, GLuint name) : state_(std::move(state)), name_(name) {}
    std::shared_ptr<DeviceState> state_;
    GLuint name_ = 0;
};

class GlesRenderPipeline final : public RenderPipeline {
public:
    static Result<std::shared_ptr<GlesRenderPipeline>> create(std::shared_ptr<DeviceState> state, const RenderPipelineDescriptor& desc);
    ~GlesRenderPipeline() override;

    struct UniformSlot {
        uint32_t group, binding, point;
    };
    struct TextureUnit {
        uint32_t group, texture_binding, sampler_binding, unit;
    };

    GLuint program() const { return program_->name(); }
    GLuint vertex_array() const { return vao_; }
    const std::vector<UniformSlot>& uniform_slots() const { return uniforms_; }
    const std::vector<TextureUnit>& texture_units() const { return units_; }
    const ColorTargetState& target() const { return target_; }
    GLenum front_face() const { return front_face_; }
    GLenum cull_face() const { return cull_face_; }

private:
    GlesRenderPipeline(std::shared_ptr<DeviceState> state, const RenderPipelineDescriptor& desc)
        : RenderPipeline(state.get(), desc), state_(std::move(state)) {}
    std::shared_ptr<DeviceState> state_;
    std::shared_ptr<GlesProgram> program_;  // shared with the pipelines of the same text
    GLuint vao_ = 0;
    std::vector<UniformSlot> uniforms_;
    std::vector<TextureUnit> units_;
    ColorTargetState target_;
    GLenum front_face_ = GL_CW;
    GLenum cull_face_ = 0;  // 0: no culling
};

}  // namespace lumo::gpu::gles

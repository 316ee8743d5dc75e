/*
 * Builds the GPU pipelines that draw flat, textured and mask-dissolve geometry, and feeds them
 * their per-draw uniforms. Creation takes a shader module, makes a UniformRing and joins the
 * ring's layout with any texture layouts into a pipeline layout, so group numbers must agree
 * between the shader's binding table, that layout and the draw call. A draw packs its matrix and
 * extra values into floats, pushes them into the ring, binds the ring's group at the returned
 * offset and ends in draw_mesh. The push must come before the bind, because a growing ring
 * replaces its bind group.
 */
#include "engine/rendering/pipelines.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/utils/forbidden.h"

namespace lumo::rendering {

namespace {
constexpr const char* LOG_TARGET = "lumo::rendering::pipelines";

// Flat colour: clip position = m × (pos, 1); the colour comes from the uniforms.
constexpr const char* FILL_VERTEX = R"(#version 300 es
precision highp float;
layout(std140) uniform Pc {
    mat4 m;
    vec4 color;
} pc;
layout(location = 0) in vec3 pos;
void vs_main() {
    gl_Position = pc.m * vec4(pos, 1.0);
}
)";

constexpr const char* FILL_FRAGMENT = R"(#version 300 es
precision highp float;
layout(std140) uniform Pc {
    mat4 m;
    vec4 color;
} pc;
layout(location = 0) out vec4 out_color;
void fs_main() {
    out_color = pc.color;
}
)";

// Textured quad: the texel at uv times the vertex colour. The uniform block holds the matrix and
// `extra` members after it (the fragment stage declares the same block).
std::string sprite_vertex(std::string_view extra = {}) {
    // The text goes through fmt, so braces meant for GLSL are doubled; the single {} after the
    // matrix takes the extra members. Left empty, the block is 64 bytes; with one vec4 added it is
    // 80.
    return fmt::format(R"(#version 300 es
precision highp float;
layout(std140) uniform Pc {{
    mat4 m;{}
}} pc;
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 col;
layout(location = 2) in vec2 uv;
out vec4 v_col;
out vec2 v_uv;
void vs_main() {{
    gl_Position = pc.m * vec4(pos, 1.0);
    v_col = col;
    v_uv = uv;
}}
)",
                       extra);
}

// The vertex colour scales the alpha too, so a vertex alpha of 0.5 halves the opacity of the
// texel. No uniform block is declared here, which lets the sprite ring be visible to the vertex
// stage alone.
constexpr const char* SPRITE_FRAGMENT = R"(#version 300 es
precision highp float;
uniform highp sampler2D t0;
in vec4 v_col;
in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void fs_main() {
    out_color = texture(t0, v_uv) * v_col;
}
)";

// A mask dissolve's quad: the screen captured when the dissolve began (t0) at the texel under the
// fragment, its alpha the table of the dissolve's code applied to the mask value that texel shows:
// the mw × mh mask values lie four to a texel of t1 (value (x, y) in channel x % 4 of texel
// (x / 4, y)), and image texel (x, y) of a W × H capture shows mask value (x · mw / W, y · mh / H).
// p = (code, mw, mh, 0).
constexpr const char* MASK_FRAGMENT = R"(#version 300 es
precision highp float;
precision highp int;
uniform highp sampler2D t0;
uniform highp sampler2D t1;
layout(std140) uniform Pc {
    mat4 m;
    vec4 p;
} pc;
in vec4 v_col;
in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void fs_main() {
    vec4 screen = texture(t0, v_uv);
    uvec2 size = uvec2(textureSize(t0, 0));
    uvec2 texel = min(uvec2(v_uv * vec2(size)), size - 1u);
    uvec2 mask_size = uvec2(pc.p.yz);
    uvec2 at = min(texel * mask_size / size, mask_size - 1u);
    vec4 four = texelFetch(t1, ivec2(at.x / 4u, at.y), 0);
    float value = four[at.x % 4u];
    uint v = uint(value * 255.0 + 0.5);
    uint code = uint(pc.p.x);
    uint a;
    if ((code & 0x8000u) != 0u) {
        a = v >= (code & 0xffu) ? 255u : 0u;
    } else {
        a = uint(clamp(int(v) + int(code) - 255, 0, 255));
    }
    out_color = vec4(screen.rgb, float(a) * (1.0 / 255.0)) * v_col;
}
)";

gpu::VertexBufferLayout fill_vertex_layout() {
    return {12, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x3, 0, 0}}};
}

// The stride is 3 + 4 + 2 floats, 36 bytes, with the colour at 12 and uv at 28. Offsets must
// follow the member order of SpriteVertex, and the last number of each entry the location in
// sprite_vertex.
gpu::VertexBufferLayout sprite_vertex_layout() {
    return {36,
            gpu::VertexStepMode::Vertex,
            {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x4, 12, 1}, {gpu::VertexFormat::Float32x2, 28, 2}}};
}

// Holds what the pipelines have in common; they differ in layout, shader, vertex format, target
// format and blending. An empty blend makes the fragment replace the target's value. The entry
// names must match vs_main and fs_main in the shader texts.
gpu::RenderPipelineDescriptor pipeline_descriptor(const char* label, std::shared_ptr<gpu::PipelineLayout> layout,
                                                  std::shared_ptr<gpu::ShaderModule> module, gpu::VertexBufferLayout vertices,
                                                  gpu::TextureFormat format, std::optional<gpu::BlendState> blend) {
    gpu::RenderPipelineDescriptor d;
    d.label = label;
    d.layout = std::move(layout);
    d.vertex = {module, "vs_main", {std::move(vertices)}};
    // With no culling the winding does not matter, so geometry mirrored by its matrix, or flipped
    // by the negative y scale of canvas_projection, still draws.
    d.primitive = {gpu::PrimitiveTopology::TriangleList, std::nullopt, gpu::FrontFace::Ccw, gpu::CullMode::None};
    d.multisample = {1, ~0ull, false};
    d.fragment = gpu::FragmentState{module, "fs_main", {{format, blend, gpu::ColorWrite::ALL}}};
    return d;
}

template <size_t N>
std::array<uint8_t, N * 4> float_bytes(const std::array<float, N>& values) {
    std::array<uint8_t, N * 4> out{};
    std::memcpy(out.data(), values.data(), out.size());  // little-endian hosts only, as the GPU expects
    return out;
}
}  // namespace

// For an 800×600 canvas, the corner (800, 600) gives x = 800 · 2/800 - 1 = 1 and y = 600 · -2/600
// + 1 = -1, the bottom right of clip space. Raising the sides to 1 avoids a division by zero.
utils::Mat4 canvas_projection(uint32_t width, uint32_t height) {
    float w = static_cast<float>(std::max<uint32_t>(width, 1));
    float h = static_cast<float>(std::max<uint32_t>(height, 1));
    return {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
}

Result<std::shared_ptr<gpu::BindGroupLayout>> create_texture_layout(gpu::Device& device) {
    return device.create_bind_group_layout({"lumo_render.texture_bind_group_layout",
                                            {gpu::BindGroupLayoutEntry::texture_2d(0, gpu::ShaderStage::FRAGMENT),
                                             gpu::BindGroupLayoutEntry::filtering_sampler(1, gpu::ShaderStage::FRAGMENT)}});
}

gpu::ShaderModuleDescriptor fill_shader_descriptor() {
    gpu::GlslEsSource src;
    src.vertex = FILL_VERTEX;
    src.fragment = FILL_FRAGMENT;
    // GLSL ES 3.00 has no binding numbers in its text, so this table ties each name to its group
    // and binding. Here Pc sits in group 0, where FillPipeline::draw binds the ring.
    src.bindings = {{gpu::GlslBinding::Kind::UniformBlock, "Pc", 0, 0, 0}};
    return {"lumo_render.fill_shader.wasm", std::move(src)};
}

gpu::ShaderModuleDescriptor sprite_shader_descriptor() {
    gpu::GlslEsSource src;
    src.vertex = sprite_vertex();
    src.fragment = SPRITE_FRAGMENT;
    // The texture takes group 0 and the matrix group 1, the order in which SpritePipeline lays out
    // and binds them.
    src.bindings = {{gpu::GlslBinding::Kind::TextureSampler, "t0", 0, 0, 1}, {gpu::GlslBinding::Kind::UniformBlock, "Pc", 1, 0, 0}};
    return {"lumo_render.sprite_shader.wasm", std::move(src)};
}

gpu::ShaderModuleDescriptor mask_shader_descriptor() {
    gpu::GlslEsSource src;
    // The added member must repeat the block in MASK_FRAGMENT exactly, since both stages declare
    // Pc and a mismatch would fail to link.
    src.vertex = sprite_vertex("\n    vec4 p;");
    src.fragment = MASK_FRAGMENT;
    src.bindings = {{gpu::GlslBinding::Kind::TextureSampler, "t0", 0, 0, 1},
                    {gpu::GlslBinding::Kind::TextureSampler, "t1", 1, 0, 1},
                    {gpu::GlslBinding::Kind::UniformBlock, "Pc", 2, 0, 0}};
    return {"lumo_render.mask_shader.wasm", std::move(src)};
}

// The colour is weighted by the source alpha, so sources must not be premultiplied. The alpha
// channel uses factor One, because SrcAlpha would square it: 0.25 over a target alpha of 0.5 gives
// 0.25 + 0.5 · 0.75 = 0.625.
gpu::BlendState alpha_blend() {
    return {{gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add},
            {gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add}};
}

// Adds the source colour scaled by its alpha and leaves the target's alpha as it was, so adding
// light does not change how opaque the target is.
gpu::BlendState additive_blend() {
    return {{gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::One, gpu::BlendOperation::Add},
            {gpu::BlendFactor::Zero, gpu::BlendFactor::One, gpu::BlendOperation::Add}};
}

// ---------------------------------------------------------------------------------------------

UniformRing::UniformRing(UniformRing&& other) noexcept
    : device_(std::move(other.device_)),
      outgrown_(std::move(other.outgrown_)),
      buffer_label_(other.buffer_label_),
      group_label_(other.group_label_),
      binding_size_(other.binding_size_),
      capacity_(other.capacity_),
      stride_(other.stride_),
      layout_(std::move(other.layout_)),
      buffer_(std::move(other.buffer_)),
      bind_group_(std::move(other.bind_group_)),
      counter_(other.counter_.load(std::memory_order_relaxed)) {}

// Written by hand because std::atomic cannot be moved; the count is copied instead. No push may
// run on either ring meanwhile, and the source is left without buffers, so it must not be pushed
// to again. A new member has to be added here and in the move constructor.
UniformRing& UniformRing::operator=(UniformRing&& other) noexcept {
    device_ = std::move(other.device_);
    outgrown_ = std::move(other.outgrown_);
    buffer_label_ = other.buffer_label_;
    group_label_ = other.group_label_;
    binding_size_ = other.binding_size_;
    capacity_ = other.capacity_;
    stride_ = other.stride_;
    layout_ = std::move(other.layout_);
    buffer_ = std::move(other.buffer_);
    bind_group_ = std::move(other.bind_group_);
    counter_.store(other.counter_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

Result<UniformRing> UniformRing::create(gpu::Device& device, uint64_t size, uint32_t visibility, const char* layout_label,
                                        const char* buffer_label, const char* group_label) {
    UniformRing ring;
    // The ring does not keep the device alive; push locks this pointer when it has to grow and
    // reports an error if the device is gone.
    ring.device_ = device.weak_from_this();
    ring.buffer_label_ = buffer_label;
    ring.group_label_ = group_label;
    ring.binding_size_ = size;
    // Dynamic offsets must be multiples of the device's alignment, so a slot takes at least 256
    // bytes even for a 64-byte matrix. At that stride the full 4096 slots come to 1 MiB.
    ring.stride_ = std::max<uint32_t>(256, device.limits().min_uniform_buffer_offset_alignment);
    ring.layout_ = TRY(device.create_bind_group_layout(
        {layout_label, {gpu::BindGroupLayoutEntry::uniform_buffer(0, visibility, true, size)}}));
    // Runs last because grow_on reads the labels, stride, binding size and layout set above.
    TRY(ring.grow_on(device, UNIFORM_FIRST_SLOTS));
    return ring;
}

// Both GPU objects are made before the old buffer is set aside, so a failure leaves the ring
// working at its former size. Nothing is copied over: earlier draws stay bound to the old buffer.
// The group covers one binding from offset 0, and the dynamic offset moves that window to a slot.
VoidResult UniformRing::grow_on(gpu::Device& device, uint32_t slots) {
    auto buffer = TRY(device.create_buffer(
        {buffer_label_, uint64_t{stride_} * slots, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST, false}));
    bind_group_ = TRY(device.create_bind_group({group_label_, layout_, {{0, gpu::BufferBinding{buffer, 0, binding_size_}}}}));
    if (buffer_) outgrown_.emplace_back(std::move(buffer_), capacity_);
    buffer_ = std::move(buffer);
    capacity_ = slots;
    return {};
}

uint32_t UniformRing::push(gpu::Queue& queue, std::span<const uint8_t> bytes) {
    const uint32_t draw = counter_.fetch_add(1, std::memory_order_relaxed);
    // The mask acts as a modulo because UNIFORM_SLOTS is a power of two: draw 4095 takes slot 4095
    // and draw 4096 takes slot 0. The counter's own wrap at 2^32 also lands on slot 0.
    uint32_t slot = draw & (UNIFORM_SLOTS - 1);
    // Past a second wrap every slot of the outgrown buffers has been rewritten in the full one
    // since they were left; a submission reaching back that far reads rewritten slots either way.
    if (!outgrown_.empty() && draw >= 2 * UNIFORM_SLOTS) outgrown_.clear();
    if (slot >= capacity_) {
        // Slots are taken in order, so the draw reaching the end asks for twice the slots.
        auto device = device_.lock();
        // Draw 64 finds 64 slots and asks for max(128, 65) = 128. The slot + 1 term matters after
        // failed growths, when the slot may lie beyond twice the capacity: slot 200 with 64 slots
        // asks for 201.
        VoidResult grown = device ? grow_on(*device, std::min(UNIFORM_SLOTS, std::max(capacity_ * 2, slot + 1)))
                                  : VoidResult(Error("the device is gone"));
        if (grown.is_error()) {
            LOG_ERROR(LOG_TARGET, "uniform buffer \"{}\" could not grow past {} slots: {}", buffer_label_, capacity_,
                      grown.error().to_string());
            // Folds the slot back into the buffer at hand, so the offset stays in range: with 64
            // slots, slot 70 becomes 6.
            slot %= capacity_;
        }
    }
    uint32_t offset = stride_ * slot;
    auto written = queue.write_buffer(*buffer_, offset, bytes);
    if (written.is_error()) LOG_ERROR(LOG_TARGET, "uniform write failed: {}", written.error().to_string());
    // Slots share one stride, so the same offset fits the older buffers. With outgrown buffers of
    // 64 and 128 slots, slot 4 is written to both, slot 100 only to the second and slot 500 to
    // neither.
    for (const auto& [buffer, slots] : outgrown_) {
        if (slot >= slots) continue;
        if (auto mirrored = queue.write_buffer(*buffer, offset, bytes); mirrored.is_error()) {
            LOG_ERROR(LOG_TARGET, "uniform write failed: {}", mirrored.error().to_string());
        }
    }
    return offset;
}

// The current buffer and its capacity stay, so the next frame does not have to grow again to the
// size this one reached.
void UniformRing::restart() {
    counter_.store(0, std::memory_order_relaxed);
    outgrown_.clear();
}

void draw_mesh(gpu::RenderPass& pass, const Mesh& mesh) {
    pass.set_vertex_buffer(0, mesh.vertex_buffer, mesh.vertex_offset, mesh.vertex_size);
    // An empty or reversed range counts as 0. Without the test the unsigned subtraction would
    // wrap, so that first 6 and end 2 would ask for over four billion elements.
    uint32_t count = mesh.end > mesh.first ? mesh.end - mesh.first : 0;
    uint32_t instances = mesh.instance_end > mesh.instance_first ? mesh.instance_end - mesh.instance_first : 0;
    if (mesh.indices) {
        pass.set_index_buffer(mesh.indices->buffer, mesh.indices->format, mesh.indices->offset, mesh.indices->size);
        // With indices, first counts indices and the base vertex is 0; without them, first counts
        // vertices.
        pass.draw_indexed(count, instances, mesh.first, 0, mesh.instance_first);
    } else {
        pass.draw(count, instances, mesh.first, mesh.instance_first);
    }
}

// ---------------------------------------------------------------------------------------------

Result<FillPipeline> FillPipeline::create(gpu::Device& device, gpu::TextureFormat format) {
    FillPipeline p;
    p.queue_ = device.queue();
    auto module = TRY(device.create_shader_module(fill_shader_descriptor()));
    // Both stages need the block: the vertex shader reads the matrix and the fragment shader the
    // colour.
    p.uniforms_ = TRY(UniformRing::create(device, FILL_UNIFORM_SIZE, gpu::ShaderStage::VERTEX | gpu::ShaderStage::FRAGMENT,
                                          "lumo_render.fill_pc_bind_group_layout.wasm", "lumo_render.fill_pc_uniform.wasm",
                                          "lumo_render.fill_pc_bind_group.wasm"));
    auto layout = TRY(device.create_pipeline_layout({"lumo_render.fill_pipeline_layout.wasm", {p.uniforms_.layout()}}));
    p.pipeline_ = TRY(device.create_render_pipeline(
        pipeline_descriptor("lumo_render.fill_pipeline.wasm", layout, module, fill_vertex_layout(), format, alpha_blend())));
    return p;
}

void FillPipeline::draw(gpu::RenderPass& pass, const Mesh& mesh, const utils::Mat4& matrix, const std::array<float, 4>& color) {
    pass.set_pipeline(pipeline_);
    std::array<float, 20> data{};
    std::copy(matrix.begin(), matrix.end(), data.begin());
    // Sixteen matrix floats put the colour at byte 64, where std140 places a vec4 that follows a
    // mat4.
    std::copy(color.begin(), color.end(), data.begin() + 16);
    auto bytes = float_bytes(data);
    uint32_t offset = uniforms_.push(*queue_, bytes);
    pass.set_bind_group(0, uniforms_.bind_group(), std::span<const uint32_t>(&offset, 1));
    draw_mesh(pass, mesh);
}

Result<SpritePipeline> SpritePipeline::create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                              gpu::TextureFormat format) {
    auto module = TRY(device.create_shader_module(sprite_shader_descriptor()));
    return create(device, module, texture_layout, format);
}

Result<SpritePipeline> SpritePipeline::create(gpu::Device& device, const std::shared_ptr<gpu::ShaderModule>& module,
                                              const std::shared_ptr<gpu::BindGroupLayout>& texture_layout, gpu::TextureFormat format) {
    SpritePipeline p;
    p.queue_ = device.queue();
    p.uniforms_ = TRY(UniformRing::create(device, SPRITE_UNIFORM_SIZE, gpu::ShaderStage::VERTEX,
                                          "lumo_render.sprite_pc_bind_group_layout.wasm", "lumo_render.sprite_pc_uniform.wasm",
                                          "lumo_render.sprite_pc_bind_group.wasm"));
    // The three pipelines below share this layout, the module and one ring, so choosing among them
    // changes only the blending, and their draws use up slots from the same 4096.
    auto layout = TRY(device.create_pipeline_layout({"lumo_render.sprite_pipeline_layout.wasm", {texture_layout, p.uniforms_.layout()}}));
    p.alpha_pipeline_ = TRY(device.create_render_pipeline(
        pipeline_descriptor("lumo_render.sprite_pipeline.wasm", layout, module, sprite_vertex_layout(), format, alpha_blend())));
    p.additive_pipeline_ = TRY(device.create_render_pipeline(
        pipeline_descriptor("lumo_render.sprite_pipeline.wasm", layout, module, sprite_vertex_layout(), format, additive_blend())));
    p.opaque_pipeline_ = TRY(device.create_render_pipeline(
        pipeline_descriptor("lumo_render.sprite_pipeline.wasm", layout, module, sprite_vertex_layout(), format, std::nullopt)));
    return p;
}

void SpritePipeline::draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& texture,
                          const utils::Mat4& matrix, bool additive) {
    draw(pass, mesh, texture, matrix, additive ? SpriteBlend::Additive : SpriteBlend::Alpha);
}

void SpritePipeline::draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& texture,
                          const utils::Mat4& matrix, SpriteBlend blend) {
    pass.set_pipeline(blend == SpriteBlend::Additive ? additive_pipeline_
                      : blend == SpriteBlend::Opaque ? opaque_pipeline_
                                                     : alpha_pipeline_);
    pass.set_bind_group(0, texture);
    auto bytes = float_bytes(matrix);
    // The bind group is fetched after this call, never before it, since the push may have replaced
    // it along with the buffer.
    uint32_t offset = uniforms_.push(*queue_, bytes);
    pass.set_bind_group(1, uniforms_.bind_group(), std::span<const uint32_t>(&offset, 1));
    draw_mesh(pass, mesh);
}

Result<MaskPipeline> MaskPipeline::create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                          gpu::TextureFormat format) {
    MaskPipeline p;
    p.queue_ = device.queue();
    auto module = TRY(device.create_shader_module(mask_shader_descriptor()));
    p.uniforms_ = TRY(UniformRing::create(device, MASK_UNIFORM_SIZE, gpu::ShaderStage::VERTEX | gpu::ShaderStage::FRAGMENT,
                                          "lumo_render.mask_pc_bind_group_layout.wasm", "lumo_render.mask_pc_uniform.wasm",
                                          "lumo_render.mask_pc_bind_group.wasm"));
    // The texture layout appears twice, for the screen and for the mask values. The shader reads
    // the mask with texelFetch, which ignores the sampler's filtering; blending neighbouring
    // texels would mix packed values.
    auto layout = TRY(device.create_pipeline_layout(
        {"lumo_render.mask_pipeline_layout.wasm", {texture_layout, texture_layout, p.uniforms_.layout()}}));
    p.pipeline_ = TRY(device.create_render_pipeline(
        pipeline_descriptor("lumo_render.mask_pipeline.wasm", layout, module, sprite_vertex_layout(), format, alpha_blend())));
    return p;
}

void MaskPipeline::draw(gpu::RenderPass& pass, const Mesh& mesh, const std::shared_ptr<gpu::BindGroup>& screen,
                        const std::shared_ptr<gpu::BindGroup>& mask, const utils::Mat4& matrix, uint16_t code, uint32_t mask_width,
                        uint32_t mask_height) {
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, screen);
    pass.set_bind_group(1, mask);
    std::array<float, 20> data{};
    std::copy(matrix.begin(), matrix.end(), data.begin());
    // A 16-bit code survives the trip through a float exactly, as floats hold integers up to 2^24.
    // In the shader, ramp code 300 turns mask value 100 into alpha 100 + 300 - 255 = 145, while
    // threshold code 0x8040 gives 255 from mask value 64 upwards.
    data[16] = static_cast<float>(code);
    // The width in values has to be sent, because four values share a texel: three texels could
    // hold 9, 10, 11 or 12 values. The fourth component stays 0 from the initialiser.
    data[17] = static_cast<float>(mask_width);
    data[18] = static_cast<float>(mask_height);
    auto bytes = float_bytes(data);
    uint32_t offset = uniforms_.push(*queue_, bytes);
    pass.set_bind_group(2, uniforms_.bind_group(), std::span<const uint32_t>(&offset, 1));
    draw_mesh(pass, mesh);
}

Result<RenderPipelines> RenderPipelines::create(gpu::Device& device, const std::shared_ptr<gpu::BindGroupLayout>& texture_layout,
                                                gpu::TextureFormat output_format) {
    constexpr gpu::TextureFormat target_format = gpu::TextureFormat::Rgba8UnormSrgb;
    auto sprite_module = TRY(device.create_shader_module(sprite_shader_descriptor()));
    auto sprite = TRY(SpritePipeline::create(device, sprite_module, texture_layout, target_format));
    auto sprite_output = TRY(SpritePipeline::create(device, sprite_module, texture_layout, output_format));
    auto fill = TRY(FillPipeline::create(device, target_format));
    // The order must follow the members. The first two have the same type, so swapping them would
    // compile and pair each pipeline with the wrong target format.
    return RenderPipelines{std::move(sprite), std::move(sprite_output), std::move(fill)};
}

// Each ring counts its own draws, so the condition on UniformRing::restart must hold for all
// three. A MaskPipeline is not a member here and is restarted through its own restart_uniforms.
void RenderPipelines::restart_uniforms() {
    sprite.restart_uniforms();
    sprite_output.restart_uniforms();
    fill.restart_uniforms();
}

}  // namespace lumo::rendering

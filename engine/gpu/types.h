// Plain values of the GPU layer: back-end sets, formats, usage bits, limits, adapter information and
// the descriptors that the device's create calls take. They follow the shape of WebGPU so that the
// renderer reads like any WebGPU program; every back end (OpenGL ES today) implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumo::gpu {

class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class BindGroup;
class ShaderModule;
class PipelineLayout;
class RenderPipeline;

// ---------------------------------------------------------------------------------------------
// Back ends

enum class Backend : uint8_t { Vulkan, Gl };

std::string_view backend_name(Backend backend);

// A set of back ends. Its debug form, used in the engine's messages, is "Backends(VULKAN | GL)".
struct Backends {
    uint32_t bits = 0;

    static constexpr uint32_t VULKAN = 1u << 1;
    static constexpr uint32_t GL = 1u << 5;

    static constexpr Backends none() { return Backends{0}; }
    static constexpr Backends vulkan() { return Backends{VULKAN}; }
    static constexpr Backends gl() { return Backends{GL}; }
    // What an instance uses when nothing restricts it.
    static constexpr Backends primary() { return Backends{VULKAN | GL}; }

    constexpr bool contains(Backend b) const { return (bits & bit_of(b)) != 0; }
    constexpr bool empty() const { return bits == 0; }
    constexpr Backends operator|(Backends other) const { return Backends{bits | other.bits}; }
    constexpr bool operator==(const Backends&) const = default;
    static constexpr uint32_t bit_of(Backend b) { return b == Backend::Vulkan ? VULKAN : GL; }

    std::string debug_string() const;
};

// The environment variable that restricts the back ends the engine tries: a comma-separated list of
// "vulkan" (or "vk") and "gl" (or "gles", "opengl"), in any case.
inline constexpr const char* BACKENDS_ENV = "LUMO_GPU_BACKENDS";

struct ParsedBackends {
    Backends backends;
    std::vector<std::string> unknown;  // names that were not recognised (ignored)
};
ParsedBackends parse_backends(std::string_view text);

// The set named by LUMO_GPU_BACKENDS, or nothing when the variable is unset. Unknown names are
// logged once per call at warn level.
std::optional<Backends> backends_from_env();

// ---------------------------------------------------------------------------------------------
// Formats and usage bits

enum class TextureFormat : uint8_t { Rgba8Unorm, Rgba8UnormSrgb };
std::string_view texture_format_name(TextureFormat format);
inline constexpr uint32_t bytes_per_pixel(TextureFormat) { return 4; }

enum class TextureDimension : uint8_t { D1, D2, D3 };

struct TextureUsage {
    static constexpr uint32_t COPY_SRC = 0x01;
    static constexpr uint32_t COPY_DST = 0x02;
    static constexpr uint32_t TEXTURE_BINDING = 0x04;
    static constexpr uint32_t STORAGE_BINDING = 0x08;
    static constexpr uint32_t RENDER_ATTACHMENT = 0x10;
};

struct BufferUsage {
    static constexpr uint32_t MAP_READ = 0x0001;
    static constexpr uint32_t MAP_WRITE = 0x0002;
    static constexpr uint32_t COPY_SRC = 0x0004;
    static constexpr uint32_t COPY_DST = 0x0008;
    static constexpr uint32_t INDEX = 0x0010;
    static constexpr uint32_t VERTEX = 0x0020;
    static constexpr uint32_t UNIFORM = 0x0040;
    static constexpr uint32_t STORAGE = 0x0080;
    static constexpr uint32_t INDIRECT = 0x0100;
};

struct ShaderStage {
    static constexpr uint32_t VERTEX = 0x1;
    static constexpr uint32_t FRAGMENT = 0x2;
};

// Buffer copies from and to textures need rows padded to this many bytes.
inline constexpr uint32_t COPY_BYTES_PER_ROW_ALIGNMENT = 256;
// Offsets and sizes of buffer writes and copies are multiples of this.
inline constexpr uint64_t COPY_BUFFER_ALIGNMENT = 4;
// map_async offsets are multiples of this, sizes multiples of 4.
inline constexpr uint64_t MAP_ALIGNMENT = 8;

// `bytes` rounded up to a multiple of 256, in 64 bits (no overflow for any 32-bit row).
inline constexpr uint64_t padded_bytes_per_row(uint64_t bytes) {
    return (bytes + COPY_BYTES_PER_ROW_ALIGNMENT - 1) / COPY_BYTES_PER_ROW_ALIGNMENT * COPY_BYTES_PER_ROW_ALIGNMENT;
}

// ---------------------------------------------------------------------------------------------
// Limits and adapter information

struct Limits {
    uint32_t max_texture_dimension_1d = 2048;
    uint32_t max_texture_dimension_2d = 2048;
    uint32_t max_texture_dimension_3d = 256;
    uint32_t max_texture_array_layers = 256;
    uint32_t max_bind_groups = 4;
    uint32_t max_bindings_per_bind_group = 1000;
    uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
    uint32_t max_sampled_textures_per_shader_stage = 16;
    uint32_t max_samplers_per_shader_stage = 16;
    uint32_t max_storage_buffers_per_shader_stage = 0;
    uint32_t max_storage_textures_per_shader_stage = 0;
    uint32_t max_uniform_buffers_per_shader_stage = 11;
    uint32_t max_uniform_buffer_binding_size = 16384;
    uint32_t max_storage_buffer_binding_size = 0;
    uint32_t max_vertex_buffers = 8;
    uint64_t max_buffer_size = 268435456;
    uint32_t max_vertex_attributes = 16;
    uint32_t max_vertex_buffer_array_stride = 255;
    uint32_t min_uniform_buffer_offset_alignment = 256;
    uint32_t min_storage_buffer_offset_alignment = 256;
    uint32_t max_inter_stage_shader_components = 31;
    uint32_t max_compute_workgroup_storage_size = 0;
    uint32_t max_compute_invocations_per_workgroup = 0;
    uint32_t max_compute_workgroup_size_x = 0;
    uint32_t max_compute_workgroup_size_y = 0;
    uint32_t max_compute_workgroup_size_z = 0;
    uint32_t max_compute_workgroups_per_dimension = 0;
    uint32_t max_push_constant_size = 0;
    uint32_t max_non_sampler_bindings = 1000000;

    // The limit set that a WebGL2-class device offers (the defaults above).
    static Limits downlevel_webgl2_defaults() { return Limits{}; }
    // These limits with the texture dimensions taken from `other`.
    Limits using_resolution(const Limits& other) const;

    bool operator==(const Limits&) const = default;
};

// The first limit of `requested` that `supported` cannot give, as "name (requested, supported)";
// nothing when all fit. "max" limits must not exceed, alignment limits must be powers of two at least
// as large as the supported ones.
std::optional<std::string> first_unsupported_limit(const Limits& requested, const Limits& supported);

enum class DeviceType : uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view device_type_name(DeviceType type);

struct AdapterInfo {
    std::string name;
    uint32_t vendor = 0;
    uint32_t device = 0;
    DeviceType device_type = DeviceType::Other;
    std::string driver;
    std::string driver_info;
    Backend backend = Backend::Gl;
};

enum class PowerPreference : uint8_t { None, LowPower, HighPerformance };

struct InstanceDescriptor {
    Backends backends = Backends::primary();
    uint32_t flags = 0;
};

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::None;
    bool force_fallback_adapter = false;
};

struct DeviceDescriptor {
    std::string label;
    uint64_t required_features = 0;  // no optional features exist yet
    Limits required_limits;
};

// ---------------------------------------------------------------------------------------------
// Resource descriptors

struct Extent3d {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth_or_array_layers = 1;
    bool operator==(const Extent3d&) const = default;
};

struct Origin3d {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
};

struct TextureDescriptor {
    std::string label;
    Extent3d size;
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Rgba8UnormSrgb;
    uint32_t usage = 0;
};

enum class AddressMode : uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : uint8_t { Nearest, Linear };

struct SamplerDescriptor {
    std::string label;
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    // No comparison samplers are offered.
    uint16_t anisotropy_clamp = 1;
};

struct BufferDescriptor {
    std::string label;
    uint64_t size = 0;
    uint32_t usage = 0;
    bool mapped_at_creation = false;
};

enum class BindingKind : uint8_t { UniformBuffer, Texture, Sampler };

struct BindGroupLayoutEntry {
    uint32_t binding = 0;
    uint32_t visibility = 0;  // ShaderStage bits
    BindingKind kind = BindingKind::UniformBuffer;
    // Uniform buffers.
    bool has_dynamic_offset = false;
    uint64_t min_binding_size = 0;  // 0: no minimum
    // Textures (2-D float) and samplers: whether filtering is allowed.
    bool filterable = true;

    static BindGroupLayoutEntry uniform_buffer(uint32_t binding, uint32_t visibility, bool dynamic, uint64_t min_size) {
        return {binding, visibility, BindingKind::UniformBuffer, dynamic, min_size, true};
    }
    static BindGroupLayoutEntry texture_2d(uint32_t binding, uint32_t visibility) {
        return {binding, visibility, BindingKind::Texture, false, 0, true};
    }
    static BindGroupLayoutEntry filtering_sampler(uint32_t binding, uint32_t visibility) {
        return {binding, visibility, BindingKind::Sampler, false, 0, true};
    }
};

struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

struct BufferBinding {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
    uint64_t size = 0;  // 0: the rest of the buffer
};

using BindingResource = std::variant<BufferBinding, std::shared_ptr<TextureView>, std::shared_ptr<Sampler>>;

struct BindGroupEntry {
    uint32_t binding = 0;
    BindingResource resource;
};

struct BindGroupDescriptor {
    std::string label;
    std::shared_ptr<BindGroupLayout> layout;
    std::vector<BindGroupEntry> entries;
};

// How a GLSL ES 3.00 shader names a resource of a bind group. A uniform block is found by its block
// name; a combined `sampler2D` stands for a texture binding together with a sampler binding of the
// same group.
struct GlslBinding {
    enum class Kind : uint8_t { UniformBlock, TextureSampler };
    Kind kind = Kind::UniformBlock;
    std::string name;
    uint32_t group = 0;
    uint32_t binding = 0;
    uint32_t sampler_binding = 0;  // TextureSampler only
};

// Shader source for the OpenGL ES back end. The vertex text defines the function `vertex_entry`
// (no `main`) and writes gl_Position in the layer's clip space, which is WebGPU's: x right, y up,
// depth 0..1, and the framebuffer's row 0 is its top row. The fragment text defines
// `fragment_entry`. Both begin with "#version 300 es". The back end adds `main` to each stage.
struct GlslEsSource {
    std::string vertex;
    std::string fragment;
    std::string vertex_entry = "vs_main";
    std::string fragment_entry = "fs_main";
    std::vector<GlslBinding> bindings;
};

struct ShaderModuleDescriptor {
    std::string label;
    // Each back end takes the form it understands; a module without it fails on that back end.
    std::optional<GlslEsSource> glsl_es;
};

struct PipelineLayoutDescriptor {
    std::string label;
    std::vector<std::shared_ptr<BindGroupLayout>> bind_group_layouts;
};

enum class VertexFormat : uint8_t { Float32, Float32x2, Float32x3, Float32x4 };
uint32_t vertex_format_size(VertexFormat format);
uint32_t vertex_format_components(VertexFormat format);

enum class VertexStepMode : uint8_t { Vertex, Instance };

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32x3;
    uint64_t offset = 0;
    uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

enum class PrimitiveTopology : uint8_t { TriangleList };
enum class FrontFace : uint8_t { Ccw, Cw };
enum class CullMode : uint8_t { None, Front, Back };
enum class IndexFormat : uint8_t { Uint16, Uint32 };
inline constexpr uint32_t index_format_size(IndexFormat f) { return f == IndexFormat::Uint16 ? 2 : 4; }

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    std::optional<IndexFormat> strip_index_format;
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
};

enum class BlendFactor : uint8_t {
    Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha, Dst, OneMinusDst, DstAlpha, OneMinusDstAlpha
};
enum class BlendOperation : uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
    BlendComponent color;
    BlendComponent alpha;
};

struct ColorWrite {
    static constexpr uint32_t RED = 1, GREEN = 2, BLUE = 4, ALPHA = 8, ALL = 15;
};

struct ColorTargetState {
    TextureFormat format = TextureFormat::Rgba8UnormSrgb;
    std::optional<BlendState> blend;
    uint32_t write_mask = ColorWrite::ALL;
};

struct MultisampleState {
    uint32_t count = 1;
    uint64_t mask = ~0ull;
    bool alpha_to_coverage_enabled = false;
};

struct VertexState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point;
    std::vector<VertexBufferLayout> buffers;
};

struct FragmentState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point;
    std::vector<ColorTargetState> targets;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    VertexState vertex;
    PrimitiveState primitive;
    // Depth and stencil are not offered.
    MultisampleState multisample;
    std::optional<FragmentState> fragment;
};

// ---------------------------------------------------------------------------------------------
// Passes, copies and submissions

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
};

enum class LoadOp : uint8_t { Clear, Load };
enum class StoreOp : uint8_t { Store, Discard };

struct RenderPassColorAttachment {
    std::shared_ptr<TextureView> view;
    LoadOp load = LoadOp::Clear;
    Color clear_value;
    StoreOp store = StoreOp::Store;
};

struct RenderPassDescriptor {
    std::string label;
    std::vector<RenderPassColorAttachment> color_attachments;
};

struct ImageCopyTexture {
    std::shared_ptr<Texture> texture;
    uint32_t mip_level = 0;
    Origin3d origin;
};

struct ImageDataLayout {
    uint64_t offset = 0;
    std::optional<uint32_t> bytes_per_row;
    std::optional<uint32_t> rows_per_image;
};

struct ImageCopyBuffer {
    std::shared_ptr<Buffer> buffer;
    ImageDataLayout layout;
};

using SubmissionIndex = uint64_t;

struct Maintain {
    enum class Kind : uint8_t { Poll, Wait, WaitForSubmission };
    Kind kind = Kind::Wait;
    SubmissionIndex index = 0;

    static Maintain poll() { return {Kind::Poll, 0}; }
    static Maintain wait() { return {Kind::Wait, 0}; }
    static Maintain wait_for(SubmissionIndex index) { return {Kind::WaitForSubmission, index}; }
};

enum class MapMode : uint8_t { Read, Write };

// The output configuration of a window surface; the host build keeps it for its off-screen present
// texture, where only usage, format and size matter.
enum class PresentMode : uint8_t { Fifo, Mailbox, Immediate };
enum class CompositeAlphaMode : uint8_t { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };

struct SurfaceConfiguration {
    uint32_t usage = TextureUsage::COPY_SRC | TextureUsage::RENDER_ATTACHMENT;
    TextureFormat format = TextureFormat::Rgba8UnormSrgb;
    uint32_t width = 1;
    uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;
    uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
    std::vector<TextureFormat> view_formats;
};

}  // namespace lumo::gpu

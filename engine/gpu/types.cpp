/*
 * Turns the layer's plain values into text, reads back-end sets from text, and checks one set of
 * limits against another. The environment's value passes through parse_backends into a bit set,
 * which debug_string can print for messages. The name functions return "Unknown" for a value
 * outside their enum instead of failing.
 */
#include "engine/gpu/types.h"

#include "engine/utils/ascii.h"
#include "engine/utils/logger.h"

#include <cstdlib>

#include "engine/utils/forbidden.h"

namespace lumo::gpu {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu";

std::string lower_trimmed(std::string_view s) {
    // The range [b, e) shrinks from both ends and stops when they meet, so text of blanks alone
    // gives an empty string, which parse_backends skips.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return utils::ascii_lower(s.substr(b, e - b));
}

// v & (v - 1) clears the lowest set bit: 256 & 255 is 0, but 384 & 383 leaves 256. Zero would pass
// that test, so it is excluded first.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

std::string_view backend_name(Backend backend) {
    switch (backend) {
    case Backend::Vulkan: return "Vulkan";
    case Backend::Gl: return "Gl";
    }
    return "Unknown";
}

std::string Backends::debug_string() const {
    std::string inner;
    auto add = [&](const char* name) {
        if (!inner.empty()) inner += " | ";
        inner += name;
    };
    if (bits & VULKAN) add("VULKAN");
    if (bits & GL) add("GL");
    // Bits without a name are shown in hex rather than dropped: bits 0x3 prints "Backends(VULKAN |
    // 0x1)". The formatted temporary lives until the call to add ends, so its c_str() stays valid
    // there.
    uint32_t rest = bits & ~(VULKAN | GL);
    if (rest != 0) add(fmt::format("{:#x}", rest).c_str());
    if (inner.empty()) inner = "0x0";
    return "Backends(" + inner + ")";
}

ParsedBackends parse_backends(std::string_view text) {
    ParsedBackends out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // Without this, comma + 1 would wrap from npos to 0 and the loop would start over. For
        // "gl,vk" the last piece ends at 5, start becomes 6, and the loop stops.
        if (comma == std::string_view::npos) comma = text.size();
        std::string name = lower_trimmed(text.substr(start, comma - start));
        if (name == "vulkan" || name == "vk") {
            out.backends = out.backends | Backends::vulkan();
        } else if (name == "gl" || name == "gles" || name == "opengl") {
            out.backends = out.backends | Backends::gl();
        } else if (!name.empty()) {
            out.unknown.push_back(name);
        }
        start = comma + 1;
    }
    return out;
}

std::optional<Backends> backends_from_env() {
    const char* value = std::getenv(BACKENDS_ENV);
    // Unset differs from set but empty: the latter, like a list of unknown names alone, gives an
    // empty set, with which an instance finds no adapter.
    if (value == nullptr) return std::nullopt;
    ParsedBackends parsed = parse_backends(value);
    for (const std::string& name : parsed.unknown) {
        LOG_WARN(LOG_TARGET, "{}: unknown back end \"{}\" ignored", BACKENDS_ENV, name);
    }
    return parsed.backends;
}

std::string_view texture_format_name(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    }
    return "Unknown";
}

std::string_view device_type_name(DeviceType type) {
    switch (type) {
    case DeviceType::Other: return "Other";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
    }
    return "Unknown";
}

// Every component is a 4-byte float, so Float32x3 takes 12 bytes; a value outside the enum gives
// 0.
uint32_t vertex_format_size(VertexFormat format) { return 4 * vertex_format_components(format); }

uint32_t vertex_format_components(VertexFormat format) {
    switch (format) {
    case VertexFormat::Float32: return 1;
    case VertexFormat::Float32x2: return 2;
    case VertexFormat::Float32x3: return 3;
    case VertexFormat::Float32x4: return 4;
    }
    return 0;
}

Limits Limits::using_resolution(const Limits& other) const {
    // Everything else stays as in this set, including max_texture_array_layers.
    Limits out = *this;
    out.max_texture_dimension_1d = other.max_texture_dimension_1d;
    out.max_texture_dimension_2d = other.max_texture_dimension_2d;
    out.max_texture_dimension_3d = other.max_texture_dimension_3d;
    return out;
}

std::optional<std::string> first_unsupported_limit(const Limits& r, const Limits& s) {
// Both macros return from the enclosing function, so the order of the list below decides which
// limit is reported when several fail. A request of 8192 against 4096 yields
// "max_texture_dimension_2d (8192, supported 4096)".
#define LUMO_CHECK_MAX(field)                                                                   \
    if (r.field > s.field) return fmt::format(#field " ({}, supported {})", r.field, s.field);
// The comparison runs the other way because a larger alignment asks less of the device: where 64
// is supported, 256 passes, since its multiples are also multiples of 64, while 32 is too fine and
// 96 is not a power of two.
#define LUMO_CHECK_ALIGN(field)                                                                  \
    if (!is_power_of_two(r.field) || r.field < s.field)                                          \
        return fmt::format(#field " ({}, supported {})", r.field, s.field);
    // A field added to Limits needs a line here too, or a request beyond what is supported would
    // pass unnoticed.
    LUMO_CHECK_MAX(max_texture_dimension_1d)
    LUMO_CHECK_MAX(max_texture_dimension_2d)
    LUMO_CHECK_MAX(max_texture_dimension_3d)
    LUMO_CHECK_MAX(max_texture_array_layers)
    LUMO_CHECK_MAX(max_bind_groups)
    LUMO_CHECK_MAX(max_bindings_per_bind_group)
    LUMO_CHECK_MAX(max_dynamic_uniform_buffers_per_pipeline_layout)
    LUMO_CHECK_MAX(max_dynamic_storage_buffers_per_pipeline_layout)
    LUMO_CHECK_MAX(max_sampled_textures_per_shader_stage)
    LUMO_CHECK_MAX(max_samplers_per_shader_stage)
    LUMO_CHECK_MAX(max_storage_buffers_per_shader_stage)
    LUMO_CHECK_MAX(max_storage_textures_per_shader_stage)
    LUMO_CHECK_MAX(max_uniform_buffers_per_shader_stage)
    LUMO_CHECK_MAX(max_uniform_buffer_binding_size)
    LUMO_CHECK_MAX(max_storage_buffer_binding_size)
    LUMO_CHECK_MAX(max_vertex_buffers)
    LUMO_CHECK_MAX(max_buffer_size)
    LUMO_CHECK_MAX(max_vertex_attributes)
    LUMO_CHECK_MAX(max_vertex_buffer_array_stride)
    LUMO_CHECK_ALIGN(min_uniform_buffer_offset_alignment)
    LUMO_CHECK_ALIGN(min_storage_buffer_offset_alignment)
    LUMO_CHECK_MAX(max_inter_stage_shader_components)
    LUMO_CHECK_MAX(max_compute_workgroup_storage_size)
    LUMO_CHECK_MAX(max_compute_invocations_per_workgroup)
    LUMO_CHECK_MAX(max_compute_workgroup_size_x)
    LUMO_CHECK_MAX(max_compute_workgroup_size_y)
    LUMO_CHECK_MAX(max_compute_workgroup_size_z)
    LUMO_CHECK_MAX(max_compute_workgroups_per_dimension)
    LUMO_CHECK_MAX(max_push_constant_size)
    LUMO_CHECK_MAX(max_non_sampler_bindings)
#undef LUMO_CHECK_MAX
#undef LUMO_CHECK_ALIGN
    return std::nullopt;
}

}  // namespace lumo::gpu

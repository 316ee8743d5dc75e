/*
 * Creates an EGL context, describes it as an adapter and opens devices on it. request_adapter
 * queries the GL limits while the context is current and stores them, so later calls need no GL
 * query. request_device checks the wanted features and limits against that stored set, then builds
 * a fresh DeviceState around the shared context.
 */
#include "engine/gpu/gles/adapter.h"

#include "engine/gpu/gles/device.h"
#include "engine/utils/logger.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

namespace {
Limits query_limits(const GlContext& ctx) {
    // A query that raises an error or yields zero or less gets the fallback, so an enum this
    // context does not know cannot turn a limit into 0.
    auto get = [](GLenum name, GLint fallback) {
        GLint v = 0;
        glGetIntegerv(name, &v);
        if (take_gl_error() != GL_NO_ERROR || v <= 0) v = fallback;
        return static_cast<uint32_t>(v);
    };
    Limits l;
    l.max_texture_dimension_2d = get(GL_MAX_TEXTURE_SIZE, 2048);
    l.max_texture_dimension_1d = l.max_texture_dimension_2d;
    l.max_texture_dimension_3d = get(GL_MAX_3D_TEXTURE_SIZE, 256);
    l.max_texture_array_layers = get(GL_MAX_ARRAY_TEXTURE_LAYERS, 256);
    l.max_bind_groups = 8;
    l.max_bindings_per_bind_group = 1000;
    l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    // One figure has to serve both stages, so the smaller wins: 32 fragment and 16 vertex units
    // give 16. Samplers get the same figure because a texture and its sampler share one unit.
    uint32_t textures = std::min(get(GL_MAX_TEXTURE_IMAGE_UNITS, 16), get(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, 16));
    l.max_sampled_textures_per_shader_stage = textures;
    l.max_samplers_per_shader_stage = textures;
    l.max_uniform_buffers_per_shader_stage =
        std::min(get(GL_MAX_VERTEX_UNIFORM_BLOCKS, 12), get(GL_MAX_FRAGMENT_UNIFORM_BLOCKS, 12));
    l.max_uniform_buffer_binding_size = get(GL_MAX_UNIFORM_BLOCK_SIZE, 16384);
    uint32_t attribs = get(GL_MAX_VERTEX_ATTRIBS, 16);
    l.max_vertex_buffers = std::min(attribs, 16u);
    l.max_vertex_attributes = std::min(attribs, 32u);
    l.max_buffer_size = 1ull << 30;
    // GL_MAX_VERTEX_ATTRIB_STRIDE exists from ES 3.1; before that only the WebGL2 value is safe.
    l.max_vertex_buffer_array_stride =
        (ctx.major_version() > 3 || ctx.minor_version() >= 1) ? get(0x82E5 /* GL_MAX_VERTEX_ATTRIB_STRIDE */, 255) : 255;
    // Rounds the alignment up to a power of two: 48 becomes 64, 256 stays 256.
    uint32_t align = get(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, 256);
    uint32_t pow2 = 1;
    while (pow2 < align) pow2 <<= 1;
    l.min_uniform_buffer_offset_alignment = pow2;
    l.min_storage_buffer_offset_alignment = 256;
    l.max_inter_stage_shader_components = get(GL_MAX_VARYING_COMPONENTS, 60);
    // The zeros report storage bindings and compute as unsupported, whatever GL version the
    // context has.
    l.max_dynamic_storage_buffers_per_pipeline_layout = 0;
    l.max_storage_buffers_per_shader_stage = 0;
    l.max_storage_textures_per_shader_stage = 0;
    l.max_storage_buffer_binding_size = 0;
    l.max_compute_workgroup_storage_size = 0;
    l.max_compute_invocations_per_workgroup = 0;
    l.max_compute_workgroup_size_x = l.max_compute_workgroup_size_y = l.max_compute_workgroup_size_z = 0;
    l.max_compute_workgroups_per_dimension = 0;
    l.max_push_constant_size = 0;
    return l;
}
}  // namespace

Result<std::shared_ptr<GlesAdapter>> request_adapter(bool software) {
    auto ctx = TRY(GlContext::create(software));
    if (software && !ctx->is_software()) return Error::format("the EGL software device runs \"{}\"", ctx->renderer());
    AdapterInfo info;
    info.name = ctx->renderer();
    info.driver = ctx->vendor();
    info.driver_info = ctx->version();
    info.backend = Backend::Gl;
    info.device_type = ctx->is_software() ? DeviceType::Cpu : DeviceType::Other;
    Limits limits;
    {
        // The guard is built on *ctx, so its block has to close before ctx is moved into the
        // adapter.
        ContextGuard guard(*ctx);
        if (!guard.ok()) return ContextGuard::not_current_error();
        limits = query_limits(*ctx);
    }
    return std::make_shared<GlesAdapter>(std::move(ctx), std::move(info), limits);
}

Result<std::shared_ptr<Device>> GlesAdapter::request_device(const DeviceDescriptor& desc) {
    if (desc.required_features != 0) return Error::format("optional features {:#x} are not offered", desc.required_features);
    if (auto bad = first_unsupported_limit(desc.required_limits, limits_)) {
        return Error::format("the limit {} is beyond the adapter", *bad);
    }
    // The state receives the requested limits, not the adapter's own, which may be higher.
    auto state = std::make_shared<DeviceState>(context_, desc.required_limits);
    return std::shared_ptr<Device>(std::make_shared<GlesDevice>(std::move(state), info_, desc.label));
}

}  // namespace lumo::gpu::gles

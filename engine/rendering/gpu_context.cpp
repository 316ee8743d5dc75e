/*
 * Opens a GPU device with no window surface and wraps it in the context that rendering goes
 * through. request_headless_gpu walks a short list of back-end choices, and the first one that
 * yields both an adapter and a device wins; its instance, adapter, device and queue travel on
 * together as one bundle. GpuContext::create then consumes that bundle and adds the texture layout
 * and the pipelines built on it.
 */
#include "engine/rendering/gpu_context.h"

#include "engine/utils/logger.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::rendering {

namespace {
// These lines belong to the application build that asks for the device.
constexpr const char* LOG_TARGET = "lumo::app::nodwell_host";
}  // namespace

gpu::Limits headless_device_limits(const gpu::Limits& adapter) {
    gpu::Limits limits = gpu::Limits::downlevel_webgl2_defaults().using_resolution(adapter);
    // For an alignment the larger number is the weaker demand, hence max: against a default of
    // 256, an adapter reporting 64 leaves 256 and one reporting 512 raises it to 512. The storage
    // alignment follows the same rule.
    limits.min_uniform_buffer_offset_alignment =
        std::max(limits.min_uniform_buffer_offset_alignment, adapter.min_uniform_buffer_offset_alignment);
    limits.min_storage_buffer_offset_alignment =
        std::max(limits.min_storage_buffer_offset_alignment, adapter.min_storage_buffer_offset_alignment);
    return limits;
}

Result<HeadlessGpu> request_headless_gpu(std::optional<gpu::Backends> configured, const AdapterRequest& request) {
    const gpu::Backends set = configured.value_or(gpu::Backends::primary());
    struct Attempt {
        gpu::Backends backends;
        bool fallback;
    };
    const Attempt attempts[] = {{set, false}, {gpu::Backends::gl(), false}, {set, true}};
    std::optional<Error> last;
    for (const Attempt& attempt : attempts) {
        // The back ends are fixed when an instance is made, so each attempt makes its own. It is
        // made, and returned in the result, even when `request` supplies the adapter.
        auto instance = gpu::Instance::create({attempt.backends, 0});
        auto adapter = request ? request(attempt.backends, attempt.fallback)
                               : instance->request_adapter({gpu::PowerPreference::None, attempt.fallback});
        if (adapter.is_error()) {
            last = Error::format("no compatible GPU adapter is available (backends={}, fallback={})",
                                 attempt.backends.debug_string(), attempt.fallback);
            continue;
        }
        std::shared_ptr<gpu::Adapter> chosen = adapter.release_value();
        gpu::DeviceDescriptor desc{HEADLESS_DEVICE_LABEL, 0, headless_device_limits(chosen->limits())};
        auto device = chosen->request_device(desc);
        if (device.is_error()) {
            LOG_WARN(LOG_TARGET, "headless GPU device request failed (backends={}, fallback={}): {}",
                     attempt.backends.debug_string(), attempt.fallback, device.error().to_string());
            last = Error::format("the GPU device could not be created: {}", device.error().to_string());
            continue;
        }
        std::shared_ptr<gpu::Device> dev = device.release_value();
        LOG_INFO(LOG_TARGET, "headless GPU ready: {}", gpu::describe_adapter(chosen->info()));
        auto queue = dev->queue();
        return HeadlessGpu{std::move(instance), std::move(chosen), std::move(dev), std::move(queue)};
    }
    // Both failing paths set `last`, so the literal text would serve only an empty attempt list.
    return last.value_or(Error("no compatible GPU adapter is available"));
}

Result<HeadlessGpu> request_headless_gpu() { return request_headless_gpu(gpu::backends_from_env()); }

Result<std::shared_ptr<GpuContext>> GpuContext::create(HeadlessGpu gpu, uint32_t canvas_width, uint32_t canvas_height) {
    auto scope = gpu.device->enter_scope();
    auto layout = TRY(create_texture_layout(*gpu.device));
    auto pipelines = TRY(RenderPipelines::create(*gpu.device, layout, gpu::TextureFormat::Rgba8UnormSrgb));
    // The moves come last because the layout and the pipelines are made from gpu.device. A canvas
    // side of 0 is raised to 1.
    return std::make_shared<GpuContext>(GpuContext{{std::move(gpu.instance), std::move(gpu.adapter), std::move(gpu.device),
                                                    std::move(gpu.queue), std::move(layout)},
                                                   std::move(pipelines),
                                                   std::max<uint32_t>(canvas_width, 1), std::max<uint32_t>(canvas_height, 1)});
}

}  // namespace lumo::rendering

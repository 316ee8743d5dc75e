// The GPU device of the headless (host) build and the context every GPU resource of the renderer
// is made through.
//
// request_headless_gpu makes the device in up to three attempts: the configured back ends (the GPU
// layer's LUMO_GPU_BACKENDS, else Vulkan and OpenGL ES), then OpenGL ES alone, then the configured
// back ends with the software fallback adapter forced. A missing adapter is recorded as "no
// compatible GPU adapter is available (backends={}, fallback={})"; a failed device request is
// logged at warn and recorded as "the GPU device could not be created: {}"; the last recorded error
// is returned when every attempt fails. Logged under "lumo::app::nodwell_host", the build that
// calls it.
#pragma once

#include "engine/gpu/instance.h"
#include "engine/lumo_render/gpu_device.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <functional>
#include <memory>
#include <optional>

namespace lumo::rendering {

inline constexpr const char* HEADLESS_DEVICE_LABEL = "lumo headless device (android)";

struct HeadlessGpu {
    std::shared_ptr<gpu::Instance> instance;
    std::shared_ptr<gpu::Adapter> adapter;
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Queue> queue;
};

// The limits the headless device asks for: the WebGL2 set with the adapter's texture dimensions,
// and the adapter's uniform offset alignment where it is coarser than 256 (a device with a coarser
// alignment cannot offer 256).
gpu::Limits headless_device_limits(const gpu::Limits& adapter);

// Finds an adapter for a back-end set with or without the fallback forced (replaceable in tests).
using AdapterRequest = std::function<Result<std::shared_ptr<gpu::Adapter>>(gpu::Backends backends, bool force_fallback)>;

// `configured`: the configured back-end set (nothing: Vulkan and OpenGL ES). `request`: nothing uses
// the GPU layer's instances.
Result<HeadlessGpu> request_headless_gpu(std::optional<gpu::Backends> configured, const AdapterRequest& request = {});
// The same with the set named by LUMO_GPU_BACKENDS.
Result<HeadlessGpu> request_headless_gpu();

// Shared by the App, the prim renderer and every GPU resource (by reference; the resources take
// its device part).
struct GpuContext : lumo_render::GpuDevice {
    RenderPipelines pipelines;
    uint32_t canvas_width = 1;
    uint32_t canvas_height = 1;

    // The shared texture layout and the pipelines (render targets and output in Rgba8UnormSrgb).
    static Result<std::shared_ptr<GpuContext>> create(HeadlessGpu gpu, uint32_t canvas_width, uint32_t canvas_height);
};

}  // namespace lumo::rendering

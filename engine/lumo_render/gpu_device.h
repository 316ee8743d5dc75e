// The device part of the renderer's GPU context: what every render target, texture and read-back
// buffer is made through. The renderer's GpuContext (engine/rendering/gpu_context.h) extends it with
// the pipelines and the canvas size, so any GpuContext is also a GpuDevice.
#pragma once

#include "engine/gpu/device.h"
#include "engine/gpu/instance.h"

#include <memory>

namespace lumo::lumo_render {

struct GpuDevice {
    std::shared_ptr<gpu::Instance> instance;
    std::shared_ptr<gpu::Adapter> adapter;
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Queue> queue;
    // The shared bind-group layout of one sampled texture; every texture and render-target bind
    // group is made with it.
    std::shared_ptr<gpu::BindGroupLayout> texture_layout;
};

}  // namespace lumo::lumo_render

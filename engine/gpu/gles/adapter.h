// The OpenGL ES adapter: one EGL context (see egl_context.h) with the limits GL reports for it.
#pragma once

#include "engine/gpu/instance.h"
#include "engine/gpu/gles/egl_context.h"

#include <memory>

namespace lumo::gpu::gles {

class GlesAdapter final : public Adapter {
public:
    GlesAdapter(std::shared_ptr<GlContext> context, AdapterInfo info, Limits limits)
        : context_(std::move(context)), info_(std::move(info)), limits_(limits) {}

    const AdapterInfo& info() const override { return info_; }
    const Limits& limits() const override { return limits_; }
    // Devices of one adapter share its context.
    Result<std::shared_ptr<Device>> request_device(const DeviceDescriptor& desc) override;

private:
    std::shared_ptr<GlContext> context_;
    AdapterInfo info_;
    Limits limits_;
};

// software: only Mesa's software rasteriser is accepted (the fallback adapter).
Result<std::shared_ptr<GlesAdapter>> request_adapter(bool software);

}  // namespace lumo::gpu::gles

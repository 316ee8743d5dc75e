// Entry to the GPU layer: an instance over a set of back ends finds an adapter (one GPU, or the
// software fallback), and the adapter makes the device. Requests complete before they return.
//
// Back ends: OpenGL ES over EGL (engine/gpu/gles/). A Vulkan back end is not built: an instance that
// only has Vulkan finds no adapter, and says so in the error.
#pragma once

#include "engine/gpu/device.h"
#include "engine/gpu/types.h"
#include "engine/utils/error.h"

#include <memory>

namespace lumo::gpu {

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual const AdapterInfo& info() const = 0;
    // What the adapter can give; a device gets exactly the limits it requests.
    virtual const Limits& limits() const = 0;
    virtual Result<std::shared_ptr<Device>> request_device(const DeviceDescriptor& desc) = 0;
};

class Instance {
public:
    static std::shared_ptr<Instance> create(const InstanceDescriptor& desc);

    Backends backends() const { return backends_; }

    // Tries the instance's back ends in order (Vulkan, then OpenGL ES) and returns the first adapter
    // found. With force_fallback_adapter only a software adapter is accepted. The error lists why
    // each back end had none.
    Result<std::shared_ptr<Adapter>> request_adapter(const RequestAdapterOptions& options) const;

private:
    explicit Instance(Backends backends) : backends_(backends) {}
    Backends backends_;
};

// One line describing an adapter: name, vendor, device, type, driver, driver info, back end.
std::string describe_adapter(const AdapterInfo& info);

}  // namespace lumo::gpu

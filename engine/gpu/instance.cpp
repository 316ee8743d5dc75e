/*
 * Picks an adapter by trying the wanted back ends in a fixed order and gathering, for each one
 * that gives none, a line of text saying why. The first success returns at once and drops the
 * gathered text. Otherwise the text becomes the tail of the error, while each reason also goes to
 * the debug log.
 */
#include "engine/gpu/instance.h"

#include "engine/gpu/gles/adapter.h"
#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::gpu {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu";
}

std::shared_ptr<Instance> Instance::create(const InstanceDescriptor& desc) {
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<Instance>(new Instance(desc.backends));
}

Result<std::shared_ptr<Adapter>> Instance::request_adapter(const RequestAdapterOptions& options) const {
    std::string reasons;
    auto note = [&](std::string_view backend, const std::string& why) {
        LOG_DEBUG(LOG_TARGET, "{} back end: {}", backend, why);
        if (!reasons.empty()) reasons += "; ";
        reasons += fmt::format("{}: {}", backend, why);
    };
    if (backends_.contains(Backend::Vulkan)) {
        note("Vulkan", "unavailable (not built into this engine)");
    }
    if (backends_.contains(Backend::Gl)) {
        auto adapter = gles::request_adapter(options.force_fallback_adapter);
        if (adapter.ok()) return std::shared_ptr<Adapter>(adapter.release_value());
        note("OpenGL ES", adapter.error().to_string());
    }
    // Still empty only when the set holds neither known back end, as with Backends::none(); the
    // error then still ends in a reason.
    if (reasons.empty()) reasons = "no back end selected";
    return Error::format("no adapter for {} (fallback={}): {}", backends_.debug_string(), options.force_fallback_adapter, reasons);
}

std::string describe_adapter(const AdapterInfo& info) {
    return fmt::format("name=\"{}\" vendor={:#x} device={:#x} type={} driver=\"{}\" driver_info=\"{}\" backend={}", info.name,
                       info.vendor, info.device, device_type_name(info.device_type), info.driver, info.driver_info,
                       backend_name(info.backend));
}

}  // namespace lumo::gpu

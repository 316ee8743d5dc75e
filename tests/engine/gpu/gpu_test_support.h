// Shared GPU set-up for the GPU, rendering and render-target tests: one headless device (and one
// GpuContext) per test executable, made on first use. Where no EGL device can be made at all, the
// tests that need one are skipped with the reason.
#pragma once

#include "engine/rendering/gpu_context.h"
#include "engine/utils/logger.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumo::test_gpu {

struct SharedGpu {
    std::optional<rendering::HeadlessGpu> gpu;
    std::string why;
};

// The device, made on first use (the three attempts of the headless build, default back ends).
inline SharedGpu& shared_gpu() {
    static SharedGpu shared = [] {
        SharedGpu s;
        auto gpu = rendering::request_headless_gpu(std::nullopt);
        if (gpu.is_error()) {
            // The attempts' message names no cause; the layer's own error does.
            auto adapter = gpu::Instance::create({gpu::Backends::gl(), 0})->request_adapter({});
            s.why = gpu.error().to_string() + (adapter.is_error() ? " (" + adapter.error().to_string() + ")" : "");
        } else {
            s.gpu = gpu.release_value();
        }
        return s;
    }();
    return shared;
}

// The context with its pipelines for a 64 × 64 canvas, made on first use.
inline std::shared_ptr<rendering::GpuContext>& shared_context() {
    static std::shared_ptr<rendering::GpuContext> context = []() -> std::shared_ptr<rendering::GpuContext> {
        if (!shared_gpu().gpu) return nullptr;
        auto ctx = rendering::GpuContext::create(*shared_gpu().gpu, 64, 64);
        if (ctx.is_error()) {
            shared_gpu().why = "GpuContext: " + ctx.error().to_string();
            return nullptr;
        }
        return ctx.release_value();
    }();
    return context;
}

}  // namespace lumo::test_gpu

// Ends the test (LUMO_NO_GPU) when this machine has no usable EGL device (LUMO_REQUIRE_GPU) or the pipelines
// cannot be built on it (LUMO_REQUIRE_GPU_CONTEXT).
#define LUMO_REQUIRE_GPU()                                                                                  \
    do {                                                                                                    \
        if (!::lumo::test_gpu::shared_gpu().gpu)                                                            \
            LUMO_NO_GPU("no EGL/OpenGL ES device could be created: " + ::lumo::test_gpu::shared_gpu().why); \
    } while (0)
#define LUMO_REQUIRE_GPU_CONTEXT()                                                                          \
    do {                                                                                                    \
        LUMO_REQUIRE_GPU();                                                                                 \
        if (!::lumo::test_gpu::shared_context())                                                            \
            LUMO_NO_GPU("no GPU context: " + ::lumo::test_gpu::shared_gpu().why);                          \
    } while (0)

namespace lumo::test_gpu {

inline rendering::GpuContext& ctx() { return *shared_context(); }
inline gpu::Device& device() { return *shared_gpu().gpu->device; }

// RGBA8 pixel at (x, y) of a tight image.
struct Px {
    uint8_t r, g, b, a;
    bool operator==(const Px&) const = default;
};
inline Px pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    size_t i = (size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}
inline void PrintTo(const Px& p, std::ostream* os) {
    *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

}  // namespace lumo::test_gpu

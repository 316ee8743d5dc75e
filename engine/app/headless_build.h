// The host build of the application: turns a prepared AppBuilder into a running App without a
// window. It makes the GPU device without a surface (three attempts: the configured back ends from
// LUMO_GPU_BACKENDS, else Vulkan and OpenGL ES; then OpenGL ES alone; then the configured set with
// the fallback adapter forced), the pipelines, the off-screen render target "Nodwell RenderTarget"
// at the canvas size and the present texture at canvas × backing scale; then the once-per-start set-up
// (script globals, global save data, script thread 0 at the entry point, the VM worker "lumo-vm" with
// the builder's save operations, the prim renderer and the two engine dialogs) and the window state,
// which starts the scene. The App keeps the builder's save writer. What the script's syscall table
// declares is published in the process-wide flags (engine/app/process.h).
#pragma once

#include "engine/app.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace lumo::app::nodwell_host {

// NaN or infinite: 1.0; otherwise clamped to [1.0, 4.0].
double clamp_backing_scale(double scale);
// round(side × scale), halves away from zero, clamped to [1, 2^32 - 1].
uint32_t output_side(uint32_t side, double scale);

// Whether the table names `name` exactly (same length, same bytes).
bool syscall_table_has(std::span<const script::SyscallEntry> table, std::string_view name);

// Consumes the builder in every case. Errors: the GPU attempts' last error ("no compatible GPU
// adapter is available (backends={}, fallback={})", "the GPU device could not be created: {}", or
// "no compatible GPU adapter is available"), or the failure to create a GPU resource or the VM thread.
Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale);

// The same with an explicit device attempt (tests inject adapters that fail).
Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale,
                                                const rendering::AdapterRequest& request);
// The same with the configured back-end set given instead of read from LUMO_GPU_BACKENDS (nothing:
// Vulkan and OpenGL ES); an empty `request` uses the GPU layer's own adapters.
Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale,
                                                std::optional<gpu::Backends> configured,
                                                const rendering::AdapterRequest& request);

}  // namespace lumo::app::nodwell_host

#include "engine/app/headless_build.h"

#include "engine/script/global.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/subsystem/global_savedata.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/utils/forbidden.h"

namespace lumo::app::nodwell_host {

namespace {
constexpr const char* LOG_TARGET = "lumo::app::nodwell_host";

template <typename T, size_t N>
std::span<const uint8_t> as_bytes(const std::array<T, N>& a) {
    return {reinterpret_cast<const uint8_t*>(a.data()), sizeof(T) * N};
}

Result<DissolveQuad> make_dissolve_quad(const rendering::GpuContext& gpu, uint32_t width, uint32_t height) {
    auto scope = gpu.device->enter_scope();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const std::array<float, 12> vertices = {0, 0, 0, w, 0, 0, w, h, 0, 0, h, 0};
    constexpr std::array<uint16_t, 6> indices = {0, 1, 2, 0, 2, 3};
    DissolveQuad quad;
    quad.vertices = TRY(gpu.device->create_buffer_init("lumo dissolve quad VB", gpu::BufferUsage::VERTEX, as_bytes(vertices)));
    quad.indices = TRY(gpu.device->create_buffer_init("lumo dissolve quad IB", gpu::BufferUsage::INDEX, as_bytes(indices)));
    quad.index_count = 6;
    return quad;
}
}  // namespace

std::atomic<bool> SCRIPT_USES_TEXT_HISTORY{false};
std::atomic<bool> SCRIPT_USES_HISTORY_SET{false};

double clamp_backing_scale(double scale) {
    if (!std::isfinite(scale)) return 1.0;
    return std::clamp(scale, 1.0, 4.0);
}

uint32_t output_side(uint32_t side, double scale) {
    const double v = std::round(static_cast<double>(side) * scale);  // halves away from zero
    if (!(v >= 1.0)) return 1;
    return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

bool syscall_table_has(std::span<const script::SyscallEntry> table, std::string_view name) {
    return std::any_of(table.begin(), table.end(), [&](const script::SyscallEntry& e) { return e.name == name; });
}

Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale) {
    return build_headless_app(std::move(builder), backing_scale, {});
}

Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale,
                                                const rendering::AdapterRequest& request) {
    return build_headless_app(std::move(builder), backing_scale, gpu::backends_from_env(), request);
}

Result<std::unique_ptr<App>> build_headless_app(AppBuilder builder, double backing_scale,
                                                std::optional<gpu::Backends> configured,
                                                const rendering::AdapterRequest& request) {
    // 1. Stale requests of the syscall layer.
    (void)subsystem::components::syscalls::take_exit_dialog_request();
    (void)legacy_save_load_ui::take_menu_request();
    legacy_save_load_ui::set_menu_active(0);

    // 2. Window mode.
    builder.world->window_mode = 1;

    // 3-4. Scale and sizes.
    const double scale = clamp_backing_scale(backing_scale);
    const uint32_t cw = std::max<uint32_t>(builder.canvas_size.first, 1);
    const uint32_t ch = std::max<uint32_t>(builder.canvas_size.second, 1);
    gpu::SurfaceConfiguration surface;
    surface.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT;
    surface.format = gpu::TextureFormat::Rgba8UnormSrgb;
    surface.width = output_side(cw, scale);
    surface.height = output_side(ch, scale);

    // 5-6. The device.
    auto headless = rendering::request_headless_gpu(configured, request);
    if (headless.is_error()) return headless.release_error();

    // 7. Layout, pipelines and the shared context.
    auto gpu = TRY(rendering::GpuContext::create(headless.release_value(), cw, ch));

    // 8-9. Render target at canvas size, present texture at output size.
    auto render_target = TRY(lumo_render::RenderTarget::create(*gpu, cw, ch, cw, ch, "Nodwell RenderTarget"));
    lumo_render::PresentTarget present(gpu::TextureFormat::Rgba8UnormSrgb);
    TRY(present.configure(*gpu, surface));

    // 10. Script globals.
    script::Parser& parser = builder.parser;
    script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());

    // 12. Global save data.
    {
        auto loaded = subsystem::load_global_savedata(*builder.world);
        if (loaded.is_error()) LOG_ERROR(LOG_TARGET, "Failed to load global savedata: {}", loaded.error().to_string());
    }

    // 13-14. Script thread 0 and the World's script state.
    builder.thread_manager.thread_start(0, parser.entry_point());
    builder.world->code_page = parser.nls();
    builder.world->cursor_map.clear();

    // 15. The dissolve quad.
    auto dissolve_quad = TRY(make_dissolve_quad(*gpu, cw, ch));

    // 16. What the script's syscall table names.
    const auto& table = parser.syscalls();
    const bool quit_dialog = syscall_table_has(table, "ConfigEtc");
    SCRIPT_USES_TEXT_HISTORY.store(syscall_table_has(table, "TextHistory"));
    SCRIPT_USES_HISTORY_SET.store(syscall_table_has(table, "HistorySet"));

    // 17-18. The shared World and the VM worker.
    subsystem::SharedWorld world = subsystem::make_shared_world(std::move(builder.world));
    auto worker = TRY(vm_worker::VmWorker::spawn(world, std::move(builder.parser), std::move(builder.thread_manager)));

    // 19-20. The renderer and the dialogs.
    auto renderer = TRY(rendering::GpuPrimRenderer::create(*gpu, cw, ch));
    auto save_load = TRY(legacy_save_load_ui::LegacySaveLoadUi::create(*gpu, nullptr));
    auto exit_confirm = TRY(exit_confirm_ui::ExitConfirmUi::create(*gpu, nullptr));

    // 21. Assembly.
    AppParts parts;
    parts.world = std::move(world);
    parts.config = std::move(builder.config);
    parts.title = std::move(builder.title);
    parts.scene = std::move(builder.scene);
    parts.frame_callbacks = std::move(builder.frame_callbacks);
    parts.vm_worker.emplace(std::move(worker));
    parts.gpu = std::move(gpu);
    parts.render_target.emplace(std::move(render_target));
    parts.present_target = std::move(present);
    parts.surface_config = surface;
    parts.prim_renderer = std::move(renderer);
    parts.dissolve_quad = std::move(dissolve_quad);
    parts.save_load_ui.emplace(std::move(save_load));
    parts.exit_confirm_ui.emplace(std::move(exit_confirm));
    parts.builtin_quit_dialog = quit_dialog;
    parts.canvas_size = {cw, ch};
    parts.backing_scale = scale;
    auto app = std::make_unique<App>(std::move(parts));

    // 22. Window state; starts the scene.
    app->init_window_state();
    return app;
}

}  // namespace lumo::app::nodwell_host

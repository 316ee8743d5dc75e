#include "engine/app/headless_build.h"

#include "engine/app/process.h"
#include "engine/script/global.h"
#include "engine/subsystem/global_savedata.h"
#include "engine/utils/file.h"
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

// The canvas (each side at least 1) and the presented surface: canvas × backing scale, sRGB, read back
// and rendered into.
struct Surfaces {
    uint32_t canvas_width = 1;
    uint32_t canvas_height = 1;
    double scale = 1.0;
    gpu::SurfaceConfiguration surface;
};

Surfaces plan_surfaces(std::pair<uint32_t, uint32_t> canvas, double backing_scale) {
    Surfaces s;
    s.scale = clamp_backing_scale(backing_scale);
    s.canvas_width = std::max<uint32_t>(canvas.first, 1);
    s.canvas_height = std::max<uint32_t>(canvas.second, 1);
    s.surface.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT;
    s.surface.format = gpu::TextureFormat::Rgba8UnormSrgb;
    s.surface.width = output_side(s.canvas_width, s.scale);
    s.surface.height = output_side(s.canvas_height, s.scale);
    return s;
}

// The script's side of a start, before the VM worker owns the parser and the threads: the globals
// sized by the script, the data kept across saves, thread 0 at the entry point.
// The font registry over the host's built-in fonts (a registry without faces when the host gave none)
// with the game's font folder, and the text manager's canvas width. Before the global save data, which
// restores the script's font choice.
void prepare_text_state(AppBuilder& builder, uint32_t canvas_width) {
    auto& world = *builder.world;
    world.motion_manager.text_manager.canvas_width = static_cast<int32_t>(std::min<uint32_t>(canvas_width, INT32_MAX));
    if (auto registry = subsystem::resources::FontRegistry::create()) {
        world.fonts = registry.release_value();
    } else {
        // The game's own fonts (its font folder) may still draw text.
        LOG_ERROR(LOG_TARGET, "the host's builtin fonts cannot be used: {}", registry.error().to_string());
    }
    auto scanned = builder.game_folder ? world.fonts.scan_custom_font_dir_in(*builder.game_folder)
                                       : world.fonts.scan_custom_font_dir();
    if (!scanned) LOG_ERROR(LOG_TARGET, "Failed to scan font directory: {}", scanned.error().to_string());
}

void prepare_script_state(AppBuilder& builder) {
    const script::Parser& parser = builder.parser;
    script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    // A game without readable global data still starts, with the defaults.
    if (auto loaded = subsystem::load_global_savedata(*builder.world); loaded.is_error())
        LOG_ERROR(LOG_TARGET, "Failed to load global savedata: {}", loaded.error().to_string());
    builder.thread_manager.thread_start(0, parser.entry_point());
    builder.world->code_page = parser.nls();
    // The translation requests read the lines the script prints next from its byte code.
    auto& text = builder.world->motion_manager.text_manager;
    text.translation.lookahead = subsystem::resources::text_manager::ScriptLookahead{
        parser.script_bytes(), std::min<uint64_t>(parser.code_end(), parser.size()), parser.nls()};
    text.script_uses_history_set = syscall_table_has(parser.syscalls(), "HistorySet");
    builder.world->cursor_map.clear();
}

// Publishes what the script's syscall table declares; answers whether quit requests open the
// engine's quit dialog (the table names "ConfigEtc").
bool publish_script_traits(const script::Parser& parser) {
    const auto& table = parser.syscalls();
    process::SCRIPT_USES_TEXT_HISTORY.store(syscall_table_has(table, "TextHistory"));
    process::SCRIPT_USES_HISTORY_SET.store(syscall_table_has(table, "HistorySet"));
    return syscall_table_has(table, "ConfigEtc");
}
}  // namespace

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
    // A request the previous game left must not reach this one.
    process::drop_stale_requests();
    builder.world->window_mode = 1;

    const Surfaces plan = plan_surfaces(builder.canvas_size, backing_scale);
    const uint32_t cw = plan.canvas_width, ch = plan.canvas_height;
    auto headless = rendering::request_headless_gpu(configured, request);
    if (headless.is_error()) return headless.release_error();
    auto gpu = TRY(rendering::GpuContext::create(headless.release_value(), cw, ch));
    // The scene renders at canvas size; the present texture holds it scaled for the host. The
    // present texture is made by the first frame that needs it: at scale 1 with no dialog open the
    // render target is the output.
    auto render_target = TRY(lumo_render::RenderTarget::create(*gpu, cw, ch, cw, ch, "Nodwell RenderTarget"));
    lumo_render::PresentTarget present(gpu::TextureFormat::Rgba8UnormSrgb);

    prepare_text_state(builder, cw);
    prepare_script_state(builder);
    auto dissolve_quad = TRY(make_dissolve_quad(*gpu, cw, ch));
    const bool quit_dialog = publish_script_traits(builder.parser);

    // From here the World is shared with the VM worker.
    subsystem::SharedWorld world = subsystem::make_shared_world(std::move(builder.world));
    auto worker = TRY(vm_worker::VmWorker::spawn(world, std::move(builder.parser), std::move(builder.thread_manager),
                                                 std::move(builder.save_ops)));
    auto renderer = TRY(rendering::GpuPrimRenderer::create(*gpu, cw, ch));
    // The dialogs draw with the registry's current face (none in a registry without faces).
    std::optional<subsystem::resources::text_manager::FaceHandle> dialog_face;
    {
        auto w = world->read();
        if (auto face = w->fonts.primary_face(w->fonts.current_font_id)) dialog_face = face->handle;
    }
    auto save_load = TRY(legacy_save_load_ui::LegacySaveLoadUi::create(*gpu, dialog_face));
    auto exit_confirm = TRY(exit_confirm_ui::ExitConfirmUi::create(*gpu, dialog_face));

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
    parts.surface_config = plan.surface;
    parts.prim_renderer = std::move(renderer);
    parts.dissolve_quad = std::move(dissolve_quad);
    parts.save_load_ui.emplace(std::move(save_load));
    parts.exit_confirm_ui.emplace(std::move(exit_confirm));
    parts.builtin_quit_dialog = quit_dialog;
    parts.canvas_size = {cw, ch};
    parts.backing_scale = plan.scale;
    auto app = std::make_unique<App>(std::move(parts));
    // The window record last: it starts the scene.
    app->init_window_state();
    return app;
}

}  // namespace lumo::app::nodwell_host

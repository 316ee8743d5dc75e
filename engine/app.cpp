#include "engine/app.h"

#include "engine/audio_player/audio_player.h"
#include "engine/host_api/fs.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/app/save_wiring.h"
#include "engine/subsystem/global_savedata.h"
#include "engine/subsystem/resources/motion_manager/debug_dump.h"
#include "engine/subsystem/resources/save_writer.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/trace.h"
#include "engine/utils/debug_text.h"
#include "engine/utils/logger.h"
#include "engine/utils/png_writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/utils/forbidden.h"

namespace lumo::app {

using subsystem::resources::SavePicture;
using subsystem::resources::SaveState;
using subsystem::resources::SaveWriter;

namespace {
constexpr const char* LOG_TARGET = "lumo::app";
constexpr float kScaleEpsilon = 1.1920929e-7f;

std::string debug_pair(const std::optional<std::pair<uint32_t, uint32_t>>& p) {
    if (!p) return "None";
    return fmt::format("Some(({}, {}))", p->first, p->second);
}

const char* debug_bool(bool b) { return b ? "true" : "false"; }

// The canvas projection of (max(w, 1), max(h, 1)).
utils::Mat4 projection_of(std::pair<uint32_t, uint32_t> size) {
    return rendering::canvas_projection(size.first, size.second);
}

std::array<float, 4> fill_color(uint32_t rgba, float alpha) {
    return {static_cast<float>(rgba & 0xFF) / 255.0f, static_cast<float>((rgba >> 8) & 0xFF) / 255.0f,
            static_cast<float>((rgba >> 16) & 0xFF) / 255.0f, static_cast<float>(rgba >> 24) / 255.0f * alpha};
}

uint32_t palette_color(const subsystem::resources::ColorManager& colors, uint32_t id) {
    return id < colors.colors.size() ? colors.colors[id] : 0;
}

// Copies a texture into a mappable buffer and reads it (rows packed, top row first).
Result<std::vector<uint8_t>> read_texture(const rendering::GpuContext& gpu, const std::shared_ptr<gpu::Texture>& texture,
                                          std::string_view label) {
    if (!texture) return Error("no texture to read");
    auto scope = gpu.device->enter_scope();
    const uint32_t w = texture->width(), h = texture->height();
    const uint32_t padded = static_cast<uint32_t>(gpu::padded_bytes_per_row(uint64_t{w} * 4));
    auto buffer = TRY(gpu.device->create_buffer(
        {std::string(label), uint64_t{padded} * h, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST, false}));
    auto encoder = gpu.device->create_command_encoder(std::string(label));
    encoder.copy_texture_to_buffer({texture, 0, {0, 0, 0}}, {buffer, {0, padded, h}}, {w, h, 1});
    TRY(gpu.queue->submit(std::move(encoder).finish()));
    struct Outcome {
        bool called = false;
        VoidResult result;
    };
    auto outcome = std::make_shared<Outcome>();
    buffer->map_async(gpu::MapMode::Read, 0, 0, [outcome](VoidResult r) {
        outcome->called = true;
        outcome->result = std::move(r);
    });
    TRY(gpu.device->poll(gpu::Maintain::wait()));
    if (!outcome->called) return Error("map callback dropped");
    if (outcome->result.is_error()) return Error::format("buffer map failed: {}", outcome->result.error().to_string());
    std::span<const uint8_t> mapped = buffer->mapped_range();
    std::vector<uint8_t> out(size_t{w} * 4 * h);
    if (mapped.size() < uint64_t{padded} * h) {
        buffer->unmap();
        return Error("buffer map failed: short mapping");
    }
    for (uint32_t r = 0; r < h; ++r) std::memcpy(out.data() + size_t{r} * w * 4, mapped.data() + size_t{r} * padded, size_t{w} * 4);
    buffer->unmap();
    return out;
}

void log_trace_block(const std::string& title, const std::string& text) {
    if (!utils::log_enabled(utils::LogLevel::Info, "lumo::trace")) return;
    LOG_INFO("lumo::trace", "=== {} ===\n{}\n=== /{} ===", title, text, title);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// configuration

AppConfig AppConfig::make(std::string title, uint32_t width, uint32_t height) {
    AppConfig c;
    c.app_name = std::move(title);
    c.logger_config = LoggerConfig{LevelFilter::Info, LevelFilter::Debug};
    WindowConfig w;
    w.dimensions = std::pair{width, height};
    w.min_dimensions = std::pair<uint32_t, uint32_t>{384, 336};
    c.window_config = std::move(w);
    return c;
}

std::string debug_string(const WindowConfig& c) {
    std::string icon = c.icon ? fmt::format("Some(IconImage {{ width: {}, height: {} }})", c.icon->width, c.icon->height)
                              : std::string("None");
    return fmt::format(
        "WindowConfig {{ fullscreen: {}, dimensions: {}, min_dimensions: {}, max_dimensions: {}, visibility: {}, icon: {}, "
        "always_on_top: {}, decorations: {}, maximized: {}, resizable: {}, transparent: {} }}",
        debug_bool(c.fullscreen), debug_pair(c.dimensions), debug_pair(c.min_dimensions), debug_pair(c.max_dimensions),
        debug_bool(c.visibility), icon, debug_bool(c.always_on_top), debug_bool(c.decorations), debug_bool(c.maximized),
        debug_bool(c.resizable), debug_bool(c.transparent));
}

std::string debug_string(const AppConfig& c) {
    return fmt::format("AppConfig {{ app_name: {}, logger_config: {}, window_config: {} }}", utils::debug_quoted(c.app_name),
                       c.logger_config ? "Some(" + debug_string(*c.logger_config) + ")" : std::string("None"),
                       c.window_config ? "Some(" + debug_string(*c.window_config) + ")" : std::string("None"));
}

// ---------------------------------------------------------------------------------------------
// builder

script::Parser empty_parser() {
    // off = 4: no code; entry 4, no globals, resolution 0, empty title, no syscalls.
    std::vector<uint8_t> bytes = {4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    auto parser = script::Parser::create(std::move(bytes), utils::Nls::ShiftJIS);
    return parser.release_value();
}

AppBuilder::AppBuilder(AppConfig config_in)
    // The World's audio engine renders at the host's output rate and hands its renderer to the host's
    // pull now; the plug-in clears the registry when it starts or tears down an engine.
    : config(std::move(config_in)),
      world(std::make_unique<World>(std::make_shared<audio_player::AudioPlayer>())),
      parser(empty_parser()),
      save_ops(app::save_state_ops()) {}

Result<AppBuilder> AppBuilder::with_text_encoding(utils::Nls code_page) && {
    Result<std::shared_ptr<host_api::HostFs>> native =
        game_folder ? Result<std::shared_ptr<host_api::HostFs>>(std::make_shared<host_api::NativeHostFs>(*game_folder))
                    : host_api::native_host_fs();
    if (native.is_error()) return native.release_error();
    auto vfs = subsystem::resources::Vfs::create(code_page, native.value());
    if (vfs.is_error()) return vfs.release_error();
    world->vfs = vfs.release_value();
    world->save_manager.storage = native.release_value();
    world->save_manager.clear_missing_slots();
    return std::move(*this);
}

AppBuilder AppBuilder::with_file_system(std::shared_ptr<host_api::HostFs> storage) && {
    world->save_manager.storage = std::move(storage);
    world->save_manager.clear_missing_slots();
    return std::move(*this);
}

AppBuilder App::builder(AppConfig config) {
    logger_setup::init(config.logger_config);
    if (utils::log_enabled(utils::LogLevel::Info, LOG_TARGET)) {
        LOG_INFO(LOG_TARGET, "Starting the app, with the following configuration \\n {}", debug_string(config));
    }
    return AppBuilder(std::move(config));
}

// ---------------------------------------------------------------------------------------------
// the application

rendering::Mesh DissolveQuad::mesh() const {
    rendering::Mesh mesh;
    mesh.vertex_buffer = vertices;
    mesh.indices = rendering::MeshIndices{indices, gpu::IndexFormat::Uint16, 0, 0};
    mesh.first = 0;
    mesh.end = index_count;
    return mesh;
}

App::App(AppParts parts)
    : world_(std::move(parts.world)),
      config_(std::move(parts.config)),
      title_(std::move(parts.title)),
      scene_(std::move(parts.scene)),
      frame_callbacks_(std::move(parts.frame_callbacks)),
      vm_worker_(std::move(*parts.vm_worker)),
      gpu_(std::move(parts.gpu)),
      render_target_(std::move(*parts.render_target)),
      present_target_(std::move(parts.present_target)),
      surface_config_(std::move(parts.surface_config)),
      prim_renderer_(std::move(parts.prim_renderer)),
      dissolve_quad_(std::move(parts.dissolve_quad)),
      save_load_ui_(std::move(*parts.save_load_ui)),
      exit_confirm_ui_(std::move(*parts.exit_confirm_ui)),
      builtin_quit_dialog_(parts.builtin_quit_dialog),
      canvas_size_{std::max<uint32_t>(parts.canvas_size.first, 1), std::max<uint32_t>(parts.canvas_size.second, 1)},
      backing_scale_(parts.backing_scale) {}

App::~App() {
    if (world_) {
        const bool failed_before = global_save_failed_;
        auto saved = save_global_data();
        if (saved.is_error()) {
            // The same failure as the save before it is no new error for the host.
            const auto level = failed_before ? utils::LogLevel::Warn : utils::LogLevel::Error;
            LUMO_LOG(level, LOG_TARGET, "Failed to save global savedata on exit: {}", saved.error().to_string());
        }
    }
    if (world_) {
        // The movie's threads end here, whoever lets go of the World last.
        auto w = world_->write();
        w->video_player.stop(w->motion_manager);
    }
    // Members go in reverse order: the dialogs, the renderer and the targets give their GPU memory
    // back, the VM worker's channel closes and the worker is joined, and the World goes last.
}

VoidResult App::save_global_data() {
    // The save only reads the World; the write side keeps the save's storage bookkeeping private too.
    auto w = world_->write();
    auto saved = subsystem::save_global_savedata(*w);
    global_save_failed_ = saved.is_error();
    return saved;
}

bool App::host_step(uint32_t ms, const std::function<void()>& before_draw) {
    {
        auto w = world_->read();
        if (w->exit_pending && w->exit_thread_done) return true;
    }
    if (ms != 0) {
        auto w = world_->write();
        w->frame_clock.set_host_delta(ms / 1000, (ms % 1000) * 1'000'000u);
    }
    auto [elapsed, dissolve_done] = update_frame_state();
    if (dissolve_done) vm_worker_.dissolve_done();
    vm_worker_.tick(elapsed);
    run_scene_update();
    apply_window_mode();
    update_window_cursor();
    {
        auto w = world_->write();
        apply_pending_scene(scene_, *w);
    }
    if (before_draw) before_draw();
    auto rendered = render_frame();
    if (rendered.is_error()) LOG_ERROR(LOG_TARGET, "host_step: render_frame failed: {}", rendered.error().to_string());
    return false;
}

std::pair<uint64_t, bool> App::update_frame_state() {
    const float s = scale_factor();
    const bool exit_dialog = subsystem::components::syscalls::take_exit_dialog_request();
    if (exit_dialog) request_exit();

    uint64_t elapsed = 0;
    bool done = false;
    {
        auto w = world_->write();
        const uint8_t menu = legacy_save_load_ui::take_menu_request(*w);
        // UI scale and the text slots' high-density scale.
        ui_scale_ = (std::isfinite(s) && s > 1.0f) ? s : 1.0f;
        apply_hidpi_target(*w, hidpi_mode_ ? ui_scale_ : 1.0f);

        // Frame clock, timers, input.
        elapsed = w->frame_clock.take_frame_ms(subsystem::FrameClock::Clock::now());
        w->advance_timers(elapsed);
        w->input.latch();

        // The save/load list.
        if (menu != legacy_save_load_ui::kNoMenuRequest) {
            const int32_t slot = w->save_manager.target_slot;
            save_load_ui_.open_at(menu, slot >= 0 ? static_cast<uint32_t>(slot) : 0xFFFFFFFFu);
            w->save_manager.refresh_all_savedata(w->code_page);
            legacy_save_load_ui::set_menu_active(*w, 1);
        }
        legacy_save_load_ui::act_on_selection(save_load_ui_, *w);
        if (save_load_ui_.open && !legacy_save_load_ui::menu_active(*w)) save_load_ui_.close();
        const bool dialog = engine_dialog_open();
        if (dialog) w->set_vm_halt(true);
        // The movie advances every host step, also while a dialog halts the VM.
        w->video_player.update(w->motion_manager);

        // A fade or dissolve that ended in the previous frame.
        const bool fade_now = w->motion_manager.dissolve2.mode == 2 || w->motion_manager.dissolve2.mode == 3;
        const uint8_t dissolve_now = static_cast<uint8_t>(w->motion_manager.dissolve.type);
        done = (prev_fade_running_ && !fade_now) || (prev_dissolve_type_ >= 2 && dissolve_now < 2);
        prev_fade_running_ = fade_now;
        prev_dissolve_type_ = dissolve_now;
        w->current_thread = 0;
        if (!dialog && w->vm_halt) w->vm_halt = false;
    }
    last_frame_ms_ = static_cast<float>(elapsed);
    ++frame_count_;
    return {elapsed, done};
}

void App::apply_hidpi_target(subsystem::World& world, float target) {
    auto& text = world.motion_manager.text_manager;
    text.ui_scale = ui_scale_;
    text.hidpi_mode = hidpi_mode_;
    const float diff = std::fabs(hidpi_scale_ - target);
    if (diff > kScaleEpsilon || std::isnan(diff)) {
        hidpi_scale_ = target;
        text.hidpi_scale = target;
        for (auto& slot : text.slots) slot.set_hidpi_scale(target);
        ++hidpi_rescales_;
    }
}

void App::run_scene_update() {
    auto w = world_->write();
    if (!engine_dialog_open()) {
        if (scene_) scene_->update_after_vm(*w);
        for (auto& callback : frame_callbacks_) callback(*w);
        if (scene_) scene_->on_late_update(*w);
    }
    w->current_thread = 0;
}

void App::apply_pending_scene(std::unique_ptr<Scene>& slot, World& world) {
    std::unique_ptr<Scene> next = std::move(world.pending_scene);
    if (!next) return;
    if (slot) {
        std::unique_ptr<Scene> old = std::move(slot);
        old->on_leave(world);
    }
    next->on_start(world);
    slot = std::move(next);
}

void App::apply_window_mode() {
    // The host build has no window: a window-mode change is accepted and applied to nothing.
    auto w = world_->write();
    (void)w;
}

void App::update_window_cursor() {
    auto w = world_->write();
    auto it = w->cursor_map.find(w->cursor_id);
    if (it != w->cursor_map.end()) it->second.current_frame();
}

float App::scale_factor() const {
    float s = static_cast<float>(backing_scale_);
    s = std::isfinite(s) ? std::max(s, 1.0f) : 1.0f;
    const float ow = static_cast<float>(std::max<uint32_t>(surface_config_.width, 1));
    const float oh = static_cast<float>(std::max<uint32_t>(surface_config_.height, 1));
    const float cw = static_cast<float>(std::max<uint32_t>(canvas_size_.first, 1));
    const float ch = static_cast<float>(std::max<uint32_t>(canvas_size_.second, 1));
    const float lw = ow / cw, lh = oh / ch;
    const float limit = std::isnan(lh) ? lw : std::min(lw, lh);
    if (!std::isfinite(limit)) return s;
    return std::min(s, std::max(limit, 1.0f));
}

void App::request_exit() {
    if (builtin_quit_dialog_) {
        exit_confirm_ui_.open_fresh();
        return;
    }
    auto w = world_->write();
    if (w->engine_handles_quit) {
        exit_requested_ = true;
    } else {
        w->quit_requested = true;
    }
}

void App::set_text_hidpi(bool enabled) {
    auto w = world_->write();
    if (enabled == hidpi_mode_) return;
    hidpi_mode_ = enabled;
    apply_hidpi_target(*w, enabled ? ui_scale_ : 1.0f);
}

void App::enable_system_font_fallback(bool enabled) {
    auto w = world_->write();
    system_font_fallback_ = enabled;
    w->fonts.system_fallback_enabled = enabled;
    if (enabled) w->fonts.load_system_fallbacks();
}

void App::init_window_state() {
    {
        auto w = world_->write();
        w->scale_factor = 1.0;
        w->window_width = canvas_size_.first;
        w->window_height = canvas_size_.second;
        w->cursor_warp_request.reset();
        w->cursor_show_request.reset();
        w->cursor_change_marker = 0xFF;
    }
    auto w = world_->write();
    if (scene_) scene_->on_start(*w);
    if (w->cursor_id != 0 && w->cursor_map.count(w->cursor_id) != 0) return;
    auto one = w->cursor_map.find(1);
    if (one != w->cursor_map.end()) {
        w->cursor_id = 1;
        one->second.last_switch = utils::AniCursor::Clock::now();
    } else {
        w->cursor_id = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// the frame

VoidResult App::render_frame() {
    rendering::GpuContext& gpu = *gpu_;
    auto scope = gpu.device->enter_scope();
    const uint64_t frame = frame_count_;
    // Every draw of the frames before has been submitted: the uniform rings start again at slot 0.
    gpu.pipelines.restart_uniforms();
    prim_renderer_->restart_uniforms();
    fit_render_target(gpu);
    advance_save_before_draw();
    prepare_graphs_and_dialogs(gpu);
    const FrameFills fills = prepare_scene(gpu, frame);
    evict_uploaded_pixels();
    auto encoder = gpu.device->create_command_encoder("lumo frame encoder");
    prim_renderer_->ensure_prev_frame_texture(gpu, encoder, render_target_);
    last_drawn_ = virtual_pass_.record(gpu, encoder, *prim_renderer_, render_target_, dissolve_quad_.mesh(), fills.dissolve,
                                       fills.fade);
    std::optional<FrameDump> dump = request_frame_dump(gpu, encoder, frame);
    if (!record_present_pass(gpu, encoder)) return {};
    submit_frame(gpu, std::move(encoder));
    if (dump) write_frame_dump(gpu, *dump);
    advance_save_after_draw(gpu);
    return {};
}

// The render target is as large as the canvas at the UI scale.
void App::fit_render_target(rendering::GpuContext& gpu) {
    const float s = scale_factor();
    const uint32_t pw = scaled_pixel_side(canvas_size_.first, s);
    const uint32_t ph = scaled_pixel_side(canvas_size_.second, s);
    if (pw == render_target_.physical_width() && ph == render_target_.physical_height()) return;
    auto target =
        lumo_render::RenderTarget::create(gpu, canvas_size_.first, canvas_size_.second, pw, ph, "Window RenderTarget");
    if (target.ok()) render_target_ = target.release_value();
}

// A save held from an earlier frame is written before anything is drawn.
void App::advance_save_before_draw() {
    auto w = world_->write();
    const SaveState state = w->save_manager.state();
    if (SaveWriter::before_draw(state)) SaveWriter(w->save_manager, w->code_page, !w->vm_halt).advance(state);
}

// Graph textures released or evicted since the last frame, and the engine dialogs' pictures.
void App::prepare_graphs_and_dialogs(rendering::GpuContext& gpu) {
    auto w = world_->write();
    auto& mm = w->motion_manager;
    prim_renderer_->drop_released_graphs(mm.released_graphs);
    prim_renderer_->restore_evicted_pixels(mm.graphs, w->vfs);
    save_load_ui_.render(gpu, *w, canvas_size_.first, canvas_size_.second, surface_config_.width, surface_config_.height);
    exit_confirm_ui_.render(gpu, canvas_size_.first, canvas_size_.second, surface_config_.width, surface_config_.height);
}

// Under one read lock: the picture a mask dissolve starts from, the scene's textures and meshes, the
// traces, and the colour fills of the two dissolves.
App::FrameFills App::prepare_scene(rendering::GpuContext& gpu, uint64_t frame) {
    FrameFills fills;
    auto w = world_->read();
    const auto& mm = w->motion_manager;
    const uint8_t type = static_cast<uint8_t>(mm.dissolve.type);
    if (type == rendering::DISSOLVE_MASK_FADE_IN || type == rendering::DISSOLVE_MASK_FADE_IN_OUT) {
        const uint32_t serial = mm.dissolve.start_counter;
        if (!prim_renderer_->has_dissolve_snapshot(serial)) capture_dissolve_snapshot(gpu, serial);
    }
    prim_renderer_->clear_wants_prev_frame();
    prim_renderer_->prepare_motion_manager(gpu, mm);

    const auto& tc = trace::config();
    if (tc.prim_tree_due(frame)) {
        log_trace_block(fmt::format("prim_tree frame={}", frame),
                        subsystem::resources::motion_manager::dump_tree(mm.prims, mm.prims.custom_root,
                                                                        tc.prim_tree_max_nodes, tc.prim_tree_max_depth));
    }
    if (tc.motion_due(frame)) log_trace_block(fmt::format("motion frame={}", frame), mm.debug_dump(tc.motion_max));

    if (type >= 1 && type <= 3) {
        if (tc.motion() && utils::log_enabled(utils::LogLevel::Info, "lumo::trace")) {
            LOG_INFO("lumo::trace", "Global dissolve alpha: {}", mm.dissolve.alpha);
        }
        if (mm.dissolve.alpha > 0.0f) fills.dissolve = fill_color(palette_color(mm.colors, mm.overlay_color_id), mm.dissolve.alpha);
    }
    if (mm.dissolve2.alpha > 0.0f) fills.fade = fill_color(palette_color(mm.colors, mm.dissolve2.color_id), mm.dissolve2.alpha);
    return fills;
}

// The screen a mask fade-in starts from: the render target as the last frame left it, copied on the
// GPU, or read into CPU memory for the renderer's CPU image.
void App::capture_dissolve_snapshot(rendering::GpuContext& gpu, uint32_t serial) {
    const uint32_t sw = render_target_.physical_width(), sh = render_target_.physical_height();
    if (!prim_renderer_->gpu_mask()) {
        auto pixels = lumo_render::read_target_pages(gpu, render_target_);
        if (pixels.ok()) prim_renderer_->set_dissolve_snapshot({serial, sw, sh, std::move(*pixels), {}});
        return;
    }
    auto scope = gpu.device->enter_scope();
    auto screen = lumo_render::RenderTarget::create(gpu, render_target_.logical_width(), render_target_.logical_height(), sw, sh,
                                                    "lumo dissolve snapshot");
    if (screen.is_error()) return;
    auto encoder = gpu.device->create_command_encoder("lumo dissolve snapshot");
    encoder.copy_texture_to_texture({render_target_.texture(), 0, {}}, {screen->texture(), 0, {}}, {sw, sh, 1});
    if (auto submitted = gpu.queue->submit(std::move(encoder).finish()); submitted.is_error()) {
        LOG_WARN(LOG_TARGET, "dissolve snapshot: {}", submitted.error().to_string());
        return;
    }
    prim_renderer_->set_dissolve_snapshot({serial, sw, sh, {}, screen.release_value()});
}

// CPU pixels whose texture is already on the GPU.
void App::evict_uploaded_pixels() {
    auto w = world_->write();
    prim_renderer_->evict_uploaded_pixels(w->motion_manager.graphs);
}

// Whether this frame is dumped (LUMO_DUMP_FRAMES): its file and the copy of the render target.
std::optional<App::FrameDump> App::request_frame_dump(rendering::GpuContext& gpu, gpu::CommandEncoder& encoder,
                                                       uint64_t frame) {
    auto list = env_("LUMO_DUMP_FRAMES");
    if (!list || !dump_frames_contains(*list, frame)) return std::nullopt;
    auto dir = env_("LUMO_DUMP_DIR");
    auto request = render_target_.copy_to_readback(gpu, encoder);
    if (request.is_error()) {
        LOG_WARN(LOG_TARGET, "frame dump: readback size mismatch");
        return std::nullopt;
    }
    return FrameDump{frame_dump_path(dir ? *dir : std::string(), frame), request.release_value()};
}

// The present pass: the picture letterboxed, then any open dialog. Where it would copy the render
// target unchanged, the render target is the output and the pass is not drawn, and the present
// texture is made only when a frame first needs the pass. False when there is no present texture:
// the frame is skipped (the next one tries again).
bool App::record_present_pass(rendering::GpuContext& gpu, gpu::CommandEncoder& encoder) {
    output_is_render_target_ = present_pass_optional_ && output_equals_render_target();
    if (output_is_render_target_) return true;
    if (!present_target_.offscreen()) {
        auto configured = present_target_.configure(gpu, surface_config_);
        if (configured.is_error()) {
            LOG_WARN(LOG_TARGET, "present target: {}", configured.error().to_string());
            ++output_version_;
            last_output_ = nullptr;
            return false;
        }
    }
    auto view = present_target_.offscreen()->create_view();
    gpu::RenderPassDescriptor desc;
    desc.label = "lumo present pass";
    desc.color_attachments.push_back({view, gpu::LoadOp::Clear, {0, 0, 0, 1}, gpu::StoreOp::Store});
    auto pass = encoder.begin_render_pass(desc);
    const std::pair<uint32_t, uint32_t> output{surface_config_.width, surface_config_.height};
    const auto p = projection_of(output);
    const auto m = utils::mat4_mul(p, letterbox_matrix(canvas_size_, output));
    gpu.pipelines.sprite_output.draw(pass, render_target_.quad_mesh(), render_target_.bind_group(), m, false);
    if (save_load_ui_.open) gpu.pipelines.sprite_output.draw(pass, save_load_ui_.mesh(), save_load_ui_.bind_group(), p, false);
    if (exit_confirm_ui_.open) {
        gpu.pipelines.sprite_output.draw(pass, exit_confirm_ui_.mesh(), exit_confirm_ui_.bind_group(), p, false);
    }
    pass.end();
    return true;
}

// One submission for the whole frame. The output keeps its version only when it is the same render
// target and nothing was drawn.
void App::submit_frame(rendering::GpuContext& gpu, gpu::CommandEncoder encoder) {
    const auto submitted = gpu.queue->submit(std::move(encoder).finish());
    if (submitted.is_error()) LOG_ERROR(LOG_TARGET, "frame submit failed: {}", submitted.error().to_string());
    virtual_pass_.submitted(submitted.ok());
    const bool output_kept = submitted.ok() && output_is_render_target_ && last_drawn_.empty() &&
                             output_texture().get() == last_output_;
    if (!output_kept) ++output_version_;
    last_output_ = output_texture().get();
}

void App::write_frame_dump(rendering::GpuContext& gpu, const FrameDump& dump) {
    const auto& [path, request] = dump;
    auto pixels = request.read_pixels(gpu);
    if (pixels.is_error() || pixels->size() < uint64_t{request.width()} * request.height() * 4) {
        LOG_WARN(LOG_TARGET, "frame dump: readback size mismatch");
        return;
    }
    auto written = utils::write_png_rgba(path, request.width(), request.height(), *pixels);
    if (written.ok()) {
        LOG_INFO(LOG_TARGET, "frame dumped to {}", path);
    } else {
        LOG_WARN(LOG_TARGET, "frame dump to {} failed: {}", path, written.error().to_string());
    }
}

// A save takes its thumbnail from this frame, the picture of the state the VM captured for it.
void App::advance_save_after_draw(rendering::GpuContext& gpu) {
    const SaveState state = world_->read()->save_manager.state();
    if (!SaveWriter::wants_picture(state)) return;
    std::optional<SavePicture> picture;
    if (auto pixels = lumo_render::read_target_pages(gpu, render_target_); pixels.ok()) {
        picture = SavePicture{render_target_.physical_width(), render_target_.physical_height(), pixels.release_value()};
    } else {
        LOG_WARN(LOG_TARGET, "save capture: {}", pixels.error().to_string());
    }
    auto w = world_->write();
    SaveWriter(w->save_manager, w->code_page, !w->vm_halt).advance(state, std::move(picture));
}

// ---------------------------------------------------------------------------------------------
// read-back

bool App::output_equals_render_target() const {
    // The present pass draws the render target's quad with normal blending over opaque black. The
    // render target starts each frame cleared to opaque black, and every pipeline of the virtual
    // pass keeps a destination alpha of 1 (normal: a + 1 × (1 - a); additive: 1; opaque: a = 1), so
    // each texel reaches the output unchanged when the quad covers the output texel for texel: the
    // letterbox fills the output with no bars and no offset, the output has the render target's
    // pixel size (so the nearest-sampled quad lands one texel on one pixel, at any backing scale),
    // the same format, and no dialog is drawn over it.
    // The present texture compared is the one the pass would draw into: the one made, or, before
    // any, the surface's size in the present target's format.
    const auto& rt = render_target_.texture();
    if (!rt || engine_dialog_open()) return false;
    const uint32_t ow = surface_config_.width, oh = surface_config_.height;
    if (const auto& out = present_target_.offscreen(); out && (out->width() != ow || out->height() != oh)) return false;
    if (ow != rt->width() || oh != rt->height() || present_target_.format() != rt->format()) return false;
    if (render_target_.logical_width() != canvas_size_.first || render_target_.logical_height() != canvas_size_.second)
        return false;
    return letterbox_fills_output(canvas_size_, {ow, oh});
}

const std::shared_ptr<gpu::Texture>& App::output_texture() const {
    return output_is_render_target_ ? render_target_.texture() : present_target_.offscreen();
}

Result<std::optional<rendering::DeliveredFrame>> App::read_back_frame(rendering::FrameReadback& readback,
                                                                      std::vector<uint8_t>& frame) {
    if (present_target_.has_surface() || !output_texture()) return Error("not an offscreen App");
    return readback.step(*gpu_->device, *gpu_->queue, output_texture(), frame, output_version_);
}

Result<std::vector<uint8_t>> App::read_present_pixels() {
    return read_texture(*gpu_, output_texture(), "lumo present read");
}

Result<std::vector<uint8_t>> App::read_render_target_pixels() {
    return read_texture(*gpu_, render_target_.texture(), "lumo render target read");
}

// ---------------------------------------------------------------------------------------------
// helpers

uint32_t scaled_pixel_side(uint32_t side, float scale) {
    const uint32_t w = std::max<uint32_t>(side, 1);
    const float scaled = std::round(static_cast<float>(w) * scale);  // halves away from zero
    double v = std::isnan(scaled) ? 0.0 : static_cast<double>(scaled);
    v = std::max(v, static_cast<double>(w));
    v = std::clamp(v, 0.0, 4294967295.0);
    return std::max<uint32_t>(static_cast<uint32_t>(v), 1);
}

bool dump_frames_contains(std::string_view list, uint64_t frame) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (trace::parse_setting_u64(list.substr(start, end - start)) == frame) return true;
        start = end + 1;
    }
    return false;
}

std::string frame_dump_path(std::string_view dir, uint64_t frame) {
    std::string base = dir.empty() ? std::string(".") : std::string(dir);
    if (base.back() != '/') base += '/';
    return base + fmt::format("frame_{:05}.png", frame);
}

utils::Mat4 letterbox_matrix(std::pair<uint32_t, uint32_t> canvas, std::pair<uint32_t, uint32_t> output) {
    const float vx = static_cast<float>(std::max<uint32_t>(canvas.first, 1));
    const float vy = static_cast<float>(std::max<uint32_t>(canvas.second, 1));
    const float ox = static_cast<float>(std::max<uint32_t>(output.first, 1));
    const float oy = static_cast<float>(std::max<uint32_t>(output.second, 1));
    const float kx = ox / vx, ky = oy / vy;
    const float k = std::isnan(ky) ? kx : std::min(kx, ky);
    const utils::Mat4 s = {k, 0, 0, 0, 0, k, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const utils::Mat4 t = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, (ox - k * vx) / 2, (oy - k * vy) / 2, 0, 1};
    return utils::mat4_mul(t, s);
}

bool letterbox_fills_output(std::pair<uint32_t, uint32_t> canvas, std::pair<uint32_t, uint32_t> output) {
    // The matrix maps the quad's corners (0, 0) and (V.x, V.y) to (T.x, T.y) and (k·V.x + T.x, k·V.y + T.y).
    const utils::Mat4 m = letterbox_matrix(canvas, output);
    const float vx = static_cast<float>(std::max<uint32_t>(canvas.first, 1));
    const float vy = static_cast<float>(std::max<uint32_t>(canvas.second, 1));
    return m[12] == 0.0f && m[13] == 0.0f && m[0] * vx == static_cast<float>(output.first) &&
           m[5] * vy == static_cast<float>(output.second);
}

uint64_t elapsed_ms_from_micros(uint64_t micros) { return micros == 0 ? 0 : micros / 1000 + (micros % 1000 != 0 ? 1 : 0); }

}  // namespace lumo::app

// The running engine: `App` owns the shared World, the current scene, the VM worker handle, every
// GPU object of the frame loop and the two engine-drawn dialogs. The host plug-in makes one per game
// start through the builder chain
//
//     App::builder(AppConfig::make(title, w, h))      // logger set-up, start-up configuration logged
//       → set scene / parser / thread manager / title / canvas size / game folder / save writer and
//         save operations on the AppBuilder
//       → std::move(b).with_text_encoding(nls)          // game files for the script's code page
//       → std::move(b).with_file_system(storage)        // the host's save storage (after the above)
//       → nodwell_host::build_headless_app(std::move(b), backing_scale)   (engine/app/headless_build.h)
//
// and the host bridge calls `host_step` once per host step. Dropping the App saves the global data
// once more, closes the VM command channel and gives back every GPU resource.
//
// Everything here runs on the host thread that holds the plug-in's instance lock; the World is shared
// with the VM worker behind its reader-writer lock, and each operation takes that lock itself. Every
// operation that touches the GPU binds the device to the calling thread for its duration, so any host
// thread may call in.
#pragma once

#include "engine/app/logger_setup.h"
#include "engine/exit_confirm_ui.h"
#include "engine/legacy_save_load_ui.h"
#include "engine/lumo_render/render_target.h"
#include "engine/rendering/frame_readback.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/gpu_prim.h"
#include "engine/rendering/virtual_pass.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/scene.h"
#include "engine/subsystem/world.h"
#include "engine/trace.h"
#include "engine/utils/error.h"
#include "engine/utils/mat4.h"
#include "engine/utils/nls.h"
#include "engine/vm_runner.h"
#include "engine/vm_worker/vm_worker.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::host_api {
class HostFs;
}

namespace lumo::app {

using subsystem::Scene;
using subsystem::SharedWorld;
using subsystem::World;

// ---- configuration

// The logger part of the configuration (the logger set-up's own record).
using LevelFilter = logger_setup::LevelFilter;
using LoggerConfig = logger_setup::LoggerConfig;
using logger_setup::debug_string;
using logger_setup::level_filter_name;

// A window icon (never set by the host build).
struct IconImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Settings for a platform window. The host build opens none; they only appear in the start-up log.
struct WindowConfig {
    bool fullscreen = false;
    std::optional<std::pair<uint32_t, uint32_t>> dimensions;
    std::optional<std::pair<uint32_t, uint32_t>> min_dimensions;
    std::optional<std::pair<uint32_t, uint32_t>> max_dimensions;
    bool visibility = true;
    std::optional<IconImage> icon;
    bool always_on_top = false;
    bool decorations = true;
    bool maximized = false;
    bool resizable = false;
    bool transparent = false;
};

struct AppConfig {
    std::string app_name = "ORVO Game Engine";
    std::optional<LoggerConfig> logger_config;
    std::optional<WindowConfig> window_config;

    // The configuration of a game: name = title, logger Info/Debug, window of width × height with a
    // minimum of 384 × 336.
    static AppConfig make(std::string title, uint32_t width, uint32_t height);
};

// The structured debug form printed in the start-up log line:
//   AppConfig { app_name: "T", logger_config: Some(LoggerConfig { app_level_filter: Info, ... }), ... }
std::string debug_string(const WindowConfig& config);
std::string debug_string(const AppConfig& config);

// The start-up log line's text (target "lumo::app", info level).
inline constexpr const char* kStartupMessage = "Starting the app, with the following configuration \\n {}";

// ---- builder

// A per-frame callback, called with the World write-locked after the scene update.
using FrameCallback = std::function<void(World&)>;

class AppBuilder {
public:
    // A fresh World, an empty script, a new thread manager, no scene, no callbacks, empty title, 0 × 0.
    explicit AppBuilder(AppConfig config);
    AppBuilder(AppBuilder&&) noexcept = default;
    AppBuilder& operator=(AppBuilder&&) noexcept = default;

    // Opens the game file system for the code page and installs it in the World; the save manager's
    // storage becomes the native file system at the game root (missing-slot memory cleared). The game
    // root is `game_folder`, or without one the process's game root (utils::app_base_path). On error
    // the builder (with its World) is dropped and the error returned unchanged.
    Result<AppBuilder> with_text_encoding(utils::Nls code_page) &&;
    // Makes `storage` the save manager's storage (missing-slot memory cleared). Call after
    // with_text_encoding, which replaces the storage.
    AppBuilder with_file_system(std::shared_ptr<host_api::HostFs> storage) &&;

    // Plain fields, set by the plug-in.
    AppConfig config;
    std::unique_ptr<World> world;
    script::Parser parser;
    subsystem::resources::ThreadManager thread_manager;
    std::vector<FrameCallback> frame_callbacks;
    std::unique_ptr<Scene> scene;
    std::string title;
    std::pair<uint32_t, uint32_t> canvas_size{0, 0};
    // The game's folder (read by with_text_encoding).
    std::optional<std::string> game_folder;
    // How the VM captures and loads saves (the start value is app::save_state_ops; none: captures
    // skipped, loads fail).
    std::shared_ptr<vm_runner::SaveOps> save_ops;
};

// A script file with no code, no globals and no syscalls (what a fresh builder holds).
script::Parser empty_parser();

// ---- the application

// The full-canvas quad of colour dissolves and fades (fill pipeline, indices 0..6).
struct DissolveQuad {
    std::shared_ptr<gpu::Buffer> vertices;  // "lumo dissolve quad VB", 4 × (x, y, z) f32
    std::shared_ptr<gpu::Buffer> indices;   // "lumo dissolve quad IB", u16 0 1 2 0 2 3
    uint32_t index_count = 6;
    rendering::Mesh mesh() const;
};

// Everything an App is assembled from (the headless build fills every member).
struct AppParts {
    SharedWorld world;
    AppConfig config;
    std::string title;
    std::unique_ptr<Scene> scene;
    std::vector<FrameCallback> frame_callbacks;
    std::optional<vm_worker::VmWorker> vm_worker;
    std::shared_ptr<rendering::GpuContext> gpu;
    std::optional<lumo_render::RenderTarget> render_target;
    lumo_render::PresentTarget present_target;
    gpu::SurfaceConfiguration surface_config;
    std::unique_ptr<rendering::GpuPrimRenderer> prim_renderer;
    DissolveQuad dissolve_quad;
    std::optional<legacy_save_load_ui::LegacySaveLoadUi> save_load_ui;
    std::optional<exit_confirm_ui::ExitConfirmUi> exit_confirm_ui;
    bool builtin_quit_dialog = false;
    std::pair<uint32_t, uint32_t> canvas_size{1, 1};
    double backing_scale = 1.0;
};

class App {
public:
    // Runs the logger set-up with the configuration's logger part, logs the start-up line and
    // returns a fresh builder.
    static AppBuilder builder(AppConfig config);

    explicit App(AppParts parts);
    // Saves the global data ("Failed to save global savedata on exit: {}" on failure; a faulted
    // session's only global save), stops the movie (its threads are joined), then releases everything;
    // the VM worker is joined once its channel is closed. A failure that repeats the failure of the
    // save before it (the engine stop's) is logged at warn level: one failed save is one error.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Writes the global save data now. A failure stands until a save succeeds.
    VoidResult save_global_data();

    // ---- the host step

    // One frame: true when the game is over (script exit completed) and nothing was done, false when
    // a frame was made. `before_draw`, when given, runs once the frame's state is updated, just before
    // anything is drawn.
    bool host_step(uint32_t ms, const std::function<void()>& before_draw = {});
    // First phase of the frame: (elapsed ms, a dissolve or fade ended in the previous frame).
    std::pair<uint64_t, bool> update_frame_state();
    // Scene update, per-frame callbacks and late update (skipped while an engine dialog is open).
    void run_scene_update();
    void apply_window_mode();
    void update_window_cursor();
    // Installs the World's pending scene into `slot` (on_leave of the old one, on_start of the new).
    static void apply_pending_scene(std::unique_ptr<Scene>& slot, World& world);
    // The UI scale factor: the backing scale (at least 1) limited by the output-to-canvas ratio.
    float scale_factor() const;
    // Reaction to a quit request of the script.
    void request_exit();
    void set_text_hidpi(bool enabled);
    void enable_system_font_fallback(bool enabled);
    // Window record, scene start and cursor choice; run once, last, by the build.
    void init_window_state();
    // The picture of one frame (render target, then the present target). Only the save completion
    // returns errors; every other failure is logged or skipped.
    VoidResult render_frame();

    // ---- reading frames back

    // One step of the host's double-buffered read-back of the present texture (see
    // rendering::FrameReadback). Fails with "not an offscreen App" when there is no present texture.
    Result<std::optional<rendering::DeliveredFrame>> read_back_frame(rendering::FrameReadback& readback,
                                                                     std::vector<uint8_t>& frame);
    // Synchronous copies (tests, tools): RGBA rows packed, top row first, alpha as stored.
    Result<std::vector<uint8_t>> read_present_pixels();
    Result<std::vector<uint8_t>> read_render_target_pixels();
    // The texture holding the last frame's output: the present texture, or the render target itself
    // when the present pass would have copied it unchanged (see output_equals_render_target).
    const std::shared_ptr<gpu::Texture>& output_texture() const;
    // Whether the present pass would copy the render target texel for texel: the output has the
    // render target's pixel size and format, the letterbox fills it with no bars (scale 1 or the
    // backing scale alike), and no engine dialog is open.
    bool output_equals_render_target() const;
    // With false every frame draws the present pass (the reference the direct output is tested
    // against); true by default.
    void set_present_pass_optional(bool optional) { present_pass_optional_ = optional; }
    bool output_is_render_target() const { return output_is_render_target_; }
    // The virtual pass (its switch between drawing what changed and drawing everything) and the
    // render-target rectangle the last frame drew (empty: the render target kept its picture).
    rendering::VirtualPass& virtual_pass() { return virtual_pass_; }
    const rendering::PixelRect& last_drawn() const { return last_drawn_; }
    // The version of the output texture's content: it changes with every frame that draws into it
    // (or switches it), so the read-back can tell an unchanged frame from a new one.
    uint64_t output_version() const { return output_version_; }

    // ---- accessors

    const SharedWorld& world() const { return world_; }
    const AppConfig& config() const { return config_; }
    const std::string& title() const { return title_; }
    std::pair<uint32_t, uint32_t> canvas_size() const { return canvas_size_; }
    // The output (present) size: canvas × backing scale.
    std::pair<uint32_t, uint32_t> output_size() const { return {surface_config_.width, surface_config_.height}; }
    const gpu::SurfaceConfiguration& surface_config() const { return surface_config_; }
    double backing_scale() const { return backing_scale_; }
    const std::shared_ptr<rendering::GpuContext>& gpu() const { return gpu_; }
    const lumo_render::RenderTarget& render_target() const { return render_target_; }
    const lumo_render::PresentTarget& present_target() const { return present_target_; }
    lumo_render::PresentTarget& present_target() { return present_target_; }
    rendering::GpuPrimRenderer& prim_renderer() { return *prim_renderer_; }
    legacy_save_load_ui::LegacySaveLoadUi& save_load_ui() { return save_load_ui_; }
    exit_confirm_ui::ExitConfirmUi& exit_confirm_ui() { return exit_confirm_ui_; }
    // The quit dialog or the save/load list is open.
    bool engine_dialog_open() const { return save_load_ui_.open || exit_confirm_ui_.open; }
    bool builtin_quit_dialog() const { return builtin_quit_dialog_; }
    // The game ended through a quit request the engine handles itself (never cleared).
    bool exit_requested() const { return exit_requested_; }
    void set_exit_requested() { exit_requested_ = true; }
    Scene* scene() const { return scene_.get(); }
    vm_worker::VmWorker& vm_worker() { return vm_worker_; }
    uint64_t frame_count() const { return frame_count_; }
    float last_frame_ms() const { return last_frame_ms_; }
    // Text high-density state: UI scale, the scale the text slots raster at, and the host's switch.
    float ui_scale() const { return ui_scale_; }
    float hidpi_scale() const { return hidpi_scale_; }
    bool hidpi_mode() const { return hidpi_mode_; }
    // Times the text slots were given a new high-density scale.
    uint64_t hidpi_rescales() const { return hidpi_rescales_; }
    bool system_font_fallback() const { return system_font_fallback_; }
    // Where the frame sequence reads LUMO_DUMP_FRAMES and LUMO_DUMP_DIR (the process environment
    // unless replaced; tests pass a table so that they never change the environment of a running
    // process).
    void set_env_lookup(trace::EnvLookup lookup) { env_ = std::move(lookup); }

private:
    // ---- the steps of a frame, in order (render_frame)

    // The colour fills of the two dissolves over the scene.
    struct FrameFills {
        std::optional<std::array<float, 4>> dissolve;
        std::optional<std::array<float, 4>> fade;
    };
    // A dumped frame's file and the copy of the render target it is read from.
    using FrameDump = std::pair<std::string, lumo_render::ReadbackRequest>;

    void fit_render_target(rendering::GpuContext& gpu);
    void advance_save_before_draw();
    void prepare_graphs_and_dialogs(rendering::GpuContext& gpu);
    FrameFills prepare_scene(rendering::GpuContext& gpu, uint64_t frame);
    void capture_dissolve_snapshot(rendering::GpuContext& gpu, uint32_t serial);
    void evict_uploaded_pixels();
    std::optional<FrameDump> request_frame_dump(rendering::GpuContext& gpu, gpu::CommandEncoder& encoder, uint64_t frame);
    bool record_present_pass(rendering::GpuContext& gpu, gpu::CommandEncoder& encoder);
    void submit_frame(rendering::GpuContext& gpu, gpu::CommandEncoder encoder);
    void write_frame_dump(rendering::GpuContext& gpu, const FrameDump& dump);
    void advance_save_after_draw(rendering::GpuContext& gpu);

    // Sets hidpi_scale to target (and re-scales every text slot of the World) when it differs; the text
    // manager keeps the UI scale and the switch too. Called under the World write lock.
    void apply_hidpi_target(subsystem::World& world, float target);

    SharedWorld world_;
    AppConfig config_;
    std::string title_;
    std::unique_ptr<Scene> scene_;
    std::vector<FrameCallback> frame_callbacks_;
    vm_worker::VmWorker vm_worker_;
    std::shared_ptr<rendering::GpuContext> gpu_;
    lumo_render::RenderTarget render_target_;
    lumo_render::PresentTarget present_target_;
    gpu::SurfaceConfiguration surface_config_;
    std::unique_ptr<rendering::GpuPrimRenderer> prim_renderer_;
    DissolveQuad dissolve_quad_;
    legacy_save_load_ui::LegacySaveLoadUi save_load_ui_;
    exit_confirm_ui::ExitConfirmUi exit_confirm_ui_;
    bool builtin_quit_dialog_ = false;
    bool exit_requested_ = false;
    // The last global save failed (and was reported); a successful save clears it.
    bool global_save_failed_ = false;
    std::pair<uint32_t, uint32_t> canvas_size_{1, 1};
    double backing_scale_ = 1.0;
    uint64_t frame_count_ = 0;
    float last_frame_ms_ = 0.0f;
    bool prev_fade_running_ = false;
    bool present_pass_optional_ = true;
    bool output_is_render_target_ = false;
    rendering::VirtualPass virtual_pass_;
    rendering::PixelRect last_drawn_;
    uint64_t output_version_ = 0;
    const gpu::Texture* last_output_ = nullptr;
    uint8_t prev_dissolve_type_ = 0;
    float ui_scale_ = 1.0f;
    float hidpi_scale_ = 1.0f;
    bool hidpi_mode_ = false;
    uint64_t hidpi_rescales_ = 0;
    bool system_font_fallback_ = false;
    trace::EnvLookup env_ = trace::process_env;
};

// ---- helpers of the frame sequence (exposed for tests)

// round(side × scale) in single precision, halves away from zero, at least `side` (itself at least
// 1), clamped to u32 and at least 1.
uint32_t scaled_pixel_side(uint32_t side, float scale);
// The frame numbers named by a LUMO_DUMP_FRAMES value: items split at ',', trimmed; empty items,
// "+", "-", and items that (after one optional '+') are not all ASCII digits or overflow are skipped.
bool dump_frames_contains(std::string_view list, uint64_t frame);
// "frame_{:05}.png" under `dir` ("." when empty).
std::string frame_dump_path(std::string_view dir, uint64_t frame);
// The letterbox matrix T × S that fits the canvas into the output, centred (without the projection).
utils::Mat4 letterbox_matrix(std::pair<uint32_t, uint32_t> canvas, std::pair<uint32_t, uint32_t> output);
// Whether the letterbox maps the canvas onto the whole output exactly: no bars, no offset.
bool letterbox_fills_output(std::pair<uint32_t, uint32_t> canvas, std::pair<uint32_t, uint32_t> output);
// Elapsed whole milliseconds of a frame time in microseconds: 0 for 0, else rounded up.
uint64_t elapsed_ms_from_micros(uint64_t micros);

}  // namespace lumo::app

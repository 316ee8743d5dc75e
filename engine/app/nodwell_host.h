// The engine side of the host bridge: NodwellHost owns the running App and is the one object through
// which the host plug-in reaches the game. Every host call that touches the game (a frame step, key,
// pointer and wheel input, text scale and fonts, translation settings and submissions, the text
// layout, the current message, status, global save, hit queries, the snapshot's and the fault report's
// copies) is one operation here, and each takes the World lock itself (write or read); the plug-in
// never locks the World.
//
// Frames. `step` runs one App::host_step and then reads the present texture back, double-buffered:
// the frame delivered after step N is the one rendered in step N − 1, and the first step after start
// (or after the output size changed) delivers none. The delivered frame is RGBA8, rows packed to
// width × 4 bytes, top row first, alpha 255. `frame_sequence` is 0 until a frame is delivered and
// goes up by one when the size changes, when the FNV-1a hash of the rows' whole 8-byte words (taken
// before alpha is forced) changes, or for the first frame. A read-back failure is logged "nodwell:
// frame readback failed: {}" and leaves the frame as it was.
//
// Text services. The text layout is captured from the scene on every request and kept by the
// bridge's own text-layout tracker (one per engine instance), which numbers its revisions. The custom
// font and the font path reach the font registry and the shaping fonts of the text manager. The
// translation operations (overlay, submissions, mode, requests) work on the text manager's
// translation state.
//
// Reports. The engine-state snapshot and the fault report read the game through `world_facts` and
// `fault_context`, which copy what they need out of the read-locked World into plain values; the
// script globals' summary comes from `globals_summary`.
//
// The one door. The host plug-in includes this header and engine/utils/ only. Besides NodwellHost
// the header gives it what it needs around a game: starting one (`NodwellHost::start`), the
// process-wide state it sets up and clears (engine/app/process.h), the host's pull of the mixed
// sound (`pull_host_audio`), the storage interface it implements for saves (host_api::HostFs) and the
// script file reader its inspection of a game folder uses (script::Parser and the opcode table).
//
// All operations run on host threads serialised by the plug-in's instance lock. Lock order: instance
// lock, then the hit-query list's mutex or the World lock (never both), then the input state's spin
// lock.
#pragma once

#include "engine/app/process.h"
#include "engine/gpu/types.h"
#include "engine/host_api/fs.h"
#include "engine/rendering/frame_readback.h"
#include "engine/script/global.h"
#include "engine/script/opcode.h"
#include "engine/script/parser.h"
#include "engine/subsystem/components/syscalls/prim.h"
#include "engine/subsystem/resources/flags.h"
#include "engine/utils/input_codes.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/utils/error.h"
#include "engine/utils/fnv1a.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::app {
class App;
}

namespace lumo::audio_player {
class AudioBackend;
struct SoundSlot;
}

namespace lumo::subsystem {
class World;
}

namespace lumo::subsystem::resources::text_manager::inline layout_export {
class TextLayoutTracker;
}

namespace lumo::app::nodwell_host {

// Host key codes name the engine key of the same number; 0, 1 and 6..25 are accepted, the others
// refused. Pointer buttons and phases of pointer_event are the engine's input codes too.
using utils::input_codes::key_code_accepted;
using utils::input_codes::kPointerCancel;
using utils::input_codes::kPointerMove;
using utils::input_codes::kPointerPress;
using utils::input_codes::kPointerPrimary;
using utils::input_codes::kPointerRelease;
using utils::input_codes::kPointerSecondary;

// A non-finite scale becomes 1.0, any other is clamped to [0.5, 2.0].
float clamp_text_scale(float scale);

// The floored canvas point of a pointer event (saturated to i32, NaN 0) and whether it lies inside
// the canvas; an inside point is clamped to the canvas.
struct PointerPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool inside = false;
    bool operator==(const PointerPoint&) const = default;
};
PointerPoint pointer_point(double x, double y, uint32_t canvas_width, uint32_t canvas_height);

using HitQuery = subsystem::components::syscalls::PrimHitQuery;

// Copies out of the World for the plug-in.
struct HostStatus {
    std::string title;        // the App's title (the game title)
    std::string scene_title;  // header text of the next save (SaveCreate kind 1)
    std::string extra_text;   // header text of the next save (SaveCreate kind 2)
    std::pair<uint32_t, uint32_t> canvas_size{1, 1};   // script canvas, each side at least 1
    std::pair<uint32_t, uint32_t> surface_size{1, 1};  // output: canvas × backing scale
    std::pair<int32_t, int32_t> pointer{0, 0};         // canvas coordinates
    bool pointer_inside = false;
    bool engine_dialog_open = false;  // the quit dialog or the save/load list
    bool vm_halted = false;
    bool main_thread_exited = false;  // the script's exit thread ended after an exit request
    bool operator==(const HostStatus&) const = default;
};

struct CurrentMessage {
    std::string speaker;  // empty when none
    std::string text;     // plain text, newlines normalised
    uint64_t line_id = 1;
    bool operator==(const CurrentMessage&) const = default;
};

// ---- what the reports read of the game (plain copies)

using ThreadSummary = subsystem::resources::ThreadSummary;
using FlagSummary = subsystem::resources::FlagSummary;
using GlobalSummary = script::GlobalSummary;

// A prim that is drawn (a type, alpha above 0, its draw flag set).
struct PrimFacts {
    int16_t id = 0;
    std::string_view kind;  // "group", "tile", "sprt", "text", "snow", or empty for another type
    int16_t graph_id = 0;
    int16_t x = 0, y = 0, z = 0, w = 0, h = 0;
    uint8_t alpha = 0;
    // "<movie>" for the movie's graph, else the shown graph's source path (as the game named it).
    std::optional<std::string> texture_name;
};

// One recently executed operation.
struct OpFacts {
    std::optional<std::string> syscall;  // the syscall name, for a syscall in the script's table
    std::string text;                    // "syscall:{name}", the opcode's name, or "op_0x{:02x}"
    uint64_t cursor = 0;
    uint32_t thread = 0;
    uint8_t opcode = 0;
};

// A music channel or sound-effect slot that has a sound loaded, is playing or names a file.
struct ChannelSummary {
    std::optional<std::string> path;
    std::optional<int32_t> kind;
    uint64_t slot = 0;
    double volume = 0;
    bool loaded = false;
    bool playing = false;
};

// The channels of a player, in slot order (`id_base` is the sound id of slot 0).
std::vector<ChannelSummary> channel_summaries(const std::vector<audio_player::SoundSlot>& slots,
                                              const audio_player::AudioBackend* backend, int32_t id_base);

struct WorldFacts {
    std::vector<ThreadSummary> threads;
    std::vector<OpFacts> recent_ops;  // in the World's order
    std::vector<std::pair<std::string, uint64_t>> missing_syscalls;
    FlagSummary flags;
    std::vector<PrimFacts> visible_prims;  // in id order
    uint64_t loaded_textures = 0;
    std::vector<ChannelSummary> bgm;
    std::vector<ChannelSummary> se;
    std::vector<std::string> packs;
    std::vector<std::string> missing_paths;  // as the game asked for them
    bool movie_loaded = false;
    bool movie_playing = false;
    bool movie_frame_ready = false;
    bool movie_modal = false;
    bool vm_halt = false;
    bool main_thread_exited = false;
    uint32_t current_thread = 0;
    std::optional<int16_t> root_prim;
    uint16_t custom_root = 0xFFFF;  // none
};

// The copy of a World (locked by the caller).
WorldFacts world_facts(const subsystem::World& world);
// The script globals' summary (takes the process-wide globals mutex).
GlobalSummary globals_summary();

// Fills `out` with the mixed sound as the host's 16-bit samples; pulled even when the host mutes, so
// the sound stays in time. Never blocks (a busy registry gives silence).
void pull_host_audio(std::span<int16_t> out);

// ---- starting a game

// The character substitution rules every text print applies, process-wide (a `.bch` game's config
// replacements at start; an empty map at stop).
void set_text_substitution_rules(std::unordered_map<char32_t, char32_t> rules);

struct StartConfig {
    script::Parser parser;
    std::string game_folder;
    // The host's storage for save files.
    std::shared_ptr<host_api::HostFs> save_storage;
    double backing_scale = 2.0;
};

class NodwellHost {
public:
    // Builds the application for the script (title, canvas size and code page from its header, the
    // game's scene, the game folder's packs, the host's save storage) and wraps it. Errors are the
    // build's (game files, GPU, VM thread).
    static Result<std::unique_ptr<NodwellHost>> start(StartConfig config);

    // Takes the App the headless build returned; no frame yet, sequence 0, not exited.
    explicit NodwellHost(std::unique_ptr<App> app);
    // Drops the App (which saves the global data once more and ends the VM worker).
    ~NodwellHost();
    NodwellHost(NodwellHost&&) noexcept;
    NodwellHost& operator=(NodwellHost&&) noexcept;
    NodwellHost(const NodwellHost&) = delete;
    NodwellHost& operator=(const NodwellHost&) = delete;

    // ---- frames

    // One host step of `ms` milliseconds (0: measured by the monotonic clock). Returns true when the
    // game has ended (script exit completed or a quit the engine handles); then and ever after no
    // frame work is done.
    bool step(uint32_t ms);

    bool exited() const { return exited_; }
    // The last frame delivered: frame_width × 4 × frame_height bytes (empty before the first).
    const std::vector<uint8_t>& frame() const { return frame_; }
    uint32_t frame_width() const { return frame_width_; }
    uint32_t frame_height() const { return frame_height_; }
    uint64_t frame_hash() const { return frame_hash_; }
    uint64_t frame_sequence() const { return frame_sequence_; }
    // Steps that reached the read-back stage.
    uint64_t steps() const { return steps_; }

    // ---- input

    // Key down or up for a host key code; false when the code is refused. While the quit dialog or the
    // save/load list is open nothing happens (the dialogs have no keyboard operation, and the game sees
    // neither presses nor releases).
    bool key_event(uint32_t code, bool pressed);
    // A pointer event in canvas coordinates; the engine dialogs see it first (in surface pixels).
    void pointer_event(uint32_t button, uint32_t phase, double x, double y);
    // Wheel steps (0 does nothing; dropped while an engine dialog is open).
    void wheel(int32_t steps);
    // Releases both pointer buttons and keys 0, 1, 6..12 and 25.
    void release_all_inputs();
    // The host paused (or resumed) the game: a playing movie's clock stops with it.
    void set_paused(bool paused);

    // ---- text and translation (see the text-services note above)

    void set_text_scale(float scale);
    // Loads the file as the font registry's dedicated custom font (an empty path clears it) and makes it
    // the custom font of shaped text; slots showing text are laid out again. The registry's error is
    // returned unchanged and changes nothing.
    VoidResult set_custom_font(std::string_view path);
    // A directory becomes a font directory of shaped text, a regular file its override font (face 0);
    // anything else changes nothing.
    void add_font_path(std::string_view path);
    // Reads the overlay file ("read translation overlay {path}: {cause}" when it cannot be read or is
    // not UTF-8 text) and loads it as the translation overlay (its JSON error as it is); slots with text
    // are laid out again when translations are displayed.
    VoidResult set_prepared_overlay(std::string_view path);
    // One translation submission (configuration, prefetch, batch or line reply); its font settings go
    // to the text manager and the slots are laid out again when the displayed text may differ. Fails
    // only for a document that is not JSON ("invalid submit_translation JSON: ...").
    VoidResult submit_translation(std::string_view json);
    // Requests live, translations shown, and the host's generation (0: none).
    void set_translation_mode(bool enabled, bool shown, uint64_t generation);
    // A copy of the published translation request while requests are live; it stays published.
    std::optional<std::string> take_translation_request();
    // Reads and clears the translation state's request-ready flag.
    bool take_translation_request_ready();
    // Captures the text layout of the scene at the canvas size (read lock) and writes its JSON,
    // NUL-terminated, into `out` and its sequence number through `out_sequence`. Returns the JSON's
    // length; without `out` (NULL) the length alone, so a host can size its buffer; -2 when `out` is
    // too small (its first byte cleared); 0 with an empty text while nothing is shown.
    int32_t copy_text_layout(uint64_t* out_sequence, char* out, uint64_t out_cap);

    // ---- reports

    // The newest message: from the message history when the script declares HistorySet (none while
    // the history is empty), else none (the older engine family's text tables are not kept here).
    std::optional<CurrentMessage> current_message();
    HostStatus status();
    // Writes the global save data now.
    VoidResult save_global_data();
    // The World's copy for the engine-state snapshot (read lock).
    WorldFacts world_facts();
    // The fault report's context: "current_thread={} cursor=... recent_ops=[...]" (read lock).
    std::string fault_context();
    // The GPU back end the App renders with; none when the adapter is unknown.
    std::optional<gpu::Backend> gpu_backend() const;

    // ---- host switches kept by the App

    void set_text_hidpi(bool enabled);
    void enable_system_font_fallback(bool enabled);

    // Whether (x, y) (canvas coordinates) lies on one of the prims the script hit-tested in the last
    // step that hit-tested any; a prim covering the whole screen does not count.
    bool hit_test(int32_t x, int32_t y);
    // The pairs the script hit-tested in the last step, and the ones hit_test uses.
    const std::vector<HitQuery>& last_hit_queries() const { return last_hit_queries_; }
    const std::vector<HitQuery>& hit_prims() const { return hit_prims_; }

    App& app() { return *app_; }
    const App& app() const { return *app_; }

    // How frames are read back: chosen for the App's device at construction (rendering::readback_mode_for);
    // setting it starts the read-back over (the next step delivers nothing).
    rendering::ReadbackMode readback_mode() const { return readback_.mode(); }
    void set_readback_mode(rendering::ReadbackMode mode) { readback_ = rendering::FrameReadback(mode); }

private:
    // The read-back's part after the step drew, and the part before it draws. Errors are logged and
    // leave the frame as it was.
    VoidResult read_back();
    void read_back_before_draw();
    // The sequence rules for a delivered frame.
    void take_delivered(const rendering::DeliveredFrame& d);
    // The quit dialog's and the save/load list's share of a pointer event; true when consumed.
    bool dialogs_take_pointer(uint32_t button, uint32_t phase, double x, double y);
    // Ends the game (or asks the script to) when the quit dialog's pending choice is YES.
    void act_on_quit_choice();

    std::unique_ptr<App> app_;
    std::unique_ptr<subsystem::resources::text_manager::TextLayoutTracker> layout_tracker_;
    rendering::FrameReadback readback_;
    std::vector<uint8_t> frame_;
    std::vector<HitQuery> last_hit_queries_;
    std::vector<HitQuery> hit_prims_;
    uint32_t frame_width_ = 0;
    uint32_t frame_height_ = 0;
    uint64_t frame_hash_ = utils::FNV1A64_OFFSET;
    uint64_t frame_sequence_ = 0;
    uint64_t steps_ = 0;
    bool exited_ = false;
};

}  // namespace lumo::app::nodwell_host

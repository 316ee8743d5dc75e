// The plug-in's instance and session: what the host's handle stands for.
//
// `PluginInstance` is the object behind the opaque handle (`NdInstance*`) that create returns; it owns
// the host's callback table, the instance lock, the host-facing flags and statistics, and the
// `EngineSession`, the per-game state (folders, options recorded for start, input queues, the running
// engine once started, the fault and the session's last error).
//
// One game per process: creating a session claims the process (`game_running`, the claim kept in
// engine/app/process.h), dropping it releases the claim. Handles are checked against the one live instance (`resolve_instance`), so a stale or
// foreign pointer is treated as no instance.
//
// Last errors: every session keeps its own; failures without an instance (create, probe) go to the
// calling thread's. NUL bytes in a message become spaces.
#pragma once

#include "plugin/descriptor.h"
#include "plugin/input.h"
#include "plugin/options.h"
#include "plugin/logging.h"
#include "plugin/storage.h"

#include "engine/app/nodwell_host.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"
#include "engine/utils/path.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::machine_state {
struct EngineStateInputs;
}

namespace ndlumo {

using storage::StorageCounters;
using NodwellHost = lumo::app::nodwell_host::NodwellHost;

// Owns a running engine; deleting it stops the engine (defined where the engine's header is known).
struct HostDeleter {
    void operator()(NodwellHost* host) const noexcept;
};
using HostPtr = std::unique_ptr<NodwellHost, HostDeleter>;

// Options JSON texts longer than this are treated as no options.
inline constexpr size_t kMaxOptionsJsonBytes = size_t{1} << 20;

// ---- the session

class EngineSession {
public:
    EngineSession();
    // Stops the engine (its error discarded) and releases the process claim.
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    std::shared_ptr<logging::SessionLog> session_log;
    std::string game_folder;
    std::string save_folder;
    std::optional<std::string> cache_folder;
    std::optional<std::string> script_name;
    double backing_scale = 2.0;
    uint32_t encoding = 0;
    int32_t sample_rate = 48000;
    std::string script;  // file name of the script start chose
    input::SessionInput input;      // skip key, pointer_moved, pointer queue, key taps
    options::SessionOptions options;  // text_hidpi, font_fallback, text_scale, fonts, overlay, translations
    HostPtr host;
    std::optional<std::string> fault;
    // The last script thread the engine stopped without faulting the session (also the last error).
    std::optional<std::string> script_stop;
    std::shared_ptr<logging::SessionLog> log_ref;
    std::shared_ptr<StorageCounters> storage_counters;
    double step_carry_ms = 0;
    bool halted = false;
    bool step_paused = false;
    std::optional<lumo::utils::Nls> detected_encoding;
    std::string last_error;  // the session's last error (NUL bytes already replaced)
    std::string global_save_failure;  // the last error a failed global save set, until a save succeeds
    std::atomic<bool> started{false};
    // The adapters over the running engine (made at start, dropped with the engine).
    std::unique_ptr<input::InputTarget> engine_input;
    std::unique_ptr<options::OptionsTarget> engine_options;

    bool engine_present() const { return host != nullptr; }
    // Engine present, no fault, not halted (a host-paused session counts as running).
    bool running() const { return engine_present() && !fault && !halted; }

    // Replaces the last error (NUL bytes become spaces).
    void set_last_error(std::string_view message);

    // The engine stop: saves global data (unless faulted; a failure is reported as `save_global_data`
    // reports it), drops the engine and clears the process-wide settings start published.
    void stop_engine();
    // Clears `started`, runs the engine stop.
    void finish_stop();

    // The session's frame information (all zero without an engine for the engine fields).
    SessionFrameInfo frame_info() const;

    // The engine's start (inspection, script, application build, replay of the recorded options):
    // stores the running engine in `host`. Errors are the causes of "the game could not start: {}".
    lumo::utils::VoidResult start_engine();
    // One engine frame of `ms` milliseconds; whether the game has ended. Requires an engine.
    bool engine_step(uint32_t ms);
    // Writes the global save data now (nothing to do without an engine). A failure is an error the host
    // sees: "saving the game's global data failed: {}" (the error and its causes) is recorded in the
    // session log as the plug-in's own error and becomes the last error. A later save that succeeds
    // clears that last error (an error set since is kept).
    lumo::utils::VoidResult save_global_data();
    // The engine as the input module's target: NULL unless the session is running.
    input::InputTarget* input_target();
    // The engine as the options module's target: NULL without an engine.
    options::OptionsTarget* options_target();
    // Releases every engine input (nothing without an engine).
    void release_engine_inputs();
    // The host's lifecycle pause and resume reach the engine (a movie's clock stops while paused).
    void set_engine_paused(bool paused);
    // Reads and clears the engine's translation-request-ready flag (false without an engine).
    bool take_translation_request_ready();
    // The fault log line's context: "current_thread={} ..." (engine absent: "current_thread=0").
    std::string fault_context() const;

    // The delivered frame (empty without an engine or before the first delivery).
    struct FrameView {
        const uint8_t* pixels = nullptr;
        uint64_t bytes = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint64_t sequence = 0;
    };
    FrameView frame() const;

    // What the snapshot and the session report read of this session (engine facts and the World
    // while the engine runs).
    void fill_state_inputs(machine_state::EngineStateInputs& out);

private:
    void fill_engine_facts(machine_state::EngineStateInputs& out);
    // The application build and the replay of the recorded options (start's second half).
    lumo::utils::VoidResult build_engine(lumo::script::Parser parser, std::shared_ptr<storage::PluginStorage> storage);
};

// ---- the instance

class PluginInstance {
public:
    PluginInstance() = default;
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    HostCallbacks callbacks{};

    // The instance lock; `poisoned` is set when a locked call failed unrecoverably. Locking ignores it.
    std::mutex lock;
    bool poisoned = false;

    input::InstanceInput input;  // pointer position, wheel accumulator, touch action, pending release
    std::string current_speaker;
    std::string current_line;
    std::optional<std::chrono::steady_clock::time_point> last_step_time;
    std::unique_ptr<EngineSession> session;
    uint64_t timed_frames = 0;
    uint64_t frame_time_sum_ns = 0;
    uint64_t frame_time_max_ns = 0;
    uint64_t current_line_id = 0;
    uint64_t current_message_key = 0;
    int32_t canvas_width = 0;
    int32_t canvas_height = 0;
    bool exit_event_sent = false;
    bool finished = false;
    std::atomic<bool> muted{false};
    std::atomic<bool> lifecycle_muted{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> audio_ready{false};


    NdInstance* handle() { return reinterpret_cast<NdInstance*>(this); }
};

// Sends a host event ("{}" payload) through a copy of the callback table when the host gave an event
// function. Called without the lock, with a copy taken under it: the host may destroy the instance
// from its event function.
void send_event(const HostCallbacks& callbacks, const char* name);

// The lock guard of the slots: marks the instance poisoned when it is released by an exception.
class InstanceLock {
public:
    explicit InstanceLock(PluginInstance& inst) : inst_(inst), guard_(inst.lock) {}
    ~InstanceLock() {
        if (std::uncaught_exceptions() > uncaught_) inst_.poisoned = true;
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    void unlock() { guard_.unlock(); }

private:
    PluginInstance& inst_;
    std::unique_lock<std::mutex> guard_;
    int uncaught_ = std::uncaught_exceptions();
};

// The live instance behind a handle: NULL for a NULL, stale or foreign pointer.
PluginInstance* resolve_instance(NdInstance* handle);

// Whether a session exists in this process.
bool game_running();

// ---- create

// The body of the create slot: the new instance, or NULL with the reason as the calling thread's last
// error (NULL params: NULL and the last error unchanged).
PluginInstance* create_instance(const CreateParams* params, const HostCallbacks* callbacks);
// The body of the destroy slot (the handle must be live; nothing happens otherwise).
void destroy_instance(PluginInstance* inst);

// ---- last errors

// Replaces the calling thread's last error (NUL bytes become spaces).
void set_last_error(std::string_view message);
// The calling thread's last error (empty when nothing failed on this thread).
const std::string& thread_last_error();
// `message` with every NUL byte replaced by a space.
std::string replace_nuls(std::string_view message);
// "message: cause: cause..." of an error.
std::string error_chain(const lumo::utils::Error& error);

// ---- files

// The path when it names a regular file (links followed), holds no NUL and is at most `max_bytes`.
std::optional<std::string> is_regular_file(std::string path, uint64_t max_bytes = UINT64_MAX);
// For each name in order, the folder joined with it: the first that names a regular file.
std::optional<std::string> find_font_in_dir(std::string_view folder, const std::vector<std::string_view>& names);
using lumo::utils::path_inside;
// The lenient resolution of a save folder that may not exist yet.
std::string resolve_lenient(std::string_view path);

// The platform's font folder ("/system/fonts/"); tests point it elsewhere. Not reachable by the host.
void set_system_fonts_folder(std::string folder);
std::string system_fonts_folder();

}  // namespace ndlumo

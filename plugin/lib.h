// The plug-in's instance and session: what the host's handle stands for.
//
// `PluginInstance` is the object behind the opaque handle (`NdInstance*`) that create returns; it owns
// the host's callback table, the instance lock, the host-facing flags and statistics, and the
// `EngineSession`, the per-game state (folders, options recorded for start, input queues, the running
// engine once started, the fault and the session's last error).
//
// One game per process: creating a session claims the process (`game_running`), dropping it releases
// the claim. Handles are checked against the one live instance (`resolve_instance`), so a stale or
// foreign pointer is treated as no instance.
//
// Last errors: every session keeps its own; failures without an instance (create, probe) go to the
// calling thread's. NUL bytes in a message become spaces.
#pragma once

#include "plugin/descriptor.h"
#include "plugin/logging.h"
#include "plugin/storage.h"

#include "engine/utils/error.h"
#include "engine/utils/nls.h"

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

namespace lumo::app::nodwell_host {
class NodwellHost;
}

namespace ndlumo {

using storage::StorageCounters;
using NodwellHost = lumo::app::nodwell_host::NodwellHost;

// Owns a running engine; deleting it stops the engine (defined where the engine's header is known).
struct HostDeleter {
    void operator()(NodwellHost* host) const noexcept;
};
using HostPtr = std::unique_ptr<NodwellHost, HostDeleter>;

// ---- bounds of host-fed queues

inline constexpr size_t kMaxPointerQueue = 256;     // queued pointer events
inline constexpr size_t kMaxKeyTaps = 256;          // queued synthetic taps
inline constexpr size_t kMaxPendingTranslations = 16;
inline constexpr size_t kMaxFontPaths = 64;         // distinct font paths recorded on a session
// Option files (custom font, prepared overlay) larger than this are refused.
inline constexpr uint64_t kMaxOptionFileBytes = uint64_t{64} << 20;

// A pointer event held back behind a delayed press.
struct QueuedPointer {
    double x = 0;
    uint32_t button = 0;
    uint32_t phase = 0;
    double y = 0;
};

// A synthetic tap waiting for its release.
struct KeyTap {
    bool is_key = false;
    uint8_t countdown = 0;
    uint32_t code = 0;
};

struct TranslationMode {
    bool enabled = false;
    bool shown = false;
    uint64_t generation = 0;
};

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
    bool text_hidpi = true;
    bool font_fallback = true;
    std::string script;  // file name of the script start chose
    std::deque<KeyTap> key_taps;
    std::deque<QueuedPointer> pointer_queue;
    std::vector<std::string> font_paths;
    std::vector<std::string> pending_translations;
    HostPtr host;
    std::optional<std::string> fault;
    std::optional<std::string> custom_font_path;
    std::optional<std::string> prepared_overlay_path;
    std::optional<TranslationMode> translation_mode;
    std::shared_ptr<logging::SessionLog> log_ref;
    std::shared_ptr<StorageCounters> storage_counters;
    double step_carry_ms = 0;
    float text_scale = 1.0f;
    bool halted = false;
    bool skip_held = false;
    bool step_paused = false;
    bool pointer_moved = false;
    std::optional<lumo::utils::Nls> detected_encoding;
    std::string last_error;  // the session's last error (NUL bytes already replaced)
    std::atomic<bool> started{false};

    bool engine_present() const { return host != nullptr; }
    // Engine present, no fault, not halted (a host-paused session counts as running).
    bool running() const { return engine_present() && !fault && !halted; }

    // Replaces the last error (NUL bytes become spaces).
    void set_last_error(std::string_view message);

    // ---- option setters: store the value for start's replay and apply it to a running engine

    void set_text_hidpi(bool on);
    // Non-finite becomes 1.0, others clamp to [0.5, 2.0].
    void set_text_scale(float scale);
    // NULL or blank = none. 0, or -1 with the last error set ("ndlumo_set_custom_font: invalid UTF-8
    // path", the engine's error, or a refused file).
    int32_t set_custom_font(const char* path);
    // Ignored when not UTF-8; the engine's error becomes the last error.
    void set_prepared_overlay_path(std::string_view path);
    // Appends a path not yet recorded (compared component-wise); applies it to a running engine.
    void add_font_path(std::string_view path);

    // The engine stop: saves global data (unless faulted), drops the engine and clears the
    // process-wide settings start published. Returns the save error, if any.
    std::optional<lumo::utils::Error> stop_engine();
    // Clears `started`, runs the engine stop; a save error becomes the last error.
    void finish_stop();

    // The session's frame information (all zero without an engine for the engine fields).
    SessionFrameInfo frame_info() const;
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

    bool pending_release = false;
    double pending_release_x = 0;
    double pending_release_y = 0;
    std::string current_speaker;
    std::string current_line;
    std::optional<std::chrono::steady_clock::time_point> last_step_time;
    std::unique_ptr<EngineSession> session;
    double pointer_x = 0;
    double pointer_y = 0;
    double wheel_accumulator = 0;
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
    uint8_t touch_action = 0;

    // Sends a host event ("{}" payload) when the host gave an event function. Call without the lock.
    void send_event(const char* name) const;

    NdInstance* handle() { return reinterpret_cast<NdInstance*>(this); }
};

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
// Whether two paths name the same path component by component ("a/b", "a//b" and "a/b/" are equal).
bool same_path(std::string_view a, std::string_view b);
// Whether `inner` lies inside `outer` or equals it (component-wise prefix of two canonical paths).
bool path_inside(std::string_view inner, std::string_view outer);
// The lenient resolution of a save folder that may not exist yet.
std::string resolve_lenient(std::string_view path);

// The platform's font folder ("/system/fonts/"); tests point it elsewhere. Not reachable by the host.
void set_system_fonts_folder(std::string folder);
std::string system_fonts_folder();

}  // namespace ndlumo

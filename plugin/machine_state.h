// The engine-state snapshot: one JSON document ("nodwell.engine_state.v1") that tells a host-side
// inspector what the engine is doing at one moment: its phase, where the script threads stand, the
// last operations, missing game files, what the screen and the audio players hold, the globals and
// flags in digest form, and the session's last log lines.
//
// Every value is a safe primitive: the session's game, save and cache folders become "<game>",
// "<save>" and "<cache>", and paths under home folders are shortened to "<path>/" and their last
// component. The document is kept under 262,144 bytes by a cap that trims it in two stages.
//
// Output conventions (shared with the session report): compact text, object members in ascending
// byte order of their names at every level, integers in plain decimal, floats in the shortest form
// that reads back to the same value (plain decimal with at least one digit after the point from
// 1e-5 up to below 1e16, exponent form outside, NaN and infinities as null).
//
// Entry for the plug-in (the session report and the descriptor's snapshot slot): fill an
// `EngineStateInputs` from the `EngineSession` (and, when the engine runs, from `NodwellHost::status`,
// the host's counters and `NodwellHost::world_facts`), then call `engine_state_json`. The caller holds
// the instance mutex; the host bridge takes the World read lock for the copy, and this module takes
// the `SessionLog` mutex and, through the bridge, the globals mutex.
#pragma once

#include "engine/app/nodwell_host.h"
#include "engine/utils/nls.h"
#include "plugin/android_plugin.h"
#include "plugin/logging.h"
#include "plugin/redact.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::machine_state {

inline constexpr std::string_view kSchema = "nodwell.engine_state.v1";
inline constexpr std::string_view kEngineId = "lumo";
inline constexpr std::string_view kEngineVariant = "orvo";
// The plug-in's version text: the descriptor's.
inline constexpr std::string_view kPluginVersion = android_plugin::kVersionText;
inline constexpr size_t kSnapshotMaxBytes = 262144;
inline constexpr size_t kTextCutBytes = 512;

inline constexpr size_t kMaxRecentOps = 64;
inline constexpr size_t kMaxLogLines = 64;
inline constexpr size_t kMaxTopPrims = 64;
inline constexpr size_t kMaxMissingSyscalls = 64;
inline constexpr size_t kMaxMissingPaths = 32;
inline constexpr size_t kMaxSamples = 64;
inline constexpr uint32_t kMaxListElements = 32;  // fibers, tracks, voices
inline constexpr size_t kMaxCallStack = 32;
// What the cap keeps of each list when the document is too long.
inline constexpr size_t kTrimmedTopPrims = 16;
inline constexpr size_t kTrimmedTail = 16;

// ---- JSON text -------------------------------------------------------------------------------

// The value as compact JSON text with the float form described above. Strings that are not UTF-8
// get U+FFFD in place of their bad bytes.
std::string to_json_text(const nlohmann::json& value);
// One float in that form ("3.0", "0.25", "1e16", "2.5e-7"; NaN and infinities "null").
std::string format_float(double value);

// ---- Redaction and the size cap -----------------------------------------------------------------

// The session's folders, replaced by their markers wherever they occur in an outgoing text.
struct RedactionRoots {
    std::string game_folder;                  // "<game>"
    std::string save_folder;                  // "<save>"
    std::optional<std::string> cache_folder;  // "<cache>"
};

// One entry of the working list `redact_path` builds per call.
using RedactionRoot = redact::Root;

// Appends the root as given (when UTF-8) and as resolved by realpath (when that succeeds and is
// UTF-8), each with '\' as '/' and trailing '/' removed; empty results are not appended.
void normalize_separators(std::vector<RedactionRoot>& list, std::string_view root, std::string_view marker);
// Replaces the session's folders by their markers (longest root first, plain byte match) and paths
// under "/Users/", "/private/var/mobile/", "/var/mobile/", "/data/user/", "/data/data/",
// "/storage/emulated/" and "/home/" by "<path>/" and their last component. Backslashes become '/'.
std::string redact_path(std::string_view text, const RedactionRoots& roots);
// A path as a redacted game-relative path: `redact_path`, trimmed, leading "./" removed; a marker
// form is kept, anything else becomes "<game>/" and the path without its leading '/'.
std::string redact_value(std::string_view text, const RedactionRoots& roots);
// The longest prefix of at most 512 bytes that ends on a UTF-8 character boundary.
std::string_view cut_text(std::string_view text);

// Trims a document longer than 262,144 bytes of text: first sets "/capture/truncated" and keeps 16
// "topPrims"; when still too long, keeps the last 16 "recentOps" and "recentLogs" and empties
// "sampleNumbers" and "sampleSwitches". Parts that are missing or of another type are left alone.
void cap_snapshot_size(nlohmann::json& document);

// ---- The document --------------------------------------------------------------------------------

// The session facts the builder needs besides the World.
struct SnapshotInputs {
    std::vector<std::string> log_lines;  // the SessionLog ring, oldest first
    std::string engine_version{kPluginVersion};
    std::string script;  // file name of the script start chose; empty before start
    RedactionRoots roots;
    std::optional<std::string> encoding_name;  // "sjis", "gbk", "utf8", "cp949", "cp1251"
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
    uint64_t step_count = 0;
    uint64_t frame_count = 0;
    uint64_t saves = 0;
    uint64_t global_saves = 0;
    uint64_t warnings = 0;
    uint64_t errors = 0;
    std::optional<std::string> fault;
    // The last script thread the engine stopped without a fault ("lastErrorCode" "script_thread_stopped"
    // when there is neither a fault nor a halt).
    std::optional<std::string> script_stop;
    bool paused = false;
    bool host_present = false;  // the engine was started and not stopped
    bool game_exited = false;   // the session's halted flag
    bool engine_dialog_open = false;
    bool text_history_script = false;
    // The GPU back end the running engine renders with; none before start.
    std::optional<lumo::gpu::Backend> gpu_backend;
};

// "sjis", "gbk", "utf8", "cp949" or "cp1251".
std::string_view encoding_name(lumo::utils::Nls nls);
// The "media/renderer" text: the back end the engine renders with, in lower case ("gl" for OpenGL ES,
// "vulkan"); without a running engine the back end this build renders with ("gl").
std::string_view renderer_name(std::optional<lumo::gpu::Backend> backend);

// What the host bridge copies out of the running engine's World.
using WorldFacts = lumo::app::nodwell_host::WorldFacts;
using ThreadSummary = lumo::app::nodwell_host::ThreadSummary;
// A music channel or sound-effect slot as the snapshot reports it.
using ChannelSummary = lumo::app::nodwell_host::ChannelSummary;

// Builds the capped document. `world` is the copy of the running engine's World, or null before start
// (the World sections are then empty); the lists in it are cut to the snapshot's limits and its paths
// redacted here. Takes the process-wide globals mutex (through the bridge) for the globals summary.
nlohmann::json build_engine_state(const SnapshotInputs& inputs, const WorldFacts* world);

// The element builders of "engineSpecific": each yields the object of the next qualifying record
// (advancing `next` past it) while `remaining` is above 0, and lowers `remaining`; none when the
// records run out or the count is 0. Start `remaining` at kMaxListElements.
//   thread_state_json: summaries whose state bits are not 0;
//   audio_track_json:  channels that are playing or have a sound loaded;
//   audio_voice_json:  slots that are playing.
std::optional<nlohmann::json> thread_state_json(std::span<const ThreadSummary> threads,
                                                size_t& next, uint32_t& remaining);
std::optional<nlohmann::json> audio_track_json(std::span<const ChannelSummary> channels, size_t& next,
                                               uint32_t& remaining, const RedactionRoots& roots);
std::optional<nlohmann::json> audio_voice_json(std::span<const ChannelSummary> channels, size_t& next,
                                               uint32_t& remaining, const RedactionRoots& roots);

// ---- The entry ------------------------------------------------------------------------------------

// What the running engine's host bridge reports (a copy of `HostStatus` and the host's counters).
struct EngineFacts {
    std::string title;
    std::string scene_title;
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
    uint64_t steps = 0;           // NodwellHost steps
    uint64_t frame_sequence = 0;  // NodwellHost frame_sequence
    bool engine_dialog_open = false;
    bool vm_halted = false;
    bool main_thread_exited = false;
    std::optional<lumo::gpu::Backend> gpu_backend;
};

// Everything the snapshot and the session report read of one session, as plain values. The plug-in
// fills it under the instance mutex: the session fields from `EngineSession`, `engine` from
// `NodwellHost::status` and the host counters when the session has a host, `world` from
// `NodwellHost::world_facts`.
struct EngineStateInputs {
    std::string engine_version{kPluginVersion};
    std::string script;
    RedactionRoots roots;
    std::optional<lumo::utils::Nls> detected_encoding;
    uint64_t saves = 0;         // StorageCounters
    uint64_t global_saves = 0;  // StorageCounters
    std::optional<std::string> fault;
    std::optional<std::string> script_stop;  // the last script thread the engine stopped
    bool paused = false;       // step_paused
    bool game_exited = false;  // halted
    bool text_history_script = false;
    // The session's log; its lines are copied and its counters read. Null reads as empty.
    const logging::SessionLog* session_log = nullptr;
    // Present while the session has a host (engine started and not stopped).
    std::optional<EngineFacts> engine;
    // The copy of the running engine's World. Used only with `engine`.
    std::optional<WorldFacts> world;
};

// The facts copied out of the session: the log lines and counters (SessionLog mutex), the status.
SnapshotInputs snapshot_inputs(const EngineStateInputs& session);

// The snapshot document of a session, capped.
nlohmann::json engine_state_document(const EngineStateInputs& session);

// The snapshot slot: no session → `needed` 0, -1. Otherwise the document's text of `len` bytes gives
// `needed` = len + 1; when `buffer` is not null and len < capacity the text and a NUL are written and
// the result is len (2147483647 when larger); else -2 and `buffer` is untouched.
int32_t engine_state_json(const EngineStateInputs* session, char* buffer, size_t capacity, uint64_t& needed);

}  // namespace ndlumo::machine_state

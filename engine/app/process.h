// The engine's process-wide state, owned in one place. One game runs per process: the host plug-in
// claims the process at create and releases it at destroy; between start and engine stop it publishes
// the game's settings here; whatever a game leaves behind for the whole process is cleared by one
// `reset`.
//
// What lives here:
//   - the process claim (one live instance);
//   - the process settings of the running game: the host directories (game root, game folder, cache
//     folder) and the output sample rate the audio engine renders at;
//   - what the script's syscall table declares (TextHistory, HistorySet), read by the host bridge and
//     the plug-in's input;
//   - the first fault and the flag that stops the script, kept in engine/utils/process_state.h (below
//     the VM runner and its worker, which record faults and watch the flag) and named here too.
// What it resets besides: the registries and module state other modules keep for the frame loop (the
// host audio renderer registry, the quit-dialog request).
//
// Left out on purpose: the process logger (utils::logger; installed once and never taken down, as
// threads may log while the process ends), the host font configuration (published at create, read at
// start; a new create replaces it) and the syscall registry (built once, read-only).
//
// Every function is thread-safe.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/utils/process_state.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::app::process {

// ---- the process claim

// Claims the process for one game; false when it is claimed already.
bool try_claim();
// Gives the claim back.
void release_claim();
bool claimed();

// ---- the running game's settings

struct Settings {
    // The game root (where the game's files are looked up) and the game folder setting.
    std::string game_folder;
    // The movie cache folder; none clears the setting.
    std::optional<std::string> cache_folder;
    // The host's output rate; clamped on publication.
    int32_t output_sample_rate = 48000;
};

// The rate within 8,000..192,000 Hz, compared unsigned (a negative rate becomes the top).
uint32_t clamp_output_sample_rate(int32_t rate);
// Publishes the settings for the game about to start; the host audio registry starts empty.
void publish_settings(const Settings& settings);

// ---- what the script's syscall table declares (set by every application build)

// The table names "TextHistory" (the older engine family's text tables) / "HistorySet".
extern std::atomic<bool> SCRIPT_USES_TEXT_HISTORY;
extern std::atomic<bool> SCRIPT_USES_HISTORY_SET;

// ---- the first fault and stopping the script (kept below the VM runner, engine/utils/process_state.h)

using utils::first_fault;
using utils::kMaxFaultBytes;
using utils::record_fault;
using utils::request_script_stop;
using utils::reset_fault;
using utils::script_stop_flag;
using utils::take_first_fault;
using utils::take_script_stop;

// ---- requests the syscalls leave for the frame loop

// Drops a stale quit-dialog request and a stop of the script and empties the legacy tables (each
// application build does it before the script runs, and the engine stop). The save/load-list request
// is the World's and goes with it.
void drop_stale_requests();

// ---- the reset

// Clears everything a game left for the process: the settings, the host audio registry, the script
// table flags, the stale requests and the first fault. The claim, the logger and the host font
// configuration stay.
void reset();

// ---- the host font configuration (kept by the text manager's host-fonts module, chosen and
// published by the plug-in at create)

using subsystem::resources::text_manager::HostFontSelection;
using subsystem::resources::text_manager::HostFontSources;
using subsystem::resources::text_manager::host_font_config;
using subsystem::resources::text_manager::kMaxFontFileBytes;
using subsystem::resources::text_manager::publish_host_font_config;
using subsystem::resources::text_manager::select_host_fonts;
using subsystem::resources::text_manager::translation_folder_beside;

}  // namespace lumo::app::process

/*
 * Guards the process with one atomic claim and copies a game's settings into globals that other
 * modules read. Publishing must come before a default-built `AudioPlayer`: its constructor reads
 * the output rate once and registers a renderer that publishing would clear. `reset` leaves the
 * claim held, so giving it back is a separate call.
 */
#include "engine/app/process.h"

#include "engine/audio_player/host_audio.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/utils/file.h"

#include <algorithm>
#include <atomic>

#include "engine/utils/forbidden.h"

namespace lumo::app::process {

namespace {

std::atomic<bool> g_claimed{false};

void clear_settings() {
    audio_player::clear_host_renderers();
    utils::clear_base_path_override();
    utils::clear_game_dir();
    utils::clear_cache_dir();
}

}  // namespace

std::atomic<bool> SCRIPT_USES_TEXT_HISTORY{false};
std::atomic<bool> SCRIPT_USES_HISTORY_SET{false};

// `exchange` returns the old value, so of several racing callers just the one that saw false wins.
// Its acquire pairs with the release store below.
bool try_claim() { return !g_claimed.exchange(true, std::memory_order_acq_rel); }
void release_claim() { g_claimed.store(false, std::memory_order_release); }
bool claimed() { return g_claimed.load(std::memory_order_acquire); }

// -1 gives 8000, 44100 stays, 400000 gives 192000.
uint32_t clamp_output_sample_rate(int32_t rate) {
    // Clamped before the cast: a negative rate is the lowest, not a huge unsigned one.
    return static_cast<uint32_t>(std::clamp<int32_t>(rate, 8000, 192000));
}

void publish_settings(const Settings& settings) {
    utils::set_base_path_override(settings.game_folder);
    utils::set_game_dir(settings.game_folder);
    if (settings.cache_folder) {
        utils::set_cache_dir(*settings.cache_folder);
    } else {
        // Otherwise a folder set for an earlier game would stay in force.
        utils::clear_cache_dir();
    }
    audio_player::clear_host_renderers();
    audio_player::AUDIO_OUTPUT_SAMPLE_RATE.store(clamp_output_sample_rate(settings.output_sample_rate));
}

void drop_stale_requests() {
    utils::lower_script_stop();
    (void)subsystem::components::syscalls::take_exit_dialog_request();
    subsystem::components::syscalls::reset_legacy_state();
}

void reset() {
    clear_settings();
    SCRIPT_USES_TEXT_HISTORY.store(false);
    SCRIPT_USES_HISTORY_SET.store(false);
    drop_stale_requests();
    reset_fault();
}

}  // namespace lumo::app::process

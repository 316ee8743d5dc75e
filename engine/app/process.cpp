#include "engine/app/process.h"

#include "engine/audio_player/host_audio.h"
#include "engine/legacy_save_load_ui.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/utils/file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::app::process {

namespace {

std::atomic<bool> g_claimed{false};

// A fixed buffer: recording must not allocate.
struct FaultSlot {
    std::mutex mutex;
    bool set = false;
    size_t length = 0;
    char text[kMaxFaultBytes];

    // Appends as much of `part` as fits.
    void append(std::string_view part) noexcept {
        const size_t n = std::min(part.size(), sizeof(text) - length);
        if (n == 0) return;
        std::memcpy(text + length, part.data(), n);
        length += n;
    }
    std::optional<std::string> copy() const {
        if (!set) return std::nullopt;
        return std::string(text, length);
    }
};

std::atomic<bool> g_script_stop{false};

FaultSlot& fault_slot() {
    static FaultSlot* slot = new FaultSlot();  // never destroyed: detached threads may still record
    return *slot;
}

void clear_settings() {
    audio_player::clear_host_renderers();
    utils::clear_base_path_override();
    utils::clear_game_dir();
    utils::clear_cache_dir();
}

}  // namespace

std::atomic<bool> SCRIPT_USES_TEXT_HISTORY{false};
std::atomic<bool> SCRIPT_USES_HISTORY_SET{false};

bool try_claim() { return !g_claimed.exchange(true, std::memory_order_acq_rel); }
void release_claim() { g_claimed.store(false, std::memory_order_release); }
bool claimed() { return g_claimed.load(std::memory_order_acquire); }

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
        utils::clear_cache_dir();
    }
    audio_player::clear_host_renderers();
    audio_player::AUDIO_OUTPUT_SAMPLE_RATE.store(clamp_output_sample_rate(settings.output_sample_rate));
}


void record_fault(std::string_view message) noexcept { record_fault(message, {}); }

void record_fault(std::string_view prefix, std::string_view cause) noexcept {
    FaultSlot& s = fault_slot();
    std::lock_guard lock(s.mutex);
    if (s.set) return;
    s.set = true;
    s.length = 0;
    s.append(prefix);
    s.append(cause);
}

std::optional<std::string> first_fault() {
    FaultSlot& s = fault_slot();
    std::lock_guard lock(s.mutex);
    return s.copy();
}

std::optional<std::string> take_first_fault() {
    FaultSlot& s = fault_slot();
    std::lock_guard lock(s.mutex);
    std::optional<std::string> text = s.copy();
    s.set = false;
    return text;
}

void reset_fault() {
    FaultSlot& s = fault_slot();
    std::lock_guard lock(s.mutex);
    s.set = false;
}

void request_script_stop() noexcept { g_script_stop.store(true, std::memory_order_relaxed); }

const std::atomic<bool>& script_stop_flag() noexcept { return g_script_stop; }

void drop_stale_requests() {
    g_script_stop.store(false, std::memory_order_relaxed);
    (void)subsystem::components::syscalls::take_exit_dialog_request();
    (void)legacy_save_load_ui::take_menu_request();
    legacy_save_load_ui::set_menu_active(0);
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

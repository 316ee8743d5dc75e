/*
 * Keeps two messages and a stop flag for the whole process. Each message has a fixed slot with its
 * own mutex: the fault slot holds on to the first message, the script-stop slot to the latest.
 * Taking a message empties its slot for the next one. reset_fault empties both slots but leaves
 * the flag raised if it was.
 */
#include "engine/utils/process_state.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

// A fixed buffer: recording must not allocate.
struct FaultSlot {
    std::mutex mutex;
    bool set = false;
    size_t length = 0;
    char text[kMaxFaultBytes];

    // Appends as much of `part` as fits.
    void append(std::string_view part) noexcept {
        // After a 20-byte prefix, 4076 bytes remain for the cause; a longer cause is cut there,
        // even inside a UTF-8 character.
        const size_t n = std::min(part.size(), sizeof(text) - length);
        if (n == 0) return;
        std::memcpy(text + length, part.data(), n);
        length += n;
    }
    // Takes no lock itself: the caller holds `mutex`, which is not recursive.
    std::optional<std::string> copy() const {
        if (!set) return std::nullopt;
        return std::string(text, length);
    }
    // Keeps the message; a kept one is replaced only with `replace`.
    void record(std::string_view prefix, std::string_view cause, bool replace) noexcept {
        std::lock_guard lock(mutex);
        if (set && !replace) return;
        set = true;
        length = 0;
        append(prefix);
        append(cause);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex);
        // The copy comes before clearing `set`, so if its allocation throws, the message stays
        // kept.
        std::optional<std::string> out = copy();
        set = false;
        return out;
    }
};

std::atomic<bool> g_script_stop{false};

FaultSlot& fault_slot() {
    static FaultSlot* slot = new FaultSlot();  // never destroyed: detached threads may still record
    return *slot;
}

FaultSlot& script_stop_slot() {
    static FaultSlot* slot = new FaultSlot();
    return *slot;
}

}  // namespace

void record_fault(std::string_view message) noexcept { record_fault(message, {}); }

void record_fault(std::string_view prefix, std::string_view cause) noexcept {
    fault_slot().record(prefix, cause, /*replace=*/false);
}

std::optional<std::string> first_fault() {
    FaultSlot& s = fault_slot();
    std::lock_guard lock(s.mutex);
    return s.copy();
}

std::optional<std::string> take_first_fault() { return fault_slot().take(); }

void reset_fault() {
    (void)fault_slot().take();
    (void)script_stop_slot().take();
}

void record_script_stop(std::string_view message) noexcept { script_stop_slot().record(message, {}, /*replace=*/true); }

std::optional<std::string> take_script_stop() { return script_stop_slot().take(); }

// Relaxed order is enough for the flag alone; a reader that sees it raised may not conclude that
// other writes are visible.
void request_script_stop() noexcept { g_script_stop.store(true, std::memory_order_relaxed); }

void lower_script_stop() noexcept { g_script_stop.store(false, std::memory_order_relaxed); }

const std::atomic<bool>& script_stop_flag() noexcept { return g_script_stop; }

}  // namespace lumo::utils

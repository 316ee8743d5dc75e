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

}  // namespace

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

void lower_script_stop() noexcept { g_script_stop.store(false, std::memory_order_relaxed); }

const std::atomic<bool>& script_stop_flag() noexcept { return g_script_stop; }

}  // namespace lumo::utils

// The 32 text slots and the font registry. For now only what the VM and the syscalls already use: the
// slots' reader-wait fields. The full component (settings, markup, typing, rasters, translation, fonts)
// comes with the text work.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::subsystem::resources {

inline constexpr uint32_t kTextSlotCount = 32;

struct TextSlot {
    // Script thread to wake when typing finishes (set by TextPrint) and whether it is still to be
    // collected.
    std::optional<uint32_t> notify_thread;
    bool notify_pending = false;
};

struct TextManager {
    std::vector<TextSlot> slots = std::vector<TextSlot>(kTextSlotCount);
};

// Fonts by script font id; the full component comes with the text work.
struct FontRegistry {};

}  // namespace lumo::subsystem::resources

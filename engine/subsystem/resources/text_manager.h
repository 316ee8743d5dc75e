// The 32 text slots and the font registry. For now only what the VM and the syscalls already use: the
// slots' reader-wait fields. The full component (settings, markup, typing, rasters, translation, fonts)
// comes with the text work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {

inline constexpr uint32_t kTextSlotCount = 32;
// Words of the read-text bit set: bit (offset mod 32) of word (offset / 32) is set once the string
// literal at that byte-code offset was shown (2^23 bits; kept in the global save data).
inline constexpr uint32_t kReadTextWords = 262144;

struct TextSlot {
    // Script thread to wake when typing finishes (set by TextPrint) and whether it is still to be
    // collected.
    std::optional<uint32_t> notify_thread;
    bool notify_pending = false;
};

struct TextManager {
    std::vector<TextSlot> slots = std::vector<TextSlot>(kTextSlotCount);
    std::vector<uint32_t> read_text = std::vector<uint32_t>(kReadTextWords, 0);
};

// Fonts by script font id; the full component comes with the text work. For now only the script's
// font selection, which the global save data keeps.
struct FontRegistry {
    int32_t current_font_id = -2;
    std::string current_font_name = "MS Gothic";
};

}  // namespace lumo::subsystem::resources

// The legacy tables of older scripts, kept outside the World as process-wide values, each behind its
// own mutex (never two held at once):
//   - the character table (ChrAdd, ChrGetRGB, ChrGetVol), at most 32 records;
//   - the configuration record (ConfigDisplay, ConfigEtc, ConfigSound, ConfigSet);
//   - the page history of text slots 0..7 with two script values per page (TextHistory, TextDataGet,
//     TextDataSet), stepped by TextClear and fed by TextPrint;
//   - the recent-lines record of TextPrint's literals, from which the host learns the line shown;
// plus SaveName, which names the next save. `reset_legacy_state` empties them all; it runs when the
// application is built and when the engine stops. The handlers log nothing.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> legacy_syscalls();

inline constexpr size_t kMaxCharacterRecords = 32;
inline constexpr size_t kMaxTextPages = 100;
// Slots 0..7 have a page history.
inline constexpr int32_t kLegacyTextSlots = 8;

struct CharacterRecord {
    std::string name;
    // Backslashes turned into slashes, with one trailing slash unless empty.
    std::string folder;
    uint32_t color = 0;  // the palette colour chosen at ChrAdd
    int32_t volume = 0;  // 0..100
    uint32_t palette_index = 0;
    bool operator==(const CharacterRecord&) const = default;
};

struct LegacyConfig {
    std::array<int32_t, 9> display{};
    std::array<int32_t, 3> etc{};
    std::array<int32_t, 5> sound{};  // type volumes 0..100, applied by ConfigSet
    uint8_t applied = 0;
    bool operator==(const LegacyConfig&) const = default;
};

// ---- the text slots, as the page history sees them

// A full copy of one slot's state, made and read by the text manager.
class LegacySlotState {
public:
    virtual ~LegacySlotState() = default;
};
using LegacySlotSnapshot = std::shared_ptr<const LegacySlotState>;

// What the page history needs of the text slots. The text manager installs its implementation with
// `set_legacy_text_slots`; without one no snapshot is taken, so older pages have nothing to show.
class LegacyTextSlots {
public:
    virtual ~LegacyTextSlots() = default;
    // A copy of the slot's live state.
    virtual LegacySlotSnapshot snapshot(World& world, uint32_t slot) = 0;
    // Restores a copy into the slot and sets the slot's high-density and text scales to the text
    // manager's current ones; with `refresh` the slot is then refreshed (forced, fading mask).
    virtual void restore(World& world, uint32_t slot, const LegacySlotState& state, bool refresh) = 0;
    // The copy an older page is shown as: text and outline colours replaced, speed 0, not paused,
    // every item shown and no typing wait pending.
    virtual LegacySlotSnapshot as_history_page(const LegacySlotState& state, uint32_t text_color,
                                               uint32_t outline_color) = 0;
};

void set_legacy_text_slots(std::shared_ptr<LegacyTextSlots> slots);

// ---- operations

// Empties every table and sets the recent-line generation to 0.
void reset_legacy_state();

// The most relevant line for the host: (line id, the line as printed, with its markup). The slot of
// the page history with history on, a last line and the most pages (ties: lower slot); else the slot
// that printed the most literals (ties: lower slot); none when neither has a line.
std::optional<std::pair<uint64_t, std::string>> recent_line_source();

// TextPrint: a non-blank text becomes the last line of a slot whose page history is on.
void store_legacy_last_line(std::string_view text, int32_t slot);
// TextPrint of a non-blank string literal: counts it for the slot and keeps it as its last text.
void note_printed_literal(std::string_view text, int32_t slot);

// TextClear of slots 0..7, before the slot is cleared: brings back a live state that an older page
// replaced and, with history on, turns the slot's current text into page 1.
void text_page_step(World& world, int32_t slot);

// ---- read access for tests and diagnostics

std::vector<CharacterRecord> legacy_characters();
void push_chr_record(CharacterRecord record);
LegacyConfig legacy_config();
// The page count of a slot's entry; none when the slot has none.
std::optional<size_t> legacy_page_count(int32_t slot);
uint64_t recent_line_generation();

// Applies a type volume (0..1) to both players' type t. ConfigSet calls it for types 0..4.
void apply_legacy_type_volume(World& world, uint32_t type, float volume);

}  // namespace lumo::subsystem::components::syscalls

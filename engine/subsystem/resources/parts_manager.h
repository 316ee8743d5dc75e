// Parts: multi-frame images (NVSG type 2 sheets) whose frames, the entries, are drawn one at a time
// into a graph buffer, for example to switch a face inside a sprite already shown. A sheet is loaded
// into one of the numbered parts entries (64 at first), bound to a target graph buffer, and then an
// entry is drawn at once (`select_part`) or by a parts motion: a timer that draws a chosen entry when
// its duration has run out. The PartsManager holds the entries and up to 8 motions; the MotionManager
// holds the PartsManager, the parts syscalls drive it and the per-frame scene update advances the
// motions (`update_parts_motions`). Everything here runs under the World lock.
#pragma once

#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/utils/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {

class Vfs;

inline constexpr size_t kPartsEntries = 64;       // entries of a new manager
inline constexpr size_t kMaxPartsEntries = 256;   // parts ids are one byte in the motion records
inline constexpr size_t kPartsMotionSlots = 8;

struct PartsMotionRecord {
    uint32_t elapsed = 0;   // milliseconds since the start (saturating)
    uint32_t duration = 0;  // milliseconds
    uint8_t parts_id = 0;
    uint8_t entry = 0;      // entry drawn when the time is up
    uint8_t slot = 0;       // the record's own slot number
    bool active = false;
    bool operator==(const PartsMotionRecord&) const = default;
};

// A finished motion: the entry to draw.
struct PartsSelection {
    uint8_t parts_id = 0;
    uint8_t entry = 0;
    bool operator==(const PartsSelection&) const = default;
};

class PartsManager {
public:
    // 64 empty entries, 8 inactive motions, free slots 0..7 with the top index at 0.
    PartsManager();

    // Entries by parts id (at least 64).
    std::vector<NvsgTexture> entries;
    std::array<PartsMotionRecord, kPartsMotionSlots> motions{};
    // Free-slot stack: taking reads free_slots[free_top] and increments free_top (none at 8); giving
    // back decrements free_top and stores the slot there (nothing at 0).
    std::array<uint8_t, kPartsMotionSlots> free_slots{};
    uint8_t free_top = 0;

    // The entry of a parts id, or null when the id is outside the list.
    NvsgTexture* entry(uint32_t parts_id);
    const NvsgTexture* entry(uint32_t parts_id) const;

    // Save-state restore: the entry list grows to `count` (at most kMaxPartsEntries) and never shrinks
    // below 64; existing entries are kept, new ones are empty.
    void resize_entries(uint64_t count);

    // ---- operations of the parts syscalls (ids outside the list do nothing)

    // Reads the sheet at `path` through the Vfs (with the image size limit) and loads it into the
    // entry; on failure the entry is unchanged and the error returned. The entry's motion is not
    // touched (PartsLoad stops it itself).
    VoidResult load_entry(uint32_t parts_id, const Vfs& vfs, std::string_view path);
    // Empties the entry: frames dropped, no unpacked size, paused and loaded cleared; graph id, tone,
    // sizes and paths stay.
    void unload_entry(uint32_t parts_id);
    // When the entry is loaded: tones every frame present (r, g, b in 0..200) and records the tone.
    void tone_entry(uint32_t parts_id, int32_t r, int32_t g, int32_t b);

    // ---- motions

    // Starts a motion drawing `entry` of `parts_id` after `duration_ms`, replacing the parts id's
    // running motion; dropped without a message when no slot is free. Ids or entries above 255 are
    // ignored.
    void add_motion(uint32_t parts_id, uint32_t entry, uint32_t duration_ms);
    // Ends the first active motion (in slot order) of the parts id and gives its slot back.
    void stop_motion(uint32_t parts_id);
    // Whether an active motion of the parts id exists.
    bool motion_running(uint32_t parts_id) const;
    // Advances the active motions whose entry set is not paused by `ms` (saturating), in slot order;
    // finished ones become inactive, give their slot back and are appended to `finished`. ms 0 does
    // nothing.
    void tick_motions(uint32_t ms, std::vector<PartsSelection>& finished);

private:
    std::optional<uint8_t> take_slot();
    void give_slot(uint8_t slot);
};

// Draws entry `entry_index` of parts set `parts_id` into the set's graph buffer (at the sheet's NVSG
// offsets). Does nothing (success) for an unloaded set, an index beyond the header's count or the
// frames present, a graph id outside `graphs` or a graph not loaded, or a sheet that does not fit into
// the graph. An evicted graph is read again first; a failure of that is the only error. On drawing the
// graph becomes modified and not restorable, and its generation advances by 1.
VoidResult select_part(PartsManager& parts, std::span<GraphBuff> graphs, uint32_t parts_id, uint32_t entry_index,
                       const ImageFileReader& read);
VoidResult select_part(PartsManager& parts, std::span<GraphBuff> graphs, uint32_t parts_id, uint32_t entry_index,
                       const Vfs& vfs);

// The per-frame step: delta 0 does nothing, a negative delta (skipping) counts as 2^32 - 1 ms (so
// every running, unpaused motion finishes); finished motions are drawn in slot order, and a failure is
// logged at warning level ("update_parts_motions: failed to apply parts_id={} entry_id={}: {}") without
// stopping the others.
void update_parts_motions(PartsManager& parts, std::span<GraphBuff> graphs, int64_t delta_ms,
                          const ImageFileReader& read);
void update_parts_motions(PartsManager& parts, std::span<GraphBuff> graphs, int64_t delta_ms, const Vfs& vfs);

}  // namespace lumo::subsystem::resources

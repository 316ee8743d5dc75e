/*
 * Runs the timers that switch frames of multi-frame images and draws the chosen frame into a graph
 * buffer. A started motion takes a slot from a small free stack and counts up in `tick_motions`,
 * which frees the slot on expiry and reports the selection. `update_parts_motions` then passes
 * each reported selection to `select_part`, the same routine that serves immediate draws. Entries,
 * motion records and the free stack are shared state without a lock here, so callers must
 * serialise access.
 */
#include "engine/subsystem/resources/parts_manager.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"

#include <algorithm>

namespace lumo::subsystem::resources {

namespace {
constexpr const char* kMotionTarget = "lumo::subsystem::resources::motion_manager";
}  // namespace

PartsManager::PartsManager() : entries(kPartsEntries) {
    for (size_t i = 0; i < kPartsMotionSlots; ++i) free_slots[i] = static_cast<uint8_t>(i);
}

NvsgTexture* PartsManager::entry(uint32_t parts_id) {
    return parts_id < entries.size() ? &entries[parts_id] : nullptr;
}

const NvsgTexture* PartsManager::entry(uint32_t parts_id) const {
    return parts_id < entries.size() ? &entries[parts_id] : nullptr;
}

// Counts are clamped first, so 10 becomes 64 and 300 becomes 256, and a target no larger than the
// present list changes nothing. Growing may reallocate, so pointers obtained from `entry` must not
// be kept across this call.
void PartsManager::resize_entries(uint64_t count) {
    const uint64_t target = std::clamp<uint64_t>(count, kPartsEntries, kMaxPartsEntries);
    if (target > entries.size()) entries.resize(target);
}

VoidResult PartsManager::load_entry(uint32_t parts_id, const Vfs& vfs, std::string_view path) {
    NvsgTexture* e = entry(parts_id);
    if (e == nullptr) return {};
    return load_parts_file(*e, vfs, path);
}

void PartsManager::unload_entry(uint32_t parts_id) {
    if (NvsgTexture* e = entry(parts_id)) e->unload();
}

void PartsManager::tone_entry(uint32_t parts_id, int32_t r, int32_t g, int32_t b) {
    NvsgTexture* e = entry(parts_id);
    if (e == nullptr || !e->loaded) return;
    // Indices beyond the frames present fail and are ignored, so the walk stops at the frames.
    const uint64_t count = std::min<uint64_t>(e->entry_count, e->frames.size());
    for (uint64_t i = 0; i < count; ++i) (void)e->apply_color_tone(i, r, g, b);
    // The record of a parts set has no room for its frames: where no single tone reproduces them, the
    // nearest one is what a save keeps.
    e->pixel_tone = combine_tones(e->pixel_tone, r, g, b).tone;
    // These hold just the latest requested tone, while `pixel_tone` accumulates over successive
    // calls.
    e->tone_r = static_cast<uint8_t>(r);
    e->tone_g = static_cast<uint8_t>(g);
    e->tone_b = static_cast<uint8_t>(b);
}

// Positions from `free_top` upwards hold the free slots, those below it are taken. With `free_top`
// at 8 nothing is left.
std::optional<uint8_t> PartsManager::take_slot() {
    if (free_top >= kPartsMotionSlots) return std::nullopt;
    const uint8_t slot = free_slots[free_top];
    ++free_top;
    // A stack restored from a damaged save may name a slot that does not exist: none then.
    if (slot >= kPartsMotionSlots) return std::nullopt;
    return slot;
}

// Slots come back last in, first out: with `free_top` 3, giving back 5 stores it at index 2, and
// the next take returns 5.
void PartsManager::give_slot(uint8_t slot) {
    if (free_top == 0) return;
    --free_top;
    if (free_top < kPartsMotionSlots) free_slots[free_top] = slot;
}

void PartsManager::add_motion(uint32_t parts_id, uint32_t entry_index, uint32_t duration_ms) {
    // Rejected before the casts below, which would turn id 256 into 0 and animate the wrong set.
    if (parts_id > 0xFF || entry_index > 0xFF) return;
    // Stopping first matters when all 8 slots are busy: the old motion's slot returns to the stack
    // and is taken again at once, so a restart still succeeds.
    stop_motion(parts_id);
    const auto slot = take_slot();
    if (!slot) return;
    PartsMotionRecord& rec = motions[*slot];
    rec.elapsed = 0;
    rec.duration = duration_ms;
    rec.parts_id = static_cast<uint8_t>(parts_id);
    rec.entry = static_cast<uint8_t>(entry_index);
    rec.slot = *slot;
    rec.active = true;
}

void PartsManager::stop_motion(uint32_t parts_id) {
    for (size_t i = 0; i < kPartsMotionSlots; ++i) {
        PartsMotionRecord& rec = motions[i];
        if (rec.active && rec.parts_id == parts_id) {
            rec.active = false;
            // The array index is given back, not `rec.slot`, so the stack does not depend on the
            // stored number.
            give_slot(static_cast<uint8_t>(i));
            return;
        }
    }
}

bool PartsManager::motion_running(uint32_t parts_id) const {
    return std::any_of(motions.begin(), motions.end(),
                       [parts_id](const PartsMotionRecord& r) { return r.active && r.parts_id == parts_id; });
}

void PartsManager::tick_motions(uint32_t ms, std::vector<PartsSelection>& finished) {
    if (ms == 0) return;
    for (size_t i = 0; i < kPartsMotionSlots; ++i) {
        PartsMotionRecord& rec = motions[i];
        if (!rec.active) continue;
        const NvsgTexture* e = entry(rec.parts_id);
        if (e != nullptr && e->paused) continue;
        // The sum is made in 64 bits and capped, since a wrapped 32-bit counter would start again
        // near zero and delay the finish.
        rec.elapsed = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rec.elapsed} + ms, 0xFFFFFFFFull));
        if (rec.elapsed >= rec.duration) {
            rec.active = false;
            give_slot(static_cast<uint8_t>(i));
            finished.push_back(PartsSelection{rec.parts_id, rec.entry});
        }
    }
}

VoidResult select_part(PartsManager& parts, std::span<GraphBuff> graphs, uint32_t parts_id, uint32_t entry_index,
                       const ImageFileReader& read) {
    const NvsgTexture* set = parts.entry(parts_id);
    if (set == nullptr || !set->loaded) return {};
    if (entry_index >= set->entry_count) return {};
    if (set->graph_id >= graphs.size() || set->graph_id >= 4096) return {};
    GraphBuff& graph = graphs[set->graph_id];
    if (!graph.loaded) return {};
    // Must come before the size check and the copy, which need the graph's pixels in memory.
    TRY(graph.restore_pixels(read));
    // The whole sheet area must fit: offset 100 with width 50 needs a graph at least 150 wide.
    if (uint32_t{graph.width} < uint32_t{set->offset_x} + set->width ||
        uint32_t{graph.height} < uint32_t{set->offset_y} + set->height)
        return {};
    auto frame = set->frame_image(entry_index);
    if (!frame.ok()) return {};
    if (graph.image) {
        const Image& img = frame.value();
        (void)copy_rect_clipped(img, 0, 0, img.width, img.height, graph, set->offset_x, set->offset_y);
    }
    // The pixels no longer match the image file, so reading it again would lose the drawn part.
    graph.restorable = false;
    graph.modified = true;
    graph.generation += 1;
    return {};
}

VoidResult select_part(PartsManager& parts, std::span<GraphBuff> graphs, uint32_t parts_id, uint32_t entry_index,
                       const Vfs& vfs) {
    const ImageFileReader read = [&vfs](std::string_view path) { return read_image_file(vfs, path); };
    return select_part(parts, graphs, parts_id, entry_index, read);
}

void update_parts_motions(PartsManager& parts, std::span<GraphBuff> graphs, int64_t delta_ms,
                          const ImageFileReader& read) {
    if (delta_ms == 0) return;
    // A delta of -1 becomes 4294967295, the same value at which `elapsed` saturates, so even the
    // longest duration is reached in one step.
    const uint32_t ms = delta_ms < 0 || delta_ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(delta_ms);
    std::vector<PartsSelection> finished;
    parts.tick_motions(ms, finished);
    for (const PartsSelection& sel : finished) {
        // The motion is already inactive and its slot free by now, so a failed draw is not tried
        // again on the next frame.
        auto r = select_part(parts, graphs, sel.parts_id, sel.entry, read);
        if (!r.ok())
            LOG_WARN(kMotionTarget, "update_parts_motions: failed to apply parts_id={} entry_id={}: {}", sel.parts_id,
                     sel.entry, r.error().to_string());
    }
}

void update_parts_motions(PartsManager& parts, std::span<GraphBuff> graphs, int64_t delta_ms, const Vfs& vfs) {
    // The lambda holds `vfs` by reference, which is enough because the reader is used only during
    // this call.
    const ImageFileReader read = [&vfs](std::string_view path) { return read_image_file(vfs, path); };
    update_parts_motions(parts, graphs, delta_ms, read);
}

}  // namespace lumo::subsystem::resources

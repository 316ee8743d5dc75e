/*
 * Runs the typing forward, turns changed slots into graph pictures, then collects the ended waits,
 * in that order, so that a picture is made from the units the same frame made visible. A refresh
 * first asks the prims which slots are fading and how much screen width each text has, then hands
 * the slot to the rasteriser, whose outcome decides whether the graph is left alone, released or
 * loaded. A slot that is still typing keeps its pixels and the graph is loaded from a view of
 * them. A finished slot gives its pixels away, and from then on only picture_in_graph tells that a
 * picture exists.
 */
#include "engine/subsystem/resources/text_manager/layout/frame.h"

#include "engine/perf.h"
#include "engine/subsystem/resources/text_manager/layout/layout.h"

#include <algorithm>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout {

namespace {

// Queues a graph whose size changes so that the renderer drops the old texture.
void queue_if_resized(motion_manager::MotionManager& mm, uint16_t g, uint32_t w, uint32_t h) {
    // A graph without an image has no old texture to drop, and one that keeps its size is not
    // queued.
    const GraphBuff& graph = mm.graphs[g];
    if (graph.image && (graph.width != w || graph.height != h)) mm.released_graphs.push_back(g);
}

}  // namespace

std::vector<uint32_t> update_text_frame(motion_manager::MotionManager& mm, int64_t elapsed_ms, int32_t default_speed,
                                        bool click, GlyphProvider* glyphs) {
    TextManager& tm = mm.text_manager;
    {
        perf::PerfScope scope(kTypingCounter);
        if (elapsed_ms < 0) {
            tm.complete_typing();
        } else {
            // Typing takes 32-bit milliseconds, so a longer gap is capped; a plain cast would turn
            // 4294967297 ms into a step of 1 ms.
            const auto ms = static_cast<uint32_t>(std::min<int64_t>(elapsed_ms, std::numeric_limits<uint32_t>::max()));
            tm.advance_typing(ms, default_speed, click);
        }
    }
    refresh_all_text_slots(mm, glyphs, false);
    return tm.take_finished_waits();
}

uint32_t fading_text_slot_mask(const motion_manager::MotionManager& mm) {
    std::vector<int32_t> fading;
    const auto& motions = mm.alpha_motions;
    for (size_t i = 0; i < motions.scan_end(); ++i) {
        const auto& m = motions.records[i];
        // Only a running motion whose target lies below its start counts; a fade-in does not hold
        // back the slot.
        if (m.running && m.dst < m.src) fading.push_back(m.prim_id);
    }
    if (fading.empty()) return 0;
    auto is_fading = [&](int32_t id) { return std::find(fading.begin(), fading.end(), id) != fading.end(); };
    uint32_t mask = 0;
    const auto cells = mm.prims.cells();
    for (size_t id = 1; id < cells.size(); ++id) {
        const Prim& p = cells[id].prim;
        // The upper bound keeps the shift below within 32 bits.
        if (p.type != PrimTypeText || p.text_index < 0 || p.text_index > 31) continue;
        const uint32_t bit = uint32_t{1} << p.text_index;
        if (mask & bit) continue;
        int32_t at = static_cast<int32_t>(id);
        // Climbs from the text prim through its parents. The step bound ends the climb even when
        // the parent links form a ring, and a negative or too large id ends it as well.
        for (size_t steps = 0; steps <= cells.size() && at >= 0 && at < static_cast<int32_t>(cells.size()); ++steps) {
            if (is_fading(at)) {
                mask |= bit;
                break;
            }
            at = cells[static_cast<size_t>(at)].prim.parent;
        }
    }
    return mask;
}

namespace {

// Whether shaped text is wrapped to the screen now (a canvas, translations displayed).
bool wraps_to_screen(const TextManager& tm) {
    return tm.canvas_width >= 1 && tm.translation.is_active() && tm.translation.mode != TranslationMode::Original;
}

// For every drawn text prim showing a slot (slot `only` when given) whose drawn ancestors put it on the
// screen: take(slot, width of the text from there to the right edge).
template <class Take>
void for_each_wrap_width(const motion_manager::MotionManager& mm, std::optional<uint32_t> only, Take take) {
    // Bounds the climb when parent links form a ring; ancestors past the 64th neither shift nor
    // hide the text.
    constexpr uint32_t kAncestorLimit = 64;
    const int64_t canvas = mm.text_manager.canvas_width;
    const auto cells = mm.prims.cells();
    auto valid = [&](int32_t id) { return id >= 0 && static_cast<size_t>(id) < cells.size(); };
    for (size_t id = 1; id < cells.size(); ++id) {
        const Prim& p = cells[id].prim;
        if (p.type != PrimTypeText || !p.draw || p.text_index < 0 || p.text_index >= static_cast<int32_t>(kTextSlotCount))
            continue;
        if (only && p.text_index != static_cast<int32_t>(*only)) continue;
        int64_t x = p.x;
        bool shown = true;
        int32_t at = p.parent;
        for (uint32_t steps = 0; steps < kAncestorLimit && valid(at); ++steps) {
            const Prim& a = cells[static_cast<size_t>(at)].prim;
            if (!a.draw) {
                shown = false;
                break;
            }
            x += a.x;
            at = a.parent;
        }
        if (!shown || x < 0 || x >= canvas) continue;
        // On a canvas of 1280, text at x 100 gets 1280 - 100 - 16 = 1164. At x 1240 only 40 pixels
        // remain, so it gets the floor of 32; with 49 remaining the formula takes over and gives
        // 33.
        const int64_t width = canvas - x < 49 ? 32 : canvas - x - 16;
        if (width < 65536) take(static_cast<uint32_t>(p.text_index), static_cast<uint32_t>(width));
    }
}

// One picture serves all prims that show the slot, so the narrowest width wins: text wrapped for
// it also fits where there is more room.
void keep_smallest(std::optional<uint32_t>& best, uint32_t width) {
    if (!best || width < *best) best = width;
}

VoidResult refresh_slot_at_width(motion_manager::MotionManager& mm, uint32_t n, GlyphProvider* glyphs, bool force,
                                 std::optional<uint32_t> wrap_width);

}  // namespace

std::optional<uint32_t> slot_wrap_width(const motion_manager::MotionManager& mm, uint32_t n) {
    if (n >= kTextSlotCount || !wraps_to_screen(mm.text_manager)) return std::nullopt;
    std::optional<uint32_t> best;
    for_each_wrap_width(mm, n, [&](uint32_t, uint32_t width) { keep_smallest(best, width); });
    return best;
}

SlotWrapWidths slot_wrap_widths(const motion_manager::MotionManager& mm) {
    SlotWrapWidths widths;
    if (!wraps_to_screen(mm.text_manager)) return widths;
    for_each_wrap_width(mm, std::nullopt, [&](uint32_t slot, uint32_t width) { keep_smallest(widths[slot], width); });
    return widths;
}

void refresh_all_text_slots(motion_manager::MotionManager& mm, GlyphProvider* glyphs, bool force) {
    const uint32_t mask = fading_text_slot_mask(mm);
    const SlotWrapWidths widths = slot_wrap_widths(mm);
    for (uint32_t n = 0; n < kTextSlotCount; ++n) {
        // An error of one slot is dropped so that the slots after it are still refreshed.
        if ((mask & (uint32_t{1} << n)) == 0) (void)refresh_slot_at_width(mm, n, glyphs, force, widths[n]);
    }
}

VoidResult refresh_text_slot(motion_manager::MotionManager& mm, uint32_t n, GlyphProvider* glyphs, bool force,
                             uint32_t skip_mask) {
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    if (n >= kTextSlotCount || (skip_mask & (uint32_t{1} << n)) != 0) return {};
    // Fading is not looked up here; a caller that wants fading slots left alone passes their bits
    // in `skip_mask`.
    return refresh_slot_at_width(mm, n, glyphs, force, slot_wrap_width(mm, n));
}

namespace {

VoidResult refresh_slot_at_width(motion_manager::MotionManager& mm, uint32_t n, GlyphProvider* glyphs, bool force,
                                 std::optional<uint32_t> wrap_width) {
    TextManager& tm = mm.text_manager;
    // Declared outside the block so that the counter measures the rasterising alone and not the
    // upload.
    RasterOutcome outcome;
    {
        perf::PerfScope scope(kRefreshCounter);
        outcome = rasterize_slot_if_needed(tm, n, glyphs, mm.gaiji, force, wrap_width);
    }
    const auto g = static_cast<uint16_t>(kTextGraphBase + n);
    if (std::holds_alternative<RasterUnchanged>(outcome)) return {};
    if (const auto* failed = std::get_if<RasterFailed>(&outcome)) return Error(failed->message);
    if (std::holds_alternative<RasterCleared>(outcome)) {
        // A graph that is already empty is left untouched, so a slot that stays blank does not
        // mark its prims as changed again.
        if (mm.graphs[g].image) {
            mm.release_graph(g);
            mm.prims.mark_graph_users_changed(g);
        }
        return {};
    }
    const auto& ready = std::get<RasterReady>(outcome);
    TextSlot& slot = tm.slots[n];
    // Must come before the load, since it compares the size the graph has now with the new one.
    queue_if_resized(mm, g, ready.raster_w, ready.raster_h);
    if (!slot.active || slot.shown_raster.empty()) return {};
    const auto origin_x = static_cast<uint32_t>(std::max(ready.trim_x, 0));
    const auto origin_y = static_cast<uint32_t>(std::max(ready.trim_y, 0));
    // While typing goes on the slot keeps its pixels: `reveal` adds the next columns to this same
    // buffer.
    if (!ready.finished) {
        TRY(mm.graphs[g].load_from_slice(slot.shown_raster, ready.raster_w, ready.raster_h, ready.box_w, ready.box_h,
                                         ready.raster_scale, origin_x, origin_y));
    } else {
        // Handed over whole; a failed upload leaves the graph and the slot's picture as they were.
        std::vector<uint8_t> pixels = std::move(slot.shown_raster);
        // A moved-from vector has no specified content; the assignment makes sure that later
        // `empty()` tests see it as empty.
        slot.shown_raster = {};
        auto loaded = mm.graphs[g].load_from_buff(std::move(pixels), ready.raster_w, ready.raster_h, ready.box_w,
                                                  ready.box_h, ready.raster_scale, origin_x, origin_y);
        if (!loaded) {
            // With the shown pixels gone and picture_in_graph unset, the dirty flag lets the next
            // refresh in and it lays the text out again.
            slot.dirty = true;
            return loaded;
        }
        // Tells the rasteriser that an empty shown_raster means handed over rather than missing;
        // without it a dirty slot would be laid out again.
        slot.picture_in_graph = true;
        // The full raster and the glyph boxes serve only `reveal`, which has nothing left to copy
        // once typing is done.
        if (slot.typing_done()) {
            slot.full_raster = {};
            slot.glyph_boxes.clear();
            slot.revealed_units = std::min(slot.total_units, slot.revealed_units);
        }
    }
    mm.prims.mark_graph_users_changed(g);
    return {};
}

}  // namespace

}  // namespace lumo::subsystem::resources::text_manager::inline layout

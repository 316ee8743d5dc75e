// The per-frame text update: advances the typing of all 32 slots, lays out and rasterises the slots
// that need it and puts each slot's picture into its graph buffer (0xFE0 + slot), then reports the
// script threads whose text wait is over. The text syscalls also refresh a slot at once after they
// change it. A slot whose text prims are fading out keeps its old picture.
#pragma once

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/text_manager/fonts/glyphs.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline layout {

// Performance counters of the typing step and of one slot refresh.
inline constexpr size_t kTypingCounter = 14;
inline constexpr size_t kRefreshCounter = 15;

// One frame: `elapsed_ms` below 0 completes every active, unpaused slot at once; otherwise typing
// advances at `default_speed` (for slots whose speed is negative) and `click` releases click waits.
// Refresh errors are dropped. Gives the threads whose text waits ended. `glyphs` may be null (nothing
// is drawn).
std::vector<uint32_t> update_text_frame(motion_manager::MotionManager& mm, int64_t elapsed_ms, int32_t default_speed,
                                        bool click, GlyphProvider* glyphs);

// Bit n set when a text prim showing slot n, or one of its ancestors, runs a fading-out alpha motion.
uint32_t fading_text_slot_mask(const motion_manager::MotionManager& mm);

// The layout width of shaped text in slot n while translations are displayed: over the drawn text
// prims showing the slot whose drawn ancestors put them at x in 0..canvas width - 1, the smallest of
// canvas width - x - 16 (32 when fewer than 49 pixels remain); none otherwise.
std::optional<uint32_t> slot_wrap_width(const motion_manager::MotionManager& mm, uint32_t n);
// `slot_wrap_width` of every slot, from one walk over the prims.
using SlotWrapWidths = std::array<std::optional<uint32_t>, kTextSlotCount>;
SlotWrapWidths slot_wrap_widths(const motion_manager::MotionManager& mm);

// Rasterises slot n if needed (always with `force`) and uploads its picture into graph 0xFE0 + n;
// nothing for n above 31 or with bit n set in `skip_mask`.
VoidResult refresh_text_slot(motion_manager::MotionManager& mm, uint32_t n, GlyphProvider* glyphs, bool force,
                             uint32_t skip_mask);
// `refresh_text_slot` of slots 0..31 in order (errors dropped), skipping the slots whose text prims fade
// out; the fading mask and the wrap widths are found once for all of them.
void refresh_all_text_slots(motion_manager::MotionManager& mm, GlyphProvider* glyphs, bool force);

}  // namespace lumo::subsystem::resources::text_manager::inline layout

// Slot layout and rasterising: breaks a slot's markup items into lines (kinsoku: characters that may
// not start a line may run into the hanging margin; Latin words wrap whole), places characters, ruby
// and gaiji, draws them into a full-size RGBA raster, counts the reveal units (one per canvas-pixel
// column of a glyph's inked width) and prepares either the finished picture (no typing) or the empty
// picture that typing fills column by column.
//
// Measurements are in box units (canvas pixels at the text scale); drawing is in raster pixels (box
// units times the raster scale, capped so that the raster stays within 4096 pixels).
#pragma once

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/text_manager.h"
#include "engine/subsystem/resources/text_manager/fonts/glyphs.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <variant>

namespace lumo::subsystem::resources::text_manager::inline layout {

// The raster's larger side is kept within this many pixels.
inline constexpr uint32_t kMaxRasterSide = 4096;

struct RasterUnchanged {};
struct RasterCleared {};
struct RasterReady {
    uint32_t raster_w = 0, raster_h = 0;
    uint32_t box_w = 0, box_h = 0;
    int32_t trim_x = 0, trim_y = 0;
    float raster_scale = 1.0f;
    bool finished = false;
};
struct RasterFailed {
    std::string message;
};
using RasterOutcome = std::variant<RasterUnchanged, RasterCleared, RasterReady, RasterFailed>;

// Lays the slot out again when it is marked (or always with `force`) and reports its shown raster.
// A translated text (while the translation display is active) and a text without a translation that
// holds a complex-script character take the shaped path (text_manager/shaped_raster.h); every other
// text the markup layout.
// `glyphs` may be null (nothing is drawn). `wrap_width` (canvas pixels) narrows the shaped layout only.
RasterOutcome rasterize_slot_if_needed(TextManager& manager, uint32_t id, GlyphProvider* glyphs,
                                       const motion_manager::GaijiTable& gaiji, bool force,
                                       std::optional<uint32_t> wrap_width = std::nullopt);

// One layout at text scale `scale`; whether the text overflowed the box, or an error message.
Result<bool> layout_and_raster(TextSlot& slot, GlyphProvider* glyphs, const motion_manager::GaijiTable& gaiji,
                               float scale);

// The raster scale of the slot: its high-density scale, capped so the larger box side stays within
// kMaxRasterSide raster pixels.
float raster_scale(const TextSlot& slot);

// ---- steps both layouts share

// Whether the slot counted as fully shown before a new layout (no typing, or every unit visible).
bool slot_was_complete(const TextSlot& slot);
// The full raster's size at raster scale `rs` (each side at least the box side, at most kMaxRasterSide).
std::pair<uint32_t, uint32_t> slot_raster_size(const TextSlot& slot, float rs);
// Drops both rasters and the glyph boxes; zeroes the revealed units, trim and raster size.
void drop_slot_output(TextSlot& slot);
// Takes a drawn full raster of `units` reveal units: a slot without typing keeps the picture cropped to
// its ink (one pixel around it); a typing slot keeps the full raster and an empty shown raster that
// `reveal` fills.
void finish_slot_raster(TextSlot& slot, std::vector<uint8_t> full, uint32_t W, uint32_t H, bool was_complete,
                        uint64_t units);

// Width limit of a line that `next` would continue: the box width for characters that may not start a
// line, else the box width less the hanging margin; 0 without a box width.
int32_t line_limit_for(const TextSlot& slot, char32_t next);

// Whether the character may not start a line (the built-in set; the slot's own characters aside).
bool is_no_line_start(char32_t c);

// Copies the newly visible units from the full raster into the shown raster.
void reveal(TextSlot& slot);

// The gaiji entry for a name at a text size: the exact size, else the nearest size with that name.
const motion_manager::GaijiTable::value_type* find_gaiji(const motion_manager::GaijiTable& table,
                                                        const std::string& name, int32_t size);

}  // namespace lumo::subsystem::resources::text_manager::inline layout

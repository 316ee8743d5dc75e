// Shaping of one font run (text that one face renders, in one direction) into positioned glyphs. The
// only place that calls HarfBuzz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

struct ShapedGlyph {
    uint32_t glyph_id = 0;  // glyph index in the face
    float x_advance = 0;    // pixels
    float x_offset = 0;     // pixels, from the pen
    float y_offset = 0;     // pixels, upward positive
};

// The HarfBuzz scale for a pixel size: px × 64 rounded half away from zero, clamped to [64, 4194304].
int32_t harfbuzz_scale(float px);

// The glyphs of a run in HarfBuzz's output order (visual order for a right-to-left run); absent when
// px is not a finite positive number, the text or the font is empty, or HarfBuzz gives nothing.
// Nothing survives the call: the font bytes are read in place, never copied.
std::optional<std::vector<ShapedGlyph>> shape_with_harfbuzz(std::span<const uint8_t> font_data,
                                                            uint32_t face_index, std::string_view text,
                                                            bool rtl, float px);
// The same over font bytes that are shared: the parsed face (with the tables HarfBuzz loads as it
// shapes) is kept with a reference to the bytes, for the most recently used few faces, so shaping
// again with the same bytes does not parse them again. A kept face whose bytes nobody else holds any
// more is dropped at the next call (or by `release_unused_shaping_faces`): the cache never keeps a
// font file alive on its own for long.
std::optional<std::vector<ShapedGlyph>> shape_with_harfbuzz_shared(const std::shared_ptr<const std::vector<uint8_t>>& font_data,
                                                            uint32_t face_index, std::string_view text,
                                                            bool rtl, float px);

// Drops the kept faces whose bytes only the cache holds (a font no longer used).
void release_unused_shaping_faces();
// The number of kept faces.
size_t kept_shaping_faces();

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

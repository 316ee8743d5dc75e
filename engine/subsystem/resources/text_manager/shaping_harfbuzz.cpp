/*
 * Turns one run of UTF-8 text into positioned glyphs with HarfBuzz for a given font, size and
 * direction. The pixel size becomes a fixed-point scale of 64 units per pixel, and the advances
 * and offsets are divided by 64 again, so callers get pixels. The HarfBuzz objects are created and
 * released within one call, with nothing cached between calls. Rejected input, a failed creation
 * and an empty glyph run all come back as nullopt.
 */
#include "engine/subsystem/resources/text_manager/shaping_harfbuzz.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo::subsystem::resources::text_manager {

int32_t harfbuzz_scale(float px) {
    double scaled = std::round(static_cast<double>(px) * 64.0);  // halves away from zero
    // Keeps the scale between 1 and 65536 pixels: 16.5 gives 1056, while 0.25 gives 16 before the
    // clamp and 64 after it.
    return static_cast<int32_t>(std::clamp(scaled, 64.0, 4194304.0));
}

std::optional<std::vector<ShapedGlyph>> shape_with_harfbuzz(std::span<const uint8_t> font_data,
                                                            uint32_t face_index, std::string_view text,
                                                            bool rtl, float px) {
    if (!std::isfinite(px) || px <= 0 || text.empty() || font_data.empty()) return std::nullopt;
    if (font_data.size() > std::numeric_limits<uint32_t>::max() ||
        text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }

    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font_data.data()),
                                     static_cast<unsigned>(font_data.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    if (blob == nullptr) return std::nullopt;
    hb_face_t* face = hb_face_create(blob, face_index);
    // The face holds its own reference to the blob, as the font does to the face, so ours can go
    // at once.
    hb_blob_destroy(blob);
    if (face == nullptr) return std::nullopt;
    hb_font_t* font = hb_font_create(face);
    hb_face_destroy(face);
    if (font == nullptr) return std::nullopt;
    hb_ot_font_set_funcs(font);
    int32_t scale = harfbuzz_scale(px);
    hb_font_set_scale(font, scale, scale);

    hb_buffer_t* buffer = hb_buffer_create();
    if (buffer == nullptr) {
        hb_font_destroy(font);
        return std::nullopt;
    }
    int length = static_cast<int>(text.size());
    hb_buffer_add_utf8(buffer, text.data(), length, 0, length);
    // Set before the guess, which fills in only properties still unset: script and language are
    // guessed, the direction stands.
    hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);

    unsigned info_count = 0;
    unsigned position_count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &info_count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &position_count);
    unsigned n = std::min(info_count, position_count);
    std::optional<std::vector<ShapedGlyph>> glyphs;
    if (infos != nullptr && positions != nullptr && n > 0) {
        constexpr float kUnit = 1.0f / 64.0f;
        glyphs.emplace();
        glyphs->reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            // After hb_shape, `codepoint` holds a glyph index of the face, not a character.
            glyphs->push_back({infos[i].codepoint, static_cast<float>(positions[i].x_advance) * kUnit,
                               static_cast<float>(positions[i].x_offset) * kUnit,
                               static_cast<float>(positions[i].y_offset) * kUnit});
        }
    }
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    return glyphs;
}

}  // namespace lumo::subsystem::resources::text_manager

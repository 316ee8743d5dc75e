// Measuring and rasterising one line of shaped text: the text is cleaned of invisible format
// characters, split into bidirectional runs in visual order and those into font runs of the fallback
// chain, and each font run is shaped by HarfBuzz. Without any font the width is the no-font estimate
// (characters × size × 0.6), so line breaking stays deterministic on a machine without fonts.
#pragma once

#include "engine/subsystem/resources/text_manager/shaping/config.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

// The text without U+00AD, U+200B, U+200E, U+200F, U+202A..U+202E, U+2060, U+2066..U+2069, U+FEFF.
std::string strip_invisible_chars(std::string_view text);

// The line's width in layout units at `size`, shaped at size × scale (scale clamped to [1, 4]).
float measure_text_width(const ShapingFontConfig& config, std::string_view text, bool rtl,
                         const std::string* locale, float size, float scale);

// The line as a cropped coverage image (cached per configuration); none when nothing is inked or
// there is no font.
std::optional<ShapedLine> render_shaped_line(const ShapingFontConfig& config, std::string_view text, bool rtl,
                                             const std::string* locale, float size, float scale);

struct CoverageImage {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The image grown by a disc of radius r (offsets with dx² + dy² <= r × (r + 1)), r pixels larger on
// every side; an unchanged copy for r, width or height 0.
CoverageImage dilate_coverage(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t r);

// SipHash-1-3 with a zero key (the shaped-line cache's key).
uint64_t siphash13(std::span<const uint8_t> bytes);

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

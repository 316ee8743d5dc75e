// Line wrapping for shaped text: a text broken into lines whose measured width fits a box, at spaces,
// between CJK characters (never before their closing punctuation), around bracket groups and, for a
// word wider than the box, between characters.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

// The width of a candidate line in layout units (the shaped width for one font configuration,
// direction, locale and size).
using MeasureLine = std::function<float(std::string_view)>;

// The lines of `text` for a box `max_width` wide; the wrap width is at least `size` and at least 8.
// Line feeds end lines; an empty line is kept once a line exists. Every candidate is measured afresh.
std::vector<std::string> wrap_lines(std::string_view text, float size, float max_width, const MeasureLine& measure);

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

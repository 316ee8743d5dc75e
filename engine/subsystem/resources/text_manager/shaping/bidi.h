// Text direction for shaped text: the paragraph direction of a line, the character classes that
// shaping, font choice and line breaking need, and the split of a line into runs of one direction in
// visual order (a simplified bidirectional algorithm: run levels only, no bracket mirroring).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

// Hebrew, Arabic and their supplements and presentation forms.
bool is_strong_rtl(char32_t c);
// The CJK ranges of shaped text (radicals to katakana, ideographs, compatibility ideographs,
// half/full-width forms, the supplementary ideograph planes).
bool is_shaping_cjk(char32_t c);
// A–Z, a–z, and from U+00AA up every code point with the Unicode Alphabetic property.
bool is_letter(char32_t c);
// Combining marks and the zero-width (non-)joiners, which stay with the character before them.
bool is_combining_mark(char32_t c);

// Whether a locale tag ("ar-EG", " fa_IR ") names a language written right to left.
bool language_is_rtl(std::string_view locale);

// The paragraph direction of a line (true: right to left): the first strong right-to-left character
// or non-CJK letter decides; with neither, the locale tag when there is one, else left to right.
bool detect_rtl(std::string_view text, const std::string* locale = nullptr);

struct BidiRun {
    std::string text;  // UTF-8, characters in logical order
    bool rtl = false;
};

// The runs of one direction of a line, in visual order (left to right on screen). Characters inside
// a run stay in logical order; the shaper orders a right-to-left run's glyphs.
std::vector<BidiRun> split_bidi_runs(std::string_view text, bool rtl_paragraph);

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

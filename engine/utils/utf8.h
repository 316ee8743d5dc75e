// UTF-8 well-formedness, decoding and Unicode white space, shared by every module that takes text from
// outside.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumo::utils {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty), or 0 when it is
// malformed; `consumed` is then the length of its maximal well-formed prefix (at least 1), which one
// U+FFFD replaces.
size_t utf8_sequence(std::span<const uint8_t> s, size_t& consumed);

// The code point at `i` (a malformed part reads as one U+FFFD); advances `i` past it.
char32_t next_code_point(std::string_view s, size_t& i);

// The text with every malformed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end (trimming stops at a malformed part).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace lumo::utils

/*
 * Checks, decodes, repairs, encodes and trims UTF-8 text. `utf8_sequence` holds the rules of
 * well-formedness, and the validity check, the decoder and the lossy copy walk the text by the
 * lengths it returns. Trimming relies on the decoder at both ends, so a malformed part reads as
 * U+FFFD, which is not white space, and stops it.
 */
#include "engine/utils/utf8.h"

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

size_t utf8_sequence(std::span<const uint8_t> s, size_t& consumed) {
    const uint8_t b0 = s[0];
    if (b0 < 0x80) return 1;
    size_t need = 0;
    // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong forms,
    // ED lowers the upper one to shut out surrogates, and F4 does so to stay within U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) break;
        const uint8_t b = s[i];
        const uint8_t l = i == 1 ? lo : 0x80;
        const uint8_t h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (i == need + 1) return i;
    // The byte that broke the sequence is not counted: E2 82 41 gives 2, so 41 is read afresh as
    // "A".
    consumed = i;
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    const auto bytes = as_bytes(s);
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = utf8_sequence(bytes.subspan(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The code point at `i` of well-formed UTF-8 (a malformed byte reads as U+FFFD); advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
    // `i` must be below `s.size()`, because `utf8_sequence` reads the first byte without a check.
    const auto bytes = as_bytes(s);
    size_t bad = 0;
    const size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    char32_t c = 0;
    switch (n) {
        case 1: c = bytes[i]; break;
        case 2: c = (char32_t(bytes[i] & 0x1F) << 6) | (bytes[i + 1] & 0x3F); break;
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: c = (char32_t(bytes[i] & 0x0F) << 12) | (char32_t(bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F); break;
        default:
            c = (char32_t(bytes[i] & 0x07) << 18) | (char32_t(bytes[i + 1] & 0x3F) << 12) |
                (char32_t(bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
            break;
    }
    i += n;
    return c;
}

// The text with every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto bytes = as_bytes(s);
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = utf8_sequence(bytes.subspan(i), bad);
        if (n != 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1, so the loop moves on even over malformed input.
            i += bad;
        }
    }
    return out;
}

// The value's range picks the length; U+20AC falls in the three-byte case and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t next = start;
        if (!is_unicode_white_space(next_code_point(s, next))) break;
        start = next;
    }
    s.remove_prefix(start);
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to find where the last character
        // starts: for 61 E3 80 80 it goes from 3 to 1, and U+3000 is cut off whole.
        size_t begin = s.size() - 1;
        while (begin > 0 && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
        size_t at = begin;
        const char32_t c = next_code_point(s, at);
        // A character that ends before the end of the text leaves stray bytes behind it, so
        // trimming stops there too.
        if (at != s.size() || !is_unicode_white_space(c)) break;
        s.remove_suffix(s.size() - begin);
    }
    return s;
}

}  // namespace lumo::utils

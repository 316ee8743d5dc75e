// Guessing the legacy encoding of a byte string (a general facility; uchardet does the scoring).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumo::utils {

enum class CharsetGuess : uint8_t {
    Unknown,
    Ascii,
    Utf8,
    ShiftJIS,
    EucJp,
    Gbk,       // GB2312 / GBK / GB18030
    Big5,
    EucKr,
    Windows1251,
    Other,
};

// Feeds all the bytes as the last chunk and returns the most likely encoding. `tld_hint` is a
// two-letter top-level-domain hint ("jp") or empty; with `allow_utf8` false a UTF-8 or ASCII verdict is
// never reported as a legacy encoding (it stays Utf8/Ascii, which callers treat as "not that code page").
//
// uchardet is unreliable on short strings (a few kana come back as windows-1252 or as no verdict), so
// its verdict is checked against the bytes (refine_charset_guess below).
CharsetGuess detect_charset(std::span<const uint8_t> bytes, std::string_view tld_hint, bool allow_utf8);

inline CharsetGuess detect_charset(std::string_view bytes, std::string_view tld_hint, bool allow_utf8) {
    return detect_charset(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), tld_hint, allow_utf8);
}

// The checks detect_charset applies to uchardet's verdict:
// - an ASCII verdict on bytes with a byte 0x80 or above, or a UTF-8 verdict on bytes that are not valid
//   UTF-8, counts as no verdict;
// - with `allow_utf8` true, bytes that are valid UTF-8 with non-ASCII characters are Utf8;
// - an ASCII, UTF-8 or Shift_JIS verdict stands;
// - otherwise bytes that read as Shift_JIS without error, hold no half-width katakana nor user-defined
//   character, and hold a kana or Japanese punctuation character (U+3001..U+30FF) are ShiftJIS, except
//   that a GBK, Big5 or EUC-KR verdict stands unless `tld_hint` is "jp" (any ASCII case).
// GBK, Big5 and EUC-KR text practically never passes the Shift_JIS check: their common lead bytes
// (0xA1..0xDF) read as half-width katakana in Shift_JIS.
CharsetGuess refine_charset_guess(CharsetGuess verdict, std::span<const uint8_t> bytes, std::string_view tld_hint,
                                  bool allow_utf8);

// "unknown", "ASCII", "UTF-8", "Shift_JIS", "EUC-JP", "GBK", "Big5", "EUC-KR", "windows-1251", "other".
std::string_view charset_guess_name(CharsetGuess guess);

}  // namespace lumo::utils

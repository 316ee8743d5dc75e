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
CharsetGuess detect_charset(std::span<const uint8_t> bytes, std::string_view tld_hint, bool allow_utf8);

std::string_view charset_guess_name(CharsetGuess guess);

}  // namespace lumo::utils

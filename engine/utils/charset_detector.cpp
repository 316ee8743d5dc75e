// Charset guessing over uchardet, with a check of its verdict against the bytes for short strings.
//
// uchardet 0.0.7 (the library this engine builds against) needs a few dozen bytes before its
// probers commit: short Shift_JIS strings of a few kana ("はい", "ここは", "さくら") come back as
// WINDOWS-1252 or with no verdict at all, and short GBK strings come back as anything from
// ISO-8859-7 to UTF-8 (even when the bytes are not UTF-8). Script literals are short, so the verdict
// is checked against a structural test of the bytes (see the header for the rules): valid Shift_JIS
// with kana and without half-width katakana or user-defined characters is Japanese text, because
// GBK, Big5 and EUC-KR put their common characters on lead bytes 0xA1..0xDF, which Shift_JIS reads
// as half-width katakana.
#include "engine/utils/charset_detector.h"
#include "engine/utils/utf8.h"

#include "engine/utils/ascii.h"
#include "engine/utils/nls.h"

#include <uchardet.h>

#include <memory>

#include "engine/utils/forbidden.h"

namespace lumo::utils {
namespace {


CharsetGuess from_uchardet_name(std::string_view name) {
    struct Entry {
        std::string_view name;
        CharsetGuess guess;
    };
    static constexpr Entry kNames[] = {
        {"", CharsetGuess::Unknown},
        {"ASCII", CharsetGuess::Ascii},
        {"UTF-8", CharsetGuess::Utf8},
        {"SHIFT_JIS", CharsetGuess::ShiftJIS},
        {"EUC-JP", CharsetGuess::EucJp},
        {"GB18030", CharsetGuess::Gbk},
        {"GB2312", CharsetGuess::Gbk},
        {"GBK", CharsetGuess::Gbk},
        {"BIG5", CharsetGuess::Big5},
        {"EUC-KR", CharsetGuess::EucKr},
        {"UHC", CharsetGuess::EucKr},
        {"WINDOWS-1251", CharsetGuess::Windows1251},
    };
    for (const Entry& e : kNames) {
        if (ascii_iequals(name, e.name)) return e.guess;
    }
    return CharsetGuess::Other;
}

struct UchardetDeleter {
    void operator()(uchardet* ud) const { uchardet_delete(ud); }
};

CharsetGuess uchardet_verdict(std::span<const uint8_t> bytes) {
    const std::unique_ptr<uchardet, UchardetDeleter> ud(uchardet_new());
    if (!ud) return CharsetGuess::Unknown;
    if (!bytes.empty() &&
        uchardet_handle_data(ud.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()) != 0) {
        return CharsetGuess::Unknown;
    }
    uchardet_data_end(ud.get());
    const char* name = uchardet_get_charset(ud.get());
    return from_uchardet_name(name != nullptr ? std::string_view(name) : std::string_view());
}

bool has_non_ascii(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        if (b >= 0x80) return true;
    }
    return false;
}

// True when the bytes read as Shift_JIS without error, hold no half-width katakana (U+FF61..U+FF9F)
// nor user-defined character (U+E000..U+F8FF), and hold at least one kana or Japanese punctuation
// character (U+3001..U+30FF: 、。「」 and the like, hiragana, katakana).
bool is_japanese_shift_jis(std::span<const uint8_t> bytes) {
    // nls_decode would read past a UTF-8 or UTF-16 mark in another encoding; none of the marks starts
    // Shift_JIS text without half-width katakana anyway (0xFE and 0xFF are no Shift_JIS bytes, 0xBF is
    // a half-width katakana).
    if ((bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) ||
        (bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)) {
        return false;
    }
    const DecodedText d = nls_decode(Nls::ShiftJIS, bytes);
    if (d.replaced) return false;
    bool japanese = false;
    const auto* p = reinterpret_cast<const uint8_t*>(d.text.data());
    const size_t n = d.text.size();
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        if (p[i] < 0xE0) {  // two-byte UTF-8: U+0080 from the single byte 0x80
            i += 2;
            continue;
        }
        // Shift_JIS yields only BMP characters: three-byte UTF-8.
        const uint32_t cp = ((p[i] & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
        i += 3;
        if ((cp >= 0xFF61 && cp <= 0xFF9F) || (cp >= 0xE000 && cp <= 0xF8FF)) return false;
        if (cp >= 0x3001 && cp <= 0x30FF) japanese = true;
    }
    return japanese;
}

}  // namespace

CharsetGuess refine_charset_guess(CharsetGuess verdict, std::span<const uint8_t> bytes, std::string_view tld_hint,
                                  bool allow_utf8) {
    const bool non_ascii = has_non_ascii(bytes);
    CharsetGuess guess = verdict;
    if (guess == CharsetGuess::Ascii && non_ascii) guess = CharsetGuess::Unknown;
    if (guess == CharsetGuess::Utf8 && !is_valid_utf8(bytes)) guess = CharsetGuess::Unknown;
    if (allow_utf8 && non_ascii && guess != CharsetGuess::Utf8 && is_valid_utf8(bytes)) guess = CharsetGuess::Utf8;

    // A UTF-8 or ASCII verdict never turns into Shift_JIS; pure ASCII holds no Japanese either.
    if (guess == CharsetGuess::Ascii || guess == CharsetGuess::Utf8 || guess == CharsetGuess::ShiftJIS || !non_ascii) {
        return guess;
    }
    // Another multi-byte CJK verdict stands unless the hint says Japanese.
    const bool contested = guess == CharsetGuess::Gbk || guess == CharsetGuess::Big5 || guess == CharsetGuess::EucKr;
    if (contested && !ascii_iequals(tld_hint, "jp")) return guess;
    return is_japanese_shift_jis(bytes) ? CharsetGuess::ShiftJIS : guess;
}

CharsetGuess detect_charset(std::span<const uint8_t> bytes, std::string_view tld_hint, bool allow_utf8) {
    return refine_charset_guess(uchardet_verdict(bytes), bytes, tld_hint, allow_utf8);
}

std::string_view charset_guess_name(CharsetGuess guess) {
    switch (guess) {
        case CharsetGuess::Unknown: return "unknown";
        case CharsetGuess::Ascii: return "ASCII";
        case CharsetGuess::Utf8: return "UTF-8";
        case CharsetGuess::ShiftJIS: return "Shift_JIS";
        case CharsetGuess::EucJp: return "EUC-JP";
        case CharsetGuess::Gbk: return "GBK";
        case CharsetGuess::Big5: return "Big5";
        case CharsetGuess::EucKr: return "EUC-KR";
        case CharsetGuess::Windows1251: return "windows-1251";
        case CharsetGuess::Other: return "other";
    }
    return "unknown";
}

}  // namespace lumo::utils

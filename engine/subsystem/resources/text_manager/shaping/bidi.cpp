/*
 * Decides the direction of a line and cuts it into runs of one direction in the order they appear
 * on screen. detect_rtl gives the paragraph direction, which split_bidi_runs takes as input; that
 * function classifies each character, turns the classes into levels 0 to 2, settles neutral
 * characters from their neighbours and reverses groups of runs by level. The character tests are
 * lookups in constant range tables, plus ICU for letters, so there is no shared mutable state.
 */
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"

#include "engine/utils/ascii.h"
#include "engine/utils/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace lumo::subsystem::resources::text_manager::inline shaping {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

constexpr Range kStrongRtl[] = {{0x0590, 0x05FF}, {0x0600, 0x06FF}, {0x0750, 0x077F}, {0x08A0, 0x08FF},
                                {0xFB1D, 0xFB4F}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}};

constexpr Range kCjk[] = {{0x2E80, 0x2FFF}, {0x3000, 0x30FF}, {0x3400, 0x4DBF},  {0x4E00, 0x9FFF},
                          {0xF900, 0xFAFF}, {0xFF00, 0xFFEF}, {0x20000, 0x2FA1F}};

constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06ED},
    {0x0900, 0x0903}, {0x093A, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983},
    {0x09BC, 0x09BC}, {0x09BE, 0x09CD}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A01, 0x0A03},
    {0x0A3C, 0x0A51}, {0x0A81, 0x0A83}, {0x0ABC, 0x0ACD}, {0x0B01, 0x0B03}, {0x0B3C, 0x0B4D},
    {0x0B82, 0x0B82}, {0x0BBE, 0x0BCD}, {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04}, {0x0C3E, 0x0C4D},
    {0x0C81, 0x0C83}, {0x0CBC, 0x0CCD}, {0x0D00, 0x0D03}, {0x0D3B, 0x0D4D}, {0x0E31, 0x0E31},
    {0x0E33, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB3, 0x0EBC}, {0x0EC8, 0x0ECD},
    {0x102B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D},
    {0x1071, 0x1074}, {0x1082, 0x108D}, {0x108F, 0x108F}, {0x17B4, 0x17D3}, {0x17DD, 0x17DD},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D}, {0xFE20, 0xFE2F}};

enum class BidiClass : uint8_t { AN, EN, R, L, N };

BidiClass bidi_class(char32_t c) {
    // Both digit blocks lie inside the 0x0600–0x06FF entry of kStrongRtl, so they must be tested
    // first: U+0663 is AN here although is_strong_rtl gives true for it.
    if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) return BidiClass::AN;
    if (c >= U'0' && c <= U'9') return BidiClass::EN;
    if (is_strong_rtl(c)) return BidiClass::R;
    if (is_letter(c)) return BidiClass::L;
    return BidiClass::N;
}

// Separators that may join a neutral run to the number before it.
bool is_number_separator(char32_t c) {
    switch (c) {
        case U'%': case U'+': case U',': case U'-': case U'.': case U'/': case U':': case 0x00B0:
            return true;
        default:
            return false;
    }
}

struct Char {
    char32_t cp;
    size_t begin;  // byte range in the text
    size_t end;
    BidiClass cls;
    int level;
};

}  // namespace

bool is_strong_rtl(char32_t c) { return in_ranges(kStrongRtl, c); }
bool is_shaping_cjk(char32_t c) { return in_ranges(kCjk, c); }
bool is_combining_mark(char32_t c) { return in_ranges(kCombining, c); }

bool is_letter(char32_t c) {
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
    return c >= 0x00AA && c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool language_is_rtl(std::string_view locale) {
    std::string_view tag = utils::trim_unicode_white_space(locale);
    // Without a separator the whole tag is the primary part. It is compared as a whole, so "ar-EG"
    // matches "ar" but "arx" does not.
    std::string_view primary = tag.substr(0, tag.find_first_of("_-"));
    if (primary.empty()) return false;
    for (const char* rtl : {"ar", "he", "iw", "fa", "ur", "ps", "yi"}) {
        if (utils::ascii_iequals(primary, rtl)) return true;
    }
    return false;
}

bool detect_rtl(std::string_view text, const std::string* locale) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = utils::next_code_point(text, i);
        if (is_strong_rtl(c)) return true;
        // Digits, punctuation and CJK letters leave the question open and the scan goes on: a CJK
        // word followed by a Hebrew one gives true.
        if (is_letter(c) && !is_shaping_cjk(c)) return false;
    }
    return locale != nullptr && language_is_rtl(*locale);
}

std::vector<BidiRun> split_bidi_runs(std::string_view text, bool rtl_paragraph) {
    std::vector<BidiRun> runs;
    if (text.empty()) return runs;

    std::vector<Char> chars;
    bool any_rtl = false;
    for (size_t i = 0; i < text.size();) {
        size_t begin = i;
        char32_t c = utils::next_code_point(text, i);
        any_rtl = any_rtl || is_strong_rtl(c);
        chars.push_back({c, begin, i, BidiClass::N, 0});
    }
    // With no right-to-left character in a left-to-right paragraph every level would come out as
    // 0, so the whole text is one run.
    if (!any_rtl && !rtl_paragraph) {
        runs.push_back({std::string(text), false});
        return runs;
    }

    const int p = rtl_paragraph ? 1 : 0;
    const int strong_ltr = rtl_paragraph ? 2 : 0;
    for (Char& ch : chars) {
        ch.cls = bidi_class(ch.cp);
        // Numbers share the level of left-to-right letters. In a left-to-right paragraph the
        // levels are 0 and 1; in a right-to-left one, 1 is the base and 2 marks left-to-right text
        // inside it.
        ch.level = ch.cls == BidiClass::R ? 1 : ch.cls == BidiClass::N ? p : strong_ltr;
    }
    for (size_t i = 1; i < chars.size(); ++i) {
        if (is_combining_mark(chars[i].cp)) chars[i].level = chars[i - 1].level;
    }

    // Neutral runs take the level around them, or join a number through its separators.
    for (size_t k = 0; k < chars.size();) {
        if (chars[k].cls != BidiClass::N) {
            ++k;
            continue;
        }
        size_t e = k;
        bool all_separators = true;
        while (e < chars.size() && chars[e].cls == BidiClass::N) {
            all_separators = all_separators && is_number_separator(chars[e].cp);
            ++e;
        }
        int before = k == 0 ? p : chars[k - 1].level;
        int level;
        // Equal levels on both sides win: the colon of "12:30" in a right-to-left paragraph stands
        // between 2 and 2 and gets 2. A run at the start of the text takes p, which is what before
        // holds then.
        if (k == 0 || (e < chars.size() && chars[e].level == before)) {
            level = before;
        } else if (before == 2 && all_separators) {
            // Separators after level 2 text that is not followed by level 2 go by their first
            // character: in a right-to-left paragraph the % of a final "12%" stays at 2 with the
            // digits, while the colon of a final "12:" falls back to 1.
            level = (chars[k].cp == U'%' || chars[k].cp == 0x00B0) ? 2 : p;
        } else {
            level = p;
        }
        for (size_t j = k; j < e; ++j) chars[j].level = level;
        k = e;
    }

    struct LevelRun {
        size_t begin;
        size_t end;
        int level;
    };
    std::vector<LevelRun> level_runs;
    int max_level = 0;
    for (const Char& ch : chars) {
        if (level_runs.empty() || level_runs.back().level != ch.level) {
            level_runs.push_back({ch.begin, ch.end, ch.level});
        } else {
            level_runs.back().end = ch.end;
        }
        max_level = std::max(max_level, ch.level);
    }
    // Each pass reverses every unbroken stretch of runs at level n or higher. Hebrew, Latin,
    // Hebrew in a right-to-left paragraph has levels 1, 2, 1: pass 2 reverses the Latin run alone,
    // pass 1 all three, so the last Hebrew run comes first on screen and the Latin one stays in
    // the middle.
    for (int n = max_level; n >= 1; --n) {
        for (size_t i = 0; i < level_runs.size();) {
            if (level_runs[i].level < n) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < level_runs.size() && level_runs[j].level >= n) ++j;
            std::reverse(level_runs.begin() + static_cast<std::ptrdiff_t>(i),
                         level_runs.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
        }
    }
    for (const LevelRun& r : level_runs) {
        runs.push_back({std::string(text.substr(r.begin, r.end - r.begin)), (r.level % 2) != 0});
    }
    return runs;
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

/*
 * Assigns the characters of a line to the fonts of a fallback chain and joins neighbours with the
 * same font into runs. For each character split_font_runs makes a series of searches that end with
 * coverage alone; the earlier ones also weigh the preferred font, layout tables for the scripts
 * is_complex_script lists, and the collection face cjk_face_number names. font_has_layout_tables
 * supplies the layout flag when a file is loaded. Nothing is stored between calls.
 */
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"

#include "engine/subsystem/resources/text_manager/fonts/table_directory.h"
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/utils/ascii.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <functional>

namespace lumo::subsystem::resources::text_manager::inline shaping {
namespace {

// Faces of a collection looked at for layout tables.
constexpr uint32_t kLayoutTableFaces = 16;

bool is_hangul(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

bool font_has_layout_tables(std::span<const uint8_t> data) {
    if (data.size() < 12) return false;
    for (uint64_t offset : face_directories(data, kLayoutTableFaces)) {
        const auto dir = TableDirectory::at(data, offset);
        if (dir && dir->has_any({"GSUB", "GPOS", "mort", "morx"})) return true;
    }
    return false;
}

bool is_complex_script(char32_t c) {
    return (c >= 0x0590 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF) ||
           (c >= 0x0900 && c <= 0x0EFF) || (c >= 0x0F00 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
           (c >= 0xFB1D && c <= 0xFB4F) || (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// Hangul comes before the locale, so it gives 1 even under "ja". The tests for 3 look anywhere in
// the tag and must come before "zh": "zh-Hant-TW" gives 3, "zh-CN" gives 2. The result is a face
// index within a font file; -1 means no preference.
int cjk_face_number(char32_t c, std::string_view locale) {
    const std::string tag = utils::ascii_lower(locale);
    std::string_view t = tag;
    if (is_hangul(c) || t.starts_with("ko")) return 1;
    if (t.find("hant") != std::string_view::npos || t.find("tw") != std::string_view::npos ||
        t.find("hk") != std::string_view::npos) {
        return 3;
    }
    if (t.starts_with("zh")) return 2;
    if (t.starts_with("ja")) return 0;
    return -1;
}

std::vector<FontRun> split_font_runs(const std::vector<FallbackFont>& chain, std::string_view text,
                                     const std::string* locale) {
    std::vector<FontRun> runs;
    if (chain.empty()) return runs;
    const std::string_view tag = locale != nullptr ? std::string_view(*locale) : std::string_view();

    auto first = [&](const std::function<bool(const FallbackFont&)>& accept) -> std::optional<size_t> {
        for (size_t i = 0; i < chain.size(); ++i) {
            if (accept(chain[i])) return i;
        }
        return std::nullopt;
    };

    for (size_t i = 0; i < text.size();) {
        size_t begin = i;
        char32_t c = utils::next_code_point(text, i);
        std::string_view bytes = text.substr(begin, i - begin);
        // A mark stays in the run of its base even if that font lacks it, since the shaper can
        // only combine what it gets together. At the start of the text it is matched like other
        // characters.
        if ((is_combining_mark(c) || c == 0x200C || c == 0x200D) && !runs.empty()) {
            runs.back().text.append(bytes);
            continue;
        }
        const bool complex = is_complex_script(c);
        auto has = [c](const FallbackFont& f) { return f.font.face && covers(f.font, c); };
        // For an Arabic letter, a custom font that covers it but has no layout tables is passed
        // over here; a later font with them wins, and the custom one gets its chance only in the
        // last search.
        std::optional<size_t> chosen =
            first([&](const FallbackFont& f) { return f.preferred && has(f) && (!complex || f.has_layout_tables); });
        if (!chosen) {
            int number = cjk_face_number(c, tag);
            if (number >= 0) {
                chosen = first([&](const FallbackFont& f) {
                    return !f.preferred && f.face_index == static_cast<uint32_t>(number) &&
                           (!complex || f.has_layout_tables) && has(f);
                });
            }
        }
        if (!chosen && complex) chosen = first([&](const FallbackFont& f) { return f.has_layout_tables && has(f); });
        if (!chosen) chosen = first(has);
        // With no covering font the character goes to the first face of the chain instead of being
        // dropped.
        size_t index = chosen.value_or(0);
        if (!runs.empty() && runs.back().chain_index == index) {
            runs.back().text.append(bytes);
        } else {
            // The run points into chain, so chain must outlive the result and must not be resized
            // meanwhile.
            runs.push_back({&chain[index], index, std::string(bytes)});
        }
    }
    return runs;
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

// Face choice and gaiji lookup: the per-layout chain of faces of a font id that picks a face with a
// glyph for each character, and the table of gaiji images found by name and size.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

// Whether a code point lies in the CJK ranges the CJK fallbacks serve (CJK radicals, punctuation,
// kana, ideographs, compatibility and half/full-width forms, kana supplements, the ideograph
// extensions); Bopomofo, Hangul compatibility jamo, Kanbun and Hangul syllables are not in them.
bool is_cjk_code_point(char32_t c);

// Built for one font id at the start of a layout and dropped after it; holds shared references only.
struct FontChain {
    // Tried for CJK code points (empty for game fonts and with a dedicated font).
    std::vector<FontFaceRef> cjk_fallbacks;
    // Tried for every code point: custom fonts, system fallbacks, then the four built-in faces.
    std::vector<FontFaceRef> general_fallbacks;
    FontFaceRef primary;

    static FontChain build(const FontRegistry& registry, int32_t font_id);

    // The primary face when it covers c; else for a CJK code point the first CJK fallback that covers
    // it; else the first general fallback that covers it; else the primary face. Null only in a
    // registry without faces.
    const FontFaceRef& face_for(char32_t c) const;
};

// Gaiji images by name (compared byte for byte) and the text size they were made for. `Entry` is the
// decoded image record of the text manager.
template <typename Entry>
class GaijiTable {
public:
    void insert(std::string name, uint8_t size, Entry entry) { entries_[std::move(name)][size] = std::move(entry); }

    const Entry* get_exact(std::string_view name, uint8_t size) const {
        auto it = entries_.find(name);
        if (it == entries_.end()) return nullptr;
        auto e = it->second.find(size);
        return e == it->second.end() ? nullptr : &e->second;
    }

    // The entry whose size is closest; of two equally far the smaller size.
    const Entry* get_nearest(std::string_view name, uint8_t size) const {
        auto it = entries_.find(name);
        if (it == entries_.end()) return nullptr;
        const Entry* best = nullptr;
        int best_distance = 0;
        for (const auto& [entry_size, entry] : it->second) {
            const int distance = entry_size > size ? entry_size - size : size - entry_size;
            if (!best || distance < best_distance) {
                best = &entry;
                best_distance = distance;
            }
        }
        return best;
    }

    const std::map<std::string, std::map<uint8_t, Entry>, std::less<>>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    std::map<std::string, std::map<uint8_t, Entry>, std::less<>> entries_;
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

/*
 * Builds the ordered list of faces for a font id and picks from it the first face that has a glyph
 * for a character. build copies shared references out of the registry, so face_for works on the
 * chain alone, and the order of the lists is the order of preference.
 */
#include "engine/subsystem/resources/text_manager/fonts/face_choice.h"

#include <array>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 12> kCjkRanges = {{
    {0x2E80, 0x2EFF},
    {0x3000, 0x30FF},
    {0x31C0, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xF900, 0xFAFF},
    {0xFE10, 0xFE1F},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFFEF},
    {0x1B000, 0x1B16F},
    {0x20000, 0x2A6DF},
    {0x2A700, 0x2EBEF},
    {0x30000, 0x3134F},
}};

// A null face covers nothing, so face_for can test empty slots without checking them first.
bool covers(const FontFaceRef& face, char32_t c) { return face && face->covers(c); }

}  // namespace

bool is_cjk_code_point(char32_t c) {
    for (auto [lo, hi] : kCjkRanges)
        if (c >= lo && c <= hi) return true;
    return false;
}

FontChain FontChain::build(const FontRegistry& registry, int32_t font_id) {
    FontChain chain;
    chain.primary = registry.primary_face(font_id);
    for (const auto* list : {&registry.custom_fonts, &registry.system_fallbacks})
        for (const FontEntry& e : *list) chain.general_fallbacks.push_back(e.face);
    const bool builtin_id = font_id <= -2 && font_id >= -5;
    const bool current_not_custom = font_id == -1 && !registry.custom_font_named(registry.current_font_name);
    // Copied before the built-in faces are appended below, so the CJK list holds custom fonts and
    // system fallbacks only.
    if (!registry.dedicated && (builtin_id || current_not_custom)) chain.cjk_fallbacks = chain.general_fallbacks;
    for (const FontFaceRef& f : {registry.gothic, registry.mincho, registry.pgothic, registry.pmincho})
        if (f) chain.general_fallbacks.push_back(f);
    return chain;
}

const FontFaceRef& FontChain::face_for(char32_t c) const {
    if (covers(primary, c)) return primary;
    if (is_cjk_code_point(c))
        for (const FontFaceRef& f : cjk_fallbacks)
            if (covers(f, c)) return f;
    for (const FontFaceRef& f : general_fallbacks)
        if (covers(f, c)) return f;
    // With no glyph anywhere the primary face is used, which may be null. The returned reference
    // points into this chain and must not outlive it.
    return primary;
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

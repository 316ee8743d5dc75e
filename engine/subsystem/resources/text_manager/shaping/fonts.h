// Font choice for shaped text: the faces of the fallback chain and the split of a one-direction run
// into font runs, each rendered by one face.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

struct FallbackFont {
    FaceHandle font;                                   // glyph lookup, metrics, outlines
    std::shared_ptr<const std::vector<uint8_t>> data;  // the whole file, handed to HarfBuzz
    uint32_t face_index = 0;                           // face number within the file
    bool has_layout_tables = false;                    // the file carries GSUB, GPOS, mort or morx
    bool preferred = false;                            // the face comes from the custom font
};

struct FontRun {
    const FallbackFont* font = nullptr;  // a face of the chain
    size_t chain_index = 0;              // its position in the chain
    std::string text;                    // UTF-8, logical order
};

// Whether the file, or one of the first 16 faces of a collection, has a "GSUB", "GPOS", "mort" or
// "morx" table record (every offset is checked against the length; a face past the end is skipped).
bool font_has_layout_tables(std::span<const uint8_t> data);

// Characters of the complex scripts (Hebrew to Myanmar, Khmer, Arabic presentation forms), for which
// a face with layout tables is preferred.
bool is_complex_script(char32_t c);

// The face number in the system CJK collections for a character and locale tag (0 Japanese,
// 1 Korean, 2 simplified, 3 traditional Chinese); -1 when the tag asks for none.
int cjk_face_number(char32_t c, std::string_view locale);

// The font runs of one bidirectional run, in logical order: each character takes the first face of
// the chain that the choice rules give, and combining marks and joiners stay in the run before them.
// An empty chain gives no runs.
std::vector<FontRun> split_font_runs(const std::vector<FallbackFont>& chain, std::string_view text,
                                     const std::string* locale = nullptr);

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

// Feeds arbitrary bytes to the font file checks (outline tables, family name) and the face loader,
// then measures and draws a few glyphs of whatever parsed. Any input must end in a value or nothing.
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace lumo::subsystem::resources::text_manager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)has_drawable_outlines(bytes);
    (void)font_family_name(bytes);
    auto face = load_font_from_vec(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (!face) return 0;
    for (char32_t cp : {U'A', U' ', U'漢', char32_t{0}, char32_t{0x10FFFF}}) {
        for (float px : {1.0f, 16.0f, 28.0f}) {
            GlyphRaster measured = rasterize_glyph(*face, cp, false, px);
            GlyphRaster drawn = rasterize_glyph(*face, cp, true, px);
            if (!drawn.coverage.empty() && drawn.coverage.size() != drawn.width * drawn.height) __builtin_trap();
            if (measured.width != drawn.width || measured.height != drawn.height) __builtin_trap();
        }
    }
    FaceHandle em = *face;
    em.em_sized = true;
    (void)rasterize_glyph(em, U'A', true, 16.0f);
    for (uint32_t gid = 0; gid < 4; ++gid) (void)glyph_outline(*face, gid);
    return 0;
}

// The font registry: script font ids mapped to faces. Ids -2..-5 bear the names of four Japanese
// system fonts ("MS Gothic", "MS Mincho", "MS PGothic", "MS PMincho") and are served by the host's
// built-in font files; ids 0 and up are the fonts of the game's font folder; id -1 is the current font,
// looked up by its name. A dedicated custom font set by the host overrides them all. Fallback faces
// (the host's and the platform's, see fallback_fonts.cpp) serve characters the chosen face lacks.
//
// One registry lives in the World and is only touched under the World lock.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

// The game's font folder may bring at most this many bytes of font files (all of them mapped); a file
// past it is skipped with a warning.
inline constexpr uint64_t kMaxGameFontBytes = uint64_t{256} << 20;

// One usable face, shared wherever it is used (registry, font chains, layout).
struct FontFace {
    FaceHandle handle;
    // Set for faces loaded as host or platform fallbacks.
    bool fallback = false;

    // Whether the character map gives a glyph other than 0.
    bool covers(char32_t code_point) const { return text_manager::covers(handle, code_point); }
};
using FontFaceRef = std::shared_ptr<FontFace>;

// One loaded font file.
struct FontEntry {
    std::string name;       // the family name `load_font_file` found
    std::string file_name;  // the last component of the path
    std::string path;
    FontFaceRef face;

    // Family name, file name or file stem, ASCII case-insensitive.
    bool matches_name(std::string_view requested) const;
};

struct FontRegistry {
    // The game's font folder in load order: font id n is element n.
    std::vector<FontEntry> custom_fonts;
    // Fallback faces in load order.
    std::vector<FontEntry> system_fallbacks;
    // The font the script selected last; id -1 resolves through it.
    std::string current_font_name = "MS Gothic";
    // The host's dedicated custom font (face, path): the primary face for every id when present.
    std::optional<std::pair<FontFaceRef, std::string>> dedicated;
    // Null in a registry built without faces.
    FontFaceRef default_face;
    FontFaceRef gothic, mincho, pgothic, pmincho;
    int32_t current_font_id = -2;
    bool fallbacks_loaded = false;
    bool system_fallback_enabled = false;
    // Where the platform keeps its fonts (tests point it elsewhere).
    std::string platform_font_root = "/system/fonts";

    // A registry without faces: names and ids work, every face lookup gives null. The World starts with
    // one; engine start replaces it with `create()`.
    FontRegistry() = default;

    // The registry over the process's host built-in fonts.
    static Result<FontRegistry> create();
    // The registry over these built-in fonts. Bytes that do not parse are logged as an unreadable file
    // is ("lumo: builtin font {path} could not be read", error level), and their kinds take the face of
    // the first kind, in the order Gothic, Mincho, PGothic, PMincho, that has one. Fails with "lumo:
    // none of the host's builtin fonts could be read" when no kind has a face.
    static Result<FontRegistry> from_builtin_fonts(const BuiltinFonts& fonts);

    // "MS Gothic" (-2), "MS Mincho" (-3), "MS PGothic" (-4), "MS PMincho" (-5), the current name (-1,
    // none when empty), the custom font's name (0..), none otherwise.
    std::optional<std::string> font_name(int32_t id) const;

    // Loads the game's font folder (the first of "font", "Font", "FONT" under the game root) into
    // `custom_fonts`, then the system fallbacks when they are enabled. A folder that cannot be listed,
    // an entry that cannot be read or a font file that cannot be read ends the scan with the error
    // (fonts already loaded stay). Font files that would take the folder's fonts past `byte_cap`
    // bytes are skipped with a warning naming them.
    VoidResult scan_custom_font_dir();
    VoidResult scan_custom_font_dir_in(std::string_view game_root, uint64_t byte_cap = kMaxGameFontBytes);

    // Sets (a path) or clears (none or empty) the dedicated custom font. A failure leaves the previous
    // one and gives "failed to load custom font {path}: {error}" or "custom font {path} is unreadable or
    // has no drawable outlines".
    VoidResult set_dedicated_custom_font(std::optional<std::string_view> path);

    // The face text in font id `id` is drawn with first (null in a registry without faces).
    FontFaceRef primary_face(int32_t id) const;

    // The first custom font that matches the name, whole or by its last path component.
    const FontEntry* custom_font_named(std::string_view name) const;

    // Gathers the fallback faces, at most once per registry (fallback_fonts.cpp).
    void load_system_fallbacks();
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

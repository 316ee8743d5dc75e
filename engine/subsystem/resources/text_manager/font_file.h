// Font files: checking, naming and loading one font file into a face the text renderer draws with.
#pragma once

#include "engine/subsystem/resources/text_manager/glyph_raster.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager {

struct FontFile {
    // The best name from the face's name table, else the file stem, else the file name.
    std::string family;
    // The path's last component (UTF-8); the whole path with replacement characters when it has none
    // or it is not valid UTF-8.
    std::string file_name;
    FaceHandle face;

    // Whether a requested font name names this file: equal to `family`, `file_name` or the stem of
    // `file_name`, with ASCII case folding only.
    bool matches_name(std::string_view name) const;
};

// Loads one font file. Nothing (the file is skipped, with a log line where there is a reason worth
// telling) for a path that is not a regular file, an empty file, a file without a font extension,
// a file larger than `kMaxFontFileBytes`, a face without glyf/CFF outlines or data that does not
// parse; an error only when a regular file cannot be read. Results are kept per path while a face
// from them is alive and the file is unchanged (same device, inode, size and modification time), so
// loading the same file again does not re-read it.
Result<std::optional<FontFile>> load_font_file(std::string_view path);

// Whether the last path component's extension is "ttf", "otf" or "ttc" (ASCII case-insensitive); a
// name that starts with its only dot has none.
bool has_font_extension(std::string_view path);

// The system font folders searched by default.
std::vector<std::string> default_font_dirs();

// ---- the checks and names `load_font_file` uses, over a whole font file

// Whether the first face's table directory has a "glyf", "CFF " or "CFF2" table lying within the
// file. Data too short for a directory, or a collection whose header does not qualify, is not
// checked here (true): the parser decides.
bool has_drawable_outlines(std::span<const uint8_t> data);

// The family name from the first face's "name" table (typographic family, family, full name, in
// that order of preference, Windows and Japanese names preferred); nothing without a usable one.
std::optional<std::string> font_family_name(std::span<const uint8_t> data);

// The name match of `FontFile::matches_name` for a font known by its family and file name.
bool font_name_matches(std::string_view family, std::string_view file_name, std::string_view name);

// A whole font file of at most `kMaxFontFileBytes` bytes; a larger file is an error.
Result<std::vector<uint8_t>> read_font_file(std::string_view path);

// The file name of a path as `FontFile::file_name` gives it, and its stem (without the last
// extension; nothing when there is none).
std::string font_file_name(std::string_view path);
std::optional<std::string> font_file_stem(std::string_view file_name);

}  // namespace lumo::subsystem::resources::text_manager

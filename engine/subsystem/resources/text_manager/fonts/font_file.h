// Font files: checking, naming and loading one font file into a face the text renderer draws with.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

struct FontFile {
    // The best name from the face's name table, else the file stem, else the file name.
    std::string family;
    // The path's last component (UTF-8); the whole path with replacement characters when it has none
    // or it is not valid UTF-8.
    std::string file_name;
    FaceHandle face;
    // The file's size in bytes (what its mapping takes).
    uint64_t size = 0;

    // Whether a requested font name names this file: equal to `family`, `file_name` or the stem of
    // `file_name`, with ASCII case folding only.
    bool matches_name(std::string_view name) const;
};

// Loads one font file, mapped read-only (its pages are read when a face first touches them). Nothing
// (the file is skipped) for a path that is not a regular file, an empty file or a file without a font
// extension; nothing with a warning naming the file for a file larger than `kMaxFontFileBytes` or one
// whose table directory or outline tables run past its end (truncated or damaged); nothing with an
// information line for a font without glyf/CFF outlines, and with an error line for data that does
// not parse; an error only when a regular file cannot be read. Results are kept per path
// while a face from them is alive and the file keeps its identity, so loading the same file again
// does not read it again.
Result<std::optional<FontFile>> load_font_file(std::string_view path);

// What tells one state of a file from another: device, inode, size and modification time.
struct FontFileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const FontFileIdentity&) const = default;
};
// The identity of the file at the path (links followed); nothing when it cannot be read.
std::optional<FontFileIdentity> font_file_identity(std::string_view path);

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
// Why the first face's outline tables cannot be drawn: the table directory or an outline table runs
// past the end of the data, or the directory has no "head" table (truncated or damaged, or not a
// font), or an intact font has no outline table; nothing when `has_drawable_outlines` holds.
std::optional<std::string> outline_damage(std::span<const uint8_t> data);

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

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

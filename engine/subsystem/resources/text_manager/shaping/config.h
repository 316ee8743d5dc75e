// The font selection of shaped text: extra font directories, an override font file and a custom font
// file, a generation that every change advances, and the cache of shaped line images; plus the
// process-wide fallback fonts (the directories every configuration registered and the platform's
// fixed font files) from which each shaping call builds its chain of faces.
//
// Chain of one call: the custom font's faces (preferred), the override font's faces (unless it is the
// custom file), then the process-wide fonts: each registered directory's .ttf/.otf/.ttc files in
// sorted path order, then the fixed platform files that exist. The process-wide fonts are loaded once
// and reloaded only after a directory the process did not know was registered.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline shaping {

// Paths are equal when their components are (repeated separators, a trailing separator and "."
// components do not count).
bool font_paths_equal(std::string_view a, std::string_view b);

// The whole bytes of a font file (at most `kMaxFontFileBytes`), shared: while anyone holds the bytes of
// a file, loading it again with the same identity (device, inode, size, modification time) gives
// them without reading the file. Null for a file that cannot be read.
std::shared_ptr<const std::vector<uint8_t>> shared_font_file_bytes(const std::string& path);
// The number of font files whose shared bytes are alive, and of the files read so far.
size_t shared_font_files_alive();
uint64_t shared_font_file_reads();
// The faces of one font file (at most 10 of a collection, over its shared bytes), appended to `out`;
// nothing for an unreadable file or faces that do not parse.
void load_font_faces(const std::string& path, bool preferred, std::vector<FallbackFont>& out);
// The full paths of a directory's entries; nothing when it cannot be listed.
std::vector<std::string> list_font_dir(const std::string& dir);
// Adds a directory to the process-wide fallback fonts (once); a new one makes the next chain reload.
void register_font_dir(const std::string& dir);
// The fixed platform font files tried after the registered directories (tests may replace them;
// an empty list turns them off).
void set_fallback_system_font_files(std::vector<std::string> files);
// The fallback chain of one shaping call, its custom and override fonts read and parsed anew
// (`ShapingFontConfig::font_chain` keeps them).
std::vector<FallbackFont> find_fallback_fonts(const std::optional<std::string>& custom_font,
                                              const std::optional<std::string>& override_font);

// One shaped line as an 8-bit coverage image, shared read-only by the cache and its callers.
struct ShapedLine {
    std::shared_ptr<const std::vector<uint8_t>> coverage;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t left = 0;   // first column relative to the pen start
    int32_t top = 0;    // first row relative to the baseline (negative above it)
    float advance = 0;  // sum of the glyph advances, raster pixels
};

class ShapingFontConfig {
public:
    ShapingFontConfig() = default;
    // A copy keeps the selection and its generation and starts with an empty cache.
    ShapingFontConfig(const ShapingFontConfig& other);
    ShapingFontConfig& operator=(const ShapingFontConfig& other);
    // Releases the faces and font bytes it kept, and the shaping faces no one else uses.
    ~ShapingFontConfig();

    // An empty path or one already added changes nothing; else the directory is kept, registered
    // process-wide, the generation advances and the cache is emptied.
    void add_font_dir(std::string dir);
    // A new path or face index is stored; the generation advances and the cache is emptied.
    void set_override_font(std::optional<std::string> path, uint32_t face_index);
    // A present empty path counts as absent. The same file again, unchanged, changes nothing and reads
    // nothing. Otherwise the file is read once for its layout flag (false when it cannot be read; the
    // path is kept all the same) and its bytes are kept for the shaping that follows; a new path or
    // flag advances the generation and empties the cache, releasing the previous font.
    void set_custom_font(std::optional<std::string> path);

    const std::vector<std::string>& font_dirs() const { return font_dirs_; }
    const std::optional<std::string>& custom_font() const { return custom_font_; }
    bool custom_font_has_layout() const { return custom_font_has_layout_; }
    const std::optional<std::string>& override_font() const { return override_font_; }
    uint32_t override_face_index() const { return override_face_index_; }
    uint64_t generation() const { return generation_; }

    // The fallback chain of one shaping call: the custom font's faces, the override font's (unless it
    // is the custom file), then the process-wide fonts. The custom and override files are parsed once
    // and their faces kept while the file keeps its identity (device, inode, size, modification time)
    // and the configuration its generation.
    std::vector<FallbackFont> font_chain() const;

    // ---- the shaped-line cache (emptied when it already holds more than 256 lines)
    std::optional<ShapedLine> cached(uint64_t key) const;
    void insert(uint64_t key, ShapedLine line) const;
    size_t cache_size() const;

private:
    // The faces of one custom or override font file as they were parsed.
    struct KeptFontFile {
        std::string path;
        bool preferred = false;
        FontFileIdentity identity;
        std::vector<FallbackFont> faces;
    };

    void changed();
    void append_kept_faces(const std::string& path, bool preferred, std::vector<FallbackFont>& out) const;

    std::vector<std::string> font_dirs_;
    std::optional<std::string> custom_font_;
    bool custom_font_has_layout_ = false;
    std::optional<FontFileIdentity> custom_font_identity_;
    std::shared_ptr<const std::vector<uint8_t>> custom_font_bytes_;
    std::optional<std::string> override_font_;
    uint64_t generation_ = 0;
    uint32_t override_face_index_ = 0;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<uint64_t, ShapedLine> cache_;
    mutable std::vector<KeptFontFile> kept_files_;  // under cache_mutex_; emptied by every change
};

}  // namespace lumo::subsystem::resources::text_manager::inline shaping

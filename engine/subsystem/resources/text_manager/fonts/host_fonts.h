// The host's font files: the four files that stand in for the Japanese system faces old scripts ask
// for by name (font ids -2 "MS Gothic", -3 "MS Mincho", -4 "MS PGothic", -5 "MS PMincho") and further
// files to fall back on. The host plug-in chooses them while it creates the instance and publishes them
// here, process-wide; engine start refuses to run without them, and the font registry reads them.
#pragma once

#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts::inline host_fonts {

// Font files larger than this are refused (whole files are mapped or read into memory).
inline constexpr uint64_t kMaxFontFileBytes = uint64_t{64} << 20;

struct HostFontConfig {
    std::string ms_gothic;   // font id -2
    std::string ms_mincho;   // font id -3
    std::string ms_pgothic;  // font id -4
    std::string ms_pmincho;  // font id -5
    // Further font files, in the host's order; the fallback list takes them first.
    std::vector<std::string> extra_fonts;

    bool operator==(const HostFontConfig&) const = default;
};

// ---- the process-wide slot (empty at process start; reader-writer locked; readers get copies)

std::optional<HostFontConfig> host_font_config();
void set_host_font_config(HostFontConfig config);
void clear_host_font_config();

// ---- choosing and checking the files

// The path when it names a regular file (symbolic links followed) of at most `kMaxFontFileBytes`
// bytes and holds no NUL byte; nothing otherwise.
std::optional<std::string> font_file(std::string_view path);

// For each name in order, the folder joined with it, the first that `font_file` accepts.
std::optional<std::string> find_font_in_dir(std::string_view folder, std::span<const std::string_view> names);

// The folder "translation" beside the fonts folder: the folder's parent joined with "translation".
// Trailing slashes are ignored, so "/host/fonts" and "/host/fonts/" both give "/host/translation";
// a single relative name has the empty parent and gives "translation". The root and the empty text
// have no parent: nothing. The font choice and the host plug-in's font paths both use this rule.
std::optional<std::string> translation_folder_beside(std::string_view fonts_folder);

// Where the host's fonts come from (the create parameters and options of the host plug-in).
struct HostFontSources {
    // The folder of the host's built-in font files; empty = none.
    std::string fonts_folder;
    // Option "translation_font_path": a font file.
    std::optional<std::string> translation_font_path;
    // Option "translation_fonts_dir": a folder holding "NotoSansCJKsc-Regular.otf".
    std::optional<std::string> translation_fonts_dir;
    // The platform's font folder.
    std::string system_fonts_folder = "/system/fonts/";
};

struct HostFontSelection {
    // Set when at least one of the four faces was found; a missing face is empty text.
    std::optional<HostFontConfig> config;
    // The translation font that was found (also in `config->extra_fonts`).
    std::optional<std::string> translation_font;
};

// The four faces from the fonts folder (for each face the first existing name: Gothic "KonatuTohaba.ttf",
// "Konatu.ttf", "ume-tmo3.ttf"; Mincho "ume-tmo3.ttf", "ume-pmo3.ttf", "KonatuTohaba.ttf"; PGothic
// "Konatu.ttf", "KonatuTohaba.ttf", "ume-pmo3.ttf"; PMincho "ume-pmo3.ttf", "ume-tmo3.ttf",
// "Konatu.ttf"), the translation font (the option's file, else "NotoSansCJKsc-Regular.otf" in the
// option's folder, in the fonts folder, or in the folder "translation" beside it), and the fallback
// list: the platform's two CJK collections, the translation font, then the platform's fixed list of
// 24 files, each only when `font_file` accepts it. Nothing without a fonts folder or without a face.
HostFontSelection select_host_fonts(const HostFontSources& sources);

// At least one of the four faces must be a font file `font_file` accepts that opens for reading and
// is not empty: else "none of the builtin fonts is readable".
VoidResult validate_host_font_config(const HostFontConfig& config);

// Validates and, when valid, stores the record (replacing any earlier one); an invalid record leaves
// the slot as it was.
VoidResult publish_host_font_config(HostFontConfig config);

// ---- the built-in font files, read once

// How a font file's bytes are taken: mapped read-only (pages are read when a face first touches
// them, and the page cache is shared), or read whole into memory.
enum class FontFileAccess { Map, Read };

// The bytes of one font file, mapped or read; immutable and shared by the faces parsed from them.
class FontBytes {
public:
    // Opens a regular file of at most `kMaxFontFileBytes` bytes. With `Map` the file is mapped, and
    // read instead when the system refuses the mapping; with `Read` it is always read. An empty
    // file gives no bytes. Errors: "not a file path", "larger than {} bytes", the system's text.
    static Result<std::shared_ptr<const FontBytes>> open(std::string_view path, FontFileAccess access);
    ~FontBytes();
    FontBytes(const FontBytes&) = delete;
    FontBytes& operator=(const FontBytes&) = delete;

    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    // Whether the bytes are the mapped file (false: a copy in memory).
    bool mapped() const { return mapping_ != nullptr; }

private:
    FontBytes() = default;
    void* mapping_ = nullptr;   // the mapping, when mapped
    std::vector<uint8_t> read_; // the bytes, when read
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The host's built-in font files read once: for each kind (Gothic, Mincho, PGothic, PMincho, in this
// order) its configured path and the bytes used for it
// (a kind whose file could not be read takes the bytes of the first kind that has some). Kinds naming
// the same file (the same path, or a link to it) share one copy of its bytes.
struct BuiltinFonts {
    std::array<std::pair<std::string, std::shared_ptr<const FontBytes>>, 4> kinds;
};

// Reads the four files of a host font configuration (mapped by default). Fails with "lumo: none of the
// host's builtin fonts could be read" when no file gives bytes.
Result<BuiltinFonts> read_builtin_fonts(const HostFontConfig& config, FontFileAccess access = FontFileAccess::Map);

// The built-in fonts of the process, read from the host font configuration on first use and kept for
// the rest of the process (later configuration changes do not reach them). Fails with "lumo: the host
// did not configure its builtin fonts" without a configuration; a failure is not kept, so a later call
// tries again.
Result<std::shared_ptr<const BuiltinFonts>> host_builtin_fonts();

}  // namespace lumo::subsystem::resources::text_manager::inline fonts::inline host_fonts

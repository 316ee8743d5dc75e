/*
 * Turns a path into a named, drawable font face, and reads as little of the file as it can to
 * decide whether that is possible. A load looks at the file's metadata, then at a process-wide
 * cache of live faces, and maps the file when both leave it undecided. The mapped bytes are
 * checked for outline tables, searched for a family name and handed to the parser, whose face
 * keeps the mapping alive. The checks work on the first face's table directory. Unsuitable files
 * give an empty result, while a failure to open or map gives an error.
 */
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"

#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/subsystem/resources/text_manager/fonts/table_directory.h"
#include "engine/utils/ascii.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/logger.h"
#include "engine/utils/read_file.h"
#include "engine/utils/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";
// Paths remembered by the load cache before it starts again.
constexpr size_t kFontCacheEntries = 256;
// load_font_file compares the reason from outline_damage with this text to choose between an
// information line and a warning, so both must keep using this one constant.
constexpr std::string_view kNoOutlines = "it has no glyf/CFF outlines to draw";

// The first face's table directory: the only face loaded (face 0), and the one that must be drawable.
std::optional<TableDirectory> first_directory(std::span<const uint8_t> d) {
    // One directory is requested, so a collection is judged by its first face even if later faces
    // differ.
    const auto dirs = face_directories(d, 1);
    if (dirs.empty()) return std::nullopt;
    return TableDirectory::at(d, dirs.front());
}

// Gives nothing when the two bytes do not lie within the data. Callers that dereference the result
// directly must have checked the range first.
std::optional<uint16_t> be16(std::span<const uint8_t> d, uint64_t pos) { return utils::read_be<uint16_t>(d, pos); }

// A name record's text; nothing when it cannot be decoded or is empty after trimming.
std::optional<std::string> decode_name(uint16_t platform, std::span<const uint8_t> raw) {
    std::string text;
    if (platform == 0 || platform == 3) {
        // These platforms store big-endian UTF-16, so an odd byte count means a cut-off code unit
        // and the whole name is refused.
        if (raw.size() % 2 != 0) return std::nullopt;
        for (size_t i = 0; i < raw.size(); i += 2) {
            char32_t u = static_cast<char32_t>((raw[i] << 8) | raw[i + 1]);
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 3 >= raw.size()) return std::nullopt;
                const char32_t lo = static_cast<char32_t>((raw[i + 2] << 8) | raw[i + 3]);
                if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                // Steps over the low surrogate. The loop's own increment steps over the high one.
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
            utils::append_utf8(text, u);
        }
    } else if (platform == 1) {
        // Bytes from 0x80 up become '?' instead of failing the name, so its ASCII part stays
        // usable.
        for (uint8_t b : raw) text.push_back(b < 0x80 ? static_cast<char>(b) : '?');
    } else {
        return std::nullopt;
    }
    // NULs are stripped before white space, because padding NULs at the ends would otherwise
    // shield the blanks inside them from the trim.
    std::string_view v = text;
    while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    v = utils::trim_unicode_white_space(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// Ranks a name record for font_family_name, higher being better. The name id decides first: ids
// are 100 apart and the largest bonus is 60 + 10 = 70, so no platform or language can lift one id
// above the next. For example, id 1 on platform 3 with encoding 1 and language 0x0409 scores 200 +
// 60 + 9 = 269, while id 16 on platform 1 scores 310.
int name_score(uint16_t platform, uint16_t encoding, uint16_t language, uint16_t name_id) {
    int score;
    switch (name_id) {
        case 16: score = 300; break;
        case 1: score = 200; break;
        case 4: score = 100; break;
        default: return -1;
    }
    if (platform == 0) score += 40;
    else if (platform == 1) score += 10;
    else if (platform == 3) {
        score += (encoding == 1 || encoding == 10) ? 60 : 50;
        if (language == 0x0409) score += 9;
        else if (language == 0x0411) score += 10;
    }
    return score;
}

// ---- files

FontFileIdentity identity_of(const struct stat& st) {
    // The fixed-width casts make the identity independent of the platform's stat types.
    // Nanoseconds are kept so that two writes within the same second can still be told apart.
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

using utils::errno_text;

// The whole file, at most `kMaxFontFileBytes` bytes (nothing beyond: `too_large` is set).
Result<std::vector<uint8_t>> read_font_bytes(const std::string& path, bool& too_large) {
    auto bytes = utils::read_whole_file(path, kMaxFontFileBytes);
    if (bytes.is_error()) {
        // Being too large is reported through the flag and not as an error here, which leaves the
        // wording of that case to read_font_file.
        if (bytes.error().kind != utils::ReadFileError::Kind::TooLarge) return Error(bytes.error().message(kMaxFontFileBytes));
        too_large = true;
        return std::vector<uint8_t>{};
    }
    return bytes.release_value();
}

// What a repeated load of the same path needs in order to rebuild its FontFile without opening the
// file.
struct CachedFont {
    FontFileIdentity identity;
    std::string family;
    std::string file_name;
    // Weak, so the cache does not keep a face and its mapped bytes alive. Once the last user lets
    // go, the entry is dead and the next load reads the file again.
    std::weak_ptr<const ParsedFace> face;
    uint32_t index = 0;
};

struct FontCache {
    std::mutex mutex;
    std::map<std::string, CachedFont, std::less<>> entries;
};

FontCache& font_cache() {
    static FontCache* cache = new FontCache();  // never destroyed: loads may run while the process exits
    return *cache;
}

// A hit needs three things: the path is known, the file's identity is unchanged and the face is
// still in use. Otherwise the caller loads the file afresh, and remember_font replaces the entry.
std::optional<FontFile> cached_font(const std::string& path, const FontFileIdentity& id) {
    auto& cache = font_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !(it->second.identity == id)) return std::nullopt;
    // Locking takes a share in the face in the same step as testing it, so it cannot be released
    // between the test and the return.
    auto face = it->second.face.lock();
    if (!face) return std::nullopt;
    return FontFile{it->second.family, it->second.file_name, FaceHandle{std::move(face), false},
                    static_cast<uint64_t>(id.size)};
}

void remember_font(const std::string& path, const FontFileIdentity& id, const FontFile& font) {
    auto& cache = font_cache();
    std::lock_guard lock(cache.mutex);
    // A full cache first drops entries whose faces are gone. If 256 live ones remain, it is
    // emptied completely, which costs later reloads but releases no face, since the entries hold
    // weak pointers.
    if (cache.entries.size() >= kFontCacheEntries) {
        std::erase_if(cache.entries, [](const auto& e) { return e.second.face.expired(); });
        if (cache.entries.size() >= kFontCacheEntries) cache.entries.clear();
    }
    cache.entries[path] = CachedFont{id, font.family, font.file_name, font.face.face, face_index(font.face)};
}

}  // namespace

bool has_drawable_outlines(std::span<const uint8_t> d) {
    // Fewer than 12 bytes cannot hold the fixed header that precedes the table records, so the
    // decision is left to the parser.
    if (d.size() < 12) return true;
    if (face_directories(d, 1).empty()) return true;
    const auto dir = first_directory(d);
    if (!dir) return false;
    // Limits the "glyf" lookup to the 16-byte records that the data has room for. With a count of
    // 20 and 100 bytes left, the limit is min(20, 100 / 16) = 6.
    const uint64_t glyf_limit = std::min<uint64_t>(dir->count(), (d.size() - dir->offset()) / 16);
    const auto fits = [&](const std::optional<TableSpan>& t) { return t && t->fits(d); };
    return fits(dir->find("glyf", glyf_limit)) || fits(dir->find("CFF ")) || fits(dir->find("CFF2"));
}

// Finds the reason in a deliberate order. A directory that is cut off comes first, since its
// missing tables say nothing about the font. An outline table past the end comes next, then a
// missing "head", and what remains is an intact font without outlines.
std::optional<std::string> outline_damage(std::span<const uint8_t> d) {
    if (has_drawable_outlines(d)) return std::nullopt;
    const auto dir = first_directory(d);
    if (!dir || !dir->records_fit())
        return std::string("its table directory runs past the end of the file (truncated or damaged)");
    for (std::string_view tag : {"glyf", "CFF ", "CFF2"}) {
        const auto t = dir->find(tag);
        if (t && !t->fits(d))
            return fmt::format("its '{}' table runs past the end of the file (truncated or damaged)", tag);
    }
    // Without a font header the directory describes no font at all: damaged (or never a font).
    if (!dir->find("head")) return std::string("its table directory names no font header (damaged or not a font)");
    return std::string(kNoOutlines);
}

std::optional<std::string> font_family_name(std::span<const uint8_t> d) {
    // The size test comes first so that data too short for a header never reaches the directory
    // lookup.
    const auto dir = d.size() < 12 ? std::optional<TableDirectory>{} : first_directory(d);
    if (!dir) return std::nullopt;
    const auto table = dir->find("name");
    if (!table || !table->fits(d) || table->length < 6) return std::nullopt;
    const uint64_t start = table->offset;
    const uint64_t end = table->offset + table->length;
    // Dereferencing is sound here because the table fits the data and has at least the 6 bytes of
    // its header.
    const uint16_t records = *be16(d, start + 2);
    const uint16_t storage = *be16(d, start + 4);
    if (records == 0) return std::nullopt;

    int best_score = -1;
    std::optional<std::string> best;
    for (uint32_t i = 0; i < records; ++i) {
        // Records are 12 bytes each and follow the 6-byte header. For a table at 300, record 2
        // starts at 300 + 6 + 24 = 330.
        const uint64_t rec = start + 6 + 12 * uint64_t{i};
        // A record array that runs past the data abandons the search, including a name found in an
        // earlier record.
        if (rec + 12 > d.size()) return std::nullopt;
        const uint16_t platform = *be16(d, rec);
        const uint16_t encoding = *be16(d, rec + 2);
        const uint16_t language = *be16(d, rec + 4);
        const uint16_t name_id = *be16(d, rec + 6);
        const uint16_t length = *be16(d, rec + 8);
        const uint16_t offset = *be16(d, rec + 10);
        const int score = name_score(platform, encoding, language, name_id);
        if (score < best_score) continue;
        const uint64_t str = start + storage + offset;
        // A string reaching past the table costs just its own record, and the search goes on.
        if (str + length > end) continue;
        auto text = decode_name(platform, d.subspan(static_cast<size_t>(str), length));
        if (!text) continue;
        // The score rises only after the text has decoded, so an unreadable high-ranking record
        // does not block a readable lower one. Records with equal scores also get here, so the
        // later one wins.
        best_score = score;
        best = std::move(text);
    }
    return best;
}

std::string font_file_name(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // Paths such as "/" or "fonts/.." have no usable last component and fall back to the whole
    // path, while "/a/b.ttf//" gives "b.ttf".
    if (last.empty() || last == "." || last == ".." || last == "/" || !utils::is_valid_utf8(last))
        return utils::utf8_lossy(path);
    return std::string(last);
}

std::optional<std::string> font_file_stem(std::string_view file_name) {
    if (file_name.empty()) return std::nullopt;
    const size_t dot = file_name.rfind('.');
    // A dot at the start does not begin an extension: ".ttf" is its own stem, and "a.b.ttf" gives
    // "a.b" because the last dot counts.
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

bool has_font_extension(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == ".." || last == "." || last == "/") return false;
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = last.substr(dot + 1);
    if (!utils::is_valid_utf8(ext)) return false;
    const std::string lower = utils::ascii_lower(ext);
    return lower == "ttf" || lower == "otf" || lower == "ttc";
}

std::vector<std::string> default_font_dirs() { return {"/system/fonts"}; }

bool font_name_matches(std::string_view family, std::string_view file_name, std::string_view name) {
    if (utils::ascii_iequals(name, family) || utils::ascii_iequals(name, file_name)) return true;
    const auto stem = font_file_stem(file_name);
    return stem && utils::ascii_iequals(name, *stem);
}

bool FontFile::matches_name(std::string_view name) const { return font_name_matches(family, file_name, name); }

Result<std::vector<uint8_t>> read_font_file(std::string_view path) {
    const std::string p(path);
    // A NUL inside the path would end the C string early and name a different file.
    if (p.empty() || p.find('\0') != std::string::npos) return Error("not a file path");
    bool too_large = false;
    auto bytes = TRY(read_font_bytes(p, too_large));
    if (too_large) return Error::format("larger than {} bytes", kMaxFontFileBytes);
    return bytes;
}

std::optional<FontFileIdentity> font_file_identity(std::string_view path) {
    const std::string p(path);
    struct stat st {};
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

Result<std::optional<FontFile>> load_font_file(std::string_view path_text) {
    const std::string path(path_text);
    if (path.find('\0') != std::string::npos) return std::optional<FontFile>{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        LOG_WARN(kTarget, "Font metadata skipped for {}: {}", path, errno_text(errno));
        return std::optional<FontFile>{};
    }
    // Checked before any open, so folders, empty files and other kinds of file are passed over
    // without a log line.
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || !has_font_extension(path)) return std::optional<FontFile>{};
    if (static_cast<uint64_t>(st.st_size) > kMaxFontFileBytes) {
        LOG_WARN(kTarget, "Font {} skipped: larger than {} bytes", path, kMaxFontFileBytes);
        return std::optional<FontFile>{};
    }

    // The identity is taken before the file is opened. If the file is replaced in between, the
    // entry carries the old identity, and the next load sees a mismatch and reads again.
    const FontFileIdentity id = identity_of(st);
    if (auto hit = cached_font(path, id)) return hit;

    auto opened = FontBytes::open(path, FontFileAccess::Map);
    if (!opened) return opened.release_error();
    std::shared_ptr<const FontBytes> bytes = opened.release_value();
    if (bytes->empty()) return std::optional<FontFile>{};  // emptied since it was looked at

    if (auto damage = outline_damage(bytes->bytes())) {
        // A font without outline tables is a kind of font we do not draw; one whose tables run past its
        // end is damaged, which whoever ships it should hear of.
        if (*damage == kNoOutlines) {
            LOG_INFO(kTarget, "Font {} skipped: {}", path, *damage);
        } else {
            LOG_WARN(kTarget, "Font {} skipped: {}", path, *damage);
        }
        return std::optional<FontFile>{};
    }

    FontFile font;
    font.file_name = font_file_name(path);
    if (auto name = font_family_name(bytes->bytes())) {
        font.family = std::move(*name);
    } else {
        font.family = font_file_stem(font.file_name).value_or(font.file_name);
    }
    font.size = bytes->bytes().size();
    // The face receives a share of the mapping as its owner, because the parser goes on reading
    // from these bytes after this function returns.
    auto face = load_font_owned(bytes, bytes->bytes());
    if (!face) {
        LOG_ERROR(kTarget, "Warning: failed to load font {}: {}", path, "InvalidFont");
        return std::optional<FontFile>{};
    }
    font.face = std::move(*face);
    // Skipped and failed files return earlier and are not remembered, so each later load of them
    // repeats the checks.
    remember_font(path, id, font);
    return std::optional<FontFile>(std::move(font));
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

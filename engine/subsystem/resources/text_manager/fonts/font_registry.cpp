/*
 * Builds the set of faces that scripts select by number and resolves a number or name to one of
 * them. The four built-in faces come from the host, the custom ones from the game's font folder,
 * where load order fixes their ids. Lookup goes from the dedicated font through built-in ids and
 * the current name to custom fonts, ending at the default face. Nothing here locks, so callers
 * must serialise their access to a registry.
 */
#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/utils/ascii.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <filesystem>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";
constexpr std::string_view kHostFontsTarget = "lumo::subsystem::resources::text_manager::host_fonts";

// The last component of a path-like name, when it has one that is valid UTF-8.
std::optional<std::string_view> last_component(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // A name without a slash is its own last component, so plain font names pass through
    // unchanged.
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last == "/" || !utils::is_valid_utf8(last)) return std::nullopt;
    return last;
}

// The built-in face of ids -2..-5.
std::optional<FontFaceRef> builtin_face(const FontRegistry& r, int32_t id) {
    // An engaged result can still hold a null face, as in a registry without faces. That differs
    // from the empty result, which means the id is not a built-in one.
    switch (id) {
        case -2: return r.gothic;
        case -3: return r.mincho;
        case -4: return r.pgothic;
        case -5: return r.pmincho;
        default: return std::nullopt;
    }
}

FontFaceRef make_face(FaceHandle handle) { return std::make_shared<FontFace>(FontFace{std::move(handle), false}); }

// A face over one kind's bytes; the face keeps them alive.
std::optional<FaceHandle> builtin_kind_face(const std::shared_ptr<const FontBytes>& bytes) {
    if (!bytes) return std::nullopt;
    return load_font_owned(bytes, bytes->bytes());
}

}  // namespace

bool FontEntry::matches_name(std::string_view requested) const { return font_name_matches(name, file_name, requested); }

Result<FontRegistry> FontRegistry::create() {
    auto fonts = TRY(host_builtin_fonts());
    return from_builtin_fonts(*fonts);
}

Result<FontRegistry> FontRegistry::from_builtin_fonts(const BuiltinFonts& fonts) {
    // Bytes that are not a font are reported as an unreadable file is, once (kinds may share bytes),
    // with the path of the first kind that names them.
    std::array<FontFaceRef, 4> faces;
    for (size_t k = 0; k < 4; ++k) {
        // Bytes may be null for a kind that had no readable file. Such a kind gets no log line
        // here, but takes a substitute face below like one that failed to parse.
        const auto& bytes = fonts.kinds[k].second;
        if (auto face = builtin_kind_face(bytes)) {
            faces[k] = make_face(std::move(*face));
            continue;
        }
        bool reported = false;
        // Compares pointers, not contents. If kinds 0 and 2 share one buffer that does not parse,
        // the failure is logged for kind 0 and kept quiet for kind 2.
        for (size_t j = 0; j < k; ++j) reported |= fonts.kinds[j].second == bytes;
        if (bytes && !reported)
            LOG_ERROR(kHostFontsTarget, "lumo: builtin font {} could not be read", fonts.kinds[k].first);
    }
    // As for a file that could not be read: a kind without a face takes the face of the first kind,
    // in the order Gothic, Mincho, PGothic, PMincho, that has one.
    FontFaceRef first;
    // The first face is chosen before any gap is filled, so a substitute is one that was really
    // loaded for its kind.
    for (const FontFaceRef& face : faces)
        if (!first && face) first = face;
    if (!first) return Error("lumo: none of the host's builtin fonts could be read");
    for (FontFaceRef& face : faces)
        if (!face) face = first;
    FontRegistry r;
    r.gothic = faces[0];
    r.mincho = faces[1];
    r.pgothic = faces[2];
    r.pmincho = faces[3];
    r.default_face = r.gothic;
    return r;
}

std::optional<std::string> FontRegistry::font_name(int32_t id) const {
    switch (id) {
        case -2: return "MS Gothic";
        case -3: return "MS Mincho";
        case -4: return "MS PGothic";
        case -5: return "MS PMincho";
        // An empty current name counts as no name, so callers do not receive an empty string.
        case -1: return current_font_name.empty() ? std::nullopt : std::optional<std::string>(current_font_name);
        default: break;
    }
    if (id >= 0 && static_cast<size_t>(id) < custom_fonts.size()) return custom_fonts[static_cast<size_t>(id)].name;
    return std::nullopt;
}

VoidResult FontRegistry::scan_custom_font_dir() {
    const std::string root = TRY(utils::app_base_path());
    return scan_custom_font_dir_in(root);
}

VoidResult FontRegistry::scan_custom_font_dir_in(std::string_view game_root, uint64_t byte_cap) {
    std::string folder = utils::join_path(game_root, "font");
    bool found = false;
    // The order settles which folder is used when several spellings exist side by side on a
    // case-sensitive file system.
    for (std::string_view name : {"font", "Font", "FONT"}) {
        const std::string candidate = utils::join_path(game_root, name);
        std::error_code ec;
        // With the error code overload, a candidate that cannot be examined counts as absent
        // instead of throwing.
        if (fs::exists(candidate, ec)) {
            folder = candidate;
            found = true;
            break;
        }
    }
    if (!found) {
        LOG_INFO(kTarget, "Font scan skipped: no font dir under {}", game_root);
    } else {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return Error::format("{}: {}", folder, ec.message());
        size_t loaded = 0;
        uint64_t taken = 0;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return Error::format("{}: {}", folder, ec.message());
            const std::string path = utils::join_path(folder, it->path().filename().string());
            if (has_font_extension(path)) {
                std::error_code size_ec;
                const uintmax_t size = fs::file_size(path, size_ec);
                // Testing the size against the cap first keeps the subtraction from wrapping. With
                // a cap of 100 and 70 taken, a file of 40 is skipped since 70 > 60, while one of
                // 30 fits exactly.
                if (!size_ec && (size > byte_cap || taken > byte_cap - size)) {
                    LOG_WARN(kTarget, "Font {} skipped: the game's fonts would take more than {} bytes", path,
                             byte_cap);
                    // The scan goes on, as a smaller file later in the folder may still fit.
                    continue;
                }
            }
            // An error returns from here at once, so the fallback loading and the reset of the
            // current font at the end do not run.
            auto font = TRY(load_font_file(path));
            if (!font) continue;
            // Counts loaded files only. Skipped ones leave the budget untouched.
            taken += font->size;
            LOG_INFO(kTarget, "Loaded custom font face '{}' from {}", font->family, path);
            // The position in this list is the script's font id, as font_name and primary_face
            // index it directly. Inserting, sorting or removing would change what existing ids
            // mean.
            custom_fonts.push_back(FontEntry{font->family, font->file_name, path, make_face(font->face)});
            ++loaded;
        }
        // A failed increment turns the iterator into the end iterator, which leaves the loop
        // before its own check can run. This check keeps a broken listing from passing as a
        // complete one.
        if (ec) return Error::format("{}: {}", folder, ec.message());
        LOG_INFO(kTarget, "Font scan done: loaded {} custom font(s) from {}", loaded, folder);
    }
    if (system_fallback_enabled) load_system_fallbacks();
    current_font_id = -2;
    // The id goes back to -2, but a name the script already selected is kept, and id -1 looks at
    // the name first.
    if (current_font_name.empty()) current_font_name = "MS Gothic";
    return {};
}

VoidResult FontRegistry::set_dedicated_custom_font(std::optional<std::string_view> path) {
    if (!path || path->empty()) {
        dedicated.reset();
        return {};
    }
    auto font = load_font_file(*path);
    if (!font) return Error::format("failed to load custom font {}: {}", *path, font.error().to_string());
    if (!font->has_value()) return Error::format("custom font {} is unreadable or has no drawable outlines", *path);
    LOG_INFO(kTarget, "Set dedicated custom font face '{}' from {}", (*font)->family, *path);
    // Assigned after every failure path has returned, which is what leaves the previous font in
    // place when loading fails.
    dedicated = std::make_pair(make_face((*font)->face), std::string(*path));
    return {};
}

const FontEntry* FontRegistry::custom_font_named(std::string_view name) const {
    const auto last = last_component(name);
    // Both forms of the name are tried on each entry before the next. An earlier entry matching by
    // last component therefore beats a later one matching the whole name.
    for (const FontEntry& e : custom_fonts)
        if (e.matches_name(name) || (last && e.matches_name(*last))) return &e;
    return nullptr;
}

// The order of the tests is the precedence. The dedicated font wins for every id, including those
// no other branch knows.
FontFaceRef FontRegistry::primary_face(int32_t id) const {
    if (dedicated) return dedicated->first;
    if (auto face = builtin_face(*this, id)) return *face;
    if (id == -1) {
        static constexpr std::string_view kAscii[] = {"MS Gothic", "MS Mincho", "MS PGothic", "MS PMincho"};
        static constexpr std::string_view kJapanese[] = {"ＭＳ ゴシック", "ＭＳ 明朝", "ＭＳ Ｐゴシック", "ＭＳ Ｐ明朝"};
        const FontFaceRef* builtin[] = {&gothic, &mincho, &pgothic, &pmincho};
        // Built-in names are compared before custom ones, so a game font with the same family name
        // does not replace a built-in face when chosen through id -1.
        for (size_t k = 0; k < 4; ++k)
            if (utils::ascii_iequals(current_font_name, kAscii[k]) || utils::ascii_iequals(current_font_name, kJapanese[k]))
                return *builtin[k];
        if (const FontEntry* e = custom_font_named(current_font_name)) return e->face;
        // An unknown name falls back to the current id. With that id at -3 the result is the
        // mincho face, and an id outside -2..-5 gives the default face.
        return builtin_face(*this, current_font_id).value_or(default_face);
    }
    if (id >= 0 && static_cast<size_t>(id) < custom_fonts.size()) return custom_fonts[static_cast<size_t>(id)].face;
    return default_face;
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

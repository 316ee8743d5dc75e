// System fallback fonts: the faces font chains try for characters the chosen face lacks, after the
// game's own fonts. With a host font configuration they are the host's fallback files plus one CJK and
// one Latin face from the platform's font folder; without one, a scan of the platform's font folder
// for known font families.
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include "engine/utils/ascii.h"
#include <unicode/uchar.h>

#include <filesystem>
#include <set>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";
// Limits the faces loaded over the whole folder walk, not per folder.
constexpr size_t kMaxScannedFaces = 12;

// Matched as substrings of normalised_file_name output, so a key has to be lower case and free of
// spaces, '-' and '_' or it can never match.
constexpr std::string_view kFamilyKeys[] = {
    "simsun",       "simhei",       "msyh",          "microsoftyahei", "deng",          "mingliu",
    "msjh",         "pingfang",     "songti",        "heiti",          "hiraginosansgb", "applesdgothicneo",
    "helvetica",    "arial",        "dejavusans",    "notosanscjk",    "notoserifcjk",  "notosanssc",
    "notoserifsc",  "notosansregular", "notosans",   "robotovf",       "robotostatic",  "roboto",
    "sourcehansans", "sourcehanserif", "droidsansfallback",
};

// In order of preference: load_first_platform_face stops at the first file that loads.
constexpr std::string_view kPlatformCjk[] = {"NotoSansCJK-Regular.ttc", "DroidSansFallback.ttf"};
constexpr std::string_view kPlatformLatin[] = {"Roboto-VF.ttf", "Roboto-Regular.ttf", "RobotoStatic-Regular.ttf",
                                               "NotoSans-Regular.ttf"};

// The file name in Unicode lower case, without TAB, LF, FF, CR, space, '-' and '_'.
std::string normalised_file_name(std::string_view name) {
    std::string out;
    // next_code_point advances `at`, which is why the loop has no step of its own. "Noto
    // Sans-CJK_SC.otf" becomes "notosanscjksc.otf"; the dot and extension stay.
    for (size_t at = 0; at < name.size();) {
        const auto c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(utils::next_code_point(name, at))));
        if (c != U'\t' && c != U'\n' && c != U'\f' && c != U'\r' && c != U' ' && c != U'-' && c != U'_')
            utils::append_utf8(out, c);
    }
    return out;
}

bool names_known_family(std::string_view file_name) {
    const std::string n = normalised_file_name(file_name);
    for (std::string_view key : kFamilyKeys)
        if (n.find(key) != std::string::npos) return true;
    return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// Takes the font by value and moves its parts into the entry. The path comes separately because
// FontFile keeps only the file name.
FontEntry entry_of(FontFile font, std::string path, bool fallback) {
    auto face = std::make_shared<FontFace>(FontFace{std::move(font.face), fallback});
    return FontEntry{std::move(font.family), std::move(font.file_name), std::move(path), std::move(face)};
}

bool is_dir(const std::string& path) {
    // The error_code overload makes an unreadable or missing path count as "not a directory"
    // instead of throwing.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_regular(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void scan_platform_folder(FontRegistry& r) {
    // Folders wait on an explicit stack, so subfolders are walked without recursion. Directory
    // iteration order is unspecified, so when more than kMaxScannedFaces fonts match, the file
    // system decides which ones are loaded and in what order.
    std::vector<std::string> stack = {r.platform_font_root};
    size_t loaded = 0;
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        // Once the limit is reached, the folders still on the stack are popped here without being
        // opened.
        if (loaded >= kMaxScannedFaces || !is_dir(folder)) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (loaded >= kMaxScannedFaces) break;
            const std::string name = it->path().filename().string();
            const std::string path = utils::join_path(folder, name);
            if (is_dir(path)) {
                stack.push_back(path);
                continue;
            }
            // The cheap name checks come first, so only files of known families are opened and
            // parsed.
            if (!has_font_extension(path) || !names_known_family(name)) continue;
            auto font = load_font_file(path);
            if (!font) {
                LOG_WARN(kTarget, "System font fallback skipped for {}: {}", path, font.error().to_string());
                continue;
            }
            // An empty optional is not an error: load_font_file declined the file, for example
            // because it has no drawable outlines.
            if (!font->has_value()) continue;
            LOG_INFO(kTarget, "Loaded hidden system CJK fallback font '{}' from {}", (*font)->family, path);
            // Scanned faces are stored with the fallback flag false, while both host-configuration
            // paths below pass true.
            r.system_fallbacks.push_back(entry_of(std::move(**font), path, false));
            ++loaded;
        }
    }
    LOG_INFO(kTarget, "System CJK fallback font scan done: loaded {} font(s)", loaded);
}

// Tries the platform files in order; the first that loads is appended. Whether one was.
bool load_first_platform_face(FontRegistry& r, std::set<std::string>& tried, std::span<const std::string_view> names,
                              std::string_view what) {
    for (std::string_view name : names) {
        const std::string path = utils::join_path(r.platform_font_root, name);
        // The order matters: a missing file is not recorded in `tried`, while a path that was
        // already attempted, whether or not it loaded, is passed over and the next name gets its
        // turn.
        if (!is_regular(path) || !tried.insert(path).second) continue;
        auto font = load_font_file(path);
        if (!font) {
            LOG_WARN(kTarget, "Android system fallback font {} skipped: {}", path, font.error().to_string());
            continue;
        }
        if (!font->has_value()) continue;
        LOG_INFO(kTarget, "Loaded Android primary {} fallback font '{}' from {}", what, (*font)->family, path);
        r.system_fallbacks.push_back(entry_of(std::move(**font), path, true));
        return true;
    }
    return false;
}

// Loads the configured files first, then fills gaps from the platform folder. Entries are appended
// in that order and FontChain tries them in the same order, so the host's own choice wins over the
// platform files.
void load_host_fallbacks(FontRegistry& r, const HostFontConfig& config) {
    std::set<std::string> tried;
    for (const std::string& path : config.extra_fonts) {
        // A path listed twice is loaded once, at its first position.
        if (!tried.insert(path).second) continue;
        auto font = load_font_file(path);
        if (!font) {
            LOG_WARN(kTarget, "Host fallback font {} skipped: {}", path, font.error().to_string());
            continue;
        }
        if (!font->has_value()) {
            LOG_INFO(kTarget, "Host fallback font {} skipped", path);
            continue;
        }
        LOG_INFO(kTarget, "Loaded host CJK fallback font '{}' from {}", (*font)->family, path);
        r.system_fallbacks.push_back(entry_of(std::move(**font), path, true));
    }

    bool cjk_present = false;
    for (const FontEntry& e : r.system_fallbacks)
        cjk_present |= contains_any(utils::ascii_lower(e.name), {"cjk", "noto sans cjk", "noto serif cjk", "droidsansfallback"});
    // Paths are checked as well as family names, because a font's family need not contain any of
    // these words. `tried` holds each configured path, including those that did not load, so such
    // a path also counts as CJK being present.
    for (const std::string& path : tried)
        cjk_present |= contains_any(utils::ascii_lower(path), {"cjk", "konatu", "ume-", "droidsansfallback"});
    if (!cjk_present) load_first_platform_face(r, tried, kPlatformCjk, "CJK");
    // The Latin face is sought whatever the host supplied; if none loads, the chain simply goes
    // without it. Coming last, it serves only characters that the earlier fallbacks lack.
    load_first_platform_face(r, tried, kPlatformLatin, "Latin");
}

}  // namespace

void FontRegistry::load_system_fallbacks() {
    if (fallbacks_loaded) return;
    // Set before loading, so the work is done at most once per registry even when no font was
    // found. Later calls return at once and cannot append duplicates to system_fallbacks.
    fallbacks_loaded = true;
    // The host configuration and the folder scan are alternatives: a configuration that yields no
    // usable font does not lead to a scan.
    if (auto config = host_font_config()) {
        load_host_fallbacks(*this, *config);
    } else {
        scan_platform_folder(*this);
    }
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

/*
 * Finds the script of a game folder, reads the folder's two optional configuration files and works
 * out the code page of the script's text. The result of `read_game_config` feeds `inspect_game`,
 * which picks the script path, and `substitution_rules`. `detect_script_encoding` then loads that
 * file; unless a code page is given, it samples string literals, scores their bytes to get a first
 * guess, and parses with one candidate after another until the title reads well. The scoring works
 * by trial decoding and simple counts, so the order of its tests matters as much as their
 * thresholds. No state is kept between calls.
 */
#include "plugin/inspect.h"

#include "engine/app/nodwell_host.h"
#include "engine/utils/ascii.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "engine/utils/path.h"
#include "engine/utils/read_file.h"
#include "plugin/logging.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <system_error>

#include "engine/utils/utf8.h"

#include "engine/utils/forbidden.h"

namespace ndlumo::inspect {

using lumo::Error;
using lumo::Result;
using lumo::script::Parser;

namespace {

using lumo::utils::next_code_point;
using lumo::utils::utf8_lossy;

// ---- UTF-8 -----------------------------------------------------------------------------------

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // `next_code_point` moves `i` past what it has read, which is why this loop and the similar
    // ones below have no step of their own.
    for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
    return out;
}

// The text after the last '.', or nullopt when there is none (a name whose only '.' is its first
// character, "." and ".." have none).
std::optional<std::string_view> extension_of(std::string_view name) {
    // Without this test the last dot of ".." would yield an empty extension; "." and ".bch" are
    // caught by the dot at index 0. "a.b.bch" gives "bch", and "name." gives an empty extension,
    // not none.
    if (name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// ---- File system -----------------------------------------------------------------------------

bool is_regular_file(const std::string& path) {
    // `stat` follows symbolic links, so a link to a regular file counts as one. Any failure counts
    // as not a file.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The raw names of a folder's entries ("." and ".." left out); nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(std::string_view folder) {
    DIR* dir = ::opendir(std::string(folder).c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || name.empty()) continue;
        // Copied at once, since the next `readdir` may overwrite the entry. The names keep the
        // order of the directory, which is not sorted.
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Whether `path` lies inside `folder` once both are resolved: the resolved folder, component by
// component, begins the resolved path.
bool resolves_inside(std::string_view path, std::string_view folder) {
    // A path that cannot be resolved counts as outside. The root folder needs its own case, and a
    // path equal to the folder is not inside it.
    const auto inner = lumo::utils::canonical_path(path);
    const auto outer = lumo::utils::canonical_path(folder);
    if (!inner || !outer) return false;
    return *outer == "/" || (*inner != *outer && lumo::utils::path_inside(*inner, *outer));
}

// The whole regular file, refusing one longer than `limit` before allocating (and while reading, in
// case it grows).
Result<std::vector<uint8_t>> read_whole_file(const std::string& path, uint64_t limit) {
    auto bytes = lumo::utils::read_whole_file(path, limit);
    if (bytes.is_error()) return Error(bytes.error().message(limit));
    return bytes.release_value();
}

// A configuration file as UTF-8 text; nullopt when it is missing, unreadable, too large or not UTF-8.
std::optional<std::string> read_config_text(std::string_view folder, std::string_view name) {
    // Every failure ends as nullopt, so an unusable configuration file has the same effect as a
    // missing one and does not stop the game from being found.
    const auto path = find_file_ignore_case(folder, name);
    if (!path) return std::nullopt;
    auto bytes = read_whole_file(*path, kConfigFileLimit);
    if (!bytes.ok() || !lumo::utils::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// ---- Scoring ---------------------------------------------------------------------------------

bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA); }
// Counted apart from ordinary kana because Shift_JIS encodes these as single high bytes. Text of
// another code page read as Shift_JIS therefore tends to fill up with them.
bool is_halfwidth_katakana(char32_t c) { return c >= 0xFF61 && c <= 0xFF9F; }
bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_unified_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_cjk_punctuation(char32_t c) {
    return c == 0x3001 || c == 0x3002 || c == 0x300C || c == 0x300D || c == 0xFF01 || c == 0xFF0C || c == 0xFF1F;
}

// The 68 Hangul syllables that carry most of ordinary Korean text, sorted.
constexpr char32_t kCommonHangul[] = {
    0xAC00, 0xAC01, 0xAC04, 0xAC19, 0xAC83, 0xAC8C, 0xACA0, 0xACE0, 0xAD6D, 0xADF8, 0xAE30, 0xAE4C,
    0xB098, 0xB0B4, 0xB108, 0xB124, 0xB155, 0xB294, 0xB2C8, 0xB2E4, 0xB370, 0xB3C4, 0xB418, 0xB4E4,
    0xB54C, 0xB77C, 0xB78C, 0xB85C, 0xB97C, 0xB9AC, 0xB9C8, 0xB9CC, 0xB9D0, 0xBA74, 0xBCF4, 0xC0AC,
    0xC0DD, 0xC11C, 0xC138, 0xC218, 0xC2B5, 0xC2DC, 0xC544, 0xC548, 0xC54C, 0xC558, 0xC5B4, 0xC5C6,
    0xC5C8, 0xC5D0, 0xC694, 0xC6B0, 0xC73C, 0xC740, 0xC744, 0xC74C, 0xC758, 0xC774, 0xC77C, 0xC785,
    0xC788, 0xC790, 0xC88B, 0xC9C0, 0xD558, 0xD55C, 0xD569, 0xD574,
};
// Only the count is checked here. The binary search below also needs ascending order: an entry put
// in the wrong place would make lookups miss without any error.
static_assert(std::size(kCommonHangul) == 68);

bool is_common_hangul(char32_t c) { return std::binary_search(std::begin(kCommonHangul), std::end(kCommonHangul), c); }

// What the sample looks like when read as Shift_JIS. Computed once in `primary_code_page` and also
// passed to `looks_cyrillic`; the counts carry weight there only when `error` is false.
struct KanaCounts {
    bool empty = true;
    bool error = false;
    uint64_t kana = 0;
    uint64_t halfwidth = 0;
};

KanaCounts shift_jis_reading(std::span<const uint8_t> joined) {
    const auto decoded = lumo::utils::nls_decode(Nls::ShiftJIS, joined);
    KanaCounts counts;
    counts.empty = decoded.text.empty();
    counts.error = decoded.replaced;
    for (size_t i = 0; i < decoded.text.size();) {
        const char32_t c = next_code_point(decoded.text, i);
        if (is_kana(c)) ++counts.kana;
        if (is_halfwidth_katakana(c)) ++counts.halfwidth;
    }
    return counts;
}

// Combines two views of the same bytes: how many byte pairs fall into the main Hangul area of the
// Korean encoding, and what the text looks like once decoded as code page 949. Both must agree,
// since other double-byte text can also decode to some Hangul.
bool looks_korean(std::span<const uint8_t> joined) {
    uint64_t pairs = 0;
    for (size_t i = 0; i < joined.size();) {
        // A high byte is consumed together with its successor, so a second byte is not mistaken
        // for the start of a new pair. A high byte at the very end stands alone.
        if (joined[i] >= 0x81 && i + 1 < joined.size()) {
            if (joined[i] >= 0xB0 && joined[i] <= 0xC8 && joined[i + 1] >= 0xA1 && joined[i + 1] <= 0xFE) ++pairs;
            i += 2;
        } else {
            i += 1;
        }
    }
    const auto decoded = lumo::utils::nls_decode(Nls::Cp949, joined);
    if (decoded.text.empty()) return false;
    uint64_t hangul = 0, common = 0, spaces = 0, ideographs = 0, replaced = 0;
    bool after_hangul = false;
    for (size_t i = 0; i < decoded.text.size();) {
        const char32_t c = next_code_point(decoded.text, i);
        if (is_hangul_syllable(c)) {
            ++hangul;
            if (is_common_hangul(c)) ++common;
            after_hangul = true;
            continue;
        }
        // Only a space directly after a syllable counts, as between Korean words; in a run of
        // spaces just the first one does.
        if (c == U' ' && after_hangul) ++spaces;
        if (is_unified_ideograph(c)) ++ideographs;
        if (c == 0xFFFD) ++replaced;
        after_hangul = false;
    }
    // With 20 syllables, this asks for at least 15 byte pairs, at most 6 ideographs and at most 1
    // replacement character. Of the syllables, 4 must be common ones, or a single common one is
    // enough when a space follows some syllable.
    return hangul >= 4 && (replaced < 2 || 20 * replaced <= hangul) && 4 * pairs >= 3 * hangul &&
           hangul > 3 * ideographs && ((common >= 2 && 5 * common >= hangul) || (common >= 1 && spaces >= 1));
}

// Counts bytes that are Cyrillic letters in code page 1251 and the runs they form, as words do.
// Bytes of double-byte text can pass these counts too, so a candidate must then also fail to look
// like Japanese or Chinese.
bool looks_cyrillic(std::span<const uint8_t> joined, const KanaCounts& sjis) {
    uint64_t lower = 0, upper = 0, high = 0, runs3 = 0, runs2 = 0, run = 0;
    // A run of three or more letters counts in both `runs3` and `runs2`.
    const auto end_run = [&] {
        if (run >= 3) ++runs3;
        if (run >= 2) ++runs2;
        run = 0;
    };
    for (const uint8_t b : joined) {
        if (b >= 0x80) ++high;
        const bool lo = b >= 0xE0 || b == 0xB8;
        const bool up = (b >= 0xC0 && b <= 0xDF) || b == 0xA8;
        if (lo) ++lower;
        if (up) ++upper;
        if (lo || up) {
            ++run;
        } else {
            end_run();
        }
    }
    // A run that reaches the end of the sample has no other byte after it to close it.
    end_run();
    const uint64_t total = lower + upper;
    // With 10 letters, at least 5 must be lower case and at most 16 high bytes may occur in all.
    // In addition there must be two runs of three letters, or two runs of two together with 6
    // lower-case letters.
    const bool candidate = lower >= 4 && total >= 6 && high >= 1 && 2 * lower >= total && 5 * total >= 3 * high &&
                           (runs3 >= 2 || (lower >= 6 && runs2 >= 2));
    if (!candidate) return false;
    // A clean Shift_JIS reading with four kana is stronger evidence than the letter counts.
    if (!sjis.empty && !sjis.error && sjis.kana >= 4) return false;
    const auto gbk = lumo::utils::nls_decode(Nls::GBK, joined);
    // Bytes that do not decode as GBK leave Cyrillic as the better reading. If they do decode, two
    // or more CJK punctuation marks speak for Chinese text.
    if (gbk.replaced || gbk.text.empty()) return true;
    uint64_t punctuation = 0;
    for (size_t i = 0; i < gbk.text.size();) {
        if (is_cjk_punctuation(next_code_point(gbk.text, i))) ++punctuation;
    }
    return punctuation < 2;
}

Nls file_type_default(bool bch) { return bch ? Nls::GBK : Nls::ShiftJIS; }

// Gives a view into the same bytes, all of them when there is no NUL; the caller must keep the
// data alive.
std::span<const uint8_t> until_nul(std::span<const uint8_t> bytes) {
    const auto nul = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes.first(static_cast<size_t>(nul - bytes.begin()));
}

// Literals made only of bytes below 0x80 hardly tell the candidate code pages apart and would only
// use up the sample limits.
bool worth_sampling(std::span<const uint8_t> literal) {
    return !literal.empty() && std::any_of(literal.begin(), literal.end(), [](uint8_t b) { return b >= 0x80; });
}

std::string_view file_name_of(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Folder listing --------------------------------------------------------------------------

std::optional<std::string> find_file_ignore_case(std::string_view folder, std::string_view name) {
    // The exact name is tried first, which saves listing the folder and prefers it over names
    // differing in case. It is also the only way a name with a subfolder can match, since listed
    // entries contain no slash. If several entries match ignoring ASCII case, the first in
    // directory order wins.
    std::string direct = lumo::utils::join_path(folder, name);
    if (is_regular_file(direct)) return direct;
    const auto names = list_dir(folder);
    if (!names) return std::nullopt;
    for (const std::string& entry : *names) {
        std::string path = lumo::utils::join_path(folder, entry);
        if (!is_regular_file(path)) continue;
        // The lossy form serves the comparison only; the path returned keeps the entry's raw
        // bytes, so the file can be opened.
        if (lumo::utils::ascii_iequals(utf8_lossy(entry), name)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> list_files_with_extension(std::string_view folder, std::string_view extension) {
    std::vector<std::string> kept;
    const auto names = list_dir(folder);
    if (!names) return kept;
    for (const std::string& name : *names) {
        if (!is_regular_file(lumo::utils::join_path(folder, name))) continue;
        if (!lumo::utils::is_valid_utf8(name)) continue;
        // Names starting with "._" are companion files that macOS writes next to the real ones.
        // "._game.hcb" has the right extension but holds no script.
        if (name.size() >= 2 && name[0] == '.' && name[1] == '_') continue;
        const auto ext = extension_of(name);
        if (!ext || !lumo::utils::ascii_iequals(*ext, extension)) continue;
        kept.push_back(name);
    }
    // Sorting makes the choice in `inspect_game` independent of directory order. The bytes are
    // compared as unsigned because `char` may be signed, which would put non-ASCII names before
    // ASCII ones. Names equal except for case keep their listing order.
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<uint8_t>(lumo::utils::ascii_lower(x)) < static_cast<uint8_t>(lumo::utils::ascii_lower(y));
        });
    });
    return kept;
}

std::vector<std::string> find_script_files(std::string_view folder) {
    // All .bch names come before the .hcb names, and `inspect_game` takes the first entry: with
    // "a.hcb" and "z.bch" in the folder, "z.bch" is chosen.
    std::vector<std::string> scripts = list_files_with_extension(folder, "bch");
    for (std::string& name : list_files_with_extension(folder, "hcb")) scripts.push_back(std::move(name));
    return scripts;
}

bool is_bch_name(std::string_view file_name) {
    // The folder part is cut off first, so that a dot in a folder's name is not taken for the
    // start of an extension.
    const auto ext = extension_of(file_name_of(file_name));
    return ext && lumo::utils::ascii_iequals(*ext, "bch");
}

std::unordered_map<char32_t, char32_t> substitution_rules(std::string_view script_file, const GameConfig& config) {
    std::unordered_map<char32_t, char32_t> rules;
    if (!is_bch_name(script_file)) return rules;
    // When a source character occurs more than once, its last pair wins.
    for (const auto& [from, to] : config.replace_chars) rules[from] = to;
    return rules;
}

// ---- Configuration ---------------------------------------------------------------------------

void apply_config_toml(std::string_view text, GameConfig& config) {
    // Reads only a small part of TOML: section headers and one-line `key = value` pairs, of which
    // those under [game] count. Other lines are skipped without an error, and a later non-empty
    // `hcb` replaces an earlier one.
    std::string_view section;
    while (true) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        // A '#' starts a comment unless an odd number of '"' comes before it; only the first '#'
        // is examined.
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos &&
            std::count(line.begin(), line.begin() + static_cast<ptrdiff_t>(hash), '"') % 2 == 0)
            line = line.substr(0, hash);
        line = lumo::utils::trim_unicode_white_space(line);

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = lumo::utils::trim_unicode_white_space(line.substr(1, line.size() - 2));
        } else if (const size_t eq = line.find('='); !line.empty() && eq != std::string_view::npos && section == "game") {
            const std::string_view key = lumo::utils::trim_unicode_white_space(line.substr(0, eq));
            // Splitting at the first '=' lets the value contain more of them. Quotes are merely
            // stripped from the ends, not parsed, so backslash escapes stay in the value as
            // written.
            std::string_view value = lumo::utils::trim_unicode_white_space(line.substr(eq + 1));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
            while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
            // Trimmed again because white space may have stood inside the quotes: `" game.hcb "`
            // gives `game.hcb`.
            value = lumo::utils::trim_unicode_white_space(value);
            if (key == "hcb") {
                if (!value.empty()) config.hcb = std::string(value);
            } else if (key == "nls") {
                // An unknown name clears the setting, even one made by an earlier line, which
                // leaves the choice to the steps that follow.
                auto nls = lumo::utils::nls_from_str(value);
                config.nls = nls.ok() ? std::optional<Nls>(*nls) : std::nullopt;
            }
        }

        // Tested after the line has been handled, so a last line without a line feed still counts.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
}

// Takes over character replacements only if the locale emulator is enabled for code page 932 and a
// `replace_chars` rule exists. The configuration is written at the very end, so a missing part or
// a wrong type on the way leaves it untouched.
void apply_uif_config(std::string_view text, GameConfig& config) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // With exceptions off, malformed JSON comes back as a discarded value, which the next line
    // turns into no change.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return;

    const auto emulator = root.find("locale_emulator");
    if (emulator == root.end() || !emulator->is_object()) return;
    const auto enable = emulator->find("enable");
    if (enable == emulator->end() || !enable->is_boolean() || !enable->get<bool>()) return;
    const auto codepage = emulator->find("codepage");
    if (codepage == emulator->end()) return;
    // The parser stores unsigned and signed integers as different types, so each is compared as
    // its own. A string "932" or a floating-point number is not accepted.
    const bool is_932 = codepage->is_number_unsigned() ? codepage->get<uint64_t>() == 932
                                                      : codepage->is_number_integer() && codepage->get<int64_t>() == 932;
    if (!is_932) return;

    const auto processor = root.find("text_processor");
    if (processor == root.end() || !processor->is_object()) return;
    const auto rules = processor->find("rules");
    if (rules == processor->end() || !rules->is_array()) return;
    const nlohmann::json* rule = nullptr;
    // Only the first rule of this type is used, even if its character lists then turn out to be
    // unusable.
    for (const auto& element : *rules) {
        if (!element.is_object()) continue;
        const auto type = element.find("type");
        if (type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "replace_chars") {
            rule = &element;
            break;
        }
    }
    if (!rule) return;
    const auto source = rule->find("source_chars");
    const auto target = rule->find("target_chars");
    if (source == rule->end() || target == rule->end() || !source->is_string() || !target->is_string()) return;

    const auto from = code_points(source->get_ref<const std::string&>());
    const auto to = code_points(target->get_ref<const std::string&>());
    config.replace_chars.clear();
    // Characters are paired by position, which is why the strings were split into code points and
    // not bytes. Source "ab" with target "xyz" gives a to x and b to y; the surplus z is ignored.
    for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) config.replace_chars.emplace_back(from[i], to[i]);
    // A code page already set by config.toml takes precedence.
    if (!config.nls) config.nls = Nls::ShiftJIS;
}

GameConfig read_game_config(std::string_view folder) {
    GameConfig config;
    // The order matters: `apply_uif_config` sets a code page only if this file has not done so.
    if (const auto text = read_config_text(folder, "config.toml")) apply_config_toml(*text, config);
    if (const auto text = read_config_text(folder, "uif_config.json")) apply_uif_config(*text, config);
    return config;
}

// ---- Script choice ---------------------------------------------------------------------------

Result<std::string> inspect_game(std::string_view folder, std::optional<std::string_view> host_script,
                                 const GameConfig& config) {
    // Three sources in falling priority: the host's name, the name in config.toml, then the first
    // script found. An empty host name counts as none. A host name that is not found is an error,
    // whereas a missing config.toml name is only logged and the search goes on.
    if (host_script && !host_script->empty()) {
        if (auto path = find_file_ignore_case(folder, *host_script)) return std::move(*path);
        return Error::format("the script {} is not in the game folder", *host_script);
    }
    if (config.hcb) {
        if (auto path = find_file_ignore_case(folder, *config.hcb)) {
            // The game's own file must not pick a file of the host: "..", an absolute name or a symbolic
            // link may lead out of the folder.
            if (!resolves_inside(*path, folder))
                return Error::format("config.toml names the script {}, which lies outside the game folder (only "
                                     "scripts inside the game folder are played)",
                                     *config.hcb);
            return std::move(*path);
        }
        LOG_WARN(kTarget, "config.toml names the script {}, which is not in the game folder", *config.hcb);
    }
    const auto scripts = find_script_files(folder);
    if (scripts.empty()) return Error::format("no .hcb script in {}", folder);
    return lumo::utils::join_path(folder, scripts.front());
}

// ---- Code-page detection ---------------------------------------------------------------------

std::vector<std::vector<uint8_t>> sample_script_literals(std::span<const uint8_t> script) {
    using lumo::script::OperandKind;
    std::vector<std::vector<uint8_t>> sample;
    const auto code_end_field = lumo::utils::read_le<uint32_t>(script, 0);
    if (!code_end_field) return sample;
    // Widened to 64 bits so that the additions further down cannot wrap, however large the value
    // in the file is.
    const uint64_t code_end = *code_end_field;
    const uint64_t size = script.size();

    // The field comes from the file and may point past its end. The code starts at byte 4, right
    // after the field, so fewer than 5 bytes leave nothing to walk.
    const uint64_t walk_end = std::min(code_end, size);
    if (walk_end >= 5) {
        uint64_t pos = 4;
        size_t sampled_bytes = 0;
        while (pos < walk_end) {
            // Checked before each instruction, so the last literal may take the total past the
            // byte limit.
            if (sample.size() >= kSampleLiteralLimit || sampled_bytes >= kSampleByteLimit) break;
            const auto op = lumo::script::opcode_from_byte(script[pos]);
            // The length of an unknown instruction is not known either, so the walk cannot find
            // the next one. What was sampled so far is kept.
            if (!op) break;
            pos += 1;
            const OperandKind kind = lumo::script::operand_kind(*op);
            if (kind != OperandKind::String) {
                pos += static_cast<uint64_t>(lumo::script::operand_bytes(kind));
                continue;
            }
            if (pos >= size) break;
            // A string operand is a length byte followed by that many bytes. With the length byte
            // at 100 and a value of 5, the text is bytes 101 to 105 and the next opcode is at 106.
            const uint64_t length = script[pos];
            if (pos + 1 + length > size) break;
            const auto literal = until_nul(script.subspan(pos + 1, length));
            if (worth_sampling(literal)) {
                sample.emplace_back(literal.begin(), literal.end());
                sampled_bytes += literal.size();
            }
            pos += 1 + length;
        }
    }

    // The title is read on its own, even if the walk stopped early or reached its limits. With the
    // code ending at 1000, its length byte is at 1010 and its text starts at 1011.
    if (code_end + 10 < size) {
        const uint64_t title_length = script[code_end + 10];
        if (code_end + 11 + title_length <= size) {
            const auto title = until_nul(script.subspan(code_end + 11, title_length));
            if (worth_sampling(title)) sample.emplace_back(title.begin(), title.end());
        }
    }
    return sample;
}

Nls primary_code_page(const std::vector<std::vector<uint8_t>>& sample, bool bch) {
    if (sample.empty()) return file_type_default(bch);
    // Each sampled literal contains a byte of 0x80 or above, and such text is rarely valid UTF-8
    // by chance. One invalid literal is enough to rule UTF-8 out.
    if (std::all_of(sample.begin(), sample.end(), [](const auto& literal) { return lumo::utils::is_valid_utf8(literal); }))
        return Nls::UTF8;

    std::vector<uint8_t> joined;
    for (const auto& literal : sample) {
        // The space keeps a lead byte cut off at the end of one literal from pairing up with the
        // first byte of the next. It also counts as a space after Hangul in `looks_korean`.
        if (&literal != &sample.front()) joined.push_back(' ');
        joined.insert(joined.end(), literal.begin(), literal.end());
    }

    const KanaCounts sjis = shift_jis_reading(joined);
    // Clear Japanese text skips the Korean test. The kana must outnumber the half-width ones more
    // than two to one: 10 against 4 passes, 10 against 5 does not.
    const bool japanese_first_look = !sjis.empty && !sjis.error && sjis.kana >= 4 && sjis.kana > 2 * sjis.halfwidth;
    if (!japanese_first_look && looks_korean(joined)) return Nls::Cp949;
    if (looks_cyrillic(joined, sjis)) return Nls::Cp1251;

    const bool gbk_error = lumo::utils::nls_decode(Nls::GBK, joined).replaced;
    // From here on the choice is between Shift_JIS and GBK. If only one of them decodes without
    // replacements, apart from the file type's default, GBK is taken when it is the clean one; if
    // both fail, the file type decides.
    if (sjis.error) return gbk_error ? file_type_default(bch) : Nls::GBK;
    if (sjis.kana >= 4 && sjis.kana > 2 * sjis.halfwidth) return Nls::ShiftJIS;
    if (gbk_error) return file_type_default(bch);
    // Both readings are clean here but show too few kana for Japanese. Four half-width kana hint
    // at misread Chinese text; otherwise the file type decides.
    return (sjis.halfwidth >= 4 || bch) ? Nls::GBK : Nls::ShiftJIS;
}

std::vector<Nls> candidate_code_pages(Nls primary, bool bch) {
    const Nls fallback = file_type_default(bch);
    const Nls other = fallback == Nls::GBK ? Nls::ShiftJIS : Nls::GBK;
    std::vector<Nls> out;
    // Ordered by likelihood, with repeats dropped at their later place. For an .hcb file guessed
    // as Cp949 the list is Cp949, ShiftJIS, GBK, UTF8, Cp1251.
    for (const Nls nls : {primary, fallback, other, Nls::UTF8, Nls::Cp949, Nls::Cp1251}) {
        if (std::find(out.begin(), out.end(), nls) == out.end()) out.push_back(nls);
    }
    return out;
}

bool title_is_clean(std::string_view title) {
    // Tab and line feed are the only control characters allowed. An empty title counts as clean,
    // so the first candidate is then kept.
    for (size_t i = 0; i < title.size();) {
        const char32_t c = next_code_point(title, i);
        if (c == 0xFFFD || c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

bool is_utf8(std::string_view bytes) { return lumo::utils::is_valid_utf8(bytes); }

std::string_view trim_white_space(std::string_view text) { return lumo::utils::trim_unicode_white_space(text); }

Result<Parser> detect_script_encoding(std::string_view script_path, std::optional<Nls> nls) {
    const std::string path(script_path);
    auto read = read_whole_file(path, kScriptFileLimit);
    if (!read.ok()) return std::move(read.release_error().with_context(fmt::format("cannot read the script {}", path)));
    auto bytes = std::make_shared<const std::vector<uint8_t>>(read.release_value());

    // A code page given by the caller is final: one parse, no look at the title and no other
    // candidates.
    if (nls) {
        auto parsed = Parser::create(bytes, *nls);
        if (!parsed.ok())
            return std::move(parsed.release_error().with_context(fmt::format("cannot read the script {}", path)));
        return parsed;
    }

    const bool bch = is_bch_name(path);
    const Nls primary = primary_code_page(sample_script_literals(*bytes), bch);
    std::optional<Parser> kept;
    {
        // The trial parses' own lines are dropped; the kept parse's are logged once below.
        const logging::ThreadLogScope drop_trial_logs;
        // The script bytes are never modified, so every trial shares them instead of copying.
        for (const Nls candidate : candidate_code_pages(primary, bch)) {
            auto parsed = Parser::create(bytes, candidate);
            // A failed parse ends the whole search; only an unclean title leads on to the next
            // candidate.
            if (!parsed.ok())
                return std::move(parsed.release_error().with_context(fmt::format("cannot parse the script {}", path)));
            const bool clean = title_is_clean(parsed->title());
            // The first parse is held as a fallback, and only a clean one replaces it. With titles
            // unclean, unclean, clean the third is kept; with none clean the primary guess
            // remains. `clean` is worked out beforehand because the release empties `parsed`.
            if (clean || !kept) kept.emplace(parsed.release_value());
            if (clean) break;
        }
    }
    if (!kept) return Error("at least one parse");
    // Has to come after the block above has closed, or these lines would be dropped along with
    // those of the trials.
    kept->log_parse_notes();
    return std::move(*kept);
}

}  // namespace ndlumo::inspect

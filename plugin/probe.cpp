/*
 * Looks into a game folder and reports what it finds as JSON, or reports failure with folder paths
 * masked. Control enters at probe_game_c, which turns the options text into ProbeOptions, hands
 * them to probe_game and maps the resulting status to an integer. probe_game works in a fixed
 * order, because each stage feeds the next: script list, config, chosen script path, then a parser
 * that supplies title and screen size. Nothing is remembered between calls.
 */
#include "plugin/probe.h"

#include "engine/utils/ascii.h"
#include "plugin/redact.h"

#include "plugin/inspect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/utils/forbidden.h"

namespace ndlumo::probe {

namespace {


struct HintName {
    std::string_view name;
    int32_t hint;
};

// Names must be written in lower case, because the lookup key is lower-cased before an exact
// comparison. Each number must stay one above the matching Nls value, as nls_from_hint subtracts
// 1.
constexpr std::array<HintName, 21> kHintNames = {{
    {"sjis", 1},         {"cp932", 1},        {"shift-jis", 1},      {"shift_jis", 1}, {"japanese", 1},
    {"gbk", 2},          {"cp936", 2},        {"gb2312", 2},         {"gb18030", 2},   {"utf8", 3},
    {"utf-8", 3},        {"uhc", 4},          {"cp949", 4},          {"euc-kr", 4},    {"euc_kr", 4},
    {"korean", 4},       {"cp1251", 5},       {"windows1251", 5},    {"windows-1251", 5},
    {"russian", 5},      {"cyrillic", 5},
}};

}  // namespace

// ---- Option values ---------------------------------------------------------------------------

int32_t encoding_hint_from_name(std::string_view name) {
    // " CP932 " becomes "cp932" here and so yields 1.
    const std::string key = lumo::utils::ascii_lower(inspect::trim_white_space(name));
    for (const HintName& entry : kHintNames) {
        if (entry.name == key) return entry.hint;
    }
    return 0;
}

int32_t encoding_hint(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        // The range is tested at 64 bits before narrowing, so 4294967297 gives 0 instead of
        // wrapping round to 1.
        const uint64_t v = value.get<uint64_t>();
        return v >= 1 && v <= 5 ? static_cast<int32_t>(v) : 0;
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= 1 && v <= 5 ? static_cast<int32_t>(v) : 0;
    }
    if (value.is_string()) return encoding_hint_from_name(value.get_ref<const std::string&>());
    return 0;
}

std::optional<Nls> nls_from_hint(int32_t hint) {
    if (hint < 1 || hint > 5) return std::nullopt;
    // The cast relies on Nls being numbered from 0 in hint order; reordering that enum would
    // change which page a hint forces.
    return static_cast<Nls>(hint - 1);
}

ProbeOptions parse_probe_options(const char* options_json) {
    ProbeOptions options;
    if (!options_json) return options;
    const std::string_view text(options_json);
    if (text.empty() || !inspect::is_utf8(text)) return options;
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // tests.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return options;
    if (const auto script = root.find("script"); script != root.end() && script->is_string()) {
        const std::string& name = script->get_ref<const std::string&>();
        if (!name.empty() && name.find('\0') == std::string::npos) options.script = name;
    }
    if (const auto encoding = root.find("encoding"); encoding != root.end()) options.encoding_hint = encoding_hint(*encoding);
    return options;
}

// ---- The probe -------------------------------------------------------------------------------

std::string_view encoding_name(Nls nls) {
    switch (nls) {
        case Nls::ShiftJIS: return "sjis";
        case Nls::GBK: return "gbk";
        case Nls::UTF8: return "utf8";
        case Nls::Cp949: return "cp949";
        case Nls::Cp1251: return "cp1251";
    }
    return "sjis";
}

std::string redact_game_paths(std::string_view text, std::string_view game_dir) {
    // The folder as given and as resolved (links, "." and "..").
    std::vector<redact::Root> roots;
    redact::add_root(roots, game_dir, "<game>");
    return redact::redact(text, std::move(roots));
}

ProbeResult probe_game(const char* game_dir, const ProbeOptions& options) {
    if (!game_dir) return {};
    const std::string_view folder(game_dir);
    if (folder.empty() || !inspect::is_utf8(folder)) return {};

    // Listing scripts comes first so that a folder without any is NoGame; errors from the later
    // stages are Failed.
    std::vector<std::string> scripts = inspect::find_script_files(folder);
    if (scripts.empty()) return {};

    const inspect::GameConfig config = inspect::read_game_config(folder);
    const auto failed = [&](const lumo::Error& error) {
        return ProbeResult{ProbeStatus::Failed, redact_game_paths(error.to_string(), folder)};
    };
    auto path = inspect::inspect_game(folder, options.script, config);
    if (!path.ok()) return failed(path.error());
    // The caller's hint wins over the config's code page. With hint 2 GBK is forced whatever the
    // config says; with hint 0 the config decides, and if it names none either, no page is forced.
    std::optional<Nls> forced = nls_from_hint(options.encoding_hint);
    if (!forced) forced = config.nls;
    auto parser = inspect::detect_script_encoding(*path, forced);
    if (!parser.ok()) return failed(parser.error());

    const auto screen = parser->get_screen_size();
    const size_t slash = path->find_last_of('/');
    // "/games/a/0.txt" gives "0.txt"; a path ending in a slash gives an empty name, answered as
    // null.
    const std::string script_name = slash == std::string::npos ? *path : path->substr(slash + 1);

    // nlohmann's objects keep their members ordered by name, which is the byte order the host expects.
    nlohmann::json answer = nlohmann::json::object();
    answer["encoding"] = encoding_name(parser->nls());
    answer["height"] = screen.height;
    answer["packs"] = inspect::list_files_with_extension(folder, "bin");
    answer["script"] = script_name.empty() ? nlohmann::json(nullptr) : nlohmann::json(script_name);
    answer["scripts"] = std::move(scripts);
    answer["title"] = parser->title();
    answer["width"] = screen.width;
    // Indent -1 selects the compact form. The replace handler substitutes U+FFFD for invalid
    // UTF-8, where nlohmann's default would throw.
    return {ProbeStatus::Found, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// ---- C buffers -------------------------------------------------------------------------------

int32_t copy_text_out(std::string_view text, char* out, uint64_t out_cap, int32_t success) {
    // Equality is refused too, since the NUL needs a byte: a text of 10 bytes needs a capacity of
    // at least 11.
    if (!out || out_cap <= text.size()) return -2;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return success;
}

int32_t probe_game_c(const char* game_dir, const char* options_json, char* out, uint64_t out_cap, std::string& error) {
    const ProbeOptions options = parse_probe_options(options_json);
    // The whole probe runs before the buffer is looked at, so a retry after -2 repeats the work.
    ProbeResult result = probe_game(game_dir, options);
    switch (result.status) {
        case ProbeStatus::NoGame: return 0;
        case ProbeStatus::Failed: error = std::move(result.text); return -1;
        case ProbeStatus::Found: return copy_text_out(result.text, out, out_cap);
    }
    return -1;
}

}  // namespace ndlumo::probe

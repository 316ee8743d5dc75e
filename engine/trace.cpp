/*
 * Builds the trace settings from named text values and serves them to the rest of the engine.
 * `TraceConfig::from_lookup` asks a lookup function for each name, which lets the same parsing run
 * on a source other than the process environment. Parsing is lenient: unreadable text gives a
 * fallback, false or no flags, never an error. `config()` does this once and shares the result.
 */
#include "engine/trace.h"

#include "engine/utils/ascii.h"
#include "engine/utils/utf8.h"

#include "engine/utils/logger.h"

#include <cstdlib>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::trace {

namespace {

constexpr std::string_view kTarget = "lumo::trace";


// Matches whole tokens without regard to ASCII case. An unknown word adds no bits and is not
// reported.
uint32_t token_bits(std::string_view token) {
    std::string t = utils::ascii_lower(token);
    if (t == "vm") return TRACE_VM;
    if (t == "sc" || t == "syscall") return TRACE_SYSCALL;
    if (t == "prim") return TRACE_PRIM;
    if (t == "tree" || t == "prim_tree") return TRACE_PRIM_TREE;
    if (t == "motion") return TRACE_MOTION;
    if (t == "render") return TRACE_RENDER;
    if (t == "all") return TRACE_ALL;
    return 0;
}

}  // namespace

// Accepts surrounding white space and one leading plus sign; an empty text, a lone "+", "-5" and
// "1 0" all give nothing.
std::optional<uint64_t> parse_setting_u64(std::string_view raw) {
    std::string_view text = lumo::utils::trim_unicode_white_space(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying, so the value never wraps. At 1844674407370955161 a next digit
        // of 5 fits exactly, while 6 is rejected.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> process_env(std::string_view name) {
    // `getenv` needs a terminated string, which a string_view does not guarantee.
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!utils::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// In "vm, sc" the comma ends "vm"; the space then starts where the next token would, so no empty
// token is looked up. The last token has no separator after it and is handled after the loop.
uint32_t parse_trace_list(std::string_view text) {
    if (!utils::is_valid_utf8(text)) return 0;
    uint32_t bits = 0;
    size_t pos = 0;
    size_t token_start = 0;
    while (pos < text.size()) {
        size_t here = pos;
        char32_t c = lumo::utils::next_code_point(text, pos);
        if (c == ',' || c == ';' || lumo::utils::is_unicode_white_space(c)) {
            if (here > token_start) bits |= token_bits(text.substr(token_start, here - token_start));
            token_start = pos;
        }
    }
    if (text.size() > token_start) bits |= token_bits(text.substr(token_start));
    return bits;
}

bool env_bool(const EnvLookup& lookup, std::string_view name) {
    auto value = lookup(name);
    if (!value || !utils::is_valid_utf8(*value)) return false;
    std::string v = utils::ascii_lower(lumo::utils::trim_unicode_white_space(*value));
    // Any other text counts as true, so "2" or "enabled" switches the setting on.
    return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// The fallback covers absent or unparsable values only; a written "0" is returned as 0.
uint64_t env_u64(const EnvLookup& lookup, std::string_view name, uint64_t fallback) {
    auto value = lookup(name);
    if (!value || !utils::is_valid_utf8(*value)) return fallback;
    return parse_setting_u64(*value).value_or(fallback);
}

size_t env_usize(const EnvLookup& lookup, std::string_view name, size_t fallback) {
    auto value = lookup(name);
    if (!value || !utils::is_valid_utf8(*value)) return fallback;
    auto parsed = parse_setting_u64(*value);
    // Matters where size_t is narrower than 64 bits: the cast would silently cut off the high
    // bits.
    if (!parsed || *parsed > std::numeric_limits<size_t>::max()) return fallback;
    return static_cast<size_t>(*parsed);
}

// These overloads read the environment again on each call, unlike `config()`.
bool env_bool(std::string_view name) { return env_bool(process_env, name); }
uint64_t env_u64(std::string_view name, uint64_t fallback) { return env_u64(process_env, name, fallback); }
size_t env_usize(std::string_view name, size_t fallback) { return env_usize(process_env, name, fallback); }

TraceConfig TraceConfig::from_lookup(const EnvLookup& lookup) {
    TraceConfig config;
    if (auto list = lookup("LUMO_TRACE")) config.flags |= parse_trace_list(*list);
    struct Switch {
        std::string_view name;
        uint32_t bit;
    };
    static constexpr Switch kSwitches[] = {
        {"LUMO_TRACE_VM", TRACE_VM},           {"LUMO_TRACE_SYSCALL", TRACE_SYSCALL},
        {"LUMO_TRACE_PRIM", TRACE_PRIM},       {"LUMO_TRACE_PRIM_TREE", TRACE_PRIM_TREE},
        {"LUMO_TRACE_MOTION", TRACE_MOTION},   {"LUMO_TRACE_RENDER", TRACE_RENDER},
    };
    // Switches can only add bits: with LUMO_TRACE=all, setting LUMO_TRACE_VM=0 leaves VM tracing
    // on.
    for (const auto& s : kSwitches)
        if (env_bool(lookup, s.name)) config.flags |= s.bit;
    config.prim_tree_every = env_u64(lookup, "LUMO_TRACE_PRIM_TREE_EVERY", 60);
    config.motion_every = env_u64(lookup, "LUMO_TRACE_MOTION_EVERY", 30);
    config.prim_tree_max_nodes = env_usize(lookup, "LUMO_TRACE_PRIM_TREE_MAX_NODES", 256);
    config.prim_tree_max_depth = env_usize(lookup, "LUMO_TRACE_PRIM_TREE_MAX_DEPTH", 32);
    config.motion_max = env_usize(lookup, "LUMO_TRACE_MOTION_MAX", 16);
    return config;
}

TraceConfig TraceConfig::from_env() { return from_lookup(process_env); }

const TraceConfig& config() {
    // Initialised by the first caller, with concurrent callers waiting for it. Later changes to
    // the environment have no effect, and the reference stays valid until static objects are
    // destroyed at exit.
    static const TraceConfig instance = TraceConfig::from_env();
    return instance;
}

void log_trace(std::string_view message) {
    if (!config().render()) return;
    // The message is passed as an argument, so braces in it are not read as format fields.
    LOG_INFO(kTarget, "{}", message);
}

}  // namespace lumo::trace

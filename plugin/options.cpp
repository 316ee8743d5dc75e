/*
 * Turns raw C strings from the host into stored session values and, when an engine runs, into
 * calls on it. An option travels from `parse_option` through `apply_option` to one setter; the
 * setter updates `SessionOptions` and passes the value on if `engine` is not null. Before start
 * the stored values simply wait, and translation submissions queue up, until `replay_options`
 * pushes them into the new engine through the same checking helpers. `SessionOptions` is plain
 * shared state with no locking here, so callers must serialize access; `muted` is the exception,
 * being atomic.
 */
#include "plugin/options.h"

#include "engine/utils/errno_text.h"
#include "engine/utils/ascii.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"
#include "plugin/inspect.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/utils/forbidden.h"

namespace ndlumo::options {

namespace {

using lumo::Error;
using lumo::app::process::kMaxFontFileBytes;

// The C string as UTF-8 text; NULL or invalid UTF-8 gives none.
std::optional<std::string_view> utf8_arg(const char* text) {
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined. The returned view borrows the caller's buffer, so anything kept beyond the call
    // must be copied.
    if (!text) return std::nullopt;
    const std::string_view view(text);
    if (!lumo::utils::is_valid_utf8(view)) return std::nullopt;
    return view;
}

// Components of a path as compared by `same_path`: a leading "/" as its own component, empty
// components and "." (except a leading one) left out.
std::vector<std::string_view> path_components(std::string_view path) {
    // The views point into `path` and are valid as long as its text is. "/a//b/" gives "/", "a",
    // "b"; "./a/./b" gives ".", "a", "b", so it differs from "a/b". ".." is kept as an ordinary
    // component and links are not resolved: "a/../b" and "b" count as different.
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    size_t pos = 0;
    bool first = true;
    // `<=` lets the last component through when no slash follows it; `pos` then becomes size + 1
    // and ends the loop. An empty path makes one pass and yields no components.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
        if (!part.empty()) first = false;
        pos = end + 1;
    }
    return out;
}

uint64_t pending_bytes(const SessionOptions& session) {
    // The 64-bit start value sets the type of the sum, so it is not added up in a narrower type.
    return std::accumulate(session.pending_translations.begin(), session.pending_translations.end(), uint64_t{0},
                           [](uint64_t sum, const std::string& text) { return sum + text.size(); });
}

std::optional<std::string> apply_overlay(OptionsTarget& engine, std::string_view path) {
    // An empty path gets no special treatment here: stat fails on it and the caller receives an
    // error text, unlike the custom font, where empty means none.
    if (auto checked = check_regular_file(path, kMaxOverlayFileBytes); checked.is_error()) {
        return fmt::format("read translation overlay {}: {}", path, checked.error().message());
    }
    if (auto loaded = engine.set_prepared_overlay(path); loaded.is_error()) return loaded.error().to_string();
    return std::nullopt;
}

// The plug-in's own check refuses with the bare reason; the engine's error comes as it is.
lumo::VoidResult apply_custom_font(OptionsTarget& engine, std::string_view path, bool& refused_here) {
    refused_here = false;
    // An empty path asks the engine to drop its custom font, so there is no file to check.
    // `refused_here` lets the caller tell the two error sources apart and put the path in front of
    // the bare reason.
    if (!path.empty()) {
        if (auto checked = check_regular_file(path, kMaxFontFileBytes); checked.is_error()) {
            refused_here = true;
            return checked;
        }
    }
    return engine.set_custom_font(path);
}

void apply_font_path(OptionsTarget& engine, std::string_view path) {
    // Font paths have no error result for the host; a bad one ends in this warning and the
    // remaining paths still get their turn.
    if (auto checked = check_font_path(path); checked.is_error()) {
        LOG_WARN(kTarget, "ndlumo: font path {} skipped: {}", path, checked.error().message());
        return;
    }
    engine.add_font_path(path);
}

}  // namespace

// ---- value rules ---------------------------------------------------------------------------

bool is_true_text(std::string_view value) {
    // Whatever is not on this list reads as false, including "2", "enabled" and the empty text.
    // `json_truthiness` differs in reporting unrecognised words as none.
    const std::string v = lumo::utils::ascii_lower(inspect::trim_white_space(value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<bool> json_truthiness(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Unsigned must be tested before the general integer case, because `is_number_integer` is also
    // true for unsigned values. Reading 2^63 as int64_t would not keep its value, hence the bound.
    // Floats match no branch, so 1.0 gives none.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v >= (uint64_t{1} << 63)) return std::nullopt;
        return v != 0;
    }
    if (value.is_number_integer()) return value.get<int64_t>() != 0;
    if (value.is_string()) {
        const std::string v = lumo::utils::ascii_lower(inspect::trim_white_space(value.get_ref<const std::string&>()));
        if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
        if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    }
    return std::nullopt;
}

lumo::Result<std::string> required_path_arg(const char* arg, std::string_view description) {
    const std::optional<std::string_view> text = utf8_arg(arg);
    if (!text || text->empty()) return Error::format("{} is missing", description);
    return std::string(*text);
}

std::optional<float> parse_text_scale(std::string_view value) {
    std::string_view text = inspect::trim_white_space(value);
    // `from_chars` rejects a leading plus, so one is removed here: "+1.5" parses as 1.5. "+-1"
    // becomes "-1" and is then refused by the range test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    float scale = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale, std::chars_format::general);
    // Comparing `end` with the end of the text refuses trailing characters: "1.5x" stops at the
    // "x" and gives none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // `from_chars` accepts "inf" and "nan", so finiteness needs its own test. The upper range is
    // left to `clamp_text_scale`: "3" returns 3.0 here and is stored as 2.0.
    if (!std::isfinite(scale) || !(scale > 0.0f)) return std::nullopt;
    return scale;
}

float clamp_text_scale(float scale) {
    // NaN has to be caught before `std::clamp`, whose comparisons would all be false and let it
    // through. Infinity also becomes 1.0 and not the maximum.
    if (!std::isfinite(scale)) return 1.0f;
    return std::clamp(scale, kMinTextScale, kMaxTextScale);
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// ---- path checks ---------------------------------------------------------------------------

lumo::VoidResult check_regular_file(std::string_view path, uint64_t limit) {
    // `c_str()` would end at an embedded NUL and stat would then look at a different, shorter
    // path.
    if (path.find('\0') != std::string_view::npos) return Error("not a regular file");
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Error(lumo::utils::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of exactly `limit` bytes passes, as does an empty one. The message holds just the
    // reason; callers that report it add the path.
    if (size > limit) return Error::format("file too large: {} bytes (limit {})", size, limit);
    return {};
}

lumo::VoidResult check_font_path(std::string_view path) {
    // Only the folder case is decided here. A failed stat, a regular file or a path with an
    // embedded NUL falls through to `check_regular_file`, which supplies the size test and the
    // error text.
    if (path.find('\0') == std::string_view::npos) {
        const std::string p(path);
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return check_regular_file(path, kMaxFontFileBytes);
}

// ---- session setters -----------------------------------------------------------------------

void set_text_hidpi(SessionOptions& session, OptionsTarget* engine, bool on) {
    session.text_hidpi = on;
    if (engine) engine->set_text_hidpi(on);
}

void set_text_scale(SessionOptions& session, OptionsTarget* engine, float scale) {
    session.text_scale = clamp_text_scale(scale);
    // The engine gets the clamped value, not the argument, so the session and the engine agree:
    // 5.0 reaches both as 2.0.
    if (engine) engine->set_text_scale(session.text_scale);
}

Outcome set_custom_font(SessionOptions* session, OptionsTarget* engine, const char* path) {
    if (!session) return {-1, std::nullopt};
    std::optional<std::string> stored;
    if (path) {
        const std::optional<std::string_view> text = utf8_arg(path);
        if (!text) return {-1, std::string("ndlumo_set_custom_font: invalid UTF-8 path")};
        const std::string_view trimmed = inspect::trim_white_space(*text);
        if (!trimmed.empty()) stored = std::string(trimmed);
    }
    // Applying comes before storing, so a font the running engine refuses does not replace the
    // stored path and is not replayed at a later start. Without an engine the path is stored
    // unchecked and `replay_options` meets any error. An empty `target` clears the engine's font.
    if (engine) {
        bool refused_here = false;
        const std::string target = stored.value_or(std::string());
        if (auto applied = apply_custom_font(*engine, target, refused_here); applied.is_error()) {
            if (refused_here) return {-1, fmt::format("custom font {}: {}", target, applied.error().to_string())};
            return {-1, applied.error().to_string()};
        }
    }
    session->custom_font_path = std::move(stored);
    return {};
}

int32_t set_text_layout_tracking(const SessionOptions* session, bool /*on*/) { return session ? 0 : -1; }

std::optional<std::string> set_prepared_overlay_path(SessionOptions& session, OptionsTarget* engine, const char* path) {
    const std::optional<std::string_view> text = utf8_arg(path);
    if (!text) return std::nullopt;
    // Stored before the engine tries it, the reverse of `set_custom_font`: a path that fails to
    // load now stays on the session and is tried again by the next replay. The text is kept
    // untrimmed; `apply_option` passes one that is already trimmed.
    session.prepared_overlay_path = std::string(*text);
    if (!engine) return std::nullopt;
    return apply_overlay(*engine, *text);
}

void add_font_path(SessionOptions& session, OptionsTarget* engine, const char* path) {
    const std::optional<std::string_view> text = utf8_arg(path);
    if (!text || text->empty()) return;
    bool known = false;
    // The first spelling stored is the one kept: after "fonts/a", adding "fonts//a" leaves the
    // list unchanged.
    for (const std::string& stored : session.font_paths) {
        if (same_path(stored, *text)) {
            known = true;
            break;
        }
    }
    if (!known) session.font_paths.emplace_back(*text);
    // A known path is handed on again too, so a file that was absent or refused at the first call
    // gets another check.
    if (engine) apply_font_path(*engine, *text);
}

Outcome submit_translation(SessionOptions* session, OptionsTarget* engine, const char* json) {
    if (!session) return {-1, std::nullopt};
    const std::optional<std::string_view> text = utf8_arg(json);
    if (!text) return {-1, std::string("ndlumo_submit_translation: invalid UTF-8 json")};
    if (!engine) {
        // A full queue still reports success to the host and leaves no log line; the byte limit
        // below does log.
        if (session->pending_translations.size() >= kPendingTranslationLimit) return {};
        // A total of exactly the limit is accepted. With 60 MiB queued, a 5 MiB text is dropped
        // while a later 4 MiB text still fits. What is already queued stays in its order.
        if (pending_bytes(*session) + text->size() > kPendingTranslationBytes) {
            LOG_WARN(kTarget, "ndlumo: deferred translation submission dropped: {} bytes queued", pending_bytes(*session));
            return {};
        }
        session->pending_translations.emplace_back(*text);
        return {};
    }
    if (auto submitted = engine->submit_translation(*text); submitted.is_error()) {
        return {-1, submitted.error().to_string()};
    }
    return {};
}

void set_translation_mode(SessionOptions& session, OptionsTarget* engine, const TranslationMode& mode) {
    session.translation_mode = mode;
    if (engine) engine->set_translation_mode(mode.enabled, mode.shown, mode.generation);
}

// ---- set_option and set_text_scale ---------------------------------------------------------

ParsedOption parse_option(const char* key, const char* value) {
    ParsedOption option;
    const std::optional<std::string_view> k = utf8_arg(key);
    // Returning here keeps the default `Invalid`, which is distinct from a readable key that
    // matches nothing.
    if (!k || k->empty()) return option;
    static constexpr std::pair<std::string_view, OptionKey> kKeys[] = {
        {"font_path", OptionKey::FontPath},
        {"translation_font_path", OptionKey::TranslationFontPath},
        {"translation_target_language", OptionKey::TranslationTargetLanguage},
        {"custom_font_path", OptionKey::CustomFontPath},
        {"mute_audio", OptionKey::MuteAudio},
        {"text_hidpi", OptionKey::TextHidpi},
        {"text_scale", OptionKey::TextScale},
        {"text_layout_tracking", OptionKey::TextLayoutTracking},
        {"prepared_overlay_path", OptionKey::PreparedOverlayPath},
    };
    option.key = OptionKey::Unknown;
    // Keys are compared without trimming or case folding, so "Text_Scale" stays `Unknown`. The
    // names in the table are distinct, so at most one entry matches and the loop needs no early
    // exit.
    for (const auto& [name, id] : kKeys) {
        if (name == *k) option.key = id;
    }
    // An unreadable value becomes empty text, and its flag false: "mute_audio" with a null value
    // therefore unmutes.
    const std::string_view v = utf8_arg(value).value_or(std::string_view());
    option.value = std::string(inspect::trim_white_space(v));
    option.flag = is_true_text(option.value);
    return option;
}

bool option_needs_lock(OptionKey key) {
    // `Invalid` and `Unknown` touch no session state, and `MuteAudio` writes just the atomic. A
    // new key that reads or writes the session or the engine must return true here, which it does
    // by default.
    return key != OptionKey::Invalid && key != OptionKey::Unknown && key != OptionKey::MuteAudio;
}

std::string font_path_submission(std::string_view value) {
    nlohmann::json doc = nlohmann::json::object();
    // Empty becomes JSON null instead of an empty string. The value must be UTF-8, since `dump`
    // throws on other bytes; `parse_option` has checked this for option values.
    doc["font_path"] = value.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(value));
    doc["kind"] = "config";
    return doc.dump();
}

std::string target_language_submission(std::string_view value) {
    nlohmann::json doc = nlohmann::json::object();
    doc["kind"] = "config";
    doc["target_language"] = std::string(value);
    return doc.dump();
}

Outcome apply_option(SessionOptions* session, OptionsTarget* engine, std::atomic<bool>& muted, const ParsedOption& option) {
    switch (option.key) {
        case OptionKey::Invalid: return {-1, std::nullopt};
        case OptionKey::Unknown: return {};
        case OptionKey::FontPath:
        case OptionKey::TranslationFontPath:
        case OptionKey::TranslationTargetLanguage: {
            const std::string json = option.key == OptionKey::TranslationTargetLanguage
                                         ? target_language_submission(option.value)
                                         : font_path_submission(option.value);
            Outcome submitted = submit_translation(session, engine, json.c_str());
            // The setter's result is replaced by 0, so even a missing session counts as success
            // for these keys. Only the error text is carried on.
            return {0, std::move(submitted.last_error)};
        }
        // An empty value goes through on purpose: it reaches the setter as "no custom font" and
        // clears the stored path.
        case OptionKey::CustomFontPath: return set_custom_font(session, engine, option.value.c_str());
        case OptionKey::MuteAudio: muted.store(option.flag); return {};
        case OptionKey::TextHidpi:
            if (session) set_text_hidpi(*session, engine, option.flag);
            return {};
        case OptionKey::TextScale:
            // Text that does not parse leaves the stored scale alone and still gives 0. "abc"
            // changes nothing; "0.1" is stored as 0.5.
            if (const std::optional<float> scale = parse_text_scale(option.value); scale && session) {
                set_text_scale(*session, engine, *scale);
            }
            return {};
        case OptionKey::TextLayoutTracking: return {set_text_layout_tracking(session, option.flag), std::nullopt};
        case OptionKey::PreparedOverlayPath:
            // An empty value leaves the earlier overlay path in place, so unlike the custom font
            // it cannot be cleared through this option.
            if (!option.value.empty() && session) {
                return {0, set_prepared_overlay_path(*session, engine, option.value.c_str())};
            }
            return {};
    }
    return {};
}

Outcome set_option(SessionOptions* session, OptionsTarget* engine, std::atomic<bool>& muted, const char* key,
                   const char* value) {
    return apply_option(session, engine, muted, parse_option(key, value));
}

std::optional<float> set_text_scale_slot(float scale) {
    // This decides acceptance without clamping: 5.0 is returned as 5.0 and becomes 2.0 in
    // `set_text_scale`, while 0, negatives and NaN give none.
    if (!std::isfinite(scale) || !(scale > 0.0f)) return std::nullopt;
    return scale;
}

// ---- start ---------------------------------------------------------------------------------

void replay_options(SessionOptions& session, OptionsTarget& engine) {
    engine.set_text_hidpi(session.text_hidpi);
    if (session.font_fallback) engine.enable_system_font_fallback(true);
    if (session.custom_font_path) {
        bool refused_here = false;
        // `refused_here` is not read afterwards, because both kinds of failure get the same
        // warning with the path. The stored path is kept, so a later start tries it again.
        if (auto applied = apply_custom_font(engine, *session.custom_font_path, refused_here); applied.is_error()) {
            LOG_WARN(kTarget, "ndlumo: failed to apply custom font {}: {}", *session.custom_font_path,
                     applied.error().to_string());
        }
    }
    // A scale such as 1.00005 counts as 1 and sends no call, which leaves the new engine at its
    // own initial scale.
    if (std::fabs(session.text_scale - 1.0f) > 0.0001f) engine.set_text_scale(session.text_scale);
    for (const std::string& path : session.font_paths) apply_font_path(engine, path);
    if (session.prepared_overlay_path) {
        if (std::optional<std::string> error = apply_overlay(engine, *session.prepared_overlay_path)) {
            LOG_WARN(kTarget, "ndlumo: failed to load translation overlay {}: {}", *session.prepared_overlay_path, *error);
        }
    }
    if (session.translation_mode) {
        const TranslationMode& mode = *session.translation_mode;
        engine.set_translation_mode(mode.enabled, mode.shown, mode.generation);
    }
    // The queue is emptied before the first submission, so each text is tried once: a refused one
    // is logged and not queued again. The other options stay on the session and are replayed at
    // every start.
    std::vector<std::string> pending = std::exchange(session.pending_translations, {});
    for (const std::string& json : pending) {
        if (auto submitted = engine.submit_translation(json); submitted.is_error()) {
            LOG_WARN(kTarget, "ndlumo: deferred translation submission ignored: {}", submitted.error().to_string());
        }
    }
}

}  // namespace ndlumo::options

// The session's options: the values the host sets through `set_option`, `set_text_scale`,
// `submit_translation`, `set_translation_mode` and the options JSON of create, kept on the session so
// that start can replay them, and applied to the running engine at once when there is one.
//
// `SessionOptions` is the stored part (embedded in the session). The setters below store a value and,
// when the engine is present (`engine` not NULL), hand it on through `OptionsTarget`;
// `HostOptionsTarget` adapts a running `NodwellHost` and its `App`. Results follow the C interface:
// the C result plus, when set, the text that becomes the session's last error (`Outcome`).
//
// Paths are checked when they are handed to the engine, not when they are stored (a file may appear
// or change between an option and start): a custom font or overlay must be a regular file (links
// followed) of at most `kMaxFontFileBytes` / `kMaxOverlayFileBytes`; a font path must be a folder or
// such a font file, else it is skipped with a warning.
//
// How the descriptor slots and create use this module:
//   set_option (inst, key, value) -> `parse_option`; -1 for `OptionKey::Invalid`; then
//       `apply_option`, under the instance lock unless `option_needs_lock` says otherwise
//       ("mute_audio" only writes the instance's atomic `muted`). `apply_option` takes the session
//       as a pointer, NULL when the instance has none.
//   set_text_scale (inst, scale) -> `set_text_scale_slot` decides; then, under the lock,
//       `set_text_scale`.
//   submit_translation -> `submit_translation`; set_translation_mode -> `set_translation_mode`
//       (stores the mode for start and applies it).
//   create -> `add_font_path`, `set_text_scale`, `set_custom_font`, `set_prepared_overlay_path` on
//       the new session (engine NULL); `json_truthiness` and `required_path_arg` for its arguments
//       (the encoding hint is `ndlumo::probe::encoding_hint`).
//   start, after wrapping the App -> `replay_options` (logs failures, never fails the start).
// Log lines use the target "ndlumo::options".
#pragma once

#include "engine/app/nodwell_host.h"
#include "engine/utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::options {

inline constexpr std::string_view kTarget = "ndlumo::options";

// At most this many translation submissions wait for start; later ones are dropped.
inline constexpr size_t kPendingTranslationLimit = 16;
// ... and at most this many bytes of them together.
inline constexpr uint64_t kPendingTranslationBytes = uint64_t{64} << 20;
// A prepared translation overlay larger than this is refused (it is read whole and parsed; the
// host bridge reads at most as much).
inline constexpr uint64_t kMaxOverlayFileBytes = uint64_t{64} << 20;
// The text scale's range.
inline constexpr float kMinTextScale = 0.5f;
inline constexpr float kMaxTextScale = 2.0f;

// The translation display settings of `set_translation_mode`.
struct TranslationMode {
    bool enabled = false;
    bool shown = false;
    uint64_t generation = 0;
    bool operator==(const TranslationMode&) const = default;
};

// Option values stored on the session for start's replay.
struct SessionOptions {
    bool text_hidpi = true;     // from create; App::set_text_hidpi
    bool font_fallback = true;  // from create; App::enable_system_font_fallback when set
    float text_scale = 1.0f;
    std::optional<std::string> custom_font_path;
    std::vector<std::string> font_paths;  // no two equal as paths
    std::optional<std::string> prepared_overlay_path;
    std::optional<TranslationMode> translation_mode;
    std::vector<std::string> pending_translations;  // oldest first, emptied by start
};

// The engine operations the options need (implemented over `NodwellHost` and its `App`; fakes in
// tests). Errors carry the engine's text.
class OptionsTarget {
public:
    virtual ~OptionsTarget() = default;
    virtual void set_text_hidpi(bool on) = 0;
    virtual void enable_system_font_fallback(bool enabled) = 0;
    virtual void set_text_scale(float scale) = 0;
    // Empty path: no custom font.
    virtual lumo::VoidResult set_custom_font(std::string_view path) = 0;
    virtual void add_font_path(std::string_view path) = 0;
    virtual lumo::VoidResult set_prepared_overlay(std::string_view path) = 0;
    virtual void set_translation_mode(bool enabled, bool shown, uint64_t generation) = 0;
    virtual lumo::VoidResult submit_translation(std::string_view json) = 0;
};

// `OptionsTarget` over a running engine. Defined here, inline, so that only code that builds one needs
// the engine's host bridge at link time.
class HostOptionsTarget final : public OptionsTarget {
public:
    explicit HostOptionsTarget(lumo::app::nodwell_host::NodwellHost& host) : host_(host) {}
    void set_text_hidpi(bool on) override { host_.set_text_hidpi(on); }
    void enable_system_font_fallback(bool enabled) override { host_.enable_system_font_fallback(enabled); }
    void set_text_scale(float scale) override { host_.set_text_scale(scale); }
    lumo::VoidResult set_custom_font(std::string_view path) override { return host_.set_custom_font(path); }
    void add_font_path(std::string_view path) override { host_.add_font_path(path); }
    lumo::VoidResult set_prepared_overlay(std::string_view path) override { return host_.set_prepared_overlay(path); }
    void set_translation_mode(bool enabled, bool shown, uint64_t generation) override {
        host_.set_translation_mode(enabled, shown, generation);
    }
    lumo::VoidResult submit_translation(std::string_view json) override { return host_.submit_translation(json); }

private:
    lumo::app::nodwell_host::NodwellHost& host_;
};

// A C result and, when set, the text that becomes the session's last error.
struct Outcome {
    int32_t result = 0;
    std::optional<std::string> last_error;
    bool operator==(const Outcome&) const = default;
};

// ---- value rules ---------------------------------------------------------------------------

// A boolean option value: the text trimmed of white space and ASCII-lower-cased is "1", "on", "yes"
// or "true".
bool is_true_text(std::string_view value);
// The truthiness of a JSON value: a boolean is itself; an integer is true unless 0 (a positive
// integer of 2^63 or more is not recognised); a string trimmed and ASCII-lower-cased is true for
// "1", "true", "yes", "on" and false for "0", "false", "no", "off"; everything else is not
// recognised (none).
std::optional<bool> json_truthiness(const nlohmann::json& value);
// A required C string argument: NULL, invalid UTF-8 or empty fails with "{} is missing" filled
// with `description`; otherwise the text as it is.
lumo::Result<std::string> required_path_arg(const char* arg, std::string_view description);
// A text scale parsed from an option value (trimmed; decimal and exponent forms, an optional sign):
// none unless it parses whole, is finite and above 0.
std::optional<float> parse_text_scale(std::string_view value);
// A non-finite scale becomes 1.0, any other is clamped to [0.5, 2.0].
float clamp_text_scale(float scale);
// Whether two paths are equal component by component ("a/b", "a//b", "a/./b" and "a/b/" are).
bool same_path(std::string_view a, std::string_view b);

// ---- path checks ---------------------------------------------------------------------------

// A regular file (links followed) of at most `limit` bytes, else an error naming the path and the
// reason ("not a regular file", "file too large: {} bytes (limit {})", or the system's text).
lumo::VoidResult check_regular_file(std::string_view path, uint64_t limit);
// A font path: a folder, or a regular file within the font size limit.
lumo::VoidResult check_font_path(std::string_view path);

// ---- session setters -----------------------------------------------------------------------

// Stores the flag; when the engine is present, App::set_text_hidpi.
void set_text_hidpi(SessionOptions& session, OptionsTarget* engine, bool on);
// Stores `clamp_text_scale(scale)`; when the engine is present, NodwellHost::set_text_scale.
void set_text_scale(SessionOptions& session, OptionsTarget* engine, float scale);
// The custom font: no session -1; a path that is not UTF-8: -1 with "ndlumo_set_custom_font:
// invalid UTF-8 path"; the path is trimmed, NULL or empty meaning none. With the engine present the
// font is applied first (a path must pass `check_regular_file` with the font limit); an error
// becomes the last error, the result is -1 and the stored path is left as it was. Else stored; 0.
Outcome set_custom_font(SessionOptions* session, OptionsTarget* engine, const char* path);
// Accepted and otherwise without effect: 0, or -1 without a session.
int32_t set_text_layout_tracking(const SessionOptions* session, bool on);
// Nothing for NULL or a path that is not UTF-8; stores the path; when the engine is present, loads
// the overlay (a path must pass `check_regular_file` with the overlay limit). Returns the engine's
// error text for the session's last error.
std::optional<std::string> set_prepared_overlay_path(SessionOptions& session, OptionsTarget* engine, const char* path);
// Nothing for NULL, not UTF-8 or empty; appended unless an equal path (`same_path`) is stored; either
// way, when the engine is present and `check_font_path` accepts it, NodwellHost::add_font_path.
void add_font_path(SessionOptions& session, OptionsTarget* engine, const char* path);
// A translation submission: no session -1; not UTF-8 (or NULL): -1 with "ndlumo_submit_translation:
// invalid UTF-8 json"; engine absent: queued (dropped beyond 16 texts or the byte limit), 0; engine
// present: submitted, its error becomes the last error with -1.
Outcome submit_translation(SessionOptions* session, OptionsTarget* engine, const char* json);
// Stores the mode for start; when the engine is present, applies it.
void set_translation_mode(SessionOptions& session, OptionsTarget* engine, const TranslationMode& mode);

// ---- set_option and set_text_scale ---------------------------------------------------------

enum class OptionKey : uint8_t {
    Invalid,  // NULL key, not UTF-8 or empty: the slot returns -1
    Unknown,  // ignored, 0
    FontPath,
    TranslationFontPath,
    TranslationTargetLanguage,
    CustomFontPath,
    MuteAudio,
    TextHidpi,
    TextScale,
    TextLayoutTracking,
    PreparedOverlayPath,
};

// A `set_option` call after its key and value were read.
struct ParsedOption {
    OptionKey key = OptionKey::Invalid;
    std::string value;  // the value trimmed of white space (NULL or not UTF-8: empty)
    bool flag = false;  // `is_true_text` of the value
    bool operator==(const ParsedOption&) const = default;
};

// Reads the key (compared exactly) and the value.
ParsedOption parse_option(const char* key, const char* value);
// Whether applying the option takes the instance lock (all known keys but "mute_audio").
bool option_needs_lock(OptionKey key);
// The JSON text the font-path keys submit: {"font_path":<value or null>,"kind":"config"}.
std::string font_path_submission(std::string_view value);
// The JSON text "translation_target_language" submits: {"kind":"config","target_language":<value>}.
std::string target_language_submission(std::string_view value);
// Applies a parsed option. `session` NULL: the instance has no session. Results: -1 for
// `OptionKey::Invalid`; "custom_font_path" gives the setter's result; "text_layout_tracking" -1
// without a session; everything else 0 (a font-path or target-language submission's error only
// reaches the last error).
Outcome apply_option(SessionOptions* session, OptionsTarget* engine, std::atomic<bool>& muted, const ParsedOption& option);
// `parse_option` then `apply_option`, for callers that hold the lock anyway.
Outcome set_option(SessionOptions* session, OptionsTarget* engine, std::atomic<bool>& muted, const char* key,
                   const char* value);

// The set_text_scale slot: the scale to store, or none when it is not finite or not above 0 (the
// slot then returns 0 without taking the lock).
std::optional<float> set_text_scale_slot(float scale);

// ---- start ---------------------------------------------------------------------------------

// Replays the stored options on a new engine, in order: high-density text, system font fallback
// (when set), the custom font, the text scale (when it differs from 1 by more than 0.0001), every
// font path, the prepared overlay, the translation mode, then the queued submissions oldest first
// (the queue is left empty). Failures are logged as warnings and never stop the replay.
void replay_options(SessionOptions& session, OptionsTarget& engine);

}  // namespace ndlumo::options

// The options the host hands the plug-in as text: the options JSON of create and probe, and the key and
// value of set_option. The first byte picks the set_option key (even: a known key, odd: the text up to
// the first '=' is the key), the rest is the text. Checks: every outcome is a value; probe options
// keep their documented ranges; create with these options and a missing game folder fails cleanly;
// set_option results follow the key; the stored text scale stays in range; queued submissions are
// JSON objects of the "config" kind holding the value.
#include "engine/utils/logger.h"
#include "plugin/lib.h"
#include "plugin/logging.h"
#include "plugin/options.h"
#include "plugin/probe.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace ndlumo;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::array<const char*, 10> kKeys = {
    "font_path",  "translation_font_path", "translation_target_language", "custom_font_path", "mute_audio",
    "text_hidpi", "text_scale",            "text_layout_tracking",        "prepared_overlay_path", "unknown_key",
};

// An engine that accepts everything and keeps nothing.
class NullEngine final : public options::OptionsTarget {
public:
    void set_text_hidpi(bool) override {}
    void enable_system_font_fallback(bool) override {}
    void set_text_scale(float scale) override { check(scale >= options::kMinTextScale && scale <= options::kMaxTextScale); }
    lumo::VoidResult set_custom_font(std::string_view) override { return {}; }
    void add_font_path(std::string_view) override {}
    lumo::VoidResult set_prepared_overlay(std::string_view) override { return {}; }
    void set_translation_mode(bool, bool, uint64_t) override {}
    lumo::VoidResult submit_translation(std::string_view json) override {
        check(nlohmann::json::parse(json, nullptr, false).is_object());
        return {};
    }
};

void check_probe_options(const char* text) {
    const probe::ProbeOptions options = probe::parse_probe_options(text);
    check(options.encoding_hint >= 0 && options.encoding_hint <= 5);
    check(!options.script || (!options.script->empty() && options.script->find('\0') == std::string::npos));
    check(probe::parse_probe_options(text) == options);
}

void check_json_values(std::string_view text) {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return;
    for (const auto& [key, value] : root.items()) {
        (void)options::json_truthiness(value);
        const int32_t hint = probe::encoding_hint(value);
        check(hint >= 0 && hint <= 5);
    }
}

void check_create(const char* text) {
    CreateParams params{};
    params.game_folder = "/nonexistent/lumo-fuzz/game";
    params.save_folder = "/nonexistent/lumo-fuzz/save";
    params.options_json = text;
    check(create_instance(&params, nullptr) == nullptr);
    check(thread_last_error() == "the game folder /nonexistent/lumo-fuzz/game does not exist");
}

void check_set_option(const std::string& key, const std::string& value, options::OptionsTarget* engine) {
    options::SessionOptions session;
    std::atomic<bool> muted{false};
    const options::ParsedOption parsed = options::parse_option(key.c_str(), value.c_str());
    const options::Outcome outcome = options::apply_option(&session, engine, muted, parsed);
    if (parsed.key == options::OptionKey::Invalid) check(outcome.result == -1);
    if (parsed.key != options::OptionKey::CustomFontPath && parsed.key != options::OptionKey::Invalid)
        check(outcome.result == 0);
    check(session.text_scale >= options::kMinTextScale && session.text_scale <= options::kMaxTextScale);
    for (const std::string& queued : session.pending_translations) {
        const nlohmann::json doc = nlohmann::json::parse(queued, nullptr, false);
        check(doc.is_object() && doc.value("kind", "") == "config");
        if (doc.contains("font_path") && doc["font_path"].is_string()) check(doc["font_path"] == parsed.value);
        if (doc.contains("target_language")) check(doc["target_language"] == parsed.value);
    }
    // Without a session nothing is stored and only "custom_font_path" and "text_layout_tracking" fail.
    const options::Outcome alone = options::apply_option(nullptr, engine, muted, parsed);
    if (parsed.key == options::OptionKey::CustomFontPath || parsed.key == options::OptionKey::TextLayoutTracking ||
        parsed.key == options::OptionKey::Invalid)
        check(alone.result == -1);
    else
        check(alone.result == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        logging::init();  // what create does first; then its sink is taken away again
        lumo::utils::Logger::instance().set_max_level(lumo::utils::LogLevel::Error);
        lumo::utils::Logger::instance().clear_sinks();
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    // The host's texts are C strings: an embedded NUL ends them.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* c_text = text.c_str();

    check_probe_options(c_text);
    check_json_values(std::string_view(c_text));
    check_create(c_text);

    std::string key;
    std::string value;
    if (data[0] % 2 == 0) {
        key = kKeys[(data[0] / 2) % kKeys.size()];
        value = c_text;
    } else {
        const std::string_view all(c_text);
        const size_t eq = all.find('=');
        key = std::string(all.substr(0, eq));
        value = eq == std::string_view::npos ? std::string() : std::string(all.substr(eq + 1));
    }
    NullEngine engine;
    check_set_option(key, value, nullptr);
    check_set_option(key, value, &engine);
    return 0;
}

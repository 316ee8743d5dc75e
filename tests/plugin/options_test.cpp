/*
 * Drives the functions that turn a host's option calls into stored session state and engine calls.
 * With a null engine a setting is kept in `SessionOptions`, or queued there if it is a translation
 * document; with an engine it is also passed on, and `FakeEngine` records the call as text.
 * `replay_options` joins the two halves: it sends the stored state to an engine that appears later
 * and empties the queue. Failures come back as an `Outcome` (a result code and an optional error
 * text) or, during a replay and for skipped font paths, as logged warnings. `take()` empties the
 * record, so an expectation covers the calls made since the previous `take()`.
 */
#include "plugin/options.h"

#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/utils/logger.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ndlumo::options {
namespace {

using lumo::utils::LogLevel;
using lumo::utils::ScopedLogCapture;

// An engine that records the calls it gets; errors can be injected.
class FakeEngine final : public OptionsTarget {
public:
    // One formatted string per call, in arrival order, so comparing the whole list checks
    // arguments, order and the absence of extra calls at once.
    std::vector<std::string> calls;
    // An injected error stays in force until the test resets it, so it fails repeated calls too;
    // the overlay and submission errors below work the same way.
    std::optional<std::string> font_error;
    std::optional<std::string> overlay_error;
    std::optional<std::string> submit_error;

    void set_text_hidpi(bool on) override { calls.push_back(fmt::format("hidpi {}", on)); }
    void enable_system_font_fallback(bool enabled) override { calls.push_back(fmt::format("fallback {}", enabled)); }
    // fmt prints the shortest text that reads back as the same float, so 1.75f is recorded as
    // "scale 1.75" and can be compared literally.
    void set_text_scale(float scale) override { calls.push_back(fmt::format("scale {}", scale)); }
    lumo::VoidResult set_custom_font(std::string_view path) override {
        // Recorded before the injected error is returned, so a rejected path still shows up in
        // `calls`. The quotes keep an empty path, which clears the font, visible as `custom_font
        // ''`.
        calls.push_back(fmt::format("custom_font '{}'", path));
        if (font_error) return lumo::Error(*font_error);
        return {};
    }
    void add_font_path(std::string_view path) override { calls.push_back(fmt::format("font_path {}", path)); }
    lumo::VoidResult set_prepared_overlay(std::string_view path) override {
        calls.push_back(fmt::format("overlay {}", path));
        if (overlay_error) return lumo::Error(*overlay_error);
        return {};
    }
    void set_translation_mode(bool enabled, bool shown, uint64_t generation) override {
        calls.push_back(fmt::format("mode {} {} {}", enabled, shown, generation));
    }
    lumo::VoidResult submit_translation(std::string_view json) override {
        calls.push_back(fmt::format("submit {}", json));
        if (submit_error) return lumo::Error(*submit_error);
        return {};
    }
    // Hands over the record and leaves an empty list behind, ready for the next group of calls.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// A file of `size` bytes without writing them (sparse).
std::string sized_file(const lumo::testing::TempDir& dir, std::string_view name, uint64_t size) {
    const std::string path = dir.write(name, "").string();
    // Growing the empty file sets its length without storing data, so a file one byte over a 64
    // MiB limit is quick to make and still has the size the checks look at.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
}

// A null, empty or non-UTF-8 key gives -1. An unknown key or an unusable value still gives 0 and
// changes nothing, and even the -1 rows carry no error text.
TEST(SetOption, KeysAndValues) {
    struct Case {
        const char* key;
        const char* value;
        int32_t result;
        float scale;  // the stored text scale afterwards (starting from 1)
        bool muted;   // `muted` afterwards (starting clear)
    };
    // Usable scales are clamped to 0.5 to 2: "1e-1" reads as 0.1 and becomes 0.5, "3" becomes 2.
    // The session starts at 1, so a row ending at 1 does not tell an ignored value from a reset
    // one; `AppliesToARunningEngine` checks that for unparsable text.
    const Case cases[] = {
        {"text_scale", "1.5", 0, 1.5f, false},
        {"text_scale", "  1.5\t", 0, 1.5f, false},
        {"text_scale", "+1.25", 0, 1.25f, false},
        {"text_scale", "1e-1", 0, 0.5f, false},
        {"text_scale", "3", 0, 2.0f, false},
        {"text_scale", "0", 0, 1.0f, false},
        {"text_scale", "-1", 0, 1.0f, false},
        {"text_scale", "abc", 0, 1.0f, false},
        {"text_scale", "1.5x", 0, 1.0f, false},
        {"text_scale", "inf", 0, 1.0f, false},
        {"text_scale", "nan", 0, 1.0f, false},
        {"text_scale", "1e99", 0, 1.0f, false},
        {"text_scale", "", 0, 1.0f, false},
        {"text_scale", nullptr, 0, 1.0f, false},
        {"TEXT_SCALE", "1.5", 0, 1.0f, false},  // keys are case-sensitive: unknown
        {" text_scale", "1.5", 0, 1.0f, false},  // and not trimmed
        {"no_such_key", "1", 0, 1.0f, false},
        {"mute_audio", "yes", 0, 1.0f, true},
        {"mute_audio", "  YES ", 0, 1.0f, true},
        {"mute_audio", "On", 0, 1.0f, true},
        {"mute_audio", "1", 0, 1.0f, true},
        {"mute_audio", "TRUE", 0, 1.0f, true},
        {"mute_audio", "y", 0, 1.0f, false},
        {"mute_audio", "0", 0, 1.0f, false},
        {"mute_audio", "\xff", 0, 1.0f, false},  // invalid UTF-8 reads as empty
        {"", "1", -1, 1.0f, false},
        {nullptr, "1", -1, 1.0f, false},
        {"text\xffscale", "1", -1, 1.0f, false},
    };
    for (const Case& c : cases) {
        // A fresh session and flag for each row, so no row depends on what an earlier one stored.
        SessionOptions session;
        std::atomic<bool> muted{false};
        const Outcome outcome = set_option(&session, nullptr, muted, c.key, c.value);
        // The null checks are needed because fmt throws on a null C string.
        const std::string label = fmt::format("{} = {}", c.key ? c.key : "NULL", c.value ? c.value : "NULL");
        EXPECT_EQ(outcome.result, c.result) << label;
        EXPECT_FALSE(outcome.last_error) << label;
        EXPECT_FLOAT_EQ(session.text_scale, c.scale) << label;
        EXPECT_EQ(muted.load(), c.muted) << label;
    }
}

// Muting works with neither session nor engine, because the flag is an atomic passed in by the
// caller. That is why its key needs no lock, while the text scale and custom font keys, whose
// values live in the session, do.
TEST(SetOption, MuteClearsAgainAndNeedsNoLock) {
    std::atomic<bool> muted{true};
    EXPECT_EQ(set_option(nullptr, nullptr, muted, "mute_audio", "no").result, 0);
    EXPECT_FALSE(muted.load());
    EXPECT_FALSE(option_needs_lock(OptionKey::MuteAudio));
    EXPECT_FALSE(option_needs_lock(OptionKey::Unknown));
    EXPECT_TRUE(option_needs_lock(OptionKey::TextScale));
    EXPECT_TRUE(option_needs_lock(OptionKey::CustomFontPath));
}

TEST(SetOption, AppliesToARunningEngine) {
    SessionOptions session;
    FakeEngine engine;
    std::atomic<bool> muted{false};
    EXPECT_EQ(set_option(&session, &engine, muted, "text_scale", "1.75").result, 0);
    EXPECT_EQ(set_option(&session, &engine, muted, "text_hidpi", "off").result, 0);
    EXPECT_EQ(set_option(&session, &engine, muted, "text_hidpi", "on").result, 0);
    // "zero" is not a number: the result is 0, but no engine call is made and the stored 1.75
    // stays. Hence three recorded calls for four options set.
    EXPECT_EQ(set_option(&session, &engine, muted, "text_scale", "zero").result, 0);
    EXPECT_EQ(engine.take(), (Calls{"scale 1.75", "hidpi false", "hidpi true"}));
    EXPECT_TRUE(session.text_hidpi);
    EXPECT_FLOAT_EQ(session.text_scale, 1.75f);
}

TEST(SetOption, FontPathAndLanguageKeysSubmitConfigDocuments) {
    // An empty path becomes JSON null rather than an empty string, and quotes inside a path are
    // escaped. The comparison is on the exact text, so key order counts as well.
    EXPECT_EQ(font_path_submission(""), R"({"font_path":null,"kind":"config"})");
    EXPECT_EQ(font_path_submission("/f/a \"b\".ttf"), R"({"font_path":"/f/a \"b\".ttf","kind":"config"})");
    EXPECT_EQ(target_language_submission("zh-Hans"), R"({"kind":"config","target_language":"zh-Hans"})");

    SessionOptions session;
    std::atomic<bool> muted{false};
    // Both font keys produce the same kind of document, and the surrounding blanks of a value are
    // trimmed before it is built. Without an engine the documents wait in the session's queue in
    // the order they were set.
    EXPECT_EQ(set_option(&session, nullptr, muted, "font_path", "").result, 0);
    EXPECT_EQ(set_option(&session, nullptr, muted, "translation_font_path", "  /x/y.otf ").result, 0);
    EXPECT_EQ(set_option(&session, nullptr, muted, "translation_target_language", " fr ").result, 0);
    EXPECT_EQ(session.pending_translations,
              (std::vector<std::string>{R"({"font_path":null,"kind":"config"})",
                                        R"({"font_path":"/x/y.otf","kind":"config"})",
                                        R"({"kind":"config","target_language":"fr"})"}));

    // With a running engine the submission's error reaches only the last error; the result stays 0.
    FakeEngine engine;
    engine.submit_error = "invalid submit_translation JSON: boom";
    const Outcome outcome = set_option(&session, &engine, muted, "font_path", "/a.ttf");
    // The result is 0 although the engine refused the document; the same refusal through
    // `submit_translation` gives -1.
    EXPECT_EQ(outcome, (Outcome{0, "invalid submit_translation JSON: boom"}));
    EXPECT_EQ(engine.take(), (Calls{R"(submit {"font_path":"/a.ttf","kind":"config"})"}));
    // Still the three documents from before: with an engine present the new one was not queued,
    // and the older ones were not sent either, since that is the job of `replay_options`.
    EXPECT_EQ(session.pending_translations.size(), 3u);
    // Without a session the submission fails silently.
    EXPECT_EQ(set_option(nullptr, nullptr, muted, "font_path", "x"), Outcome{});
}

TEST(SetOption, TextLayoutTrackingNeedsASession) {
    SessionOptions session;
    std::atomic<bool> muted{false};
    EXPECT_EQ(set_option(&session, nullptr, muted, "text_layout_tracking", "1").result, 0);
    // This option has nowhere to go without a session, so it reports -1, whereas `text_hidpi`
    // below accepts a null session and returns 0.
    EXPECT_EQ(set_option(nullptr, nullptr, muted, "text_layout_tracking", "1").result, -1);
    EXPECT_EQ(set_option(nullptr, nullptr, muted, "text_hidpi", "1").result, 0);
}

TEST(CustomFont, StoresTrimsClearsAndReportsEngineErrors) {
    SessionOptions session;
    std::atomic<bool> muted{false};
    EXPECT_EQ(set_option(&session, nullptr, muted, "custom_font_path", " /fonts/a.ttf "), Outcome{});
    EXPECT_EQ(session.custom_font_path, "/fonts/a.ttf");
    // A value of blanks trims to nothing, which clears the stored font instead of storing an empty
    // path.
    EXPECT_EQ(set_option(&session, nullptr, muted, "custom_font_path", "   "), Outcome{});
    EXPECT_EQ(session.custom_font_path, std::nullopt);
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the path is refused
    // with a message. A missing session, next, gives -1 without one.
    EXPECT_EQ(set_custom_font(&session, nullptr, "\xc3\x28"),
              (Outcome{-1, "ndlumo_set_custom_font: invalid UTF-8 path"}));
    EXPECT_EQ(set_custom_font(nullptr, nullptr, "/a.ttf"), (Outcome{-1, std::nullopt}));

    lumo::testing::TempDir dir;
    // The file has to exist: once an engine is given, the path is checked on disk before the
    // engine is called.
    const std::string font = dir.write("f.ttf", "font bytes").string();
    FakeEngine engine;
    EXPECT_EQ(set_custom_font(&session, &engine, font.c_str()), Outcome{});
    EXPECT_EQ(session.custom_font_path, font);
    engine.font_error = "bad font";
    const std::string other = dir.write("g.ttf", "x").string();
    // The engine is asked first and the path stored after it agrees, so a refusal leaves the
    // earlier font in the session for a later replay.
    EXPECT_EQ(set_custom_font(&session, &engine, other.c_str()), (Outcome{-1, "bad font"}));
    EXPECT_EQ(session.custom_font_path, font);  // the rejected path is not stored
    // Clearing goes to the engine as an empty path.
    engine.font_error.reset();
    EXPECT_EQ(set_custom_font(&session, &engine, nullptr), Outcome{});
    EXPECT_EQ(session.custom_font_path, std::nullopt);
    EXPECT_EQ(engine.take(), (Calls{fmt::format("custom_font '{}'", font), fmt::format("custom_font '{}'", other),
                                    "custom_font ''"}));
}

TEST(CustomFont, PathsMustBeRegularFilesWithinTheLimit) {
    lumo::testing::TempDir dir;
    // One byte over the limit of 67108864 bytes, which gives the 67108865 in the message below.
    const std::string big = sized_file(dir, "big.ttf", lumo::subsystem::resources::text_manager::kMaxFontFileBytes + 1);
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directories(folder);
    SessionOptions session;
    FakeEngine engine;
    const Outcome too_big = set_custom_font(&session, &engine, big.c_str());
    EXPECT_EQ(too_big.result, -1);
    EXPECT_EQ(too_big.last_error, fmt::format("custom font {}: file too large: 67108865 bytes (limit 67108864)", big));
    EXPECT_EQ(set_custom_font(&session, &engine, folder.c_str()).last_error,
              fmt::format("custom font {}: not a regular file", folder));
    // The system's reason is searched for within the message, and the rest of the wording is left
    // open.
    const Outcome missing = set_custom_font(&session, &engine, (dir / "none.ttf").c_str());
    EXPECT_EQ(missing.result, -1);
    EXPECT_NE(missing.last_error->find("No such file or directory"), std::string::npos) << *missing.last_error;
    EXPECT_EQ(engine.take(), Calls{});  // nothing reached the engine
    EXPECT_EQ(session.custom_font_path, std::nullopt);
    // Before start nothing is read, so nothing is checked.
    EXPECT_EQ(set_custom_font(&session, nullptr, big.c_str()), Outcome{});
    EXPECT_EQ(session.custom_font_path, big);
}

// An overlay differs from a custom font in two ways: its path is stored even when loading fails,
// and through `set_option` a failure gives result 0 with the reason in the last error.
TEST(Overlay, StoredBeforeStartCheckedWhenLoaded) {
    lumo::testing::TempDir dir;
    SessionOptions session;
    std::atomic<bool> muted{false};
    EXPECT_EQ(set_option(&session, nullptr, muted, "prepared_overlay_path", "  "), Outcome{});
    EXPECT_EQ(session.prepared_overlay_path, std::nullopt);
    EXPECT_EQ(set_option(&session, nullptr, muted, "prepared_overlay_path", " /no/such.json "), Outcome{});
    EXPECT_EQ(session.prepared_overlay_path, "/no/such.json");

    FakeEngine engine;
    const std::string overlay = dir.write("o.json", "{}").string();
    EXPECT_EQ(set_option(&session, &engine, muted, "prepared_overlay_path", overlay.c_str()), Outcome{});
    // The refused call is recorded too, so the same overlay appears twice in the list below.
    engine.overlay_error = "text services are not available in this build";
    EXPECT_EQ(set_option(&session, &engine, muted, "prepared_overlay_path", overlay.c_str()),
              (Outcome{0, "text services are not available in this build"}));
    EXPECT_EQ(engine.take(), (Calls{"overlay " + overlay, "overlay " + overlay}));

    const std::string big = sized_file(dir, "big.json", kMaxOverlayFileBytes + 1);
    // Called directly, the function returns just the optional error text. Size and file type are
    // checked before the engine is involved, so neither this file nor the folder below reaches it.
    EXPECT_EQ(set_prepared_overlay_path(session, &engine, big.c_str()),
              fmt::format("read translation overlay {}: file too large: {} bytes (limit {})", big,
                          kMaxOverlayFileBytes + 1, kMaxOverlayFileBytes));
    EXPECT_EQ(set_prepared_overlay_path(session, &engine, dir.path().c_str()),
              fmt::format("read translation overlay {}: not a regular file", dir.path().string()));
    EXPECT_EQ(engine.take(), Calls{});
    EXPECT_EQ(session.prepared_overlay_path, dir.path().string());  // stored for start all the same
    // A path that is not UTF-8 is ignored without an error and the stored path stays, unlike
    // `set_custom_font`, which returns -1 for one.
    EXPECT_EQ(set_prepared_overlay_path(session, &engine, "\xff"), std::nullopt);
    EXPECT_EQ(session.prepared_overlay_path, dir.path().string());
}

TEST(TextScale, SlotAndSetter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The slot function rejects what is not a positive finite number; -0.0f compares equal to zero
    // and is rejected with it.
    for (float bad : {-1.0f, 0.0f, -0.0f, nan, inf, -inf}) EXPECT_EQ(set_text_scale_slot(bad), std::nullopt) << bad;
    // No clamping happens here: 0.1 comes back as it is, and `set_text_scale` below is what raises
    // it to 0.5.
    EXPECT_EQ(set_text_scale_slot(0.1f), 0.1f);
    SessionOptions session;
    set_text_scale(session, nullptr, 0.1f);
    EXPECT_FLOAT_EQ(session.text_scale, 0.5f);
    // An unusable number resets the scale to 1, here from 0.5, whereas unparsable text given to
    // `set_option` keeps the earlier scale.
    set_text_scale(session, nullptr, nan);
    EXPECT_FLOAT_EQ(session.text_scale, 1.0f);
    set_text_scale(session, nullptr, 7.0f);
    EXPECT_FLOAT_EQ(session.text_scale, 2.0f);
}

TEST(FontPaths, ComparedAsPathsAndRegisteredAgainWithARunningEngine) {
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    // Paths are compared part by part as text, without looking at the disk. Doubled or trailing
    // slashes and an inner "." make no difference; a leading "./", a "..", letter case and a
    // leading slash do.
    const Pair pairs[] = {
        {"a/b", "a/b/", true},   {"a/b", "a//b", true},   {"a/./b", "a/b", true}, {"/a/b", "a/b", false},
        {"./a", "a", false},     {"a/../b", "b", false},  {"/", "//", true},      {"a/b", "a/bc", false},
        {"A/b", "a/b", false},   {"", "", true},
    };
    for (const Pair& p : pairs) EXPECT_EQ(same_path(p.a, p.b), p.same) << p.a << " vs " << p.b;

    lumo::testing::TempDir dir;
    const std::string fonts = (dir / "fonts").string();
    std::filesystem::create_directories(fonts);
    SessionOptions session;
    // Five calls leave one entry: the second names the same folder with a trailing slash, and the
    // empty, null and non-UTF-8 paths are dropped.
    add_font_path(session, nullptr, fonts.c_str());
    add_font_path(session, nullptr, (fonts + "/").c_str());
    add_font_path(session, nullptr, "");
    add_font_path(session, nullptr, nullptr);
    add_font_path(session, nullptr, "\xff");
    EXPECT_EQ(session.font_paths, std::vector<std::string>{fonts});

    FakeEngine engine;
    // The duplicate check guards the stored list and not the engine, which gets the folder again
    // in the spelling of this call.
    add_font_path(session, &engine, (fonts + "//").c_str());
    EXPECT_EQ(session.font_paths, std::vector<std::string>{fonts});
    EXPECT_EQ(engine.take(), (Calls{"font_path " + fonts + "//"}));

    // A font file is registered; a too-large file or a missing path is stored but skipped with a warning.
    const std::string file = dir.write("a.otf", "x").string();
    const std::string big = sized_file(dir, "big.otf", lumo::subsystem::resources::text_manager::kMaxFontFileBytes + 1);
    // The capture has to exist before the calls whose warnings are checked.
    ScopedLogCapture cap;
    add_font_path(session, &engine, file.c_str());
    add_font_path(session, &engine, big.c_str());
    add_font_path(session, &engine, "/no/such/font/folder");
    EXPECT_EQ(engine.take(), (Calls{"font_path " + file}));
    // The folder, `a.otf`, `big.otf` and the missing folder: the two skipped paths are stored all
    // the same.
    EXPECT_EQ(session.font_paths.size(), 4u);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                              fmt::format("ndlumo: font path {} skipped: file too large: 67108865 bytes (limit 67108864)",
                                          big)));
    EXPECT_EQ(cap->count_containing("ndlumo: font path /no/such/font/folder skipped: "), 1u);
}

TEST(Submissions, QueuedBeforeStartUpToSixteen) {
    SessionOptions session;
    // The queue holds 16, so n = 0 to 15 are kept and the seventeenth, n = 16, is dropped. The
    // oldest entries win, and the dropped one still reports success.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(submit_translation(&session, nullptr, fmt::format("{{\"n\":{}}}", i).c_str()), Outcome{});
    }
    ASSERT_EQ(session.pending_translations.size(), kPendingTranslationLimit);
    EXPECT_EQ(session.pending_translations.front(), R"({"n":0})");
    EXPECT_EQ(session.pending_translations.back(), R"({"n":15})");
    EXPECT_EQ(submit_translation(&session, nullptr, "\xff"),
              (Outcome{-1, "ndlumo_submit_translation: invalid UTF-8 json"}));
    // A null document is reported with the same text as invalid UTF-8.
    EXPECT_EQ(submit_translation(&session, nullptr, nullptr),
              (Outcome{-1, "ndlumo_submit_translation: invalid UTF-8 json"}));
    EXPECT_EQ(submit_translation(nullptr, nullptr, "{}"), (Outcome{-1, std::nullopt}));

    FakeEngine engine;
    replay_options(session, engine);
    const Calls calls = engine.take();
    Calls submits;
    // The replay also sends other settings such as the hidpi flag, so the submissions are picked
    // out before their order is checked.
    for (const std::string& call : calls) {
        if (call.starts_with("submit ")) submits.push_back(call);
    }
    ASSERT_EQ(submits.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(submits[i], fmt::format("submit {{\"n\":{}}}", i));
    EXPECT_TRUE(session.pending_translations.empty());

    // After start submissions go straight to the engine, never queued.
    engine.submit_error = "invalid submit_translation JSON: x";
    EXPECT_EQ(submit_translation(&session, &engine, "x"), (Outcome{-1, "invalid submit_translation JSON: x"}));
    EXPECT_TRUE(session.pending_translations.empty());
}

TEST(Submissions, QueuedBytesAreBounded) {
    SessionOptions session;
    // Two halves fill the byte limit exactly and are both accepted. The single byte after them is
    // dropped although two of the sixteen places are in use, so the two limits apply
    // independently.
    const std::string big(kPendingTranslationBytes / 2, 'x');
    EXPECT_EQ(submit_translation(&session, nullptr, big.c_str()), Outcome{});
    EXPECT_EQ(submit_translation(&session, nullptr, big.c_str()), Outcome{});
    EXPECT_EQ(submit_translation(&session, nullptr, "y"), Outcome{});  // over the byte limit: dropped
    EXPECT_EQ(session.pending_translations.size(), 2u);
}

TEST(Replay, StoredOptionsReachTheEngineInOrder) {
    lumo::testing::TempDir dir;
    // Both files must exist, because the replay checks the paths that were stored unchecked while
    // there was no engine.
    const std::string font = dir.write("custom.ttf", "x").string();
    const std::string overlay = dir.write("overlay.json", "{}").string();
    const std::string fonts = dir.path().string();
    SessionOptions session;
    session.text_hidpi = false;
    session.font_fallback = true;
    ASSERT_EQ(set_custom_font(&session, nullptr, font.c_str()), Outcome{});
    set_text_scale(session, nullptr, 1.5f);
    add_font_path(session, nullptr, fonts.c_str());
    add_font_path(session, nullptr, font.c_str());
    EXPECT_EQ(set_prepared_overlay_path(session, nullptr, overlay.c_str()), std::nullopt);
    set_translation_mode(session, nullptr, TranslationMode{true, false, 42});
    ASSERT_EQ(submit_translation(&session, nullptr, R"({"kind":"config"})"), Outcome{});

    FakeEngine engine;
    replay_options(session, engine);
    // The exact list pins the order of the replay: text settings and fonts first, then the overlay
    // and the translation mode, and the queued submissions last.
    EXPECT_EQ(engine.take(), (Calls{
                                 "hidpi false",
                                 "fallback true",
                                 fmt::format("custom_font '{}'", font),
                                 "scale 1.5",
                                 "font_path " + fonts,
                                 "font_path " + font,
                                 "overlay " + overlay,
                                 "mode true false 42",
                                 R"(submit {"kind":"config"})",
                             }));
}

TEST(Replay, DefaultsSendOnlyHidpiAndFallback) {
    SessionOptions session;
    // A disabled fallback is not sent at all: the list below has no "fallback false". With a
    // default session the next test sees "fallback true".
    session.font_fallback = false;
    set_text_scale(session, nullptr, 1.00005f);  // within 0.0001 of 1: not replayed
    FakeEngine engine;
    replay_options(session, engine);
    EXPECT_EQ(engine.take(), (Calls{"hidpi true"}));
}

TEST(Replay, FailuresAreLoggedAndTheReplayGoesOn) {
    lumo::testing::TempDir dir;
    const std::string font = dir.write("custom.ttf", "x").string();
    SessionOptions session;
    // Assigned directly, so the paths and documents reach the replay without passing through the
    // setters.
    session.custom_font_path = font;
    session.prepared_overlay_path = (dir / "missing.json").string();
    session.pending_translations = {"a", "b"};
    FakeEngine engine;
    engine.font_error = "cannot parse font";
    engine.submit_error = "invalid submit_translation JSON: nope";
    ScopedLogCapture cap;
    replay_options(session, engine);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                              fmt::format("ndlumo: failed to apply custom font {}: cannot parse font", font)));
    // The path is expected twice: once from the replay's own warning and once from the read error
    // it quotes. The system's reason after the last colon is left open.
    EXPECT_EQ(cap->count_containing(fmt::format("ndlumo: failed to load translation overlay {}: read translation overlay {}: ",
                                                *session.prepared_overlay_path, *session.prepared_overlay_path)),
              1u);
    // One warning per document: the first failure does not stop the second from being sent.
    EXPECT_EQ(cap->count(LogLevel::Warn, kTarget,
                         "ndlumo: deferred translation submission ignored: invalid submit_translation JSON: nope"),
              2u);
    // There is no overlay entry, because reading the missing file fails before the engine is
    // called.
    EXPECT_EQ(engine.take(), (Calls{"hidpi true", "fallback true", fmt::format("custom_font '{}'", font), "submit a",
                                    "submit b"}));
    // Refused documents leave the queue as well, so a second replay would not send them again.
    EXPECT_TRUE(session.pending_translations.empty());
}

TEST(ValueRules, JsonTruthiness) {
    using nlohmann::json;
    // Integers are true unless zero, and text is trimmed and matched without regard to case.
    // Everything else has no answer, including 1.0 and 2^63, which is one more than a signed
    // 64-bit integer can hold.
    const std::pair<json, std::optional<bool>> cases[] = {
        {json(true), true},
        {json(false), false},
        {json(0), false},
        {json(-3), true},
        {json(7u), true},
        {json(uint64_t{1} << 63), std::nullopt},
        {json(1.0), std::nullopt},
        {json(" Off "), false},
        {json("YES"), true},
        {json("on"), true},
        {json("0"), false},
        {json("no"), false},
        {json("maybe"), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(json_truthiness(value), expected) << value.dump();
}

TEST(ValueRules, RequiredPathArgument) {
    EXPECT_EQ(required_path_arg("/games/x", "the game folder").value(), "/games/x");
    // A single blank counts as a path: this argument is not trimmed, unlike the option values.
    EXPECT_EQ(required_path_arg(" ", "the game folder").value(), " ");
    // The cast gives the list one element type; a bare `nullptr` beside string literals would not
    // compile. Null, empty and non-UTF-8 input end in the same error, built from the name passed
    // as the second argument.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "\xff"}) {
        const auto result = required_path_arg(bad, "the save folder");
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().to_string(), "the save folder is missing");
    }
}

}  // namespace
}  // namespace ndlumo::options

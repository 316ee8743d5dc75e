/*
 * Covers the record that asks an outside translator for text and serves the answers. Printed lines
 * enter through note_line and interface texts through queue_text; both become JSON in
 * request_json, and replies return through submit, which fills the live tables. load_overlay fills
 * a second pair of tables from a document, and the lookups search both pairs while translations
 * are shown. Line requests and batches share one serial counter, and a pending line is published
 * ahead of a pending batch. Live entries and unanswered marks last for one generation, overlay
 * entries outlast it.
 */
#include "engine/subsystem/resources/text_manager/translation/translation.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// A record with requests live and translations shown.
Translation live() {
    Translation t;
    // The arguments are requests on, translations shown and the generation, where 0 means to keep
    // the current one.
    t.set_mode(true, true, 0);
    return t;
}

std::optional<std::string> line_of(const Translation& t, std::string_view raw, std::string_view key) {
    // Copies the match into an owned string, so a miss compares as nullopt and a hit does not
    // depend on the tables afterwards.
    auto found = t.lookup_line(raw, key);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

// ---- modes

TEST(TranslationMode, ParsesTheModeNames) {
    struct Case {
        std::string in;
        std::optional<TranslationMode> want;
    };
    // Names are trimmed and matched without regard to case, but as a whole: "orig" and "bilingual
    // mode" are unknown. An unknown name gives nullopt, so it stays distinct from the name of a
    // mode.
    const std::vector<Case> cases = {
        {" compare ", TranslationMode::Bilingual}, {"BILINGUAL", TranslationMode::Bilingual},
        {"translated\n", TranslationMode::Translated}, {"Replace", TranslationMode::Translated},
        {"original", TranslationMode::Original},   {"", std::nullopt},
        {"bilingual mode", std::nullopt},          {"orig", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_translation_mode(c.in), c.want) << c.in;
}

TEST(TranslationMode, GenerationZeroKeepsAndANewGenerationForgetsLiveTranslations) {
    Translation t;
    t.set_mode(true, true, 7);
    t.live_dialogue["a"] = "A";
    t.live_strings["b"] = "B";
    t.unanswered.insert("c");
    t.overlay_dialogue["d"] = "D";
    t.overlay_strings["e"] = "E";
    // Both switches are as before and 0 is no new generation, so there is nothing to report and
    // the live entries stay.
    TranslationUpdate same = t.set_mode(true, true, 0);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(t.live_dialogue.size(), 1u);
    EXPECT_EQ(t.generation, 7u);

    // Live answers and unanswered marks belong to the generation that produced them, so 8 after 7
    // drops both. The overlay came from a document and stays.
    TranslationUpdate next = t.set_mode(true, true, 8);
    EXPECT_TRUE(next.changed);
    EXPECT_TRUE(t.live_dialogue.empty());
    EXPECT_TRUE(t.live_strings.empty());
    EXPECT_TRUE(t.unanswered.empty());
    EXPECT_EQ(t.overlay_dialogue.size(), 1u);
    EXPECT_EQ(t.overlay_strings.size(), 1u);
    EXPECT_EQ(t.generation, 8u);
}

TEST(TranslationMode, SwitchingRequestsOffDropsThePublishedRequest) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("Hello there", std::nullopt, {}));
    ASSERT_FALSE(t.request_json.empty());
    // Switching requests off here discards the pending unit itself. A configuration reply with
    // "enabled":false empties the published text as well but keeps the unit for later.
    TranslationUpdate update = t.set_mode(false, true, 0);
    EXPECT_TRUE(update.request_changed);
    EXPECT_FALSE(t.pending_unit.has_value());
    EXPECT_TRUE(t.request_json.empty());
}

TEST(TranslationMode, HidingTurnsBilingualIntoOriginalAndShowingAgainIntoTranslated) {
    Translation t = live();
    t.mode = TranslationMode::Bilingual;
    t.set_mode(true, true, 0);
    EXPECT_EQ(t.mode, TranslationMode::Bilingual);
    // Hiding overwrites the mode and does not remember that it was Bilingual, which is why showing
    // again ends at Translated.
    t.set_mode(true, false, 0);
    EXPECT_EQ(t.mode, TranslationMode::Original);
    t.set_mode(true, true, 0);
    EXPECT_EQ(t.mode, TranslationMode::Translated);
}

TEST(TranslationMode, SwitchingRequestsOnRaisesTheCurrentLineAgain) {
    Translation t;
    // The line is remembered although no request may go out; set_mode needs current_line to ask
    // for the text already on screen.
    EXPECT_FALSE(t.note_line("A line to translate", "Taro", {}));
    ASSERT_TRUE(t.current_line.has_value());
    EXPECT_TRUE(t.request_json.empty());
    TranslationUpdate update = t.set_mode(true, true, 0);
    EXPECT_TRUE(update.request_changed);
    ASSERT_TRUE(t.pending_unit.has_value());
    EXPECT_EQ(t.pending_unit->serial, 1u);
    // Reading the flag clears it, so a published request is announced once.
    EXPECT_TRUE(t.take_request_ready());
    EXPECT_FALSE(t.take_request_ready());
    // Members are written in byte order of their names, which makes the exact comparison possible.
    // "next" is left out when there are no upcoming lines.
    EXPECT_EQ(t.request_json,
              R"({"entry_kind":0,"generation":0,"kind":"unit","rule":0,"serial":1,"source":"A line to translate","speaker":"Taro"})");
}

TEST(TranslationMode, ShownWithoutRequestsOrOverlayIsInactive) {
    Translation t;
    // Shown is set, but neither requests nor an overlay back it, so the record counts as inactive
    // and even a filled live table is not consulted.
    t.set_mode(false, true, 0);
    t.live_dialogue["Hello"] = "Bonjour";
    EXPECT_FALSE(t.is_active());
    EXPECT_FALSE(t.lookup_line("Hello", "Hello"));
    EXPECT_FALSE(t.lookup_name("Hello"));
    EXPECT_FALSE(t.display_text("Hello", false));
}

// ---- lookups

TEST(TranslationLookup, NothingIsFoundWhileHidden) {
    Translation t = live();
    t.live_dialogue["Hello"] = "Bonjour";
    // Hiding keeps the generation and the tables; it is the lookups that stop answering.
    t.set_mode(true, false, 0);
    EXPECT_FALSE(t.lookup_line("Hello", "Hello"));
    EXPECT_FALSE(t.display_text("Hello", true));
}

TEST(TranslationLookup, LinesSearchDialogueThenStringsLiveBeforeOverlay) {
    // Entries are added from the weakest place to the strongest, so each new one takes over the
    // answer: overlay strings, live strings, overlay dialogue, live dialogue.
    Translation t = live();
    t.live_dialogue["[かな|漢字]です"] = "raw";  // never the first candidate
    t.overlay_strings["漢字です"] = "overlay strings";
    // The key is tried in all four tables before the trimmed raw text gets a turn, so the weakest
    // table beats a live dialogue entry stored under the raw form.
    EXPECT_EQ(line_of(t, " [かな|漢字]です ", "漢字です"), "overlay strings");
    t.live_strings["漢字です"] = "live strings";
    EXPECT_EQ(line_of(t, "x", "漢字です"), "live strings");
    t.overlay_dialogue["漢字です"] = "overlay dialogue";
    EXPECT_EQ(line_of(t, "x", "漢字です"), "overlay dialogue");
    t.live_dialogue["漢字です"] = "live dialogue";
    EXPECT_EQ(line_of(t, "x", "漢字です"), "live dialogue");
    // Raw and trimmed forms come after the key.
    t.overlay_dialogue[" padded "] = "padded";
    EXPECT_EQ(line_of(t, " padded ", "nothing"), "padded");
    t.overlay_dialogue["trim me"] = "trimmed";
    EXPECT_EQ(line_of(t, "  trim me\t", "nothing"), "trimmed");
}

TEST(TranslationLookup, NamesSearchStringsFirstAndKeepBrackets) {
    Translation t = live();
    t.live_dialogue["太郎"] = "dialogue";
    t.overlay_strings["太郎"] = "overlay";
    // Names reverse the order used for lines: even an overlay string wins over a live dialogue
    // entry.
    EXPECT_EQ(t.lookup_name("太郎"), "overlay");
    t.live_strings["太郎"] = "Taro";
    EXPECT_EQ(t.lookup_name("太郎"), "Taro");
    // The brackets are taken off for the search and put back around the result. With only a blank
    // between them there is no name to search for.
    EXPECT_EQ(t.lookup_name("【太郎】"), "【Taro】");
    EXPECT_EQ(t.lookup_name(" 太郎\r\n"), "Taro");
    EXPECT_FALSE(t.lookup_name("【 】"));
}

TEST(TranslationLookup, DisplayTextTranslatesSpeakerAndBodyApart) {
    Translation t = live();
    t.live_dialogue["こんにちは"] = "Hello";
    // One translated half is enough for a result: the unknown speaker stays in the original, and
    // the two parts are joined by a line feed.
    auto body_only = t.display_text("【太郎】こんにちは", false);
    ASSERT_TRUE(body_only);
    EXPECT_EQ(body_only->translated, "【太郎】\nHello");
    t.live_strings["太郎"] = "Taro";
    EXPECT_EQ(t.display_text("【太郎】こんにちは", false)->translated, "【Taro】\nHello");
    // Neither half is known, so there is no result at all, instead of the original text returned
    // as if translated.
    EXPECT_FALSE(t.display_text("【花子】さようなら", false));
    EXPECT_FALSE(t.display_text("{5}", false));  // markup only
}

TEST(TranslationLookup, BilingualCarriesTheNormalisedOriginalOnlyWhenAllowed) {
    Translation t = live();
    t.mode = TranslationMode::Bilingual;
    t.live_dialogue["漢字です"] = "It is kanji";
    // The second argument says whether an original may be carried along; without it the bilingual
    // mode gives the translation alone.
    auto narrow = t.display_text(" [かな|漢字]です ", false);
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->original);
    auto wide = t.display_text(" [かな|漢字]です ", true);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->translated, "It is kanji");
    // The original comes without markup and outer blanks, the same form that served as the key.
    EXPECT_EQ(wide->original, "漢字です");
}

// ---- overlay

TEST(TranslationOverlay, StoresRawAndNormalisedKeys) {
    Translation t;
    auto n = t.load_overlay(R"({"dialogue":{"line\r\n":"ligne"}})");
    ASSERT_TRUE(n) << n.error().message();
    // The count is of members read, not of keys stored: one member fills two keys here.
    EXPECT_EQ(n.value(), 1u);
    EXPECT_EQ(t.overlay_dialogue.at("line\r\n"), "ligne");
    EXPECT_EQ(t.overlay_dialogue.at("line"), "ligne");
    // No set_mode call came before; loading a usable overlay switches the display on, and the
    // overlay alone makes the record active without requests.
    EXPECT_TRUE(t.shown);
    EXPECT_TRUE(t.is_active());
    EXPECT_EQ(t.display_text("line", false)->translated, "ligne");
}

TEST(TranslationOverlay, DialogueAndStringsWinOverEntries) {
    Translation t;
    auto n = t.load_overlay(R"({"dialogue":{"k":"x"},"entries":{"k":"y"}})");
    ASSERT_TRUE(n);
    // Both members count, although the value from "entries" loses its place in the dialogue table
    // to "dialogue". In the strings table nothing competes with it.
    EXPECT_EQ(n.value(), 2u);
    EXPECT_EQ(t.overlay_dialogue.at("k"), "x");
    EXPECT_EQ(t.overlay_strings.at("k"), "y");
}

TEST(TranslationOverlay, EmptyOrWrongShapedDocumentsReadNothing) {
    for (const char* doc : {R"({"strings":{"k":5}})", "[1,2]", R"("text")", "{}", R"({"dialogue":[]})"}) {
        Translation t;
        t.overlay_dialogue["old"] = "old";
        t.overlay_strings["old"] = "old";
        auto n = t.load_overlay(doc);
        ASSERT_TRUE(n) << doc;
        // Valid JSON of the wrong shape is a success with a count of 0, and it replaces the old
        // tables with empty ones. Only a document that cannot be loaded leaves them alone.
        EXPECT_EQ(n.value(), 0u) << doc;
        EXPECT_TRUE(t.overlay_dialogue.empty()) << doc;
        EXPECT_TRUE(t.overlay_strings.empty()) << doc;
        EXPECT_FALSE(t.shown) << doc;
    }
}

TEST(TranslationOverlay, WrongShapesAreWarnedNamingTheFile) {
    struct Case {
        const char* doc;
        uint64_t count;
        std::vector<std::string> warnings;
    };
    const std::string file = "/games/x/overlay.json";
    // A wrong root gives one warning, a wrong section one warning by name, and wrong values are
    // summed up per section: of the four members of "strings", three are no strings, and the
    // fourth still counts.
    const std::vector<Case> cases = {
        {"[1,2]", 0, {"translation overlay /games/x/overlay.json: the document is an array, not an object; it holds no translations"}},
        {R"("text")", 0, {"translation overlay /games/x/overlay.json: the document is a string, not an object; it holds no translations"}},
        {"null", 0, {"translation overlay /games/x/overlay.json: the document is null, not an object; it holds no translations"}},
        {R"({"dialogue":[{"a":"b"}],"entries":"x"})", 0,
         {"translation overlay /games/x/overlay.json: \"dialogue\" is an array, not an object; it is skipped",
          "translation overlay /games/x/overlay.json: \"entries\" is a string, not an object; it is skipped"}},
        {R"({"strings":{"k":5,"j":null,"o":{"a":"b"},"a":"b"}})", 1,
         {"translation overlay /games/x/overlay.json: 3 member(s) of \"strings\" are not strings; they are skipped"}},
        // A member given twice counts with its last value, as a JSON object reads.
        {R"({"dialogue":7,"dialogue":{"a":"b"}})", 1, {}},
        {"{}", 0, {}},
        {R"({"version":3,"dialogue":{"a":"b"}})", 1, {}},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the warnings of one document out of the comparison
        // for the next.
        utils::ScopedLogCapture capture(utils::LogLevel::Warn);
        Translation t;
        auto n = t.load_overlay(c.doc, file);
        ASSERT_TRUE(n) << c.doc;
        EXPECT_EQ(n.value(), c.count) << c.doc;
        std::vector<std::string> warnings;
        for (const auto& line : capture->lines()) {
            if (line.level == utils::LogLevel::Warn) warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, c.warnings) << c.doc;
    }
}

TEST(TranslationOverlay, ReadingOrderOfTheDocumentDoesNotMatter) {
    Translation t;
    // "entries" first, "dialogue" given twice, a name given twice in one object.
    auto n = t.load_overlay(R"({"entries":{"k":"y","z ":"e"},"dialogue":{"gone":"g"},"dialogue":{"k":"1","k":"x"}})");
    ASSERT_TRUE(n) << n.error().message();
    // Two members of "entries" and one of "dialogue" count. The second "dialogue" replaces the
    // first as a whole, so "gone" vanishes, and within it the later "k" replaces the earlier.
    EXPECT_EQ(n.value(), 3u);
    // "z " comes from "entries" and goes into both tables, raw and normalised, while "k" keeps the
    // value from "dialogue".
    EXPECT_EQ(t.overlay_dialogue, (TranslationTable{{"k", "x"}, {"z ", "e"}, {"z", "e"}}));
    EXPECT_EQ(t.overlay_strings, (TranslationTable{{"k", "y"}, {"z ", "e"}, {"z", "e"}}));
}

TEST(TranslationOverlay, TablesHoldWhatTheLimitsAllowWithAWarning) {
    struct Case {
        const char* doc;
        size_t keys, bytes;
        size_t kept_keys;  // in both tables together
    };
    // Bytes are key plus value: members of 3 + 4 = 7 fit twice into 15, and a third would need 21.
    // In the last case "a" takes a place in each table, which leaves one of the three places for
    // "b".
    const std::vector<Case> cases = {
        {R"({"dialogue":{"a":"1","b":"2","c":"3","d":"4","e":"5"}})", 3, 1000, 3},
        {R"({"strings":{"abc":"defg","hij":"klmn","opq":"rstu"}})", 1000, 15, 2},
        // Normalised keys and the two copies of an entry count too.
        {R"({"dialogue":{" a":"x"}})", 1, 1000, 1},
        {R"({"entries":{"a":"x","b":"y"}})", 3, 1000, 3},
    };
    for (const Case& c : cases) {
        utils::ScopedLogCapture capture(utils::LogLevel::Warn);
        Translation t;
        t.limits.overlay_entries = c.keys;
        t.limits.overlay_text_bytes = c.bytes;
        ASSERT_TRUE(t.load_overlay(c.doc, "big.json")) << c.doc;
        size_t keys = 0, bytes = 0;
        // The limits apply to the two overlay tables together, so keys and bytes are summed over
        // both before the check.
        for (const TranslationTable* table : {&t.overlay_dialogue, &t.overlay_strings}) {
            for (const auto& [key, value] : *table) {
                ++keys;
                bytes += key.size() + value.size();
            }
        }
        EXPECT_EQ(keys, c.kept_keys) << c.doc;
        EXPECT_LE(bytes, c.bytes) << c.doc;
        // One warning per load, however many entries were left out.
        EXPECT_EQ(capture->count_containing("translation overlay big.json: the translation tables are full"), 1u)
            << c.doc;
    }
    // Within the limits: no warning.
    utils::ScopedLogCapture capture(utils::LogLevel::Warn);
    Translation t;
    // The raw and the normalised key fill the limit exactly; reaching it is allowed and stays
    // silent.
    t.limits.overlay_entries = 2;
    ASSERT_TRUE(t.load_overlay(R"({"dialogue":{" a":"x"}})", "fits.json"));
    EXPECT_EQ(t.overlay_dialogue.size(), 2u);
    EXPECT_EQ(capture->count_containing("are full"), 0u);
}

TEST(TranslationOverlay, InvalidJsonKeepsThePreviousTables) {
    Translation t;
    t.overlay_dialogue["old"] = "old";
    auto n = t.load_overlay("{");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("invalid translation overlay JSON: ")) << n.error().message();
    EXPECT_NE(n.error().message().find(" at line 1 column "), std::string::npos) << n.error().message();
    // Text that does not parse is an error, and it is found before the old tables are touched.
    EXPECT_EQ(t.overlay_dialogue.at("old"), "old");
}

TEST(TranslationOverlay, FirstMemberInByteOrderOwnsASharedNormalisedKey) {
    Translation t;
    // " k" sorts before "k ": the normalised key "k" takes the first one's value.
    ASSERT_TRUE(t.load_overlay(R"({"dialogue":{"k ":"second"," k":"first"}})"));
    // Both raw keys keep their own values whatever the order; the order decides the shared key "k"
    // alone.
    EXPECT_EQ(t.overlay_dialogue.at(" k"), "first");
    EXPECT_EQ(t.overlay_dialogue.at("k "), "second");
    EXPECT_EQ(t.overlay_dialogue.at("k"), "first");
}

TEST(TranslationOverlay, LoadingShowsTranslationsButKeepsBilingual) {
    Translation t;
    t.set_mode(false, false, 0);
    ASSERT_EQ(t.mode, TranslationMode::Original);
    ASSERT_TRUE(t.load_overlay(R"({"strings":{"a":"b"}})"));
    EXPECT_TRUE(t.shown);
    // Loading lifts Original to Translated, since an overlay nobody sees would be useless, but it
    // leaves a mode that already shows translations as it is.
    EXPECT_EQ(t.mode, TranslationMode::Translated);
    t.mode = TranslationMode::Bilingual;
    ASSERT_TRUE(t.load_overlay(R"({"strings":{"a":"b"}})"));
    EXPECT_EQ(t.mode, TranslationMode::Bilingual);
}

TEST(TranslationOverlay, DocumentsAboveTheCapAreRefused) {
    Translation t;
    // One byte above the cap. Blanks alone are no valid JSON either, so the "too large" message
    // shows that the size is checked before parsing.
    std::string big(kTranslationDocumentLimit + 1, ' ');
    auto n = t.load_overlay(big);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("too large"), std::string::npos);
}

// ---- submissions

TEST(TranslationSubmit, StaleGenerationsAreIgnored) {
    Translation t = live();
    t.set_mode(true, true, 4);
    ASSERT_TRUE(t.note_line("Line one here", std::nullopt, {}));
    // A reply for another generation is no error: it is skipped without effect, and the pending
    // request goes on waiting for its own answer.
    auto stale = t.submit(R"({"generation":5,"text":"x"})");
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale.value().changed);
    EXPECT_TRUE(t.pending_unit.has_value());
    // A generation of zero, a negative one or one written as a fraction does not hold the reply
    // back; it is taken as an answer to the pending line.
    for (const char* g : {"0", "-5", "4.0"}) {
        Translation u = live();
        u.set_mode(true, true, 4);
        ASSERT_TRUE(u.note_line("Line one here", std::nullopt, {}));
        auto r = u.submit(std::string(R"({"generation":)") + g + R"(,"text":"x"})");
        ASSERT_TRUE(r);
        EXPECT_FALSE(u.pending_unit.has_value()) << g;
        EXPECT_EQ(u.live_dialogue.at("Line one here"), "x") << g;
    }
}

TEST(TranslationSubmit, LineReplyStoresUnderTheRequestSource) {
    Translation t = live();
    ASSERT_TRUE(t.note_line(" Line\r\none ", std::nullopt, {}));
    // Without a serial the reply belongs to the pending line. Its key is the normalised source, so
    // " Line\r\none " is stored as "Line\none".
    auto r = t.submit(R"({"text":"Ligne un"})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().changed);
    EXPECT_TRUE(r.value().request_changed);
    EXPECT_EQ(t.live_dialogue.at("Line\none"), "Ligne un");
    EXPECT_TRUE(t.request_json.empty());
}

TEST(TranslationSubmit, UnsolicitedReplyKeepsThePendingRequest) {
    Translation t = live();
    // Starting at 7 gives the request serial 8, so the 9 in the reply cannot match it.
    t.serial_counter = 7;
    ASSERT_TRUE(t.note_line("Pending line", std::nullopt, {}));
    ASSERT_EQ(t.pending_unit->serial, 8u);
    auto r = t.submit(R"({"serial":9,"text":"T","source":" Other line "})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().changed);
    EXPECT_FALSE(r.value().request_changed);
    EXPECT_EQ(t.pending_unit->serial, 8u);
    // A reply that matches no request is filed under the source it names, trimmed, and in both
    // tables, so lines and interface text can each find it.
    EXPECT_EQ(t.live_dialogue.at("Other line"), "T");
    EXPECT_EQ(t.live_strings.at("Other line"), "T");
}

TEST(TranslationSubmit, EmptyOrMissingTranslationsMarkSourcesUnanswered) {
    // An empty text, an array root, an empty object and a text that is a number are all accepted
    // as replies that bring no translation.
    for (const char* doc : {R"({"text":""})", "[1]", "{}", R"({"text":5})"}) {
        Translation t = live();
        ASSERT_TRUE(t.note_line("Pending line", "Taro", {}));
        auto r = t.submit(doc);
        ASSERT_TRUE(r) << doc;
        EXPECT_FALSE(r.value().changed) << doc;
        // The request is used up, and the marks keep the same line and speaker from being asked
        // for over and over when the text is printed again.
        EXPECT_TRUE(t.unanswered.contains("Pending line")) << doc;
        EXPECT_TRUE(t.unanswered.contains("Taro")) << doc;
        EXPECT_FALSE(t.pending_unit) << doc;
        // Never requested again.
        EXPECT_FALSE(t.note_line("Pending line", "Taro", {})) << doc;
    }
}

TEST(TranslationSubmit, SpeakerMemberWinsOverTranslatedSpeaker) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("Pending line", "太郎", {}));
    ASSERT_TRUE(t.submit(R"({"text":"L","speaker":"Taro","translated_speaker":"Other"})"));
    EXPECT_EQ(t.live_strings.at("太郎"), "Taro");
    // "speaker" present but empty: "translated_speaker" is not read.
    Translation u = live();
    // The presence of "speaker" decides, not its content: an empty one still hides the other
    // member, and no name is stored.
    ASSERT_TRUE(u.note_line("Pending line", "太郎", {}));
    ASSERT_TRUE(u.submit(R"({"text":"L","speaker":"","translated_speaker":"Other"})"));
    EXPECT_FALSE(u.live_strings.contains("太郎"));
}

TEST(TranslationSubmit, PrefetchStoresTrimmedAndRawSources) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("Pending line", std::nullopt, {}));
    auto r = t.submit(R"({"kind":"prefetch","source":" Next line ","translated":"Suivante","speaker":"Taro","speaker_source":"太郎 "})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().changed);
    EXPECT_FALSE(r.value().request_changed);
    // The trimmed source goes into both tables, the raw source into dialogue alone. The speaker is
    // stored under its trimmed source name.
    EXPECT_EQ(t.live_dialogue.at("Next line"), "Suivante");
    EXPECT_EQ(t.live_strings.at("Next line"), "Suivante");
    EXPECT_EQ(t.live_dialogue.at(" Next line "), "Suivante");
    EXPECT_FALSE(t.live_strings.contains(" Next line "));
    EXPECT_EQ(t.live_strings.at("太郎"), "Taro");
    // A prefetch answers nothing that was asked, so the pending line stays open.
    EXPECT_TRUE(t.pending_unit.has_value());
}

TEST(TranslationSubmit, BatchReplyByIdAndEmptyItems) {
    Translation t = live();
    // The result of queue_text tells whether the published request changed, not whether the text
    // was accepted.
    ASSERT_TRUE(t.queue_text("Start game", kEntryLabel));
    EXPECT_FALSE(t.queue_text("Load game", kEntryLabel));  // waits: the published batch is unchanged
    // The first text made a batch of one at once; answer it, which sends the second.
    ASSERT_EQ(t.pending_batch->items.size(), 1u);
    // An item id is the batch serial and the position in the batch, so "b1_0" is the first item of
    // batch 1.
    auto r = t.submit(R"({"kind":"batch","items":[{"id":"b1_0","text":"Commencer"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(t.live_strings.at("Start game"), "Commencer");
    ASSERT_TRUE(t.pending_batch);
    EXPECT_EQ(t.pending_batch->serial, 2u);
    // Only an empty "items": the batch is consumed and its sources are unanswered.
    ASSERT_TRUE(t.submit(R"({"items":[]})"));
    EXPECT_FALSE(t.pending_batch);
    EXPECT_TRUE(t.unanswered.contains("Load game"));
}

TEST(TranslationSubmit, BatchReplyLeavesUntranslatedItemsUnanswered) {
    Translation t = live();
    // Filled by hand because queue_text would send the first label off alone. flush_batch then
    // puts both into one batch, and refresh_request publishes it.
    t.queue.push_back({"First label", kEntryLabel});
    t.queue.push_back({"Second label", kEntryLabel});
    t.flush_batch();
    t.refresh_request();
    ASSERT_EQ(t.pending_batch->items.size(), 2u);
    const std::string id = t.pending_batch->items[0].id;
    ASSERT_TRUE(t.submit(R"({"kind":"batch","serial":)" + std::to_string(t.pending_batch->serial) +
                         R"(,"items":[{"id":")" + id + R"(","text":"Premier"}]})"));
    EXPECT_EQ(t.live_strings.at("First label"), "Premier");
    // A partial reply still uses up the whole batch, and items it does not mention are marked just
    // like empty answers.
    EXPECT_TRUE(t.unanswered.contains("Second label"));
    EXPECT_FALSE(t.unanswered.contains("First label"));
}

TEST(TranslationSubmit, ConfigurationSwitchesModesFontsAndRequests) {
    Translation t = live();
    t.live_dialogue["a"] = "b";
    auto off = t.submit(R"({"kind":"config","display_mode":"ORIGINAL"})");
    ASSERT_TRUE(off);
    EXPECT_EQ(t.mode, TranslationMode::Original);
    // Choosing Original by configuration also hides translations, so the mode and the display
    // switch stay in step.
    EXPECT_FALSE(t.shown);
    EXPECT_TRUE(off.value().changed);

    // "display_mode" is present and therefore decides, even though 3 is no mode name; "mode" is
    // not read in its place.
    auto ignored = t.submit(R"({"kind":"config","display_mode":3,"mode":"bilingual"})");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(t.mode, TranslationMode::Original);

    auto font = t.submit(R"({"kind":"config","font_path":null,"font_face_index":4294967297,"translation_fonts_dir":" /f "})");
    ASSERT_TRUE(font);
    // A null path means to clear the font, which differs from a reply that does not mention a
    // font.
    EXPECT_EQ(font.value().font_path, TranslationUpdate::Change::cleared());
    EXPECT_TRUE(font.value().changed);
    // The index is reduced to 32 bits: 4294967297 = 2^32 + 1 leaves 1.
    EXPECT_EQ(font.value().face_index, 1u);
    EXPECT_EQ(font.value().fonts_dir, "/f");

    auto set = t.submit(R"({"kind":"config","font_path":" /x.ttf ","target_language":" fr "})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set.value().font_path, TranslationUpdate::Change::set("/x.ttf"));
    EXPECT_EQ(set.value().target_language, TranslationUpdate::Change::set("fr"));
    // The record remembers the trimmed "fr" from the reply before, so the same language is no
    // change. An empty string clears it.
    auto again = t.submit(R"({"kind":"config","target_language":"fr"})");
    EXPECT_TRUE(again.value().target_language.unchanged());
    auto cleared = t.submit(R"({"kind":"config","target_language":""})");
    EXPECT_EQ(cleared.value().target_language, TranslationUpdate::Change::cleared());
}

TEST(TranslationSubmit, ConfigurationRepublishesTheKeptRequestWithItsSerial) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("Pending line", std::nullopt, {}));
    // Takes the announcement now, so that the check at the end can show that republishing does not
    // raise it again.
    ASSERT_TRUE(t.take_request_ready());
    const std::string published = t.request_json;
    auto off = t.submit(R"({"kind":"config","enabled":false})");
    ASSERT_TRUE(off);
    EXPECT_TRUE(off.value().request_changed);
    EXPECT_TRUE(t.request_json.empty());
    // The unit survives the switch, so switching on again can publish the identical text with the
    // old serial, which needs no new announcement.
    EXPECT_TRUE(t.pending_unit);
    auto on = t.submit(R"({"kind":"config","enabled":true})");
    ASSERT_TRUE(on);
    EXPECT_EQ(t.request_json, published);
    EXPECT_FALSE(t.take_request_ready());
}

TEST(TranslationSubmit, DeeplyNestedDocumentsNeitherOverflowNorCount) {
    // With 200000 levels, a parser or destructor that used a call frame per level could exhaust
    // the stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    Translation t = live();
    ASSERT_TRUE(t.note_line("Pending line", std::nullopt, {}));
    auto reply = t.submit(deep);
    ASSERT_TRUE(reply);  // an array root: a reply without a translation
    EXPECT_TRUE(t.unanswered.contains("Pending line"));
    auto overlay = t.load_overlay("{\"dialogue\":" + deep + "}");
    ASSERT_TRUE(overlay);
    // "dialogue" is an array here, so the section is skipped like other wrong shapes and the load
    // still succeeds.
    EXPECT_EQ(overlay.value(), 0u);
}

TEST(TranslationSubmit, AFullLiveTableWarnsOnceAndStopsAsking) {
    utils::ScopedLogCapture capture(utils::LogLevel::Warn);
    Translation t = live();
    t.limits.live_entries = 2;
    // Fills the table to its limit, so the next new key is the first one refused.
    t.live_dialogue = {{"a", "A"}, {"b", "B"}};
    ASSERT_TRUE(t.note_line("First line here", std::nullopt, {}));
    auto reply = t.submit(R"({"serial":1,"text":"Erste Zeile"})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply.value().changed) << "nothing was kept";
    EXPECT_FALSE(t.live_dialogue.contains("First line here"));
    // Printed again: not asked again, nor is interface text queued.
    EXPECT_FALSE(t.note_line("First line here", std::nullopt, {}));
    // With a full table an answer could not be kept, so asking would go on without end; lines and
    // interface texts both stop here.
    EXPECT_FALSE(t.pending_unit);
    EXPECT_FALSE(t.queue_text("Start the game", kEntryLabel));
    EXPECT_TRUE(t.request_json.empty());
    // Existing keys still take new values; a second refusal is not warned again.
    ASSERT_TRUE(t.submit(R"({"kind":"prefetch","source":"a","text":"A2"})"));
    // Replacing a value adds no key, so the entry limit does not stand in its way.
    EXPECT_EQ(t.live_dialogue.at("a"), "A2");
    ASSERT_TRUE(t.submit(R"({"kind":"prefetch","source":"c","text":"C"})"));
    EXPECT_EQ(capture->count_containing("live translations: a table holds 2 entries, its limit"), 1u);
    // A new generation empties the tables: the line on screen is asked for again.
    t.set_mode(true, true, 9);
    ASSERT_TRUE(t.pending_unit);
    EXPECT_EQ(t.pending_unit->source, "First line here");
}

TEST(TranslationSubmit, InvalidJsonIsAnError) {
    Translation t = live();
    auto r = t.submit("{\"text\":");
    ASSERT_FALSE(r);
    // Broken JSON is reported as an error, unlike a valid reply that merely lacks a translation.
    EXPECT_TRUE(r.error().message().starts_with("invalid submit_translation JSON: ")) << r.error().message();
}

// ---- requests

TEST(TranslationRequests, SerialsAreSharedByLinesAndBatches) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("The first line", std::nullopt, {}));
    EXPECT_EQ(t.pending_unit->serial, 1u);
    // The batch is formed at once and takes serial 2, but the line goes first, so the published
    // text stays as it was and the result is false.
    EXPECT_FALSE(t.queue_text("Options", kEntryInterface));  // the line request stays published
    ASSERT_TRUE(t.pending_batch);
    EXPECT_EQ(t.pending_batch->serial, 2u);
    EXPECT_EQ(t.pending_batch->items[0].id, "b2_0");
    ASSERT_TRUE(t.submit(R"({"text":"La première ligne"})"));
    // Answering the line frees request_json for the batch that was waiting, without another call.
    EXPECT_EQ(t.request_json,
              R"({"generation":0,"items":[{"entry_kind":3,"id":"b2_0","rule":0,"source":"Options"}],"kind":"batch","serial":2})");
}

TEST(TranslationRequests, LinesWithoutWordsRaiseNothing) {
    for (const char* line : {"12345!?", "……", "bg/ev01.png", "sys_flag_01"}) {
        Translation t = live();
        EXPECT_FALSE(t.note_line(line, std::nullopt, {})) << line;
        // Such text is not even remembered as the current line, so switching requests on later
        // does not bring it up.
        EXPECT_FALSE(t.current_line) << line;
        EXPECT_TRUE(t.request_json.empty()) << line;
    }
}

TEST(TranslationRequests, AmendingUpcomingLinesKeepsTheSerial) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("The line", std::nullopt, {}));
    ASSERT_TRUE(t.take_request_ready());
    ASSERT_TRUE(t.note_line("The line", std::nullopt, {"Next one", "And then"}));
    // Source and speaker are the same, so this is still the same request: the text is published
    // anew with its upcoming lines, but the serial stays and nothing is announced.
    EXPECT_EQ(t.pending_unit->serial, 1u);
    EXPECT_FALSE(t.take_request_ready());
    EXPECT_EQ(t.request_json,
              R"({"entry_kind":0,"generation":0,"kind":"unit","next":["Next one","And then"],"rule":0,"serial":1,"source":"The line"})");
    // Another speaker replaces the request.
    ASSERT_TRUE(t.note_line("The line", "Hanako", {}));
    // The speaker is part of the request, so a changed one makes a new serial, which is announced.
    EXPECT_EQ(t.pending_unit->serial, 2u);
    EXPECT_TRUE(t.take_request_ready());
}

TEST(TranslationRequests, AnUntranslatedSpeakerStillRaisesARequest) {
    Translation t = live();
    t.live_dialogue["The line"] = "La ligne";
    EXPECT_TRUE(t.note_line("The line", "Hanako", {}));
    EXPECT_EQ(t.pending_unit->speaker, "Hanako");
    // Once the speaker is known too, the line needs nothing.
    t.live_strings["Hanako"] = "Hanako";
    // Clears the old request so that the next call is judged by the tables alone. A name
    // translated as itself counts as known.
    t.pending_unit.reset();
    EXPECT_FALSE(t.note_line("The line", "Hanako", {}));
}

TEST(TranslationRequests, UpcomingLinesAreFilteredAndCapped) {
    Translation t = live();
    ASSERT_TRUE(t.note_line("The line", std::nullopt,
                            {"The line", "abc", "12345", " One more ", "Two more", "Three more", "Four more", "Five more"}));
    // The current line and the digits are dropped, and the rest is trimmed. The cap of four counts
    // what passes the filter, so "Four more" and "Five more" fall away.
    EXPECT_EQ(t.pending_unit->next, (std::vector<std::string>{"abc", "One more", "Two more", "Three more"}));
}

TEST(TranslationRequests, QueueSendsSixteenAtATimeAndRefusesThe65th) {
    Translation t = live();
    for (int i = 0; i < 20; ++i) t.queue_text("Label number " + std::to_string(i), kEntryLabel);
    // The first label leaves at once as a batch of one because nothing was pending; the other 19
    // wait for its answer.
    ASSERT_EQ(t.pending_batch->items.size(), 1u);
    EXPECT_EQ(t.queue.size(), 19u);
    ASSERT_TRUE(t.submit(R"({"kind":"batch","items":[]})"));
    // The answer frees the way for the next batch: 16 of the 19 go out and 3 remain.
    EXPECT_EQ(t.pending_batch->items.size(), 16u);
    EXPECT_EQ(t.queue.size(), 3u);

    Translation full = live();
    for (int i = 0; i < 65; ++i) full.queue_text("Text number " + std::to_string(i), kEntryLabel);
    // Of the 65 texts one is already in the batch, so the other 64 fill the queue exactly and the
    // next text is turned away.
    EXPECT_EQ(full.queue.size(), 64u);
    EXPECT_FALSE(full.queue_text("One too many", kEntryLabel));
    EXPECT_EQ(full.queue.size(), 64u);
    EXPECT_FALSE(full.queue_text("Text number 3", kEntryLabel));  // queued once per generation
}

// Byte code: push_string literals (opcode 14, length, bytes) between other instructions.
struct Code {
    // Three leading bytes move the first literal away from offset 0, so offsets are tested against
    // a position inside the code.
    std::vector<uint8_t> bytes{0, 0, 0};
    uint32_t literal(std::string_view text, bool nul = true) {
        bytes.push_back(14);
        // The length is a single byte and includes the closing zero, so a text of up to 254 bytes
        // fits with it.
        bytes.push_back(static_cast<uint8_t>(text.size() + (nul ? 1 : 0)));
        // Taken after the opcode and the length are written: the offset names the first byte of
        // the text, the position upcoming_lines expects.
        const uint32_t at = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        if (nul) bytes.push_back(0);
        return at;
    }
    void op(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); }
    ScriptLookahead lookahead() const {
        // Works on a copy of the bytes, so instructions added to this code later do not show in a
        // lookahead already made.
        return {std::make_shared<std::vector<uint8_t>>(bytes), bytes.size(), utils::Nls::UTF8};
    }
};

TEST(TranslationRequests, ReadAheadCollectsDialogueLiteralsUntilTheFunctionEnds) {
    Code c;
    const uint32_t at = c.literal("Printed line");
    // Instructions other than literals have to be stepped over by their full size, here the opcode
    // and four operand bytes, or the walk would read operands as opcodes.
    c.op({2, 0, 0, 0, 0});  // push_int
    c.literal("Printed line");
    c.literal("abc");
    c.literal("bgm/theme01");
    c.op({10, 1, 2, 3, 4});  // call, stepped over
    c.literal("[よみ|読み]合わせ");
    c.literal("？　どうしたの？");  // a line that begins with a fullwidth question mark is dialogue too
    c.literal("Second line");
    c.op({4});  // ret
    c.literal("Never reached");
    const auto lines = Translation::upcoming_lines(c.lookahead(), at, "Printed line", 4);
    // The repeated line, "abc" and the resource name are filtered out and the ruby is reduced to
    // its base. Three lines come back though four were allowed, because the return instruction
    // ends the walk.
    EXPECT_EQ(lines, (std::vector<std::string>{"読み合わせ", "？　どうしたの？", "Second line"}));
    EXPECT_EQ(Translation::upcoming_lines(c.lookahead(), at, "Printed line", 1).size(), 1u);
}

TEST(TranslationRequests, ReadAheadRefusesBadOffsetsAndTruncatedLiterals) {
    Code c;
    const uint32_t at = c.literal("Printed line");
    c.literal("Good next line");
    c.bytes.push_back(14);
    // The length claims 200 bytes where one follows. The walk ends there and keeps the lines found
    // before it.
    c.bytes.push_back(200);  // runs past the end
    c.bytes.push_back('x');
    const ScriptLookahead la = c.lookahead();
    EXPECT_EQ(Translation::upcoming_lines(la, at, "", 4), (std::vector<std::string>{"Good next line"}));
    // An offset must name the start of a literal's text: before the first literal, one byte into
    // the text, at the end of the code and far beyond it all give no lines.
    for (uint32_t bad : {0u, 1u, at + 1, static_cast<uint32_t>(c.bytes.size()), 0xFFFFFFFFu}) {
        EXPECT_TRUE(Translation::upcoming_lines(la, bad, "", 4).empty()) << bad;
    }
    EXPECT_TRUE(Translation::upcoming_lines(la, at, "", 0).empty());
    ScriptLookahead empty;
    EXPECT_TRUE(Translation::upcoming_lines(empty, at, "", 4).empty());
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

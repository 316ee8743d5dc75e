/*
 * Checks the text filters that prepare game text for translation, largely through tables of inputs
 * and expected results. The filters unify line ends, strip markup, mask hidden names, split a
 * bracketed speaker from its line, and tell words from resource names and symbols. They are plain
 * functions without shared state, so a case can be added or moved freely.
 */
#include "engine/subsystem/resources/text_manager/translation/filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

TEST(TranslationFilters, NormalizeNewlinesJoinsLineEndsAndTrims) {
    struct Case {
        std::string in, want;
    };
    // CR LF is one line end and a lone CR is another, so "\r\r\n" makes two: they show as two line
    // feeds inside a text and are trimmed away when nothing else is there.
    const std::vector<Case> cases = {
        {"  a\r\nb\rc\nd \t", "a\nb\nc\nd"},
        {"\xE3\x80\x80" "台詞\xE3\x80\x80", "台詞"},  // ideographic spaces at both ends
        {"\r\r\n", ""},
        {"a\r\r\nb", "a\n\nb"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_newlines(c.in), c.want) << c.in;
}

TEST(TranslationFilters, PlainTextsDropMarkupAndMaskHiddenNames) {
    EXPECT_EQ(plain_trimmed_text(" [かな|漢字]です{5}\r\n"), "漢字です");
    struct Case {
        std::string in, want;
    };
    // A leading question mark with more text after it becomes exactly three marks; a single mark
    // alone or one inside a name stays. Markup goes first, so " ？{3}次郎 " is judged as "？次郎".
    const std::vector<Case> cases = {
        {"？？？太郎", "？？？"},
        {"？？太郎", "？？？"},
        {"？？？", "？？？"},
        {"？", "？"},
        {"太郎？花子", "太郎？花子"},
        {" ？{3}次郎 ", "？？？"},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_normalized_text(c.in), c.want) << c.in;
}

TEST(TranslationFilters, SplitSpeakerTable) {
    struct Case {
        std::string in;
        std::optional<std::string> speaker;
        std::string line;
    };
    // The first closing bracket ends the speaker. If the speaker or the line would be empty, or a
    // bracket is missing, the input comes back whole as the line.
    const std::vector<Case> cases = {
        {"【太郎】こんにちは", "太郎", "こんにちは"},
        {" 【 太郎 】 こんにちは ", "太郎", "こんにちは"},
        {"【】こんにちは", std::nullopt, "【】こんにちは"},
        {"【太郎】", std::nullopt, "【太郎】"},
        {"【太郎 こんにちは", std::nullopt, "【太郎 こんにちは"},
        {"【太郎】あ】い", "太郎", "あ】い"},
        {"太郎】こんにちは", std::nullopt, "太郎】こんにちは"},
    };
    for (const Case& c : cases) {
        const SpeakerSplit got = split_speaker(c.in);
        EXPECT_EQ(got.speaker ? std::optional<std::string>(*got.speaker) : std::nullopt, c.speaker) << c.in;
        EXPECT_EQ(got.line, c.line) << c.in;
    }
}

TEST(TranslationFilters, ResourceReferenceTable) {
    struct Case {
        std::string in;
        bool want;
    };
    // Blank text counts as a reference. The folder name "graph/" is accepted before Japanese text
    // in lower case only, while "Graph/bg01" still passes as a plain ASCII path; extensions match
    // in either case.
    const std::vector<Case> cases = {
        {"", true},
        {"   ", true},
        {"bg01.PNG", true},
        {"graph/背景", true},
        {"Graph/bg01", true},
        {"sys_flag", true},
        {"voice\\001", true},
        {"$$$x", true},
        {"@@cmd", true},
        {"\\n", true},
        {"music.Ogg", true},
        {" se/hit ", true},
        {"Graph/背景", false},
        {"This is a sentence / with spaces", false},
        {"word", false},
        {"こんにちは、世界", false},
        {"a_b!", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_resource_reference(c.in), c.want) << c.in;
}

TEST(TranslationFilters, ContainsLetterTable) {
    struct Case {
        std::string in;
        bool want;
    };
    const std::vector<Case> cases = {
        {"あ", true},   {"漢", true},    {"a", true},        {"ª", true},  {"Ж", true},  {"123", false},
        {"！？", false}, {"……", false}, {"「」　・", false}, {"\x7f", false}, {"", false}, {"１２３", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_letter(c.in), c.want) << c.in;
    // U+0085 takes two bytes in UTF-8, both above 0x7F, so a check of bytes instead of code points
    // would take it for a letter.
    EXPECT_FALSE(contains_letter("\xC2\x85"));  // C1 control
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

/*
 * Feeds short strings to tokenize_markup, plain_text and is_word_char and compares the results
 * with expected values. The small helpers build expected items, so a table row reads as a markup
 * string, three switches and the item list it must give. Substitution rules are set through a free
 * function and stay in force between calls, so the test that installs them also clears them.
 */
#include "engine/subsystem/resources/text_manager/layout/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

MarkupItem C(char32_t c) { return MarkupChar{c}; }
// The reading comes first and the base second, the same order as in [reading|base].
MarkupItem R(std::u32string reading, std::u32string base) { return MarkupRuby{std::move(reading), std::move(base)}; }
MarkupItem G(std::string name) { return MarkupGaiji{std::move(name)}; }
MarkupItem W(int32_t ms) { return MarkupWait{ms}; }

std::vector<MarkupItem> chars(std::u32string s) {
    std::vector<MarkupItem> out;
    for (char32_t c : s) out.push_back(C(c));
    return out;
}

// The switches stand in the argument order of tokenize_markup. At 0 the markup stays literal
// characters. Ruby 1 gives just the base characters and 2 a ruby item; wait 1 drops the token and
// 2 gives a wait item; gaiji 1 is enough for an item.
struct Case {
    const char* text;
    uint8_t gaiji, ruby, wait;
    std::vector<MarkupItem> want;
};

TEST(Markup, TokenisesTheMarkupTable) {
    // The wait number is multiplied by 100, so {12} gives 1200. {21474837} would give 2147483700,
    // which exceeds int32_t and is clamped to 2147483647. Digits that do not fit int32_t by
    // themselves, such as 2147483648, give -1, as do {} and zero.
    const std::vector<Case> cases = {
        {"[かな|漢字]", 2, 2, 2, {R(U"かな", U"漢字")}},
        {"[かな|漢字]", 2, 1, 2, {C(U'漢'), C(U'字')}},
        {"[かな|漢字]", 2, 0, 2, chars(U"[かな|漢字]")},
        {"[a]", 2, 2, 2, chars(U"[a]")},
        {"[a|b", 2, 2, 2, chars(U"[a|b")},
        {"[|b]", 2, 2, 2, {R(U"", U"b")}},
        {"[a|]", 2, 1, 2, {}},
        {"[a|b|c]", 2, 2, 2, {R(U"a", U"b|c")}},
        {"[x~|y~]", 2, 2, 2, {R(U"x~", U"y~")}},
        {"x~y", 2, 2, 2, {C(U'x'), C(U'\n'), C(U'y')}},
        {"{12}", 2, 2, 2, {W(1200)}},
        {"{}", 2, 2, 2, {W(-1)}},
        {"{0}", 2, 2, 2, {W(-1)}},
        {"{00}", 2, 2, 2, {W(-1)}},
        {"{2147483648}", 2, 2, 2, {W(-1)}},
        {"{99999999999999999999}", 2, 2, 2, {W(-1)}},
        {"{21474837}", 2, 2, 2, {W(2147483647)}},
        {"{12}", 2, 2, 1, {}},
        {"{}", 2, 2, 1, {}},
        {"{12}", 2, 2, 0, chars(U"{12}")},
        {"{1a}", 2, 2, 2, chars(U"{1a}")},
        {"{-5}", 2, 2, 2, chars(U"{-5}")},
        {"{+5}", 2, 2, 2, chars(U"{+5}")},
        {"{ 5}", 2, 2, 2, chars(U"{ 5}")},
        {"{５}", 2, 2, 2, chars(U"{５}")},
        {"{12", 2, 2, 2, chars(U"{12")},
        {"<name>", 1, 2, 2, {G("name")}},
        {"<>", 1, 2, 2, {G("")}},
        {"<a b>", 1, 2, 2, {G("a b")}},
        {"<name", 1, 2, 2, chars(U"<name")},
        {"<name>", 0, 2, 2, chars(U"<name>")},
        {"[a{1}|b]", 1, 2, 2, {R(U"a{1}", U"b")}},
        {"[", 1, 2, 2, chars(U"[")},
        {"{", 1, 2, 2, chars(U"{")},
        {"<", 1, 2, 2, chars(U"<")},
        // A failed opener is a character and markup may start right after it.
        {"[[a|b]", 1, 2, 2, {R(U"[a", U"b")}},
        {"[x][a|b]", 1, 2, 2, {C(U'['), C(U'x'), C(U']'), R(U"a", U"b")}},
        {"{1{2}", 1, 2, 2, {C(U'{'), C(U'1'), W(200)}},
        {"<<a>", 1, 2, 2, {G("<a")}},
        // Switch values beyond their range act as the largest one (ruby, gaiji) or as removal (wait).
        {"[a|b]{1}<g>", 9, 7, 5, {R(U"a", U"b"), G("g")}},
    };
    for (const Case& c : cases) {
        // The switches are cast to int because a uint8_t would be streamed as a character.
        EXPECT_EQ(tokenize_markup(c.text, c.gaiji, c.ruby, c.wait), c.want)
            << c.text << " switches " << int(c.gaiji) << int(c.ruby) << int(c.wait);
    }
}

TEST(Markup, PlainTextKeepsBaseTextAndTurnsTildeIntoLineFeed) {
    EXPECT_EQ(plain_text("[ほんぶん|本文]<g>{5}x~"), "本文x\n");
    EXPECT_EQ(plain_text(""), "");
    // A malformed byte reads as U+FFFD and stays text.
    EXPECT_EQ(plain_text("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Markup, SubstitutionRulesApplyBeforeMarkup) {
    set_text_processor_rules({{0xFF41, U'a'}, {U'【', U'['}, {U'】', U']'}});
    EXPECT_EQ(tokenize_markup("ａ", 1, 2, 2), (std::vector<MarkupItem>{C(U'a')}));
    EXPECT_EQ(tokenize_markup("【か|火】", 1, 2, 2), (std::vector<MarkupItem>{R(U"か", U"火")}));
    EXPECT_EQ(plain_text("【か|火】"), "火");
    // An empty list removes the rules, and the next line proves it: U+FF41 comes through unchanged
    // again.
    set_text_processor_rules({});
    EXPECT_EQ(tokenize_markup("ａ", 1, 2, 2), (std::vector<MarkupItem>{C(0xFF41)}));
}

TEST(Markup, WordCharacters) {
    // Letters of several scripts count, Hangul included, while the next list rejects kana and
    // kanji.
    for (char32_t c : {U'a', U'7', U'é', U'Ж', U'한', char32_t{0x2019}, U'\'', U'-', U'_'}) {
        EXPECT_TRUE(is_word_char(c)) << uint32_t(c);
    }
    for (char32_t c : {U' ', U'\t', U'、', U'あ', U'漢', char32_t{0x3000}, U'.', U'!', char32_t{0x85}, char32_t{0}}) {
        EXPECT_FALSE(is_word_char(c)) << uint32_t(c);
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

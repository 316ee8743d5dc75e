/*
 * Checks how text that mixes writing directions is classified and split: the direction of a
 * language tag, the direction of a text, the character sets and the runs. Expected runs stand in
 * visual order from left to right, so in a right-to-left paragraph the run that comes last in the
 * text is listed first. Within a run the characters keep their order in memory.
 */
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

const std::string kHebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";   // shalom
const std::string kArabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // marhaba
const std::string kKanji = "\xE6\xBC\xA2\xE5\xAD\x97";            // CJK ideographs
const std::string kAcute = "\xCC\x81";                              // U+0301

// The first subtag decides, whatever its case, the blanks around it or the separator after it: "
// fa_IR  " reads as fa. "ara" does not match by its prefix, and "-ar" has an empty first subtag.
TEST(ShapingBidi, LanguageIsRtl) {
    struct Case {
        const char* tag;
        bool rtl;
    } cases[] = {{"ar-EG", true}, {"HE", true},     {"  fa_IR  ", true}, {"iw", true}, {"yi", true},
                 {"ara", false},  {"en-US", false}, {"-ar", false},      {"", false},  {"   ", false}};
    for (const Case& c : cases) EXPECT_EQ(language_is_rtl(c.tag), c.rtl) << c.tag;
}

TEST(ShapingBidi, DetectRtl) {
    const std::string ar = "ar";
    EXPECT_FALSE(detect_rtl("Hello"));
    EXPECT_TRUE(detect_rtl(kHebrew));
    // The language counts only when no letter decides: "12 !" is right-to-left with "ar" and
    // left-to-right without a language.
    EXPECT_TRUE(detect_rtl("12 !", &ar));
    EXPECT_FALSE(detect_rtl("12 !"));
    EXPECT_TRUE(detect_rtl(kKanji + kArabic));   // CJK letters do not decide
    EXPECT_FALSE(detect_rtl("x" + kArabic, &ar));  // the first Latin letter does
    EXPECT_FALSE(detect_rtl("\xFF\xFE"));          // malformed bytes are neutral
}

TEST(ShapingBidi, CharacterSets) {
    EXPECT_TRUE(is_combining_mark(0x0301));
    // The zero width joiner counts as a mark although it is a format character, and the next two
    // checks take neighbouring Hebrew code points that fall on different sides.
    EXPECT_TRUE(is_combining_mark(0x200D));
    EXPECT_TRUE(is_combining_mark(0x05C7));
    EXPECT_FALSE(is_combining_mark(0x05C6));
    EXPECT_FALSE(is_combining_mark(U'a'));
    EXPECT_TRUE(is_letter(0x00E9));   // é
    EXPECT_TRUE(is_letter(0x4E00));   // ideograph
    EXPECT_FALSE(is_letter(0x00A9));  // ©
    EXPECT_FALSE(is_letter(U'5'));
    EXPECT_TRUE(is_shaping_cjk(0x20000));
    EXPECT_FALSE(is_shaping_cjk(0xAC00));  // Hangul syllables are not in the set
}

struct ExpectedRun {
    std::string text;
    bool rtl;
    bool operator==(const ExpectedRun&) const = default;
};

// Copies text and direction into a type with a defaulted comparison, so that whole vectors can be
// checked with one EXPECT_EQ.
std::vector<ExpectedRun> runs_of(const std::string& text, bool rtl) {
    std::vector<ExpectedRun> out;
    for (const BidiRun& r : split_bidi_runs(text, rtl)) out.push_back({r.text, r.rtl});
    return out;
}

// gtest finds this function through the type's namespace and uses it in failure messages, where
// "R:" or "L:" shows the direction.
void PrintTo(const ExpectedRun& r, std::ostream* os) { *os << (r.rtl ? "R:" : "L:") << r.text; }

// Arabic plus " 50-" shows the rules together. The space joins the Arabic run, "50" is a
// left-to-right run, and "-" takes the paragraph's direction, so reversing the three gives "-",
// "50", Arabic. A "%" stays with its number instead.
TEST(ShapingBidi, SplitRuns) {
    struct Case {
        std::string text;
        bool rtl;
        std::vector<ExpectedRun> runs;
    } cases[] = {
        {"", false, {}},
        {"Hello world", false, {{"Hello world", false}}},
        {"Hello world", true, {{"Hello world", false}}},
        {kHebrew + " abc", false, {{kHebrew, true}, {" abc", false}}},
        {kArabic + " 123", true, {{"123", false}, {kArabic + " ", true}}},
        {kArabic + " 50%", true, {{"50%", false}, {kArabic + " ", true}}},
        {kArabic + " 50-", true, {{"-", true}, {"50", false}, {kArabic + " ", true}}},
        {kArabic + " e" + kAcute, true, {{kAcute, true}, {"e", false}, {kArabic + " ", true}}},
        // A Latin phrase with a number inside an Arabic paragraph stays one left-to-right run.
        {kArabic + " abc 12 def " + kArabic, true,
         {{" " + kArabic, true}, {"abc 12 def", false}, {kArabic + " ", true}}},
        // A Hebrew phrase inside a Latin paragraph, with digits after it.
        {"go " + kHebrew + " " + kHebrew + " 7", false,
         {{"go ", false}, {kHebrew + " " + kHebrew, true}, {" 7", false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(runs_of(c.text, c.rtl), c.runs) << c.text;
}

TEST(ShapingBidi, RunsCoverTheTextAndSurviveMalformedBytes) {
    // The text holds a lead byte followed by "(" and a four-byte sequence cut after two bytes.
    std::string text = kArabic + "\xC3(x\xF0\x9F" + kHebrew + " 9";
    size_t total = 0;
    for (const BidiRun& r : split_bidi_runs(text, true)) total += r.text.size();
    // Equal sums mean that no malformed byte was dropped or widened to a three-byte replacement
    // character.
    EXPECT_EQ(total, text.size());
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

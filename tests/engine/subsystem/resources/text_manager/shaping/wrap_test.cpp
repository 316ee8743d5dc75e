#include "engine/subsystem/resources/text_manager/shaping/wrap.h"

#include "engine/utils/utf8.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

using Lines = std::vector<std::string>;

// The width without fonts: every character is 0.6 × size wide (combining marks too).
MeasureLine monospace(float size) {
    return [size](std::string_view s) {
        size_t n = 0;
        for (size_t i = 0; i < s.size(); ++n) utils::next_code_point(s, i);
        return static_cast<float>(n) * size * 3.0f / 5.0f;  // exact for the sizes used here
    };
}

Lines wrap(const std::string& text, float size, float max_width) {
    return wrap_lines(text, size, max_width, monospace(size));
}

TEST(ShapingWrap, LatinBreaksAtSpaces) {
    EXPECT_EQ(wrap("aaaa bbbb cccc", 20, 100), (Lines{"aaaa", "bbbb", "cccc"}));
    EXPECT_EQ(wrap("  aa   bb  ", 10, 100), (Lines{"aa   bb"}));  // fits: trimmed, inner spaces kept
    EXPECT_EQ(wrap("aa bb cc dd", 10, 30), (Lines{"aa bb", "cc dd"}));
}

TEST(ShapingWrap, LineFeedsAndEmptyLines) {
    EXPECT_EQ(wrap("\n\nab\n\ncd\n", 10, 100), (Lines{"ab", "", "cd", ""}));
    EXPECT_EQ(wrap("  \n ", 10, 100), Lines{});
    EXPECT_EQ(wrap("", 10, 100), Lines{});
}

TEST(ShapingWrap, WrapWidthHasAFloor) {
    // Below the size the box is the size wide (one character of 6 at size 10 fits, two do not).
    EXPECT_EQ(wrap("abc", 10, 1), (Lines{"a", "b", "c"}));
    // Below 8 with a size below 8: 8 wide (characters of 3 at size 5: two per line).
    EXPECT_EQ(wrap("abcde", 5, 0), (Lines{"ab", "cd", "e"}));
}

TEST(ShapingWrap, LongWordKeepsMarksWithTheirBase) {
    const std::string acute = "\xCC\x81";
    // Five characters fit in 30 at size 10; the mark counts as a character here but never leaves its base.
    EXPECT_EQ(wrap("abcde" + acute + "fgh", 10, 30), (Lines{"abcd", "e" + acute + "fgh"}));
}

TEST(ShapingWrap, CjkBreaksBetweenCharactersNotBeforeClosingPunctuation) {
    const std::string a = "\xE6\x97\xA5", b = "\xE6\x9C\xAC", stop = "\xE3\x80\x82", comma = "\xE3\x80\x81",
                      close = "\xE3\x80\x8D";
    // Three characters fit (size 10, width 18).
    EXPECT_EQ(wrap(a + b + a + b + a + b, 10, 18), (Lines{a + b + a, b + a + b}));
    EXPECT_EQ(wrap(a + b + a + stop + b, 10, 18), (Lines{a + b, a + stop + b}));
    EXPECT_EQ(wrap(a + b + a + comma + close + b, 10, 24), (Lines{a + b, a + comma + close + b}));
}

TEST(ShapingWrap, BracketGroupsMoveWhole) {
    // "xx (abc). y" does not fit in 7 characters; the group with its stop moves as a whole.
    EXPECT_EQ(wrap("xx (abc). y", 10, 42), (Lines{"xx", "(abc).", "y"}));
    // A partner 28 characters after the bracket is in reach: 29 characters move together.
    const std::string near = "(" + std::string(27, 'a') + ")";
    EXPECT_EQ(wrap("x " + near, 10, 6 * 29), (Lines{"x", near}));
    EXPECT_EQ(wrap(near + "bcd", 10, 6 * 30), (Lines{near, "bcd"}));
    // One more and the bracket starts an ordinary word, which runs on past the partner.
    const std::string far = "(" + std::string(28, 'a') + ")";
    EXPECT_EQ(wrap(far + "bcd", 10, 6 * 31), (Lines{far + "b", "cd"}));
}

TEST(ShapingWrap, ZeroWidthSpaceBreaksOnlyWhenWrapping) {
    const std::string zwsp = "\xE2\x80\x8B";
    EXPECT_EQ(wrap("abc" + zwsp + "def", 10, 100), (Lines{"abc" + zwsp + "def"}));
    EXPECT_EQ(wrap("abc" + zwsp + "def", 10, 30), (Lines{"abc", "def"}));
}

TEST(ShapingWrap, MalformedTextAndUnclosedBrackets) {
    // Malformed parts read as one character each (U+FFFD) and come back unchanged; an unclosed bracket
    // is a word that the next bracket ends, so the lines may break between them.
    EXPECT_EQ(wrap("\xFF\xFE ((((( \xE6\x97", 10, 30), (Lines{"\xFF\xFE ((", "((( \xE6\x97"}));
    // A measure that gives no number still ends, one word per line.
    auto nan = [](std::string_view) { return std::numeric_limits<float>::quiet_NaN(); };
    EXPECT_EQ(wrap_lines("ab cd", 10, 30, nan), (Lines{"ab", "cd"}));
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

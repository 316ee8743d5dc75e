#include "engine/utils/debug_text.h"

#include <gtest/gtest.h>

namespace lumo::utils {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        // C1 controls are escaped by code point; other two-byte characters stay.
        {"\xc2\x85|\xc2\xa0|\xe3\x81\x82", "\"\\u{85}|\xc2\xa0|\xe3\x81\x82\""},
        // A lone lead byte at the end is kept.
        {"\xc2", "\"\xc2\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace lumo::utils

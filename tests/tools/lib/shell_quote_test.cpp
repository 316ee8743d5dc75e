#include "tools/lib/shell_quote.h"

#include "tests/support/ffmpeg_tool.h"

#include <gtest/gtest.h>

namespace {

// Each path reaches the command as one word, exactly as written: quotes, spaces and shell syntax included.
TEST(ShellQuote, ThePathIsOneWordAsItIs) {
    const char* paths[] = {"plain", "two words", "it's", "'", "a'b'c", "$(echo no)", "back\\slash", ""};
    for (const char* p : paths) {
        const auto out = lumo::testing::run_command("printf '%s|' " + lumo::tools::shell_quote(p));
        ASSERT_TRUE(out) << p;
        EXPECT_EQ(*out, std::string(p) + "|") << p;
    }
}

}  // namespace

/*
 * Checks how the game root folder is chosen, how the host's cache and game folders are set and
 * cleared, and how paths are joined. The root depends on two pieces of process-wide state, the
 * host override and the environment, so the fixture clears the first around each test and
 * ScopedEnv pins the second. The expected order, strongest first, is host override, test layout,
 * ORVO_BASE_PATH, then the folder of the running executable.
 */
#include "engine/utils/file.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lumo::utils {
namespace {

// Sets (or unsets, for nullopt) environment variables for the life of the object and restores them.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // A nullopt marks a variable that did not exist, so the destructor removes it again instead of
    // leaving it set to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

class BasePathTest : public ::testing::Test {
protected:
    void SetUp() override { clear_base_path_override(); }
    void TearDown() override { clear_base_path_override(); }
};

// Relies on the Linux /proc link to the running program; read_symlink throws if it can't be read.
std::string executable_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

TEST_F(BasePathTest, OverrideWinsOverEnvironment) {
    ScopedEnv env({{"ORVO_TEST", "1"}, {"LUMO_SOURCE_DIR", "/p"}, {"ORVO_BASE_PATH", "/from-env"}});
    set_base_path_override("/games/one");
    EXPECT_EQ(app_base_path().value(), "/games/one");
    set_base_path_override("");  // empty clears, like clear_base_path_override
    // With the override gone, the test layout beats ORVO_BASE_PATH. The path is compared as text,
    // so the ".." parts stay unresolved.
    EXPECT_EQ(app_base_path().value(), "/p/../../testcase");
}

TEST_F(BasePathTest, EnvironmentDecidesWhenTheHostGaveNoFolder) {
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;
    };
    const std::string exe = executable_folder();
    // An empty ORVO_TEST still selects the test layout, so its presence counts and not its value.
    // "/p/" and "/p" give the same separator, and an absolute case name replaces the whole prefix.
    const Case cases[] = {
        {"test layout, default case", {{"ORVO_TEST", ""}, {"ORVO_TESTCASE", std::nullopt}, {"LUMO_SOURCE_DIR", "/p"}, {"ORVO_BASE_PATH", "/b"}}, "/p/../../testcase"},
        {"test layout, named case", {{"ORVO_TEST", "1"}, {"ORVO_TESTCASE", "case7"}, {"LUMO_SOURCE_DIR", "/p/"}, {"ORVO_BASE_PATH", std::nullopt}}, "/p/../../case7"},
        {"test layout, absolute case", {{"ORVO_TEST", "1"}, {"ORVO_TESTCASE", "/abs"}, {"LUMO_SOURCE_DIR", "/p"}, {"ORVO_BASE_PATH", std::nullopt}}, "/abs"},
        {"test layout without project folder", {{"ORVO_TEST", "1"}, {"ORVO_TESTCASE", "x"}, {"LUMO_SOURCE_DIR", std::nullopt}, {"ORVO_BASE_PATH", "/b"}}, "/b"},
        {"base path variable", {{"ORVO_TEST", std::nullopt}, {"LUMO_SOURCE_DIR", "/p"}, {"ORVO_BASE_PATH", "/b"}}, "/b"},
        {"empty base path variable is ignored", {{"ORVO_TEST", std::nullopt}, {"ORVO_BASE_PATH", ""}}, exe},
        {"invalid UTF-8 is ignored", {{"ORVO_TEST", std::nullopt}, {"ORVO_BASE_PATH", "/b\xff"}}, exe},
        {"nothing set: the executable's folder", {{"ORVO_TEST", std::nullopt}, {"ORVO_BASE_PATH", std::nullopt}}, exe},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so one case's variables are restored before the next case sets
        // its own.
        ScopedEnv env(c.env);
        auto root = app_base_path();
        ASSERT_TRUE(root.ok()) << c.what;
        EXPECT_EQ(root.value(), c.expected) << c.what;
    }
}

TEST_F(BasePathTest, TheChosenRootIsLoggedWhenItChanges) {
    ScopedEnv env({{"ORVO_TEST", std::nullopt}, {"ORVO_BASE_PATH", std::nullopt}});
    ScopedLogCapture cap;
    set_base_path_override("/games/log-a");
    (void)app_base_path();
    (void)app_base_path();
    set_base_path_override("/games/log-b");
    (void)app_base_path();
    // Two calls with the same root must give one line, hence a count of exactly 1.
    EXPECT_EQ(cap->count(LogLevel::Info, "lumo::utils::file", "game root: /games/log-a (from the host)"), 1u);
    EXPECT_EQ(cap->count(LogLevel::Info, "lumo::utils::file", "game root: /games/log-b (from the host)"), 1u);
}

TEST(HostDirs, SetClearAndEmptyClears) {
    set_cache_dir("/cache");
    EXPECT_EQ(cache_dir(), "/cache");
    set_cache_dir("");
    EXPECT_EQ(cache_dir(), std::nullopt);
    set_cache_dir("/cache2");
    clear_cache_dir();
    EXPECT_EQ(cache_dir(), std::nullopt);

    set_game_dir("/game");
    EXPECT_EQ(game_dir(), "/game");
    set_game_dir("");
    EXPECT_EQ(game_dir(), std::nullopt);
    set_game_dir("/game");
    clear_game_dir();
    EXPECT_EQ(game_dir(), std::nullopt);
}

TEST(JoinPath, SeparatorAndAbsoluteParts) {
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(join_path("/a", "/b"), "/b");
    // An empty base still gets the separator, so the result is absolute.
    EXPECT_EQ(join_path("", "b"), "/b");
}

}  // namespace
}  // namespace lumo::utils

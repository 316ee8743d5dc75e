// The hostile-games tool as the bench runs it: the built program writes every game folder and the
// list of them; each game's script parses and its crafted files are what the game needs.
#include "engine/script/parser.h"
#include "tools/lib/hostile_games.h"

#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef LUMO_HOSTILE_GAMES_TOOL
#error "LUMO_HOSTILE_GAMES_TOOL names the built make_hostile_games"
#endif

namespace {

namespace fs = std::filesystem;
using lumo::tools::hostile::hostile_game_names;

// The tool is given this font for the full run; the test that needs it is skipped where the file
// is absent.
constexpr const char* kFont = "/usr/share/fonts/truetype/konatu/Konatu.ttf";

// A file that cannot be opened gives an empty vector, so the failure shows up in the caller's
// parse check.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool; its exit status.
int run_tool(const std::string& args) {
    const int raw = std::system((std::string(LUMO_HOSTILE_GAMES_TOOL) + " " + args + " >/dev/null 2>&1").c_str());
    // system returns -1 when it cannot start a child, and that value must be ruled out before the
    // wait macros read it. An abnormal end also gives -1, distinct from the statuses 0, 1 and 2
    // the tests expect.
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Counts regular files directly in the folder, without going into subfolders. A missing folder
// throws, which fails the test.
size_t files_in(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

TEST(MakeHostileGames, WritesEveryGameWithAScriptThatParses) {
    if (!fs::exists(kFont)) GTEST_SKIP() << "missing " << kFont;
    if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    lumo::testing::TempDir dir;
    const fs::path games = dir / "games";
    ASSERT_EQ(run_tool("'" + games.string() + "' --font " + kFont), 0);

    // With exceptions turned off, malformed JSON gives a discarded value, which the array check
    // below rejects.
    const auto list = nlohmann::json::parse(read_bytes(games / "games.json"), nullptr, false);
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> listed;
    for (const auto& game : list) {
        // The defaults here and below stand in for absent keys and then fail the checks, so an
        // incomplete entry is reported under its trace instead of throwing.
        const std::string name = game.value("name", "");
        listed.push_back(name);
        SCOPED_TRACE(name);
        const fs::path folder = game.value("game", "");
        EXPECT_EQ(folder, games / name);
        EXPECT_GT(game.value("steps", 0), 0);
        auto parsed = lumo::script::Parser::create(read_bytes(folder / "game.hcb"), lumo::utils::Nls::ShiftJIS);
        EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().to_string());
        if (game.contains("input")) {
            EXPECT_TRUE(fs::is_regular_file(game.value("input", ""))) << game.dump();
        }
    }
    // Comparing vectors checks order and count too, so a game that is missing, repeated or out of
    // place fails.
    EXPECT_EQ(listed, hostile_game_names());

    // The crafted files: what each game is named for.
    EXPECT_EQ(files_in(games / "large-fonts/font"), 60u);
    // 60 << 20 is 62,914,560 bytes, exactly 60 MiB.
    EXPECT_EQ(fs::file_size(games / "large-fonts/font/large59.ttf"), uintmax_t{60} << 20);
    EXPECT_EQ(files_in(games / "corrupt-fonts/font"), 13u);
    // The overlay's size may differ from 51,000,000 bytes by up to 100,000.
    EXPECT_NEAR(double(fs::file_size(games / "large-overlay/overlay.json")), 51e6, 1e5);
    EXPECT_LE(fs::file_size(games / "junk-mpeg-movie/movie/junk.mpg"), 10240u);
    EXPECT_GT(fs::file_size(games / "looping-movie-stop/movie/loop.mpg"), 100000u);
    for (const auto& game : list) {
        const std::string options = game.value("options", "");
        // The options are JSON text held inside a JSON string, so they need a second parse. Text
        // that is no JSON object is passed over; where an overlay path is given, its file must
        // exist.
        const auto parsed = nlohmann::json::parse(options, nullptr, false);
        if (parsed.is_object() && parsed.contains("prepared_overlay_path")) {
            EXPECT_TRUE(fs::is_regular_file(parsed.value("prepared_overlay_path", ""))) << options;
        }
    }
}

// This run passes no font and has no skip, so the two games it names must build without one. An
// unknown name exits with 1, and a call without arguments with 2.
TEST(MakeHostileGames, WritesOnlyTheNamedGamesAndRefusesUnknownNames) {
    lumo::testing::TempDir dir;
    ASSERT_EQ(run_tool("'" + (dir / "games").string() + "' jump-to-itself sparse-fill"), 0);
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(dir / "games"))
        if (e.is_directory()) folders.insert(e.path().filename().string());
    // Directory order is unspecified, so the names are compared as a set.
    EXPECT_EQ(folders, (std::set<std::string>{"jump-to-itself", "sparse-fill"}));
    EXPECT_EQ(run_tool("'" + (dir / "other").string() + "' no-such-game"), 1);
    EXPECT_EQ(run_tool(""), 2);
}

}  // namespace

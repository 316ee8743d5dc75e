/*
 * Exercises the steps that lead from a game folder to a parsed script: finding files, reading
 * config.toml and uif_config.json into a GameConfig, choosing the script, sampling its literals,
 * guessing a code page and confirming it by trial parses. Folder tests work on real temporary
 * folders, so symbolic links, letter case and missing files come from the file system itself.
 * Script bytes are put together with ScriptBuilder, which lets a test place malformed text, odd
 * opcodes or a dirty title exactly where it wants them. Table tests start each row from a fresh
 * GameConfig and print the row's name on failure. The session log tests must set their sink before
 * detection runs and clear it at the end.
 */
#include "plugin/inspect.h"

#include "engine/utils/logger.h"
#include "plugin/logging.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ndlumo::inspect {
namespace {

using lumo::tools::GameFolder;
using lumo::tools::ScriptBuilder;
using lumo::utils::LogLevel;
using lumo::utils::ScopedLogCapture;
using Sample = std::vector<std::vector<uint8_t>>;
using namespace std::string_view_literals;

GameFolder folder() {
    auto f = GameFolder::temporary("lumo-inspect");
    // The ASSERT_ macros return without a value, which does not compile in a function that returns
    // one, so the helpers here record failures with EXPECT_ instead.
    EXPECT_TRUE(f.ok());
    return std::move(f).release_value();
}

// The length comes from the view, so embedded NULs survive only if the caller passes an sv
// literal: "\x82\xa0\0\x82\xa2"sv gives five bytes, while the same text without the suffix would
// stop at the NUL and give two.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Expected texts are written in this file as UTF-8 and converted here, so a test can state
// readable text and still feed the code the raw bytes of a given code page.
std::vector<uint8_t> encoded(Nls nls, std::string_view utf8) { return bytes(lumo::utils::nls_encode(nls, utf8)); }

// A minimal valid script with the given title bytes and literals.
std::vector<uint8_t> script(std::vector<std::vector<uint8_t>> literals, std::vector<uint8_t> title = bytes("Game")) {
    ScriptBuilder b;
    // The NUL that ends the title is added here, so callers pass bare title bytes. Tests that call
    // title_raw directly have to write the NUL themselves if they want one.
    title.push_back(0);
    b.title_raw(title).resolution(2);
    b.func("main");
    // Each pushed literal is popped again at once, so the stack does not grow with the number of
    // literals.
    for (const auto& literal : literals) b.push_string_raw(literal).pop_stack(0);
    b.ret();
    return b.build();
}

// ---- Listing ---------------------------------------------------------------------------------

TEST(InspectListing, KeepsRegularFilesWithTheExtensionInCaseInsensitiveOrder) {
    auto f = folder();
    // The names probe the edges of the match: only the last extension counts ("x.hcb.bak"), it
    // needs its dot ("xhcb"), and it needs something in front of it, so ".hcb" is out while
    // "..hcb" is in. Names that begin with "._" are dropped although their extension fits.
    for (const char* name : {"b.hcb", "C.Hcb", "ab.hcb", "a.hcb", "z.HCB", "..hcb", "._hidden.hcb", ".hcb",
                             "x.hcb.bak", "x.hc", "xhcb", "target.dat"})
        ASSERT_TRUE(f.write(name, "x").ok());
    ASSERT_TRUE(f.write("\xff\xfe.hcb", "x").ok());  // not UTF-8: skipped
    ASSERT_TRUE(f.make_dir("dir.hcb").ok());
    // A script in a sub-folder must stay out of the list, since only the folder itself is searched
    // and not the tree below it.
    ASSERT_TRUE(f.write("sub/deep.hcb", "x").ok());
    // A link is judged by its own name and by what it leads to: link.hcb counts although its
    // target ends in .dat, and broken.hcb is dropped because nothing is behind it.
    ASSERT_TRUE(f.symlink("link.hcb", "target.dat").ok());
    ASSERT_TRUE(f.symlink("broken.hcb", "missing.dat").ok());

    // Plain byte order would put "C.Hcb" before "a.hcb", because capitals have lower codes.
    // Ignoring case puts it between "b.hcb" and "link.hcb".
    EXPECT_EQ(list_files_with_extension(f.root(), "hcb"),
              (std::vector<std::string>{"..hcb", "a.hcb", "ab.hcb", "b.hcb", "C.Hcb", "link.hcb", "z.HCB"}));
    EXPECT_EQ(list_files_with_extension(f.root(), "HCB"), list_files_with_extension(f.root(), "hcb"));
    EXPECT_EQ(list_files_with_extension(f.root(), "hc"), (std::vector<std::string>{"x.hc"}));
    // A folder that does not exist, or a path that is a file, gives an empty list and not an
    // error, so callers see the same result as for a folder without matches.
    EXPECT_TRUE(list_files_with_extension((f / "missing").string(), "hcb").empty());
    EXPECT_TRUE(list_files_with_extension((f / "target.dat").string(), "hcb").empty());
}

TEST(InspectListing, NamesDifferingOnlyInCaseAreBothListed) {
    auto f = folder();
    // The two spellings are separate files only on a case-sensitive file system, which this test
    // therefore needs.
    ASSERT_TRUE(f.write("Game.bin", "x").ok());
    ASSERT_TRUE(f.write("game.bin", "x").ok());
    ASSERT_TRUE(f.write("a.bin", "x").ok());
    auto names = list_files_with_extension(f.root(), "bin");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "a.bin");
    // The two names are equal when case is ignored, so either order is accepted. Only the place of
    // "a.bin" before them is fixed.
    EXPECT_TRUE((names[1] == "Game.bin" && names[2] == "game.bin") || (names[1] == "game.bin" && names[2] == "Game.bin"));
}

TEST(InspectListing, ScriptsListBchBeforeHcbAndDiscoveryPicksTheFirst) {
    auto f = folder();
    ASSERT_TRUE(f.write("game.hcb", "x").ok());
    ASSERT_TRUE(f.write("AAA.hcb", "x").ok());
    ASSERT_TRUE(f.write("ZZZ.BCH", "x").ok());
    ASSERT_TRUE(f.write("._game.hcb", "x").ok());
    // The extension outranks the name: "ZZZ.BCH" would sort last by name, yet it leads because
    // .bch files are listed before .hcb files.
    EXPECT_EQ(find_script_files(f.root()), (std::vector<std::string>{"ZZZ.BCH", "AAA.hcb", "game.hcb"}));
    // The files hold just "x", which is no script, so this passes only while the choice rests on
    // names and leaves the contents unparsed.
    auto path = inspect_game(f.root(), std::nullopt, GameConfig{});
    ASSERT_TRUE(path.ok()) << path.error().to_string();
    EXPECT_EQ(*path, (f / "ZZZ.BCH").string());
}

TEST(InspectListing, FindsFilesIgnoringAsciiCase) {
    auto f = folder();
    ASSERT_TRUE(f.write("Config.TOML", "x").ok());
    ASSERT_TRUE(f.make_dir("script.hcb").ok());
    ASSERT_TRUE(f.write("Script.HCB", "x").ok());
    // The result carries the spelling found on disk and not the one asked for, so the path can be
    // opened on a case-sensitive file system.
    EXPECT_EQ(find_file_ignore_case(f.root(), "config.toml"), (f / "Config.TOML").string());
    EXPECT_EQ(find_file_ignore_case(f.root(), "CONFIG.TOML"), (f / "Config.TOML").string());
    // The folder named exactly "script.hcb" is not a file: the case-insensitive match is taken.
    EXPECT_EQ(find_file_ignore_case(f.root(), "script.hcb"), (f / "Script.HCB").string());
    EXPECT_EQ(find_file_ignore_case(f.root(), "config.tom"), std::nullopt);
    // An empty name must give no match. Joined to the folder it would otherwise name the folder
    // itself.
    EXPECT_EQ(find_file_ignore_case(f.root(), ""), std::nullopt);
    EXPECT_EQ(find_file_ignore_case((f / "nowhere").string(), "config.toml"), std::nullopt);
}

TEST(InspectListing, AnExactNameWinsOverCaseVariants) {
    auto f = folder();
    ASSERT_TRUE(f.write("MAIN.hcb", "x").ok());
    ASSERT_TRUE(f.write("main.hcb", "x").ok());
    // Both files match when case is ignored, so without the preference for an exact name the
    // answer would depend on the order in which the folder is read.
    EXPECT_EQ(find_file_ignore_case(f.root(), "main.hcb"), (f / "main.hcb").string());
    EXPECT_EQ(find_file_ignore_case(f.root(), "MAIN.hcb"), (f / "MAIN.hcb").string());
}

TEST(InspectListing, BchExtensionTest) {
    EXPECT_TRUE(is_bch_name("a.bch"));
    // The dot in the folder name "y.v1" must not be taken for the start of the extension; only the
    // last path component is looked at.
    EXPECT_TRUE(is_bch_name("/x/y.v1/A.BcH"));
    // As in the listing, a name that is nothing but the extension has no extension at all, with or
    // without a folder in front.
    EXPECT_FALSE(is_bch_name(".bch"));
    EXPECT_FALSE(is_bch_name("/x/.bch"));
    EXPECT_FALSE(is_bch_name("a.hcb"));
    EXPECT_FALSE(is_bch_name("a.bch.hcb"));
    EXPECT_FALSE(is_bch_name("bch"));
}

TEST(InspectListing, SubstitutionRulesOnlyForBchScripts) {
    GameConfig config;
    // The source character 'a' appears twice on purpose. The configuration keeps its pairs as an
    // ordered list, and duplicates are settled only when the map is built.
    config.replace_chars = {{U'a', U'b'}, {U'\u3000', U' '}, {U'a', U'c'}};
    const auto bch = substitution_rules("/games/x/MAIN.BCH", config);
    EXPECT_EQ(bch, (std::unordered_map<char32_t, char32_t>{{U'a', U'c'}, {U'\u3000', U' '}}));  // the later pair wins
    // The same configuration gives no rules here, so it is the script's name that switches
    // substitution on. The ".bch" case below follows the rule of is_bch_name for bare extensions.
    EXPECT_TRUE(substitution_rules("/games/x/main.hcb", config).empty());
    EXPECT_TRUE(substitution_rules("/games/x/.bch", config).empty());
    EXPECT_TRUE(substitution_rules("/games/x/main.bch", GameConfig{}).empty());
}

// ---- config.toml -------------------------------------------------------------------------------

struct TomlCase {
    const char* name;
    std::string text;
    // An empty optional in this and the next field means that the setting must end up unset,
    // either because no line gave it or because a later line took it back.
    std::optional<std::string> hcb;
    std::optional<Nls> nls;
};

TEST(InspectConfig, ConfigTomlLines) {
    // Two rules are easy to mix up: an empty hcb value leaves the earlier one in place, while an
    // empty or unknown nls clears it. Only double quotes protect a hash, so 'a#b.hcb' is cut to 'a
    // and then loses its quote, which leaves a. Keys count only under a [game] header, whose name
    // is case-sensitive but may have blanks around it.
    const TomlCase cases[] = {
        {"single quotes and comment", "[game]\nhcb = 'MAIN.HCB' # the script\n", "MAIN.HCB", std::nullopt},
        {"hash inside double quotes", "[game]\nhcb = \"a#b.hcb\"\n", "a#b.hcb", std::nullopt},
        {"hash inside single quotes", "[game]\nhcb = 'a#b.hcb'\n", "a", std::nullopt},
        {"bare value", "[game]\nhcb=main.hcb\nnls=GBK\n", "main.hcb", Nls::GBK},
        {"byte-order mark hides the header", "\xEF\xBB\xBF[game]\nhcb = x.hcb\n", std::nullopt, std::nullopt},
        {"unknown nls resets", "[game]\nnls = utf8\nnls = klingon\n", std::nullopt, std::nullopt},
        {"empty nls resets", "[game]\nnls = cp949\nnls = \"\"\n", std::nullopt, std::nullopt},
        {"later nls wins", "[game]\nnls = utf8\nnls = 'cp1251'\n", std::nullopt, Nls::Cp1251},
        {"capital section", "[Game]\nhcb = x.hcb\n", std::nullopt, std::nullopt},
        {"blanks in brackets, CRLF", "[ game ]\r\nnls = \"GBK\"\r\n", std::nullopt, Nls::GBK},
        {"keys before any header", "hcb = x.hcb\n[game]\n", std::nullopt, std::nullopt},
        {"empty value ignored", "[game]\nhcb = y.hcb\nhcb =\nhcb = \"\"\n", "y.hcb", std::nullopt},
        {"other section after game", "[game]\nnls = sjis\n[other]\nnls = gbk\nhcb = z\n", std::nullopt, Nls::ShiftJIS},
        {"empty section", "[]\nhcb = x\n", std::nullopt, std::nullopt},
        {"keys are case-sensitive", "[game]\nHCB = x\nNLS = gbk\n", std::nullopt, std::nullopt},
        {"nested quotes stripped", "[game]\nhcb = \"' x.hcb '\"\n", "x.hcb", std::nullopt},
        {"unicode blanks", "[game]\n\u3000hcb\u3000=\u3000x.hcb\u00a0\n", "x.hcb", std::nullopt},
        {"commented header", "# [game]\nhcb = x\n", std::nullopt, std::nullopt},
        {"value with equals", "[game]\nhcb = a=b.hcb\n", "a=b.hcb", std::nullopt},
        {"no final newline", "[game]\nhcb = last.hcb", "last.hcb", std::nullopt},
    };
    for (const auto& c : cases) {
        // apply_config_toml changes the object it is given, so a configuration shared between rows
        // would carry values from one row into the next.
        GameConfig config;
        apply_config_toml(c.text, config);
        EXPECT_EQ(config.hcb, c.hcb) << c.name;
        EXPECT_EQ(config.nls, c.nls) << c.name;
    }
}

// ---- uif_config.json ---------------------------------------------------------------------------

std::string uif(std::string_view emulator, std::string_view rules) {
    // Doubled braces are how fmt writes a literal brace. Both arguments go in unchecked, which
    // lets the cases pass values of the wrong JSON type.
    return fmt::format(R"({{"locale_emulator":{},"text_processor":{{"rules":{}}}}})", emulator, rules);
}

// The one setting in the table that lets rules through: enable must be the boolean true and
// codepage the integer 932. The rows below show that 932.0, "932" and "true" are all refused.
constexpr std::string_view kEmulator = R"({"enable":true,"codepage":932})";

struct UifCase {
    const char* name;
    std::string text;
    // Pairs are compared in order and hold whole code points, not UTF-8 bytes or UTF-16 units.
    std::vector<std::pair<char32_t, char32_t>> pairs;
    std::optional<Nls> nls;
};

TEST(InspectConfig, UifConfigReplaceRules) {
    // Source and target differ in length: a pairs with x and b with y, while c has no partner and
    // is dropped.
    const std::string rule = R"([{"type":"replace_chars","source_chars":"abc","target_chars":"xy"}])";
    const std::vector<std::pair<char32_t, char32_t>> ab = {{U'a', U'x'}, {U'b', U'y'}};
    const UifCase cases[] = {
        {"shorter target", uif(kEmulator, rule), ab, Nls::ShiftJIS},
        {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + uif(kEmulator, rule), ab, Nls::ShiftJIS},
        {"codepage as float", uif(R"({"enable":true,"codepage":932.0})", rule), {}, std::nullopt},
        {"codepage as string", uif(R"({"enable":true,"codepage":"932"})", rule), {}, std::nullopt},
        {"other codepage", uif(R"({"enable":true,"codepage":936})", rule), {}, std::nullopt},
        {"enable as string", uif(R"({"enable":"true","codepage":932})", rule), {}, std::nullopt},
        {"disabled", uif(R"({"enable":false,"codepage":932})", rule), {}, std::nullopt},
        {"rules not an array", uif(kEmulator, R"({"type":"replace_chars"})"), {}, std::nullopt},
        {"other rules passed over",
         uif(kEmulator, R"([1,"x",{"kind":1},{"type":"other"},{"type":"replace_chars","source_chars":"ab","target_chars":"xy"},)"
                        R"({"type":"replace_chars","source_chars":"c","target_chars":"z"}])"),
         ab, Nls::ShiftJIS},
        {"first matching rule incomplete", uif(kEmulator, R"([{"type":"replace_chars","source_chars":"ab"},)"
                                                          R"({"type":"replace_chars","source_chars":"ab","target_chars":"xy"}])"),
         {}, std::nullopt},
        {"empty source still implies the code page",
         uif(kEmulator, R"([{"type":"replace_chars","source_chars":"","target_chars":"xy"}])"), {}, Nls::ShiftJIS},
        {"astral and escaped characters",
         uif(kEmulator, R"([{"type":"replace_chars","source_chars":"\ud83d\ude00\u00e9","target_chars":"・😀"}])"),
         {{0x1F600, 0x30FB}, {0xE9, 0x1F600}}, Nls::ShiftJIS},
        {"not JSON", "{\"locale_emulator\":", {}, std::nullopt},
        {"root is an array", "[" + uif(kEmulator, rule) + "]", {}, std::nullopt},
        {"no text processor", R"({"locale_emulator":{"enable":true,"codepage":932}})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        GameConfig config;
        apply_uif_config(c.text, config);
        EXPECT_EQ(config.replace_chars, c.pairs) << c.name;
        EXPECT_EQ(config.nls, c.nls) << c.name;
    }
}

TEST(InspectConfig, DeeplyNestedJsonIsHarmless) {
    GameConfig config;
    // A parser that calls itself once per bracket would go 50,000 calls deep and could exhaust the
    // stack. The input must be dealt with without a crash and leave the configuration as it was.
    apply_uif_config(std::string(50000, '[') + std::string(50000, ']'), config);
    EXPECT_EQ(config, GameConfig{});
}

TEST(InspectConfig, ReadsBothFilesAndTheTomlCodePageWins) {
    auto f = folder();
    ASSERT_TRUE(f.write("CONFIG.TOML", "[game]\nnls = gbk\nhcb = main.bch\n").ok());
    ASSERT_TRUE(f.write("Uif_Config.json", uif(kEmulator, R"([{"type":"replace_chars","source_chars":"a","target_chars":"b"}])")).ok());
    const GameConfig config = read_game_config(f.root());
    EXPECT_EQ(config.hcb, "main.bch");
    // The JSON file alone would give Shift_JIS, as its emulator block is enabled with 932. The
    // TOML value replaces only the code page; the substitution pairs from the JSON file are kept.
    EXPECT_EQ(config.nls, Nls::GBK);
    EXPECT_EQ(config.replace_chars, (std::vector<std::pair<char32_t, char32_t>>{{U'a', U'b'}}));
}

TEST(InspectConfig, UnreadableOrOversizedFilesAreIgnored) {
    auto f = folder();
    // One bad byte discards the whole file and not just its line, so hcb stays unset.
    ASSERT_TRUE(f.write("config.toml", "[game]\nhcb = \xff.hcb\n").ok());  // not UTF-8
    // Spaces after the last brace are legal JSON, so the text stays well formed while its size
    // passes kConfigFileLimit by the length of the JSON itself.
    ASSERT_TRUE(f.write("uif_config.json", uif(kEmulator, "[]") + std::string(kConfigFileLimit, ' ')).ok());
    EXPECT_EQ(read_game_config(f.root()), GameConfig{});
    EXPECT_EQ(read_game_config((f / "missing").string()), GameConfig{});

    auto g = folder();
    // A folder that bears the config file's name counts as no configuration, just like a missing
    // file.
    ASSERT_TRUE(g.make_dir("config.toml").ok());
    EXPECT_EQ(read_game_config(g.root()), GameConfig{});
}

// ---- Script choice -----------------------------------------------------------------------------

TEST(InspectGame, HostNameConfigNameThenDiscovery) {
    auto f = folder();
    ASSERT_TRUE(f.write("main.hcb", "x").ok());
    ASSERT_TRUE(f.write("Other.hcb", "x").ok());
    GameConfig config;
    config.hcb = "OTHER.HCB";

    // The host's name comes first and is matched without regard to case, even though the
    // configuration names another script that exists.
    EXPECT_EQ(inspect_game(f.root(), "MAIN.hcb", config).value_or(""), (f / "main.hcb").string());
    // An empty host name means the same as none, so the configured name is used.
    EXPECT_EQ(inspect_game(f.root(), "", config).value_or(""), (f / "Other.hcb").string());
    EXPECT_EQ(inspect_game(f.root(), std::nullopt, config).value_or(""), (f / "Other.hcb").string());

    // A script named by the host must exist: there is no fall back to the configuration or to
    // discovery. A missing name from config.toml, tested below, only logs a warning and moves on.
    auto missing = inspect_game(f.root(), "Nope.hcb", config);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "the script Nope.hcb is not in the game folder");

    config.hcb = "gone.hcb";
    // The capture has to exist before the call, because it is the call that writes the warning.
    ScopedLogCapture cap;
    EXPECT_EQ(inspect_game(f.root(), std::nullopt, config).value_or(""), (f / "main.hcb").string());
    EXPECT_TRUE(cap->contains(LogLevel::Warn, "ndlumo::inspect",
                              "config.toml names the script gone.hcb, which is not in the game folder"));
}

TEST(InspectGame, ConfigNameWithQuotesAndCommentResolvesToTheLowerCaseFile) {
    auto f = folder();
    ASSERT_TRUE(f.write("config.toml", "[game]\nhcb = 'START.HCB' # Japanese release\n").ok());
    ASSERT_TRUE(f.write("start.hcb", "x").ok());
    // Discovery would choose a.hcb, the first name in the list, so getting start.hcb shows that
    // the configured name was read and matched.
    ASSERT_TRUE(f.write("a.hcb", "x").ok());
    EXPECT_EQ(inspect_game(f.root(), std::nullopt, read_game_config(f.root())).value_or(""), (f / "start.hcb").string());
}

// config.toml is the game's own file: it may name only scripts that lie inside the game folder once
// symbolic links are resolved, for the script and for the folder alike.
TEST(InspectGame, ConfigNamesNoScriptOutsideTheGameFolder) {
    auto outside = folder();
    ASSERT_TRUE(outside.write("demo.hcb", "x").ok());
    auto f = folder();
    ASSERT_TRUE(f.write("main.hcb", "x").ok());
    ASSERT_TRUE(f.write("scripts/inner.hcb", "x").ok());
    ASSERT_TRUE(f.symlink("linked.hcb", outside / "demo.hcb").ok());
    ASSERT_TRUE(f.symlink("elsewhere", outside.path()).ok());
    ASSERT_TRUE(f.symlink("alias.hcb", "scripts/inner.hcb").ok());
    // The path climbs out of one temporary folder and into its neighbour, which works because both
    // lie in the same parent folder.
    const std::string up = "../" + outside.path().filename().string() + "/demo.hcb";
    // If this path led nowhere, the name would count as missing and not as outside, and the loop
    // below would test the wrong branch.
    ASSERT_TRUE(std::filesystem::exists(f / up));

    // Four ways out of the folder: parent steps, an absolute path, a link to a file and a link to
    // a folder on the way. The last two look harmless as text and show only once links are
    // resolved.
    for (const std::string& hcb : {up, (outside / "demo.hcb").string(), std::string("linked.hcb"),
                                   std::string("elsewhere/demo.hcb")}) {
        GameConfig config;
        config.hcb = hcb;
        auto r = inspect_game(f.root(), std::nullopt, config);
        // main.hcb is there to be discovered, yet the call must fail. A configured script that
        // lies outside is an error, unlike one that is merely missing.
        ASSERT_FALSE(r.ok()) << hcb << " gave " << r.value();
        EXPECT_EQ(r.error().to_string(), "config.toml names the script " + hcb +
                                             ", which lies outside the game folder (only scripts inside the "
                                             "game folder are played)");
    }

    // Inside the folder: a sub-folder, a link to a script inside, and the folder reached through a link.
    auto side = folder();
    // Here the game folder itself is reached through a link. If only the script's path were
    // resolved, main.hcb would seem to lie outside side/game and be refused.
    ASSERT_TRUE(side.symlink("game", f.path()).ok());
    const std::pair<std::string, std::string> inside[] = {
        {f.root(), "scripts/inner.hcb"}, {f.root(), "alias.hcb"}, {(side / "game").string(), "main.hcb"}};
    for (const auto& [game, hcb] : inside) {
        GameConfig config;
        config.hcb = hcb;
        // Links are resolved for the check only. The path returned keeps the folder and name as
        // they were given, for example side/game/main.hcb.
        EXPECT_EQ(inspect_game(game, std::nullopt, config).value_or("error"), game + "/" + hcb);
    }
}

TEST(InspectGame, NoScriptFailsWithTheFolder) {
    auto f = folder();
    ASSERT_TRUE(f.write("data.bin", "x").ok());
    auto r = inspect_game(f.root(), std::nullopt, GameConfig{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "no .hcb script in " + f.root());
}

// ---- Literal sample ----------------------------------------------------------------------------

TEST(InspectSample, TakesNonAsciiLiteralsUpToTheirNulThenTheTitle) {
    ScriptBuilder b;
    b.title_raw(bytes("\x93\xfa\x96\x7b\0junk"sv)).resolution(2);  // "日本" then NUL
    b.func("main", 0, 1);
    b.push_string_raw(bytes("plain")).push_string_raw(bytes("\x82\xa0\0\x82\xa2"sv));  // ascii skipped; cut at NUL
    b.push_string_raw(bytes("")).push_string_raw(bytes("\0\x82\xa4"sv));              // empty after the cut
    // Operands are filled with 0x0E bytes (14 is the same value), so a walk that steps over an
    // instruction by the wrong length would land on one of them and read it as an opcode.
    b.push_i32(0x0E0E0E0E).push_i16(0x0E0E).push_i8(0x0E).push_f32(1.0f);          // operands are skipped
    b.call("main").jz("main").init_stack(14, 14).syscall(0x0E0E);
    b.push_global(0x0E0E).push_stack(14).push_global_table(0x0E0E).push_local_table(14);
    b.pop_global(0x0E0E).pop_stack(14).pop_global_table(0x0E0E).pop_local_table(14);
    b.push_string_raw(bytes("\xe9")).ret();
    // Literals come in code order and the title last. They are raw bytes and need not be valid
    // text: the lone 0xE9 is kept as it is.
    const Sample expected = {bytes("\x82\xa0"), bytes("\xe9"), bytes("\x93\xfa\x96\x7b")};
    EXPECT_EQ(sample_script_literals(b.build()), expected);
}

TEST(InspectSample, AnUnknownOpcodeEndsTheWalk) {
    ScriptBuilder b;
    // The length of an unknown instruction cannot be known, so nothing after byte 40 can be
    // located and the second literal is lost. The title is plain ASCII and adds nothing to the
    // sample.
    b.title("T").func("main").push_string_raw(bytes("\xa4\xa2")).raw_u8(40).push_string_raw(bytes("\xa4\xa4")).ret();
    EXPECT_EQ(sample_script_literals(b.build()), (Sample{bytes("\xa4\xa2")}));
}

TEST(InspectSample, StopsAtTheLiteralAndByteLimits) {
    ScriptBuilder many;
    many.title_raw(bytes("\xa4\xa2\0"sv));
    // 300 literals of two bytes come to 600 bytes, far below the byte limit, so it is the count
    // that ends this walk.
    for (int i = 0; i < 300; ++i) many.push_string_raw(bytes("\xa4\xa2"));
    auto sample = sample_script_literals(many.build());
    EXPECT_EQ(sample.size(), kSampleLiteralLimit + 1);  // and the title beyond the limit

    ScriptBuilder big;
    big.title_raw(bytes("T"));
    const std::string literal(200, '\xb0');
    for (int i = 0; i < 100; ++i) big.push_string_raw(literal);
    sample = sample_script_literals(big.build());
    // 81 literals make 16,200 bytes, still under the limit, and the 82nd brings the sum to 16,400.
    // The rounded-up division gives the same: (16,384 + 199) / 200 = 82. The ASCII title is not
    // counted.
    EXPECT_EQ(sample.size(), (kSampleByteLimit + 199) / 200);  // the literal that crosses 16,384 counts
}

TEST(InspectSample, TruncatedAndOddFiles) {
    // Input too short to be a script gives an empty sample and not an error.
    EXPECT_TRUE(sample_script_literals(bytes("\x10\x00\x00"sv)).empty());
    ScriptBuilder b;
    b.push_string_raw(bytes("\xa4\xa2\xa4\xa4"));
    auto layout = b.layout();
    // A literal that runs past the end of the file stops the walk (code end claims more than the file).
    std::vector<uint8_t> cut(layout.bytes.begin(), layout.bytes.begin() + 7);
    // Raising the first byte of the code end field makes it point past the seven bytes that are
    // left, so the walk has to be bounded by the real file size as well.
    cut[0] = 0xFF;
    EXPECT_TRUE(sample_script_literals(cut).empty());
    // The title is read from the trailer even when the code end field lies beyond most of the code.
    ScriptBuilder t;
    t.title_raw(bytes("\xa4\xa2\0"sv)).push_string_raw(bytes("\xa4\xa4"));
    auto tl = t.layout();
    std::vector<uint8_t> only_title = tl.bytes;
    EXPECT_EQ(sample_script_literals(only_title).size(), 2u);
    // Two of the three title bytes remain. A title that does not fit is left out whole and not
    // sampled in part, while the literal in the code before it is still found.
    only_title.resize(tl.title_pos + 2);  // the title field (3 bytes) no longer fits
    EXPECT_EQ(sample_script_literals(only_title), (Sample{bytes("\xa4\xa4")}));
}

// ---- Primary code page -------------------------------------------------------------------------

struct PrimaryCase {
    const char* name;
    Sample sample;
    // Used when the bytes do not settle the matter: true falls back to GBK and false to Shift_JIS.
    bool bch;
    Nls expected;
};

TEST(InspectEncoding, PrimaryCodePage) {
    // The clear cases set the flag against the answer: the Japanese sample is marked as bch and
    // the Chinese one is not, so the content has to overrule the file type. In the half-width row
    // the four bytes are four katakana in Shift_JIS but two ordinary characters in GBK.
    const PrimaryCase cases[] = {
        {"empty hcb", {}, false, Nls::ShiftJIS},
        {"empty bch", {}, true, Nls::GBK},
        {"utf-8", {encoded(Nls::UTF8, "こんにちは"), encoded(Nls::UTF8, "Привет")}, true, Nls::UTF8},
        {"japanese", {encoded(Nls::ShiftJIS, "「おはようございます」"), encoded(Nls::ShiftJIS, "今日はいい天気ですね。")}, true,
         Nls::ShiftJIS},
        {"chinese", {encoded(Nls::GBK, "“你好，世界。”"), encoded(Nls::GBK, "今天天气很好，我们去公园吧！")}, false, Nls::GBK},
        {"korean", {encoded(Nls::Cp949, "안녕하세요. 만나서 반갑습니다."), encoded(Nls::Cp949, "오늘은 날씨가 좋네요.")}, false,
         Nls::Cp949},
        {"russian", {encoded(Nls::Cp1251, "Привет, как дела?"), encoded(Nls::Cp1251, "Сегодня хорошая погода.")}, false,
         Nls::Cp1251},
        // Too few Hangul syllables or Cyrillic letters: the bytes end in a lone Shift_JIS lead byte and
        // read as GBK.
        {"short korean", {encoded(Nls::Cp949, "안녕")}, false, Nls::GBK},
        {"short russian", {encoded(Nls::Cp1251, "Да")}, false, Nls::GBK},
        // Valid both ways, no kana, no half-width katakana: the file type decides.
        {"ambiguous hcb", {bytes("\x88\x9f")}, false, Nls::ShiftJIS},
        {"ambiguous bch", {bytes("\x88\x9f")}, true, Nls::GBK},
        // Not Shift_JIS (0xA0 is neither a lead byte nor katakana), fine as GBK.
        {"gbk only", {bytes("\xa0\xa1")}, false, Nls::GBK},
        // Neither Shift_JIS nor GBK: the file type's default.
        {"neither", {bytes("\x81")}, false, Nls::ShiftJIS},
        {"neither bch", {bytes("\x81")}, true, Nls::GBK},
        // Half-width katakana only: four or more make it GBK.
        {"half-width", {bytes("\xb1\xb2\xb3\xb4")}, false, Nls::GBK},
    };
    for (const auto& c : cases) EXPECT_EQ(primary_code_page(c.sample, c.bch), c.expected) << c.name;
}

TEST(InspectEncoding, CandidateOrder) {
    using V = std::vector<Nls>;
    // The primary comes first, then the file type's default, the other of Shift_JIS and GBK,
    // UTF-8, cp949 and cp1251, each without repeating the primary. With Shift_JIS as primary only
    // GBK is left of the first two, so the flag makes no difference in the last two checks.
    EXPECT_EQ(candidate_code_pages(Nls::Cp949, false), (V{Nls::Cp949, Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp1251}));
    EXPECT_EQ(candidate_code_pages(Nls::UTF8, true), (V{Nls::UTF8, Nls::GBK, Nls::ShiftJIS, Nls::Cp949, Nls::Cp1251}));
    EXPECT_EQ(candidate_code_pages(Nls::ShiftJIS, false), (V{Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp949, Nls::Cp1251}));
    EXPECT_EQ(candidate_code_pages(Nls::ShiftJIS, true), (V{Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp949, Nls::Cp1251}));
}

TEST(InspectEncoding, CleanTitles) {
    EXPECT_TRUE(title_is_clean(""));
    // Tab and line feed are the control characters a title may contain. A carriage return, tested
    // below, makes it dirty.
    EXPECT_TRUE(title_is_clean("A\tB\nC ～日本"));
    // The two-byte entries are U+0085 and U+009F, both C1 controls, and the three-byte one is
    // U+FFFD, the character that stands in for bytes that could not be decoded.
    for (const char* dirty : {"A\rB", "\x01", "x\x7f", "\xc2\x85", "\xc2\x9f", "\xef\xbf\xbd", "\x0b"})
        EXPECT_FALSE(title_is_clean(dirty)) << dirty;
    // U+00A0 is the first code point after the C1 range, so this fixes the upper bound of the
    // check.
    EXPECT_TRUE(title_is_clean("\xc2\xa0"));
}

// ---- Detection end to end ----------------------------------------------------------------------

struct Written {
    // The folder object travels with the path, so it lives as long as the test uses the file.
    GameFolder folder;
    std::string path;
};

Written write_script(std::string_view name, const std::vector<uint8_t>& file) {
    Written w{folder(), {}};
    auto p = w.folder.write(name, file);
    EXPECT_TRUE(p.ok());
    w.path = p.ok() ? p->string() : std::string();
    return w;
}

TEST(InspectDetect, AsciiScriptsTakeTheFileTypeDefault) {
    // ASCII bytes read the same in all five code pages and are left out of the sample, so only the
    // extension can decide. The second name also checks that its case is ignored.
    for (const auto& [name, expected] : {std::pair{"a.hcb", Nls::ShiftJIS}, std::pair{"a.BCH", Nls::GBK}}) {
        auto w = write_script(name, script({bytes("hello")}));
        auto parser = detect_script_encoding(w.path, std::nullopt);
        ASSERT_TRUE(parser.ok()) << parser.error().to_string();
        EXPECT_EQ(parser->nls(), expected) << name;
        EXPECT_EQ(parser->title(), "Game");
    }
}

TEST(InspectDetect, EachCodePageIsFound) {
    const struct {
        Nls nls;
        const char* title;
        std::vector<const char*> lines;
    } games[] = {
        {Nls::ShiftJIS, "夏の終わりに", {"「おはようございます」", "今日はいい天気ですね。"}},
        {Nls::GBK, "夏日的尽头", {"“你好，世界。”", "今天天气很好，我们去公园吧！"}},
        {Nls::UTF8, "Été à Paris", {"Bonjour à tous", "Ça va très bien."}},
        {Nls::Cp949, "여름의 끝", {"안녕하세요. 만나서 반갑습니다.", "오늘은 날씨가 좋네요."}},
        {Nls::Cp1251, "Конец лета", {"Привет, как дела?", "Сегодня хорошая погода."}},
    };
    for (const auto& g : games) {
        std::vector<std::vector<uint8_t>> literals;
        for (const char* line : g.lines) literals.push_back(encoded(g.nls, line));
        // Each file is named .hcb, whose default is Shift_JIS, so the other four code pages can
        // only be found from the bytes.
        auto w = write_script("game.hcb", script(literals, encoded(g.nls, g.title)));
        auto parser = detect_script_encoding(w.path, std::nullopt);
        ASSERT_TRUE(parser.ok()) << parser.error().to_string();
        EXPECT_EQ(parser->nls(), g.nls) << g.title;
        // The title comes back as UTF-8 whatever the script's code page, so it can be compared
        // with the literal in the table.
        EXPECT_EQ(parser->title(), g.title);
    }
}

TEST(InspectDetect, ADirtyTitleMovesOnToTheNextCandidate) {
    // Valid UTF-8 makes UTF-8 the primary, but its title is a C1 control there; Shift_JIS cannot
    // decode the bytes, and GBK reads them as one clean character.
    auto w = write_script("game.hcb", script({}, bytes("\xc2\x85")));
    auto parser = detect_script_encoding(w.path, std::nullopt);
    ASSERT_TRUE(parser.ok()) << parser.error().to_string();
    EXPECT_EQ(parser->nls(), Nls::GBK);
}

TEST(InspectDetect, WhenNoTitleIsCleanThePrimaryParseIsReturned) {
    for (const auto& [name, expected] : {std::pair{"a.hcb", Nls::ShiftJIS}, std::pair{"a.bch", Nls::GBK}}) {
        // "A\rB" decodes without error in every candidate and is dirty in each, so no trial wins
        // and the result falls back to the primary, here the file type's default.
        auto w = write_script(name, script({}, bytes("A\rB")));
        auto parser = detect_script_encoding(w.path, std::nullopt);
        ASSERT_TRUE(parser.ok()) << parser.error().to_string();
        EXPECT_EQ(parser->nls(), expected);
        EXPECT_EQ(parser->title(), "A\rB");
    }
}

TEST(InspectDetect, AGivenCodePageIsUsedWithoutQuestion) {
    // Both the Japanese literal and the dirty title speak against cp1251, and a detection would
    // weigh both. A given code page skips those checks.
    auto w = write_script("game.hcb", script({encoded(Nls::ShiftJIS, "おはようございます")}, bytes("A\rB")));
    auto parser = detect_script_encoding(w.path, Nls::Cp1251);
    ASSERT_TRUE(parser.ok()) << parser.error().to_string();
    EXPECT_EQ(parser->nls(), Nls::Cp1251);
}

TEST(InspectDetect, Failures) {
    // The file starts with the value 0x40, or 64, but is only five bytes long, so the offset it
    // gives lies beyond the end in any code page.
    auto w = write_script("game.hcb", bytes("\x40\x00\x00\x00\x00"sv));
    auto given = detect_script_encoding(w.path, Nls::GBK);
    ASSERT_FALSE(given.ok());
    EXPECT_EQ(given.error().to_string(), "cannot read the script " + w.path + ": offset out of bounds");
    auto detected = detect_script_encoding(w.path, std::nullopt);
    ASSERT_FALSE(detected.ok());
    // The wording tells the two ways apart: "cannot parse" when the trials found no usable
    // candidate, "cannot read" when the code page was given.
    EXPECT_EQ(detected.error().to_string(), "cannot parse the script " + w.path + ": offset out of bounds");

    const std::string missing = (w.folder / "missing.hcb").string();
    auto absent = detect_script_encoding(missing, std::nullopt);
    ASSERT_FALSE(absent.ok());
    // A missing file is reported as "cannot read" even during detection, because the bytes have to
    // be loaded before there is anything to try. The end of the message is the system's own text
    // for the error.
    EXPECT_EQ(absent.error().to_string(), "cannot read the script " + missing + ": No such file or directory");

    auto dir = detect_script_encoding(w.folder.root(), Nls::UTF8);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().to_string(), "cannot read the script " + w.folder.root() + ": Is a directory");
}

TEST(InspectDetect, TrialParseLinesNeverReachTheSessionLog) {
    logging::init();
    auto log = std::make_shared<logging::SessionLog>();
    // The sink has to be in place before the detection, or an empty log would prove nothing.
    logging::set_session_sink(log, logging::HostLog{});
    // Shift_JIS kana make Shift_JIS the primary; the title does not decode there, and the parser
    // reports it ("failed to decode string as ...") during the trials.
    auto w = write_script("game.hcb", script({encoded(Nls::ShiftJIS, "おはようございます")}, bytes("\x82")));
    auto parser = detect_script_encoding(w.path, std::nullopt);
    ASSERT_TRUE(parser.ok()) << parser.error().to_string();
    // Both counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(log->warnings() + log->errors(), 0u);
    EXPECT_TRUE(log->lines().empty());
    // The same script parsed in a given code page reports the title as usual.
    ASSERT_TRUE(detect_script_encoding(w.path, Nls::ShiftJIS).ok());
    // The detection above added nothing to the log, so the one error counted here comes from this
    // parse alone.
    EXPECT_EQ(log->errors(), 1u);
    // The sink is set through free functions and not owned by the test, so it is cleared here to
    // keep later tests from writing to this log.
    logging::clear_session_sink(log.get());
}

// The lines of the parse that is kept are logged once after the detection, as with a given code page.
TEST(InspectDetect, TheKeptParseLogsItsLinesOnce) {
    logging::init();
    auto log = std::make_shared<logging::SessionLog>();
    logging::set_session_sink(log, logging::HostLog{});
    ScriptBuilder b;
    // The custom syscall count makes the parser log one warning in any code page, which gives the
    // test a line to count.
    b.title("Game").custom_syscall_count(3);
    b.func("main").push_string_raw(encoded(Nls::ShiftJIS, "おはようございます")).pop_stack(0).ret();
    auto w = write_script("game.hcb", b.build());
    // The empty optional runs the detection, the second value the direct parse. Both must leave
    // the same trace in the log.
    for (const std::optional<Nls> given : {std::optional<Nls>(), std::optional<Nls>(Nls::ShiftJIS)}) {
        SCOPED_TRACE(given ? "given" : "detected");
        // Both runs share one log whose counter keeps rising, so each run is measured by the
        // difference.
        const uint64_t before = log->warnings();
        auto parser = detect_script_encoding(w.path, given);
        ASSERT_TRUE(parser.ok()) << parser.error().to_string();
        // Detection may parse the script several times, and every one of those parses would warn.
        // Exactly one warning means that the lines of the trials were held back and those of the
        // kept parse were written once.
        EXPECT_EQ(log->warnings() - before, 1u);
        // This has to stop the test on failure, because back() on an empty list is undefined.
        ASSERT_FALSE(log->lines().empty());
        EXPECT_EQ(log->lines().back(), "custom syscall count: 3");
    }
    logging::clear_session_sink(log.get());
}

}  // namespace
}  // namespace ndlumo::inspect

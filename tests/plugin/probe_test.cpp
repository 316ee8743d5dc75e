/*
 * Checks the game probe through its C-style entry point: a folder goes in, a result code comes
 * back and a JSON description lands in the caller's buffer. Result 1 means an answer, 0 no game,
 * -1 a failure with a message, and -2 a buffer that is null or too small. The folder tests build a
 * temporary game out of small generated scripts and packs, call probe_game_c directly or through
 * probe(), and compare with literals or with JSON stored under tests/data/probe. The remaining
 * tests feed path redaction, text copying, encoding hints and option parsing without a folder.
 */
#include "plugin/probe.h"

#include "tests/support/temp_dir.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ndlumo::probe {
namespace {

using lumo::tools::GameFolder;
using lumo::tools::PackWriter;
using lumo::tools::ScriptBuilder;
using namespace std::string_view_literals;

GameFolder folder() {
    auto f = GameFolder::temporary("lumo-probe");
    // EXPECT is used because the ASSERT macros return void from the enclosing function and would
    // not compile in one that returns a value.
    EXPECT_TRUE(f.ok());
    return std::move(f).release_value();
}

// A small game script whose title and two lines are written in `nls`.
std::vector<uint8_t> game_script(Nls nls, std::string_view title, std::vector<std::string_view> lines,
                                 uint8_t resolution = 8) {
    ScriptBuilder b(nls);
    b.title(title).resolution(resolution).globals(10, 10).entry("main");
    b.func("main", 0, 0);
    for (const auto line : lines) b.syscall("TextPrint", {0, std::string(line)});
    b.ret();
    return b.build();
}

// Trailing newlines are dropped because the answer ends without one. The rest must match byte for
// byte, so member order and spacing in the stored file matter.
std::string expected(std::string_view name) {
    const auto bytes = lumo::testing::read_file_bytes(lumo::testing::source_dir() / "tests/data/probe" / name);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// On result 0 both strings stay empty.
struct Answer {
    int32_t result = 0;
    std::string text;   // the JSON answer when result is 1
    std::string error;  // the message when result is -1
};

Answer probe(const std::string& dir, const char* options = nullptr) {
    Answer a;
    // The filler is non-zero so that the text reads back correctly only if the probe writes its
    // own terminator.
    std::vector<char> out(8192, '\x7f');
    a.result = probe_game_c(dir.c_str(), options, out.data(), out.size(), a.error);
    // For other results the buffer may still be all filler with no terminator, and reading it as a
    // C string would run past its end.
    if (a.result == 1) a.text = out.data();
    return a;
}

// ---- Answers over fixture folders --------------------------------------------------------------

struct CodePageGame {
    const char* expected_file;
    Nls nls;
    const char* title;
    std::vector<std::string_view> lines;
};

TEST(Probe, OneGamePerCodePage) {
    const CodePageGame games[] = {
        {"sjis.json", Nls::ShiftJIS, "夏の終わりに", {"「おはようございます」", "今日はいい天気ですね。"}},
        {"gbk.json", Nls::GBK, "夏日的尽头", {"“你好，世界。”", "今天天气很好，我们去公园吧！"}},
        {"utf8.json", Nls::UTF8, "Été à Paris", {"Bonjour à tous", "Ça va très bien."}},
        {"cp949.json", Nls::Cp949, "여름의 끝", {"안녕하세요. 만나서 반갑습니다.", "오늘은 날씨가 좋네요."}},
        {"cp1251.json", Nls::Cp1251, "Конец лета", {"Привет, как дела?", "Сегодня хорошая погода."}},
    };
    for (const auto& g : games) {
        // A new folder for each game keeps the files of one round out of the next answer.
        auto f = folder();
        ASSERT_TRUE(f.write("game.hcb", game_script(g.nls, g.title, g.lines)).ok());
        ASSERT_TRUE(f.write_pack("bg.bin", PackWriter(g.nls).add("a.png", "x")).ok());
        const Answer a = probe(f.root());
        ASSERT_EQ(a.result, 1) << g.expected_file << ": " << a.error;
        EXPECT_EQ(a.text, expected(g.expected_file)) << g.expected_file;
    }
}

TEST(Probe, BchAndHcbBothListedAndTheBchRuns) {
    auto f = folder();
    // The two scripts differ in code page, title and resolution index (2 and 14), so the answer
    // shows which of them was read. The upper-case BCH extension must be recognised too.
    ASSERT_TRUE(f.write("main.hcb", game_script(Nls::ShiftJIS, "Japanese", {"おはようございます"}, 2)).ok());
    ASSERT_TRUE(f.write("Main.BCH", game_script(Nls::GBK, "中文版", {"早上好，世界！"}, 14)).ok());
    Answer a = probe(f.root());
    ASSERT_EQ(a.result, 1) << a.error;
    EXPECT_EQ(a.text, expected("bch_and_hcb.json"));

    // The host's script option picks the other one.
    a = probe(f.root(), R"({"script":"MAIN.hcb"})");
    // MAIN.hcb differs in case from main.hcb on disk. A name that matches no script gives -1, so a
    // result of 1 shows that the lookup ignores case.
    ASSERT_EQ(a.result, 1) << a.error;
    EXPECT_EQ(a.text, expected("bch_and_hcb_script_option.json"));
}

TEST(Probe, ConfigTomlForcesTheCodePageAndTheEncodingOptionWins) {
    auto f = folder();
    // UTF-8 text in the script, but the configuration says windows-1251.
    ASSERT_TRUE(f.write("game.hcb", game_script(Nls::UTF8, "Abc", {"Привет"}, 0)).ok());
    // The remark after the value must not become part of the code page name.
    ASSERT_TRUE(f.write("Config.toml", "[game]\nnls = \"cp1251\" # forced\n").ok());
    Answer a = probe(f.root());
    ASSERT_EQ(a.result, 1) << a.error;
    EXPECT_EQ(a.text, expected("config_cp1251.json"));

    // The number 3, a padded upper-case name and a plain name all select UTF-8 over the
    // configuration. The unknown member x is ignored and does not spoil the options.
    for (const char* options : {R"({"encoding":3})", R"({"encoding":" UTF-8 "})", R"({"encoding":"utf8","x":[1]})"}) {
        a = probe(f.root(), options);
        ASSERT_EQ(a.result, 1) << a.error;
        EXPECT_EQ(a.text, expected("config_overridden_utf8.json")) << options;
    }
    // Hints that do not name a code page leave the configuration's.
    for (const char* options : {R"({"encoding":0})", R"({"encoding":6})", R"({"encoding":3.0})", R"({"encoding":"latin1"})",
                                R"({"encoding":null})", "not json", "[3]", ""}) {
        // Numbers outside 1 to 5, the float 3.0, unknown names and option texts that are not a
        // JSON object count as no hint. None of them turns the call into a failure.
        a = probe(f.root(), options);
        ASSERT_EQ(a.result, 1) << a.error;
        EXPECT_EQ(a.text, expected("config_cp1251.json")) << options;
    }
}

TEST(Probe, PacksWithOddNames) {
    auto f = folder();
    ASSERT_TRUE(f.write("start.hcb", game_script(Nls::ShiftJIS, "Packs", {"おはようございます"}, 1)).ok());
    const PackWriter pack = PackWriter().add("a.png", "x");
    // The names vary the case of the extension, leading dots, spaces, a suffix after .bin and a
    // missing dot. Which of them count as packs is fixed by odd_packs.json.
    for (const char* name : {"bgm.bin", "BG.BIN", "voice pack.bin", "z.Bin", "..bin", "._bgm.bin", ".bin", "se.bin.bak",
                             "sebin", "ev.bi", "「背景」.bin"})
        ASSERT_TRUE(f.write_pack(name, pack).ok()) << name;
    ASSERT_TRUE(f.write_pack("\x94\x77\x8c\x69.bin", pack).ok());  // a Shift_JIS file name: not UTF-8
    // A directory, a pack one level down, a link to a real pack and a link to nothing also carry
    // pack names. The dangling link must not make the probe fail.
    ASSERT_TRUE(f.make_dir("movie.bin").ok());
    ASSERT_TRUE(f.write_pack("sub/inner.bin", pack).ok());
    ASSERT_TRUE(f.symlink("linked.bin", "bgm.bin").ok());
    ASSERT_TRUE(f.symlink("dangling.bin", "nothing.bin").ok());
    const Answer a = probe(f.root());
    ASSERT_EQ(a.result, 1) << a.error;
    EXPECT_EQ(a.text, expected("odd_packs.json"));
}

TEST(Probe, AnswerIsCompactWithSortedMembers) {
    auto f = folder();
    ASSERT_TRUE(f.write("game.hcb", game_script(Nls::ShiftJIS, "T \"q\" \\", {"おはようございます"}, 99)).ok());
    const Answer a = probe(f.root());
    ASSERT_EQ(a.result, 1) << a.error;
    // An unknown resolution index gives 640 x 480; the title is escaped as JSON.
    EXPECT_EQ(a.text, R"({"encoding":"sjis","height":480,"packs":[],"script":"game.hcb","scripts":["game.hcb"],)"
                      R"("title":"T \"q\" \\","width":640})");
    // nlohmann::json keeps object members sorted by key, and dump() without arguments adds no
    // whitespace. Getting the same text back therefore proves both the order and the compact form.
    const auto parsed = nlohmann::json::parse(a.text);
    EXPECT_EQ(parsed.dump(), a.text);
}

// ---- No game and failures ----------------------------------------------------------------------

TEST(Probe, NoGameAnswersZero) {
    auto f = folder();
    ASSERT_TRUE(f.write_pack("bgm.bin", PackWriter().add("a", "x")).ok());
    // Both outputs start with recognisable text, because a result of 0 must leave the message and
    // the buffer as they were.
    std::string error = "earlier";
    char out[64] = "untouched";
    // A pack alone does not make a game. The calls after it pass a null, an empty, a non-UTF-8 and
    // a missing folder, and these answer 0 as well, not -1.
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, out, sizeof out, error), 0);
    EXPECT_EQ(probe_game_c(nullptr, nullptr, out, sizeof out, error), 0);
    EXPECT_EQ(probe_game_c("", nullptr, out, sizeof out, error), 0);
    EXPECT_EQ(probe_game_c("/tmp/\xff\xfe", nullptr, out, sizeof out, error), 0);
    EXPECT_EQ(probe_game_c((f / "missing").c_str(), nullptr, out, sizeof out, error), 0);
    EXPECT_EQ(error, "earlier");
    EXPECT_STREQ(out, "untouched");
}

TEST(Probe, FailuresReportTheMessageWithTheFolderRedacted) {
    auto f = folder();
    // The sv suffix keeps all five bytes; as a plain C string the data would end at the first
    // zero.
    ASSERT_TRUE(f.write("game.hcb", "\x40\x00\x00\x00\x00"sv).ok());
    char out[64] = "untouched";

    std::string error;
    // A script asked for by name but absent is a failure, whereas a folder with no script at all
    // answers 0.
    EXPECT_EQ(probe_game_c(f.root().c_str(), R"({"script":"nope.hcb"})", out, sizeof out, error), -1);
    EXPECT_EQ(error, "the script nope.hcb is not in the game folder");

    error.clear();
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, out, sizeof out, error), -1);
    EXPECT_EQ(error, "cannot parse the script <game>/game.hcb: offset out of bounds");

    error.clear();
    // With the encoding given, the same bytes fail under a different message, "cannot read" in
    // place of "cannot parse".
    EXPECT_EQ(probe_game_c(f.root().c_str(), R"({"encoding":"gbk"})", out, sizeof out, error), -1);
    EXPECT_EQ(error, "cannot read the script <game>/game.hcb: offset out of bounds");

    // The folder given with a trailing slash and through a link is still redacted.
    lumo::testing::TempDir links;
    std::filesystem::create_directory_symlink(f.path(), links / "alias");
    error.clear();
    EXPECT_EQ(probe_game_c(((links / "alias").string() + "/").c_str(), nullptr, out, sizeof out, error), -1);
    EXPECT_EQ(error, "cannot parse the script <game>/game.hcb: offset out of bounds");
    EXPECT_STREQ(out, "untouched");
}

TEST(Probe, RedactsTheGameFolderAndHomePaths) {
    // The game folder is matched without its trailing slash, so
    // /storage/emulated/0/Games/A/data.bin becomes <game>/data.bin. The match is a plain prefix:
    // with /sdcard/A, the text /sdcard/AB/x gives <game>B/x. Slashes and backslashes are
    // interchangeable, and C:\Games\A\y comes out as <game>/y.
    const struct {
        const char* game;
        const char* text;
        const char* expected;
    } cases[] = {
        {"/storage/emulated/0/Games/A/", "load /storage/emulated/0/Games/A/data.bin failed", "load <game>/data.bin failed"},
        {"/sdcard/A", "/sdcard/AB/x", "<game>B/x"},
        {"C:\\Games\\A", "open C:/Games/A/x.hcb and C:\\Games\\A\\y", "open <game>/x.hcb and <game>/y"},
        {"/games/none", "(/home/u/x.txt)", "(<path>/x.txt)"},
        {"/games/none", "/data/user/0/app/files/a.bin: not found", "<path>/a.bin: not found"},
        {"/games/none", "/home/u/ next", "<path> next"},
        {"/games/none", "/private/var/mobile/Containers/a.dat", "<path>/a.dat"},
        {"/games/none", "a /Users/me/b.hcb, /home/me/c\u3000d", "a <path>/b.hcb, <path>/c\u3000d"},
        {"", "/sdcard/x", "/sdcard/x"},
    };
    // The /games/none rows never contain the game folder, so they show the home path rule alone:
    // directories collapse to <path> and the file name stays, while /home/u/ with no file name
    // leaves just <path>. An empty game folder must match nothing, or the marker could appear
    // anywhere.
    for (const auto& c : cases) EXPECT_EQ(redact_game_paths(c.text, c.game), c.expected) << c.text;
}

// ---- Buffer protocol and option values ---------------------------------------------------------

TEST(Probe, BufferProtocol) {
    auto f = folder();
    ASSERT_TRUE(f.write("game.hcb", game_script(Nls::ShiftJIS, "Buffer", {"おはようございます"}, 0)).ok());
    const Answer full = probe(f.root());
    ASSERT_EQ(full.result, 1) << full.error;
    const size_t len = full.text.size();

    std::string error;
    // One byte more than the text, for the terminator. The filler makes a partial write visible.
    std::vector<char> out(len + 1, '#');
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, nullptr, 1 << 20, error), -2);
    // A buffer of len bytes holds the text but not its terminator, so the call returns -2 and
    // writes nothing instead of truncating.
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, out.data(), len, error), -2);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(len + 1, '#'));
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, out.data(), 0, error), -2);
    EXPECT_EQ(probe_game_c(f.root().c_str(), nullptr, out.data(), len + 1, error), 1);
    EXPECT_EQ(std::string(out.data()), full.text);
    EXPECT_EQ(out[len], '\0');
    // A short buffer is reported by the code alone, without a message.
    EXPECT_TRUE(error.empty());
}

TEST(Probe, CopyTextOut) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Four characters need five bytes, so nothing is copied. The check below passes a length
    // because buf has no terminator yet.
    EXPECT_EQ(copy_text_out("abcd", buf, 4), -2);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    // Three characters and the terminator fill the buffer exactly. The last argument is the value
    // returned on success, which is 1 when omitted.
    EXPECT_EQ(copy_text_out("abc", buf, 4, 7), 7);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(copy_text_out("", buf, 1), 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(copy_text_out("", nullptr, 1), -2);
}

TEST(Probe, EncodingHints) {
    const struct {
        const char* json;
        int32_t hint;
    } cases[] = {
        {"1", 1}, {"5", 5}, {"0", 0}, {"6", 0}, {"-1", 0}, {"2.0", 0}, {"true", 0}, {"null", 0}, {"[1]", 0},
        {R"("sjis")", 1}, {R"(" Shift_JIS ")", 1}, {R"("JAPANESE")", 1}, {R"("cp932")", 1}, {R"("shift-jis")", 1},
        {R"("gb18030")", 2}, {R"("GB2312")", 2}, {R"("cp936")", 2}, {R"("utf-8")", 3}, {R"("UTF8")", 3},
        {R"("uhc")", 4}, {R"("euc_kr")", 4}, {R"("Korean")", 4}, {R"("windows1251")", 5}, {R"("Cyrillic")", 5},
        {R"("shiftjis")", 0}, {R"("utf 8")", 0}, {R"("")", 0},
    };
    // Names match regardless of case and surrounding spaces, but separators are not simply
    // dropped: shift_jis and shift-jis give 1 while shiftjis gives 0. Numbers must be JSON
    // integers from 1 to 5, so 2.0 and true give 0.
    for (const auto& c : cases) EXPECT_EQ(encoding_hint(nlohmann::json::parse(c.json)), c.hint) << c.json;
    EXPECT_EQ(nls_from_hint(1), Nls::ShiftJIS);
    EXPECT_EQ(nls_from_hint(5), Nls::Cp1251);
    // Hint 0 means no choice, which leaves a configured code page in force.
    EXPECT_EQ(nls_from_hint(0), std::nullopt);
}

TEST(Probe, Options) {
    EXPECT_EQ(parse_probe_options(nullptr), ProbeOptions{});
    EXPECT_EQ(parse_probe_options("\xff{}"), ProbeOptions{});
    // An empty script name counts as not given, yet the encoding beside it is kept. The outer
    // parentheses stop the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(parse_probe_options(R"({"script":"","encoding":"gbk"})"), (ProbeOptions{std::nullopt, 2}));
    EXPECT_EQ(parse_probe_options(R"({"script":"a\u0000b"})"), ProbeOptions{});
    EXPECT_EQ(parse_probe_options(R"({"script":7})"), ProbeOptions{});
    EXPECT_EQ(parse_probe_options(R"({"script":"x.hcb","encoding":4})"), (ProbeOptions{"x.hcb", 4}));
}

}  // namespace
}  // namespace ndlumo::probe

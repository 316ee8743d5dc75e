// The headless host as a user runs it: the program of this build folder, the plug-in it loads
// through the C interface, the demo game made into a temporary folder. Checks what the run leaves
// behind (PNG frames, the WAV file, the session report) and the host's own error paths.
#include "tools/lib/demo_game.h"
#include "tools/lib/script_builder.h"

#include "tests/support/golden_image.h"
#include "tests/support/movie_clips.h"

#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumo::tools {
namespace {

namespace fs = std::filesystem;

// The build folder: the nearest parent of this test program that holds CMakeCache.txt.
fs::path build_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !p.empty() && p != p.root_path(); p = p.parent_path())
        if (fs::exists(p / "CMakeCache.txt", ec)) return p;
    return {};
}

fs::path headless() { return build_dir() / "tools" / "lumo_headless"; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the host with the arguments (each quoted for the shell) and collects its output.
Outcome run_host(const testing::TempDir& dir, const std::vector<std::string>& args) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string cmd = quote(headless().string());
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " > " + quote((dir / "stdout.txt").string()) + " 2> " + quote((dir / "stderr.txt").string());
    int raw = std::system(cmd.c_str());
    Outcome o;
    o.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read_text(dir / "stdout.txt");
    o.err = read_text(dir / "stderr.txt");
    return o;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
    return v;
}
uint32_t be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
    return v;
}

class LumoHeadless : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(headless())) GTEST_SKIP() << "lumo_headless is not built in " << build_dir();
    }
    testing::TempDir dir;
};

TEST_F(LumoHeadless, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--no-such-option"}, {"--steps"}, {"--steps", "0"}, {"--step-ms", "500"}, {"--demo", "--game", "x"},
             {"--steps", "5", "--seconds", "1"}}) {
        Outcome o = run_host(dir, args);
        EXPECT_EQ(o.status, 2) << args.front();
        EXPECT_NE(o.err.find("see --help"), std::string::npos) << o.err;
    }
    // Create options that are not a JSON object would quietly run the game without options.
    const std::vector<std::pair<std::string, std::string>> bad_options = {
        {"not json", "--options is not valid JSON (parse error at line 1, column 2: "},
        {"", "--options is not valid JSON (parse error at line 1, column 1: "},
        {R"({"backing_scale":1)", "--options is not valid JSON ("},
        {"[1]", "--options takes a JSON object, not array"},
        {"\"text\"", "--options takes a JSON object, not string"},
    };
    for (const auto& [options, message] : bad_options) {
        Outcome o = run_host(dir, {"--options", options, "--steps", "1"});
        EXPECT_EQ(o.status, 2) << options;
        EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    }
    Outcome help = run_host(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Input script"), std::string::npos);
}

TEST_F(LumoHeadless, MissingGameAndBadInputScriptFailWithTheReason) {
    Outcome o = run_host(dir, {"--game", (dir / "nothing").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("the game folder " + (dir / "nothing").string() + " does not exist"), std::string::npos) << o.err;

    fs::create_directories(dir / "game");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0 move 10 20\n100 jump 1 2\n", "input.txt:2: unknown action 'jump'"},
        {"x move 1 2\n", "input.txt:1: bad time 'x'"},
        {"# note\n\n5 key hyper down\n", "input.txt:3: unknown key 'hyper'"},
        {"1s click 1\n", "input.txt:1: click takes X Y [right]"},
        {"10 skip maybe\n", "input.txt:1: skip takes on|off"},
    };
    for (const auto& [script, message] : cases) {
        dir.write("input.txt", script);
        Outcome bad = run_host(dir, {"--game", (dir / "game").string(), "--input", (dir / "input.txt").string()});
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
    }
    // A link to itself, a file and a path through a file each say what is wrong.
    fs::create_symlink(dir / "loop", dir / "loop");
    dir.write("file.txt", "x");
    const std::vector<std::pair<fs::path, std::string>> unusable = {
        {dir / "loop", " cannot be resolved: it is a symbolic link loop (too many levels of symbolic links)"},
        {dir / "file.txt", " is not a folder"},
        {dir / "file.txt/game", " does not exist"},
    };
    for (const auto& [game, reason] : unusable) {
        Outcome bad = run_host(dir, {"--game", game.string()});
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find("the game folder " + game.string() + reason), std::string::npos) << bad.err;
    }

    Outcome no_plugin = run_host(dir, {"--game", (dir / "game").string(), "--plugin", (dir / "none.so").string()});
    EXPECT_EQ(no_plugin.status, 1);
    EXPECT_NE(no_plugin.err.find("cannot load the plug-in"), std::string::npos) << no_plugin.err;
}

// A few hundred steps of the demo game with input: frames, audio and report come out, and the game
// ends by itself within its length.
TEST_F(LumoHeadless, PlaysTheDemoGameToItsEnd) {
    fs::path game = dir / "demo";
    ASSERT_TRUE(write_demo_game(game).ok());
    dir.write("input.txt",
              "# pointer and keys while the demo runs\n"
              "100 move 320 240\n"
              "500 click 320 240\n"
              "1.5s tap space\n"
              "2000 wheel 1\n"
              "2500 text a\\nb\n");
    fs::path out = dir / "out";
    constexpr int kStepMs = 40;
    constexpr int kSteps = (kDemoLengthMs + 3000) / kStepMs;
    Outcome o = run_host(dir, {"--game", game.string(), "--out", out.string(), "--steps", std::to_string(kSteps),
                               "--step-ms", std::to_string(kStepMs), "--every", "50", "--input",
                               (dir / "input.txt").string(), "--options", R"({"backing_scale":1})"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("the game ended"), std::string::npos) << o.out;

    // Frames: PNG files of the canvas size, every 50th step and the last one, written at zlib's
    // fastest level and still lossless pictures.
    std::vector<fs::path> frames;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".png") frames.push_back(e.path());
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(fs::exists(out / "frame_000050.png"));
    for (const auto& f : frames) {
        std::string png = read_text(f);
        ASSERT_GT(png.size(), 33u) << f;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << f;
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), kDemoWidth) << f;
        EXPECT_EQ(be32(png, 20), kDemoHeight) << f;
        EXPECT_EQ(lumo::testing::png_zlib_level_class(png), 0) << f;
    }
    auto picture = lumo::testing::read_png_picture(out / "frame_000050.png");
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->rgba.size(), size_t{kDemoWidth} * kDemoHeight * 4);

    // Audio: a 48 kHz 16-bit stereo WAV file whose sizes match its data, one step's worth per step.
    std::string wav = read_text(out / "audio.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 48000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_GT(wav.size() - 44, 4u * 48 * kDemoLengthMs / 2);

    // The report: written whole to the output folder.
    std::string report_text = read_text(out / "report.json");
    auto report = nlohmann::json::parse(report_text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << report_text;
    EXPECT_EQ(report.value("title", ""), kDemoTitle);
    EXPECT_EQ(report.value("script", ""), kDemoScriptName);
    EXPECT_EQ(report.value("virtual_width", 0), int(kDemoWidth));
    EXPECT_GT(report.value("steps", 0), 100);
    EXPECT_EQ(report.value("errors", -1), 0) << report.value("recent_log", "");
    EXPECT_TRUE(fs::is_directory(out / "save"));

    // The summary: a few short lines that say where everything went, not the report.
    EXPECT_LT(o.out.size(), 1000u) << o.out;
    EXPECT_EQ(o.out.find('{'), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(fmt::format("  frames: {} written to {}\n", frames.size(), out.string())), std::string::npos)
        << o.out;
    const double audio_seconds = (wav.size() - 44) / 4 / 48000.0;
    EXPECT_NE(o.out.find(fmt::format("  audio:  {:.2f} s in {}\n", audio_seconds, (out / "audio.wav").string())),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(fmt::format("  log:    0 errors, {} warning", report.value("warnings", -1))),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("  report: " + (out / "report.json").string() + "\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  saves:  " + (out / "save").string() + "\n"), std::string::npos) << o.out;
}

// Pointer moves of the input script reach the game: a small script keeps a tile under the pointer, and
// the report's scene summary shows where it ended.
TEST_F(LumoHeadless, InputScriptMovesReachTheGame) {
    using Arg = ScriptBuilder::Arg;
    ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title("follow").resolution(0).globals(0, 0).entry("main");
    b.func("main", 0, 2);
    b.syscall("PrimSetTile", {5, 255, 0, 0, 8, 8}).syscall("PrimGroupIn", {5, 0});
    b.label("loop");
    b.syscall("InputGetCursX").push_return().pop_stack(0);
    b.syscall("InputGetCursY").push_return().pop_stack(1);
    b.syscall("PrimSetXY", {5, Arg::local(0), Arg::local(1)});
    b.syscall("ThreadNext").jmp("loop");
    dir.write("game/follow.hcb", b.build());
    dir.write("game/config.toml", "[game]\nnls = \"sjis\"\n");
    dir.write("input.txt", "0 move 10 10\n200 move 123 45  # the tile follows\n");

    Outcome o = run_host(dir, {"--game", (dir / "game").string(), "--save", (dir / "save").string(), "--steps", "20",
                               "--step-ms", "20", "--input", (dir / "input.txt").string(), "--report",
                               (dir / "report.json").string(), "--options", R"({"backing_scale":1})"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string report_text = read_text(dir / "report.json");
    auto report = nlohmann::json::parse(report_text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << report_text;
    const auto& prims = report["engineSpecific"]["motionSummary"]["topPrims"];
    ASSERT_TRUE(prims.is_array()) << o.out;
    auto tile = std::find_if(prims.begin(), prims.end(), [](const auto& p) { return p.value("id", -1) == 5; });
    ASSERT_NE(tile, prims.end()) << prims.dump();
    EXPECT_EQ(tile->value("x", -1), 123);
    EXPECT_EQ(tile->value("y", -1), 45);
}

// A "stop" line of the input script stops the engine at the next step; the run then finishes its
// outputs and succeeds.
TEST_F(LumoHeadless, StopInTheInputScriptEndsTheRunEarly) {
    fs::path game = dir / "demo";
    ASSERT_TRUE(write_demo_game(game).ok());
    dir.write("input.txt", "400 stop\n");
    Outcome o = run_host(dir, {"--game", game.string(), "--save", (dir / "save").string(), "--report",
                               (dir / "report.json").string(), "--steps", "1000", "--step-ms", "40", "--input",
                               (dir / "input.txt").string(), "--options", R"({"backing_scale":1})"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("11 steps (0.44 s of game time), stopped on request"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  frames: 0 (not written)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  audio:  not recorded\n"), std::string::npos) << o.out;
    auto report = nlohmann::json::parse(read_text(dir / "report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("title", "?"), "");  // the engine has stopped: the report has no game any more
}

// The summary names the longest step by its wall time and number (and gives destroy's time): the game
// idles for four steps, then prints and clears a line without yielding, so that from the fifth step on
// each slice runs until its time (500 ms) pauses the thread.
TEST_F(LumoHeadless, TheSummaryNamesTheLongestStep) {
    ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title("slow step").resolution(0).globals(0, 0).entry("main");
    b.func("main");
    for (int i = 0; i < 4; ++i) b.syscall("ThreadNext");
    b.label("loop").syscall("TextPrint", {0, "a line that never waits"}).syscall("TextClear", {0}).jmp("loop");
    dir.write("game/slow.hcb", b.build());
    dir.write("game/config.toml", "[game]\nnls = \"sjis\"\n");
    Outcome o = run_host(dir, {"--game", (dir / "game").string(), "--save", (dir / "save").string(), "--steps", "8",
                               "--options", R"({"backing_scale":1})"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string label = "  longest step: ";
    const size_t at = o.out.find(label);
    ASSERT_NE(at, std::string::npos) << o.out;
    double ms = 0;
    unsigned long long step = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str() + at + label.size(), "%lf ms (step %llu)\n", &ms, &step), 2) << o.out;
    EXPECT_GE(step, 5u) << o.out;
    EXPECT_GE(ms, 450.0) << o.out;
    EXPECT_LT(ms, 60000.0) << o.out;
    for (const char* line : {"\n  start: ", "\n  stop: ", "\n  destroy: "})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
}

// The engine's stop writes the game's global data after the last step: when that fails (a file where
// the save folder's "save" belongs), the run fails with the reason and the summary counts the error.
TEST_F(LumoHeadless, AFailedGlobalSaveAtTheStopFailsTheRunWithTheReason) {
    ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title("idle").resolution(0).globals(0, 0).entry("main");
    b.func("main");
    b.label("loop").syscall("ThreadNext").jmp("loop");
    dir.write("game/idle.hcb", b.build());
    dir.write("game/config.toml", "[game]\nnls = \"sjis\"\n");
    dir.write("save/save", "a file where the save folder belongs");
    Outcome o = run_host(dir, {"--game", (dir / "game").string(), "--save", (dir / "save").string(), "--steps", "3",
                               "--options", R"({"backing_scale":1})"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("lumo_headless: the engine's stop: saving the game's global data failed: write "
                         "save/lumo_global.bin: Not a directory (os error 20)"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out.find("  log:    0 errors"), std::string::npos) << o.out;
}

// Root mean square of the 16-bit stereo samples of a WAV file's data in [from, to) seconds at 48 kHz.
double wav_rms(const std::string& wav, double from, double to) {
    const size_t first = 44 + static_cast<size_t>(from * 48000) * 4;
    const size_t last = std::min(wav.size(), 44 + static_cast<size_t>(to * 48000) * 4);
    double sum = 0;
    size_t n = 0;
    for (size_t at = first; at + 1 < last; at += 2, ++n) {
        const auto s = static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8);
        sum += double(s) * s;
    }
    return n == 0 ? 0.0 : std::sqrt(sum / double(n)) / 32768.0;
}

// The demo's title music fades in over two seconds: the host's WAV output rises from silence to the
// music's level through the C interface.
TEST_F(LumoHeadless, DemoMusicFadesInInTheRecordedAudio) {
    fs::path game = dir / "demo";
    ASSERT_TRUE(write_demo_game(game).ok());
    fs::path out = dir / "out";
    Outcome o = run_host(dir, {"--game", game.string(), "--out", out.string(), "--steps", "90", "--step-ms", "40",
                               "--every", "1000"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string wav = read_text(out / "audio.wav");
    ASSERT_GT(wav.size(), 44u + 3 * 48000 * 4);
    const double start = wav_rms(wav, 0.0, 0.3);
    const double middle = wav_rms(wav, 0.5, 0.9);  // before the click that marks the settled title
    const double full = wav_rms(wav, 2.3, 3.3);
    EXPECT_LT(start, 0.002) << "the fade starts at silence";
    EXPECT_GT(middle, start);
    EXPECT_GT(full, 0.02) << "the music is heard after its fade-in";
    EXPECT_GT(full, middle * 2);
}

// Every movie path with sound, each movie played twice in one session: the movie threads start, hand
// their pictures and sound over, end and are released again while the host pulls audio. Under the
// ThreadSanitizer build this run is the check that those hand-overs are clean; in every build it
// checks that each movie plays to its end twice and the game then ends by itself.
TEST_F(LumoHeadless, PlaysAMovieOfEachFormatTwiceInOneSession) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    fs::create_directories(dir / "game" / "movie");
    struct Clip {
        const char* name;
        const char* codecs;
    };
    const std::vector<Clip> clips = {
        {"movie/a.wmv", "-c:v wmv2 -c:a wmav2 -f asf"},
        {"movie/b.mpg", "-c:v mpeg2video -c:a mp2 -ar 44100 -f mpeg"},
        {"movie/c.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac -f mp4"},
    };
    ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title("movies").resolution(0).globals(0, 0).entry("main");
    b.func("main");
    int n = 0;
    for (const Clip& clip : clips) {
        const std::string cmd = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=96x64:rate=25:duration=0.6 "
            "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.6 {} '{}' >/dev/null 2>&1",
            clip.codecs, (dir / "game" / clip.name).string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << clip.name;
        for (int round = 0; round < 2; ++round, ++n) {
            const std::string wait = fmt::format("wait{}", n);
            b.syscall("Movie", {clip.name, nullptr});
            b.label(wait);
            b.syscall("ThreadNext");
            b.syscall("MovieState", {1}).push_return().jz(wait);
        }
    }
    b.syscall("ExitMode", {3}).syscall("ThreadExit").ret();
    dir.write("game/movies.hcb", b.build());
    dir.write("game/config.toml", "[game]\nnls = \"sjis\"\n");

    // Movies keep to the wall clock while the host steps as fast as it can: the step count only bounds
    // the run, which ends when the game does.
    Outcome o = run_host(dir, {"--game", (dir / "game").string(), "--save", (dir / "save").string(), "--steps",
                               "400000", "--step-ms", "20", "--wav", (dir / "audio.wav").string(), "--report",
                               (dir / "report.json").string(), "--verbose", "--options", R"({"backing_scale":1})"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("ThreadSanitizer"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("the game ended"), std::string::npos) << o.out << o.err;
    auto report = nlohmann::json::parse(read_text(dir / "report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("errors", -1), 0) << o.out;
    // Six movies of 0.6 s each take at least 3.6 s of game time, and their sound reached the mix.
    const std::string wav = read_text(dir / "audio.wav");
    ASSERT_GT(wav.size(), 44u);
    const auto* samples = reinterpret_cast<const int16_t*>(wav.data() + 44);
    const size_t count = (wav.size() - 44) / 2;
    EXPECT_GT(count, size_t{48000} * 2 * 3) << "at least three seconds were played";
    int16_t peak = 0;
    for (size_t i = 0; i < count; ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(samples[i])));
    EXPECT_GT(peak, 1000) << "the movies' tones are heard";
}

}  // namespace
}  // namespace lumo::tools

// Movies end to end through the movie syscalls: a game built by the script builder calls Movie on a
// file in its own folder (MPEG-1 with MP2 sound, ASF with WMV2 and WMA sound), and the host step plays
// it: the movie threads decode it, its pictures reach the movie graph, its sound plays as sound 8192
// and the movie ends by itself.
#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include "tests/engine/app/app_test_support.h"
#include "tests/support/asf_builder.h"
#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;

// One second of 64×48 test pictures with a tone, in the container the extension names.
bool make_movie(const std::filesystem::path& out) {
    const bool wmv = out.extension() == ".wmv";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 "
        "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 {} '{}' >/dev/null 2>&1",
        wmv ? "-c:v wmv2 -c:a wmav2 -f asf" : "-c:v mpeg1video -c:a mp2 -ar 44100 -f mpeg", out.string());
    return std::system(cmd.c_str()) == 0;
}

// Plays the movie, then idles.
std::vector<uint8_t> movie_script(const std::string& path) {
    tools::ScriptBuilder b;
    b.title("Movie").globals(0, 1).entry("main");
    b.add_import("ConfigEtc", 0);
    b.func("main");
    b.syscall("Movie", {path, nullptr});
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

TEST(MovieSyscallsEndToEnd, MpegAndAsfMoviesPlayWithSoundAndEnd) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    for (const std::string path : {"movie/op.mpg", "movie/op.wmv"}) {
        SCOPED_TRACE(path);
        testing::TempDir clips;
        const auto clip = clips.path() / std::filesystem::path(path).filename();
        ASSERT_TRUE(make_movie(clip));
        std::ifstream in(clip, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 1000u);

        app::test::TestAppOptions options;
        options.files.emplace_back(path, std::move(bytes));
        auto game = app::test::build_test_app(movie_script(path), std::move(options));
        LUMO_REQUIRE_APP(game);
        app::App& app = *game.app;
        auto audio = std::make_shared<testing::MovieAudioRecorder>();
        app.world()->write()->audio_backend = audio;

        // The host steps until the movie has started and then ended on its own.
        bool started = false, ended = false;
        int pictures = 0;
        uint64_t generation = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            app.host_step(16);
            auto w = app.world()->read();
            const auto& g = w->motion_manager.graphs[MOVIE_GRAPH_ID];
            if (g.image && g.generation != generation) ++pictures;
            generation = g.generation;
            started = started || w->video_player.playing;
            ended = started && !w->video_player.playing;
            std::this_thread::sleep_for(4ms);
        }
        EXPECT_TRUE(started) << "the script's Movie call started the movie";
        EXPECT_TRUE(ended) << "the movie ended by itself";
        EXPECT_GE(pictures, 10) << "most of the 25 pictures reached graph 4063";
        const auto calls = audio->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].rfind("load 8192 bytes=", 0), 0u) << calls[0];
        EXPECT_EQ(calls[1], "play 8192 vol=1 pan=0 loop=0 fade=0");
        EXPECT_EQ(calls.back(), "unload 8192") << "the ended movie's sound is released";
        const auto wav = audio->last_bytes();
        ASSERT_TRUE(wav);
        EXPECT_GT(wav->size(), 44u + 22050u) << "about a second of decoded sound";
    }
}

// A WMV movie the engine cannot show fails when it is opened, so the movie syscall goes on to the MP4
// file of the same name: its pictures (at their own size, 80×60; a WMV movie's would come at the
// screen size) reach graph 4063. WMV1 is refused by its codec; a WMV2 movie whose first key picture
// is J-type (the ffmpeg tool makes none: the picture header's J-type bit is set in a clip it made)
// by that picture.
TEST(MovieSyscallsEndToEnd, AWmvMovieTheEngineCannotShowFallsBackToTheMp4OfTheSameName) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    for (const bool j_type : {false, true}) {
        SCOPED_TRACE(j_type ? "WMV2, J-type first picture" : "WMV1");
        testing::TempDir clips;
        ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 "
                                          "-c:v {} -f asf '{}' >/dev/null 2>&1",
                                          j_type ? "wmv2" : "wmv1", (clips / "op.wmv").string())
                                  .c_str()),
                  0);
        ASSERT_TRUE(testing::make_clip(clips / "op.mp4", {.width = 80, .height = 60, .seconds = 0.5, .audio = false}));
        app::test::TestAppOptions options;
        for (const char* name : {"op.wmv", "op.mp4"}) {
            std::ifstream in(clips / name, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (j_type && name == std::string("op.wmv")) {
                const auto spans = testing::asf_video_object_spans(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                ASSERT_TRUE(!spans.empty() && spans[0].key && spans[0].offset != std::string::npos);
                bytes[spans[0].offset + 1] = char(bytes[spans[0].offset + 1] | 0x04);
            }
            options.files.emplace_back(std::string("movie/") + name, std::move(bytes));
        }
        auto game = app::test::build_test_app(movie_script("movie/op.wmv"), std::move(options));
        LUMO_REQUIRE_APP(game);
        app::App& app = *game.app;
        int width = 0, height = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             width == 0 && std::chrono::steady_clock::now() < deadline;) {
            app.host_step(16);
            auto w = app.world()->read();
            const auto& g = w->motion_manager.graphs[MOVIE_GRAPH_ID];
            if (g.image) width = g.width, height = g.height;
            std::this_thread::sleep_for(4ms);
        }
        EXPECT_EQ(width, 80);
        EXPECT_EQ(height, 60);
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The movie syscalls against a real World: the candidate paths, MovieState, and movies made with the
// ffmpeg tool played end to end from a pack through the movie cache.
#include "engine/subsystem/components/syscalls/movie.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/world.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "tests/support/movie_clips.h"
#include "tests/support/script_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_calls.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace lumo::subsystem::components::syscalls {
namespace {

using namespace std::chrono_literals;
using lumo::testing::call;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using lumo::testing::T;
using script::Variant;
namespace vp = resources::videoplayer;

// The log target the movie syscalls write under; a log check that names a target has to match it
// exactly.
constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::movie";

TEST(MovieSyscalls, CandidatePathsFallBackFromLegacyFormatsToMp4) {
    struct Case {
        std::string_view path;
        std::vector<std::string> tried;
    };
    // The extension is matched without regard to case, and the fallback keeps the stem as written
    // but always ends in a lower-case .mp4. A dot in a folder name is no extension, and formats
    // such as .avi get no second try.
    for (const Case& c : {Case{"op.wmv", {"op.wmv", "op.mp4"}}, Case{"OP.MPG", {"OP.MPG", "OP.mp4"}},
                          Case{"a/b.Mpeg", {"a/b.Mpeg", "a/b.mp4"}}, Case{"x.dat", {"x.dat", "x.mp4"}},
                          Case{"op.MP4", {"op.MP4"}}, Case{"op.avi", {"op.avi"}}, Case{"", {""}},
                          Case{"movie.wmv/op", {"movie.wmv/op"}}, Case{".ts", {".ts", ".mp4"}}}) {
        EXPECT_EQ(movie_candidate_paths(c.path), c.tried) << c.path;
    }
    // Backslashes become slashes and a leading ./ is dropped, so different spellings of one path
    // lead to the same file.
    EXPECT_EQ(normalize_candidate("movie\\op.mpg"), "movie/op.mpg");
    EXPECT_EQ(normalize_candidate("./op.mpg"), "op.mpg");
    EXPECT_EQ(normalize_candidate("./"), "");
    EXPECT_EQ(normalize_candidate("././a"), "./a") << "one leading ./ only";
}

TEST(MovieSyscalls, MovieStateBeforeAnyMovieAndForOtherQueries) {
    World w;
    struct Case {
        Variant query;
        bool is_true;
    };
    // Before any movie, only the Int 1 is answered with true: it asks whether no movie is running.
    // Text "1" and true are not converted to it.
    for (const Case& c : {Case{I(1), true}, Case{I(0), false}, Case{I(2), false}, Case{N(), false},
                          Case{S("1"), false}, Case{T(), false}}) {
        EXPECT_EQ(call(w, "MovieState", {c.query}).is_true(), c.is_true) << c.query.debug();
    }
    // Stopping with no movie is allowed and leaves the state as it was.
    EXPECT_TRUE(call(w, "MovieStop", {}).is_nil());
    EXPECT_TRUE(call(w, "MovieState", {I(1)}).is_true());
}

TEST(MovieSyscalls, ANonTextPathDoesNothing) {
    utils::ScopedLogCapture logs;
    World w;
    EXPECT_TRUE(call(w, "Movie", {I(5), N()}).is_nil());
    EXPECT_TRUE(call(w, "MoviePlay", {}).is_nil());
    // The path line is logged for each real request, so its absence shows that both calls returned
    // before trying anything.
    EXPECT_EQ(logs->count_containing("Movie: path="), 0u);
}

// A game folder with its movies in the pack "movie.bin", the host cache folder in a temporary folder,
// and a World over both with a recording audio engine.
struct MovieGame : ::testing::Test {
    tools::GameFolder folder = tools::GameFolder::temporary("lumo-movies").release_value();
    lumo::testing::TempDir cache;
    lumo::testing::TempDir clips;
    // The recorder is shared with the World, so the test can read the audio calls that the player
    // made.
    std::shared_ptr<lumo::testing::MovieAudioRecorder> audio =
        std::make_shared<lumo::testing::MovieAudioRecorder>();
    // Empty until mount() runs, because the pack has to be on disk before the file system over it
    // is created. Declared last, it is also destroyed before the folders it reads from.
    std::unique_ptr<World> w;

    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs. That is why TearDown
        // checks w before using it.
        if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
        utils::set_base_path_override(folder.root());
        utils::set_cache_dir(cache.path().string());
    }
    void TearDown() override {
        // The movie is stopped first, while the base path and cache folder are still set, because
        // opening a movie works off this thread and uses them. Both settings are global and would
        // otherwise reach later tests.
        if (w) w->video_player.stop(w->motion_manager);
        utils::clear_cache_dir();
        utils::clear_base_path_override();
    }
    void mount(const tools::PackWriter& pack) {
        ASSERT_TRUE(folder.write_pack("movie.bin", pack).ok());
        w = std::make_unique<World>(audio);
        w->vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(folder.root()))
                     .release_value();
        // With a scale factor of 2 this window gives a layer of 640 x 480, which the MoviePlay
        // test checks.
        w->window_width = 1280;
        w->window_height = 960;
        w->scale_factor = 2.0;
    }
    std::vector<uint8_t> clip(const lumo::testing::ClipSpec& spec) {
        // Every clip is written to the same file and returned as bytes, so a test can make several
        // in turn.
        const auto path = clips / "clip.mp4";
        EXPECT_TRUE(lumo::testing::make_clip(path, spec));
        return lumo::testing::read_file_bytes(path);
    }
    // Steps the frame loop's movie update until the movie ends; returns the steps that showed a new
    // picture in graph 4063.
    int play_out() {
        int shown = 0;
        uint64_t generation = w->motion_manager.graphs[vp::MOVIE_GRAPH_ID].generation;
        // The deadline keeps a movie that never ends from hanging the test run. The loop then just
        // stops, and the caller's own checks report the failure.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!call(*w, "MovieState", {I(1)}).is_true() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            w->video_player.update(w->motion_manager);
            const uint64_t now = w->motion_manager.graphs[vp::MOVIE_GRAPH_ID].generation;
            // Several pictures arriving within one step count once, so the result can be lower
            // than the number of pictures in the clip. Tests therefore compare it with a lower
            // bound.
            if (now != generation) ++shown;
            generation = now;
        }
        return shown;
    }
    // Steps the movie update until the movie shows its first picture (the movie opens off this thread).
    bool until_shown() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!w->video_player.frame_shown && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            w->video_player.update(w->motion_manager);
        }
        return w->video_player.frame_shown;
    }
};

TEST_F(MovieGame, APackedMovieFallsBackToMp4PlaysWithSoundAndKeepsItsLastFrame) {
    tools::PackWriter pack;
    pack.add("op.mp4", clip({.seconds = 1.0}));
    mount(pack);
    utils::ScopedLogCapture logs;
    // The pack holds only op.mp4. The WMV is missing, which is known at once, so the fallback
    // happens inside this call and it can already answer true.
    EXPECT_TRUE(call(*w, "Movie", {S("movie\\op.wmv"), N()}).is_true());
    EXPECT_TRUE(logs->contains(utils::LogLevel::Info, kTarget, "Movie: path=movie\\op.wmv mode=ModalWithAudio looping=false"));
    EXPECT_EQ(logs->count_containing("Movie: start failed for movie/op.wmv (orig movie\\op.wmv): "), 1u);
    EXPECT_TRUE(w->video_player.playing);
    EXPECT_TRUE(w->video_player.modal);
    EXPECT_FALSE(w->video_player.loop_request.has_value());
    EXPECT_TRUE(call(*w, "MovieState", {I(1)}).is_nil());

    const auto t0 = std::chrono::steady_clock::now();
    const int shown = play_out();
    // The clip lasts one second; the bound is lower to leave room for timing. A player that showed
    // pictures as fast as it decoded them would finish far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms) << "played at its pace";
    EXPECT_GE(shown, 10) << "most of the 25 pictures were shown";
    EXPECT_TRUE(call(*w, "MovieState", {I(1)}).is_true());
    // After the end both queries are true: 1 because nothing is playing, 0 because the ended movie
    // is still in place with its last picture. MovieStop below removes it, and 0 then answers nil.
    EXPECT_TRUE(call(*w, "MovieState", {I(0)}).is_true());
    const auto& g = w->motion_manager.graphs[vp::MOVIE_GRAPH_ID];
    ASSERT_TRUE(g.image.has_value()) << "the last picture stays";
    EXPECT_EQ(g.width, 64);
    EXPECT_EQ(g.height, 48);
    const auto calls = audio->calls();
    ASSERT_GE(calls.size(), 2u);
    // Only the start is compared, since the byte count depends on how the clip was encoded.
    EXPECT_EQ(calls[0].rfind("load 8192 bytes=", 0), 0u);
    EXPECT_EQ(calls[1], "play 8192 vol=1 pan=0 loop=0 fade=0");
    EXPECT_EQ(calls.back(), "unload 8192") << "the ended movie's sound is released";

    EXPECT_TRUE(call(*w, "MovieStop", {}).is_nil());
    EXPECT_TRUE(call(*w, "MovieState", {I(0)}).is_nil());
    EXPECT_FALSE(w->motion_manager.graphs[vp::MOVIE_GRAPH_ID].image.has_value());
}

TEST_F(MovieGame, APackedMovieIsCopiedIntoTheCacheOnceAndReused) {
    tools::PackWriter pack;
    pack.add("ed.mp4", clip({.seconds = 0.2, .audio = false}));
    mount(pack);
    ASSERT_TRUE(call(*w, "MoviePlay", {S("movie/ed.mp4")}).is_true());
    // The copy is made off this thread, so the cache folder can be examined only once a picture
    // has been shown.
    ASSERT_TRUE(until_shown()) << "the copy is made while the movie opens";
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache.path()))
        if (e.is_regular_file()) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    struct stat first {};
    ASSERT_EQ(::stat(copies[0].c_str(), &first), 0);
    // The copy is readable and writable by its owner and by nobody else.
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    ASSERT_TRUE(call(*w, "MoviePlay", {S("./movie/ed.mp4")}).is_true());
    struct stat second {};
    ASSERT_EQ(::stat(copies[0].c_str(), &second), 0);
    // The path differs only by its leading ./, so it must find the same copy. A file replaced by a
    // new one would normally have another inode number, even with equal contents.
    EXPECT_EQ(second.st_ino, first.st_ino) << "the copy was reused";
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(MovieGame, MoviePlayUsesTheLayerAtTheScaledWindowSize) {
    tools::PackWriter pack;
    // The clip has a sound track on purpose: without one, the empty list of audio calls below
    // would prove nothing.
    pack.add("op.mp4", clip({.seconds = 0.4, .audio = true}));
    mount(pack);
    ASSERT_TRUE(call(*w, "MoviePlay", {S("movie/op.mp4")}).is_true());
    EXPECT_FALSE(w->video_player.modal);
    const auto& sprite = w->motion_manager.prims.get(vp::MOVIE_PRIM_SPRITE);
    EXPECT_EQ(sprite.w, 640);
    EXPECT_EQ(sprite.h, 480);
    EXPECT_EQ(w->motion_manager.prims.get(vp::MOVIE_PRIM_GROUP).parent, resources::kPrimRoot);
    play_out();
    EXPECT_TRUE(audio->calls().empty()) << "a layer movie plays without sound";

    // The Int 1 as second argument makes the movie modal, but it is still drawn through the
    // layer's prims.
    ASSERT_TRUE(call(*w, "MoviePlay", {S("movie/op.mp4"), I(1)}).is_true());
    EXPECT_TRUE(w->video_player.modal);
    EXPECT_TRUE(w->video_player.uses_prims);
}

// A movie file that is found starts at once (the syscall answers True) and opens off the host's step;
// when it cannot be opened the movie ends on a later step, with the open error logged, and the game
// goes on. A missing file still fails the syscall at once.
TEST_F(MovieGame, ACorruptMovieEndsWithTheOpenErrorAndTheGameGoesOn) {
    tools::PackWriter pack;
    // The literal is split after \x18 because the next letter, f, is a hex digit and would be read
    // as part of the escape.
    static constexpr char kBroken[] = "\0\0\0\x18" "ftypisom\0\0\0\0 broken";
    // The length is passed explicitly because the data contains zero bytes, where a plain C string
    // would end. The subtracted 1 is the terminating zero.
    pack.add("bad.mp4", std::string_view(kBroken, sizeof kBroken - 1));
    mount(pack);
    utils::ScopedLogCapture logs;
    EXPECT_TRUE(call(*w, "Movie", {S("movie/bad.mp4"), I(1)}).is_true());
    // play_out does more than count here: its updates let the failed open reach the player and end
    // the movie.
    EXPECT_EQ(play_out(), 0);
    EXPECT_EQ(logs->count_containing(
                  "Movie: start failed for movie/bad.mp4 (orig movie/bad.mp4): VideoStream::open: open mp4 source for config: "),
              1u);
    EXPECT_EQ(logs->count_containing("Movie: cannot play movie/bad.mp4: "), 1u);
    EXPECT_TRUE(call(*w, "MovieState", {I(1)}).is_true());
    EXPECT_TRUE(call(*w, "MovieState", {I(0)}).is_true()) << "ended, as a movie that played out";
    EXPECT_FALSE(w->video_player.loop_request) << "a looping movie that cannot open does not loop";
    w->video_player.update(w->motion_manager);
    // A missing file differs from a corrupt one: no candidate is found, so the call itself answers
    // nil and no movie starts.
    EXPECT_TRUE(call(*w, "Movie", {S("movie/none.mp4"), N()}).is_nil());
}

// A WMV the engine cannot decode beside an MP4 of the same name: the WMV is found, fails on the movie
// worker, and the player goes on with the MP4.
TEST_F(MovieGame, AWmvThatCannotBeDecodedFallsBackToTheMp4OnALaterStep) {
    tools::PackWriter pack;
    // These bytes are no video, but the file exists. The call therefore accepts it, and the
    // failure comes only when the worker tries to open it.
    pack.add("op.wmv", std::string(4096, 'x'));
    pack.add("op.mp4", clip({.seconds = 0.4, .audio = false}));
    mount(pack);
    utils::ScopedLogCapture logs;
    ASSERT_TRUE(call(*w, "Movie", {S("movie/op.wmv"), N()}).is_true());
    EXPECT_GE(play_out(), 3) << "the MP4's pictures were shown";
    EXPECT_EQ(logs->count_containing("Movie: start failed for movie/op.wmv (orig movie/op.wmv): "), 1u);
    // This message belongs to a movie with no candidate left, so it must not appear while the MP4
    // can still be tried.
    EXPECT_EQ(logs->count_containing("Movie: cannot play"), 0u);
    const auto& g = w->motion_manager.graphs[vp::MOVIE_GRAPH_ID];
    ASSERT_TRUE(g.image.has_value());
    EXPECT_EQ(g.width, 64);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

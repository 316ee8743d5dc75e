// Movies through the built plug-in (libengine_lumo.so), loaded with dlopen as a host does: the movie's
// threads end with the session, so the library can be unloaded right after `destroy`, and a movie with
// sound plays twice in one session while the host pulls the sound. Tests skip without a GPU device.
#include "plugin/descriptor.h"

#include "tools/lib/game_folder.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef LUMO_ENGINE_PLUGIN_PATH
#error "LUMO_ENGINE_PLUGIN_PATH names the built libengine_lumo.so"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumo::tools::GameFolder;
using lumo::tools::ScriptBuilder;

constexpr const char* kKonatu = "/usr/share/fonts/truetype/konatu/Konatu.ttf";

// An MPEG-1 movie of 64×48 pictures with MP2 sound; `seconds` long.
std::string make_mpeg(const fs::path& dir, double seconds) {
    const fs::path out = dir / "op.mpg";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration={0} "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration={0} -c:v mpeg1video -c:a mp2 -f mpeg '{1}' "
        ">/dev/null 2>&1",
        seconds, out.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names of this process's threads but the graphics driver's (Mesa's software rasteriser keeps a
// pool of "llvmpipe-N" threads for the process once a device was made).
// A thread is started and joined first: a runtime that starts a thread of its own with the process's
// first thread (ThreadSanitizer does) is then listed before and after alike.
std::vector<std::string> threads_of_this_process() {
    std::thread([] {}).join();
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("llvmpipe", 0) != 0 && name.find(":disk$") == std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Log lines the host receives, counted from any thread, each kept with the thread that logged it.
struct HostLog {
    std::atomic<int> lines{0};
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> kept;
    // The threads that logged a line containing `text`.
    std::vector<std::thread::id> threads_of(std::string_view text) {
        const std::lock_guard lock(mutex);
        std::vector<std::thread::id> out;
        for (const auto& [id, line] : kept)
            if (line.find(text) != std::string::npos) out.push_back(id);
        return out;
    }
};
void on_log(void* user, int32_t, const char*, const char* text) {
    auto* log = static_cast<HostLog*>(user);
    log->lines.fetch_add(1);
    const std::lock_guard lock(log->mutex);
    log->kept.emplace_back(std::this_thread::get_id(), text ? text : "");
}

// One game of the plug-in: its folders, the movie, and the instance made with `d`.
struct MovieGame {
    GameFolder game = GameFolder::temporary("lumo-movie-game").release_value();
    GameFolder side = GameFolder::temporary("lumo-movie-host").release_value();
    std::string save_path = (side.path() / "save").string();
    std::string fonts_path = (side.path() / "fonts").string();
    std::string game_path = game.root();
    HostLog log;
    NdInstance* inst = nullptr;

    MovieGame(const PluginDescriptor& d, ScriptBuilder& script, const std::string& movie,
              const std::string& name = "movie/op.mpg") {
        EXPECT_TRUE(game.write("game.hcb", script.build()).ok());
        EXPECT_TRUE(game.write(name, std::string_view(movie)).ok());
        fs::create_directories(fonts_path);
        fs::create_symlink(kKonatu, fs::path(fonts_path) / "Konatu.ttf");
        HostCallbacks callbacks{};
        callbacks.user = &log;
        callbacks.log = on_log;
        CreateParams params{};
        params.game_folder = game_path.c_str();
        params.save_folder = save_path.c_str();
        params.fonts_folder = fonts_path.c_str();
        params.cache_folder = save_path.c_str();
        params.options_json = R"({"encoding":3,"backing_scale":1})";
        params.sample_rate = 44100;
        inst = d.create(&params, &callbacks);
    }
};

// Thread 0 plays the movie in a loop and idles.
ScriptBuilder looping_movie_script(const char* path = "movie/op.mpg") {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Looping Movie").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("Movie", {path, 1});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// Thread 0 plays the movie with its sound, waits for its end, plays it again, waits, and ends the game.
ScriptBuilder movie_twice_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Movie Twice").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    for (const char* wait : {"first", "second"}) {
        b.syscall("Movie", {"movie/op.mpg", ScriptBuilder::Arg::nil()});
        b.label(wait);
        b.syscall("ThreadNext");
        b.syscall("MovieState", {1});
        b.push_return().jz(wait);
    }
    b.syscall("ExitMode", {3});
    b.ret();
    return b;
}

// Thread 0 shows the movie in layer mode, waits for its end and ends the game.
ScriptBuilder layer_movie_script(const char* path) {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Layer Movie").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("MoviePlay", {path, ScriptBuilder::Arg::nil()});
    b.label("wait");
    b.syscall("ThreadNext");
    b.syscall("MovieState", {1});
    b.push_return().jz("wait");
    b.syscall("ExitMode", {3});
    b.ret();
    return b;
}

// A WMV2 movie of 1280×720 pictures with WMA sound, one second long, as op.wmv in `dir`.
std::string make_720p_wmv(const fs::path& dir) {
    const fs::path out = dir / "op.wmv";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=25:duration=1 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:v wmv2 -c:a wmav2 -f asf '{}' "
        ">/dev/null 2>&1",
        out.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Destroys the game: no thread the engine started may be alive the moment `destroy` returns (one still
// running would log afterwards, or run code of an unloaded library), and nothing logs afterwards.
void destroy_and_expect_nothing_left(const PluginDescriptor& d, MovieGame& g,
                                     const std::vector<std::string>& threads_before) {
    d.destroy(g.inst);
    const int lines = g.log.lines.load();
    EXPECT_EQ(fmt::format("{}", fmt::join(threads_of_this_process(), ",")),
              fmt::format("{}", fmt::join(threads_before, ",")))
        << "no thread the engine started is left when destroy returns";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g.log.lines.load(), lines) << "nothing logs after destroy returned";
}

#define START_OR_SKIP(d, g)                                                   \
    do {                                                                      \
        ASSERT_NE((g).inst, nullptr) << (d).last_error(nullptr);              \
        if ((d).start((g).inst) != 0) {                                       \
            const std::string why = (d).last_error((g).inst);                 \
            (d).destroy((g).inst);                                            \
            if (why.find("GPU") != std::string::npos) LUMO_NO_GPU(why);       \
            FAIL() << why;                                                    \
        }                                                                     \
    } while (0)

// Five games in a row each start a looping movie with sound and are destroyed while its threads
// decode; then the library is unloaded. No thread the engine started (the movie's, the VM worker) may
// be alive the moment `destroy` returns: one still running would log afterwards, or run code of the
// unloaded library.
TEST(PluginMovies, DestroyJoinsTheMovieThreadsSoTheLibraryCanBeUnloaded) {
    if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    lumo::testing::TempDir clips;
    const std::string movie = make_mpeg(clips.path(), 20.0);  // a long sound track: still decoding at destroy
    ASSERT_GT(movie.size(), 10000u);
    void* lib = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<NdEnginePluginFn>(dlsym(lib, NDLUMO_EXPORT_DESCRIPTOR));
    ASSERT_NE(entry, nullptr);
    const PluginDescriptor& d = *entry();
    const std::vector<std::string> threads_before = threads_of_this_process();
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        ScriptBuilder script = looping_movie_script();
        MovieGame g(d, script, movie);
        START_OR_SKIP(d, g);
        std::vector<int16_t> audio(2048);
        for (int step = 0; step < 6; ++step) {
            ASSERT_EQ(d.step(g.inst, 0.016), 1) << d.last_error(g.inst);
            d.render_audio(g.inst, audio.data(), audio.size(), 1024);
        }
        destroy_and_expect_nothing_left(d, g, threads_before);
    }
    // (glibc may keep the library mapped while a thread that used its thread-local objects lives, as
    // this one does; a movie thread left behind would run unmapped code otherwise.)
    ASSERT_EQ(dlclose(lib), 0) << dlerror();
    std::this_thread::sleep_for(200ms);
}

// The same movie with its sound twice in one session, the host pulling the sound between steps: the
// game sees each run end and then ends itself, and the sound was heard.
TEST(PluginMovies, AMovieWithSoundPlaysTwiceInOneSession) {
    if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    lumo::testing::TempDir clips;
    const std::string movie = make_mpeg(clips.path(), 0.6);
    ASSERT_GT(movie.size(), 1000u);
    void* lib = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const PluginDescriptor& d = *reinterpret_cast<NdEnginePluginFn>(dlsym(lib, NDLUMO_EXPORT_DESCRIPTOR))();
    ScriptBuilder script = movie_twice_script();
    MovieGame g(d, script, movie);
    START_OR_SKIP(d, g);
    std::vector<int16_t> audio(1470);  // 1/60 s of stereo at 44.1 kHz
    int result = 1;
    bool heard = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         result == 1 && std::chrono::steady_clock::now() < deadline;) {
        result = d.step(g.inst, 1.0 / 60);
        d.render_audio(g.inst, audio.data(), audio.size(), 735);
        for (int16_t s : audio) heard = heard || s != 0;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, 0) << "both runs ended and the game exited: " << d.last_error(g.inst);
    EXPECT_TRUE(heard) << "the movie's sound reached the host";
    d.destroy(g.inst);
    dlclose(lib);
}

// A movie of four red pictures a second whose last picture is blue, shown in layer mode through the
// plug-in as a host steps it: the blue picture reaches the host's frame and stays there for about its
// quarter second before the movie ends (a generous bound: the steps of a loaded machine may come
// late).
TEST(PluginMovies, TheLastPictureIsShownForItsDuration) {
    if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    lumo::testing::TempDir clips;
    const fs::path out = clips.path() / "op.wmv";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:size=64x48:rate=4:duration=1 "
        "-vf \"drawbox=x=0:y=0:w=64:h=48:color=blue:t=fill:enable='eq(n,3)'\" -c:v wmv2 -f asf '{}' >/dev/null 2>&1",
        out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    void* lib = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const PluginDescriptor& d = *reinterpret_cast<NdEnginePluginFn>(dlsym(lib, NDLUMO_EXPORT_DESCRIPTOR))();
    ScriptBuilder script = layer_movie_script("movie/op.wmv");
    MovieGame g(d, script, movie, "movie/op.wmv");
    START_OR_SKIP(d, g);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> blue_from, blue_until;
    bool red = false;
    int result = 1;
    for (const auto deadline = Clock::now() + 60s; result == 1 && Clock::now() < deadline;) {
        result = d.step(g.inst, 1.0 / 60);
        FrameBufferInfo frame{};
        if (result == 1 && d.frame_buffer_info(g.inst, &frame) == 1 && frame.pixels && frame.width > 0) {
            const uint8_t* px = frame.pixels + size_t(frame.height / 2) * frame.stride + size_t(frame.width / 2) * 4;
            const bool is_blue = px[2] > 150 && px[0] < 100, is_red = px[0] > 150 && px[2] < 100;
            red = red || is_red;
            if (is_blue && !blue_from) blue_from = Clock::now();
            if (!is_blue && blue_from && !blue_until) blue_until = Clock::now();
        }
        std::this_thread::sleep_for(5ms);
    }
    if (blue_from && !blue_until) blue_until = Clock::now();
    EXPECT_EQ(result, 0) << "the movie ended and the game exited: " << d.last_error(g.inst);
    EXPECT_TRUE(red) << "the movie's first pictures were shown";
    ASSERT_TRUE(blue_from) << "the last picture reached the host's frame";
    EXPECT_GE(*blue_until - *blue_from, 100ms) << "the last picture stayed for about its quarter second";
    d.destroy(g.inst);
    dlclose(lib);
}

// Steps the game as a host does, pulling its sound, until it exits (0) or `limit` passes (1).
int step_until_exit(const PluginDescriptor& d, NdInstance* inst, std::chrono::seconds limit) {
    int result = 1;
    std::vector<int16_t> audio(1470);  // 1/60 s of stereo at 44.1 kHz
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         result == 1 && std::chrono::steady_clock::now() < deadline;) {
        result = d.step(inst, 1.0 / 60);
        d.render_audio(inst, audio.data(), audio.size(), 735);
        std::this_thread::sleep_for(5ms);
    }
    return result;
}

// A 720p WMV movie made at test time and the plug-in loaded.
struct Movie720p : ::testing::Test {
    lumo::testing::TempDir clips;
    std::string movie;
    void* lib = nullptr;
    const PluginDescriptor* d = nullptr;

    void SetUp() override {
        if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
        movie = make_720p_wmv(clips.path());
        ASSERT_GT(movie.size(), 10000u);
        lib = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        d = reinterpret_cast<NdEnginePluginFn>(dlsym(lib, NDLUMO_EXPORT_DESCRIPTOR))();
    }
    void TearDown() override {
        if (lib) dlclose(lib);
    }
};

// A 720p WMV movie started by the script: the step that runs the start only posts the opening; the
// probe, the decoder's open and the first key picture's decode run on a movie worker (the line saying
// the movie is open comes from another thread than the start's and the host's), and the movie then
// plays to its end.
TEST_F(Movie720p, TheStepThatStartsItDoesNotPayItsOpening) {
    ScriptBuilder script = layer_movie_script("movie/op.wmv");
    MovieGame g(*d, script, movie, "movie/op.wmv");
    START_OR_SKIP(*d, g);
    EXPECT_EQ(step_until_exit(*d, g.inst, 120s), 0)
        << "the movie played to its end and the game exited: " << d->last_error(g.inst);
    const auto started_on = g.log.threads_of("Movie: path=movie/op.wmv");
    const auto opened_on = g.log.threads_of("movie/op.wmv is open");
    ASSERT_EQ(started_on.size(), 1u);
    ASSERT_EQ(opened_on.size(), 1u) << "the movie was opened once";
    EXPECT_NE(opened_on[0], started_on[0]) << "the start did not pay the opening";
    EXPECT_NE(opened_on[0], std::this_thread::get_id()) << "the host's step did not pay the opening";
    d->destroy(g.inst);
}

// The game is destroyed right after the step that started the movie, while the movie opens: the
// opening is waited for, no thread the engine started is left and nothing logs afterwards.
TEST_F(Movie720p, DestroyDuringItsOpeningJoinsEverything) {
    const std::vector<std::string> threads_before = threads_of_this_process();
    ScriptBuilder script = looping_movie_script("movie/op.wmv");
    MovieGame g(*d, script, movie, "movie/op.wmv");
    START_OR_SKIP(*d, g);
    for (int step = 0; step < 50 && g.log.threads_of("Movie: path=").empty(); ++step)
        ASSERT_EQ(d->step(g.inst, 0.016), 1) << d->last_error(g.inst);
    ASSERT_EQ(g.log.threads_of("Movie: path=").size(), 1u);
    destroy_and_expect_nothing_left(*d, g, threads_before);
}

// A WMV the engine cannot decode beside an MP4 of the same name: the player falls back to the MP4,
// opened off the host's step too, and the game sees the movie end.
TEST(PluginMovies, AWmvThatCannotBeOpenedFallsBackToTheMp4) {
    if (!lumo::testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    lumo::testing::TempDir clips;
    ASSERT_TRUE(lumo::testing::make_clip(clips.path() / "op.mp4", {.seconds = 0.4, .audio = false}));
    std::ifstream in(clips.path() / "op.mp4", std::ios::binary);
    const std::string mp4((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    void* lib = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const PluginDescriptor& d = *reinterpret_cast<NdEnginePluginFn>(dlsym(lib, NDLUMO_EXPORT_DESCRIPTOR))();
    ScriptBuilder script = layer_movie_script("movie/op.wmv");
    MovieGame g(d, script, std::string(4096, 'x'), "movie/op.wmv");
    ASSERT_TRUE(g.game.write("movie/op.mp4", std::string_view(mp4)).ok());
    START_OR_SKIP(d, g);
    EXPECT_EQ(step_until_exit(d, g.inst, 60s), 0) << d.last_error(g.inst);
    EXPECT_TRUE(g.log.threads_of("movie/op.wmv is open").empty());
    const auto opened_on = g.log.threads_of("movie/op.mp4 is open");
    ASSERT_EQ(opened_on.size(), 1u) << "the MP4 was played";
    EXPECT_NE(opened_on[0], std::this_thread::get_id());
    d.destroy(g.inst);
    dlclose(lib);
}

}  // namespace

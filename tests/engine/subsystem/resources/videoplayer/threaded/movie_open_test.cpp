/*
 * Checks how a movie path becomes a playing stream: the family chosen from the extension, the
 * errors and warnings of a failed or partial open, and the MP4 sound path. The fixture gives each
 * test its own game folder, seen through a Vfs, and a cache folder. Stream tests pass a config to
 * open_video_stream, then poll next_frame and is_finished. The sound tests at the end call
 * decode_mp4_audio or mp4_audio_thread directly on the test's own thread, so the result can be
 * read as soon as the call returns.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_open.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"
#include "engine/utils/logger.h"
#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;
// Log target compared exactly in the last test, so a line with the same text logged under another
// target does not count.
constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

// Little-endian read with no bounds check: the caller must know that at + 4 bytes exist. Each byte
// is widened before its shift, so a top byte of 0x80 or more does not shift into the sign bit of
// an int. Bytes 22 56 00 00 (hex) give 0x5622 = 22050.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Only a dot in the last path component counts, and not a leading one: "movie.wmv/op" and
// "movie/.hidden" have no extension. No extension and an unknown one such as .avi both fall to
// Mp4.
TEST(MovieOpen, FamilyFollowsTheExtensionInAnyCase) {
    struct Case {
        std::string_view path;
        MovieFamily family;
    };
    for (const Case& c : {Case{"Movie/OP.MPG", MovieFamily::Mpeg}, Case{"a/b.vob", MovieFamily::Mpeg},
                          Case{"x.Ts", MovieFamily::Mpeg}, Case{"op.WMV", MovieFamily::Wmv}, Case{"op.asf", MovieFamily::Wmv},
                          Case{"movie/op", MovieFamily::Mp4}, Case{"movie/op.MP4", MovieFamily::Mp4},
                          Case{"movie/.hidden", MovieFamily::Mp4}, Case{"movie/op.avi", MovieFamily::Mp4},
                          Case{"movie.wmv/op", MovieFamily::Mp4}, Case{"..", MovieFamily::Mp4}}) {
        EXPECT_EQ(movie_family(c.path), c.family) << c.path;
    }
}

// The folders are declared before vfs, so they are destroyed after it.
struct MovieOpenFiles : ::testing::Test {
    testing::TempDir game;
    testing::TempDir cache;
    Vfs vfs;
    MovieLocations where;
    // The Vfs root and the first path of where must be the same folder: tests write files through
    // game and then open them by a path relative to it.
    void SetUp() override {
        vfs = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game.path().string()))
                  .release_value();
        where = MovieLocations{game.path().string(), cache.path().string()};
    }
    // The config keeps a plain pointer to the fixture's vfs, so it and a stream opened from it
    // belong inside one test. A null audio is allowed.
    VideoStreamConfig config(std::string path, MovieMode mode, std::shared_ptr<audio_player::AudioBackend> audio) {
        VideoStreamConfig c;
        c.path = std::move(path);
        c.vfs = &vfs;
        c.audio = std::move(audio);
        c.mode = mode;
        c.width = 640;
        c.height = 480;
        return c;
    }
};

TEST_F(MovieOpenFiles, ACorruptMp4FailsWithTheOpenErrorAndStartsNothing) {
    // The length 28 is needed because the text starts with NUL bytes, which would otherwise end it
    // at once. The literal is split after \x18 because the f of ftyp is a hex digit and would join
    // the escape. The size field says 0x18 = 24 bytes, so the header box itself is well formed and
    // what follows is not.
    game.write("movie/bad.mp4", std::string("\0\0\0\x18" "ftypmp42 garbage garbage", 28));
    auto got = open_video_stream(config("movie/bad.mp4", MovieMode::LayerNoAudio, nullptr), where,
                                 h264::platform_decode_layer());
    ASSERT_FALSE(got.ok());
    // rfind(prefix, 0) == 0 means "starts with"; the demuxer's own reason after the prefix is left
    // open.
    EXPECT_EQ(got.error().to_string().rfind("VideoStream::open: open mp4 source for config: ", 0), 0u)
        << got.error().to_string();
}

// A WMV movie whose pictures cannot be decoded fails to open (the caller may try another file); an
// MPEG movie is only found corrupt by its picture thread, and ends without a picture.
TEST_F(MovieOpenFiles, ACorruptWmvFailsToOpenACorruptMpegShowsNothingAndEnds) {
    game.write("op.wmv", "x");
    // 300 bytes of 0x5a contain no 00 00 01 start code, so there is no picture to find.
    game.write("op.MPG", std::string(300, '\x5a'));
    utils::ScopedLogCapture logs;
    auto wmv = open_video_stream(config("op.wmv", MovieMode::LayerNoAudio, nullptr), where, h264::platform_decode_layer());
    ASSERT_FALSE(wmv.ok());
    EXPECT_EQ(wmv.error().to_string().rfind("VideoStream::open: WMV decode: AsfWmv2Decoder::open failed: ", 0), 0u)
        << wmv.error().to_string();
    for (std::string_view name : {"op.MPG"}) {
        auto got = open_video_stream(config(std::string(name), MovieMode::LayerNoAudio, nullptr), where,
                                     h264::platform_decode_layer());
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool finished = false;
        // The deadline turns a stream that never finishes into a failed check instead of a hung
        // test. Each poll must succeed with an empty optional: corrupt data is not reported as an
        // error here.
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            auto frame = (*got)->next_frame();
            ASSERT_TRUE(frame.ok());
            EXPECT_FALSE(frame->has_value()) << name;
            finished = (*got)->is_finished().value();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(finished) << name;
        (*got)->close();
    }
    // The capture spans both movies, so the count also shows that the WMV failure is logged once
    // and the MPEG adds no such line.
    EXPECT_EQ(logs->count_containing("WMV decode: AsfWmv2Decoder::open failed: "), 1u);
}

// The mode asks for sound but the backend is null; the open must still succeed. The warning is
// counted without waiting, so it has to be logged before open_video_stream returns.
TEST_F(MovieOpenFiles, ModalWithoutAnAudioEngineSkipsTheAudioWithAWarning) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    ASSERT_TRUE(testing::make_clip(game / "op.mp4", {.seconds = 0.2}));
    utils::ScopedLogCapture logs;
    auto got = open_video_stream(config("op.mp4", MovieMode::ModalWithAudio, nullptr), where,
                                 h264::platform_decode_layer());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(logs->count_containing("Movie audio skipped for op.mp4: no audio engine was given"), 1u);
    (*got)->close();
}

// Plays a stream until it finishes; returns the pictures handed out.
std::vector<MovieFrame> play_out(VideoStream& stream) {
    std::vector<MovieFrame> shown;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto f = stream.next_frame();
        // The picture is taken before is_finished is asked, so one handed out in the last round is
        // kept. A failed next_frame is passed over, while a failed is_finished ends the loop.
        if (f.ok() && f->has_value()) shown.push_back(std::move(**f));
        auto done = stream.is_finished();
        if (!done.ok() || *done) break;
        std::this_thread::sleep_for(5ms);
    }
    return shown;
}

TEST_F(MovieOpenFiles, AnMp4PlaysAtItsSizeAndPaceWithItsSoundStartingWithTheFirstFrame) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    ASSERT_TRUE(testing::make_clip(game / "movie/op.mp4", {.seconds = 1.0, .sample_rate = 22050, .channels = 1}));
    auto audio = std::make_shared<testing::MovieAudioRecorder>();
    auto got = open_video_stream(config("movie/op.mp4", MovieMode::ModalWithAudio, audio), where,
                                 h264::platform_decode_layer());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<MovieFrame> shown = play_out(**got);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(shown.empty());
    // The config asks for 640x480, yet an MP4 hands out pictures at the clip's own 64x48.
    for (const MovieFrame& f : shown) {
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 48u);
        EXPECT_EQ(f.rgba.size(), 64u * 48 * 4);
    }
    // The last of 25 pictures is due 24 x 40 ms = 960 ms after the first, which leaves 60 ms of
    // slack.
    EXPECT_GE(took, 900ms) << "25 pictures at 25 per second take about a second";
    const auto calls = audio->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("load 8192 bytes=", 0), 0u);
    EXPECT_EQ(calls[1], "play 8192 vol=1 pan=0 loop=0 fade=0");
    auto wav = audio->last_bytes();
    ASSERT_TRUE(wav && wav->size() > 44);
    EXPECT_EQ(u32_at(*wav, 24), 22050u);
    EXPECT_EQ((*wav)[22], 1);
    (*got)->close();
    // The calls are fetched again because the earlier list was taken before close.
    EXPECT_EQ(audio->calls().back(), "unload 8192");
}

TEST_F(MovieOpenFiles, Mp4AudioIsDecodedWholeWithTheTracksDeclaredFormat) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    ASSERT_TRUE(testing::make_clip(game / "a.mp4", {.seconds = 1.0, .sample_rate = 44100, .channels = 2}));
    ASSERT_TRUE(testing::make_clip(game / "silent.mp4", {.seconds = 0.2, .audio = false}));
    auto wav = decode_mp4_audio((game / "a.mp4").string());
    ASSERT_TRUE(wav.ok()) << wav.error().to_string();
    ASSERT_TRUE(wav->has_value());
    const auto& bytes = **wav;
    EXPECT_EQ(u32_at(bytes, 24), 44100u);
    EXPECT_EQ(bytes[22], 2);
    // Stereo 16-bit sound takes 4 bytes a frame, so one second is 44100 frames or 176400 bytes.
    // The tolerance of 2048 frames is about 46 ms.
    const uint32_t frames = u32_at(bytes, 40) / 4;
    EXPECT_NEAR(frames, 44100, 2048) << "about one second, the decoder drained";
    // The 44-byte header and the declared data size must account for the whole buffer, with
    // nothing after the samples.
    EXPECT_EQ(bytes.size(), 44 + size_t{u32_at(bytes, 40)});

    // A file without sound is a success holding an empty optional, which keeps it apart from a
    // file that failed to decode.
    auto none = decode_mp4_audio((game / "silent.mp4").string());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // The same clip decodes to roughly 176400 bytes, so a limit of 1000 must give an error, not a
    // shortened track.
    auto capped = decode_mp4_audio((game / "a.mp4").string(), 1000);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().to_string(), "decoded audio larger than 1000 bytes");

    // The callback answers false three times and true on the fourth call, so the test passes only
    // if the decoder keeps asking while it works.
    int asked = 0;
    auto cancelled = decode_mp4_audio((game / "a.mp4").string(), kMoviePcmLimit, [&] { return ++asked > 3; });
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().to_string(), "cancelled");
}

TEST_F(MovieOpenFiles, TheAudioThreadStopsQuietlyOnceTheMovieLetGo) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    ASSERT_TRUE(testing::make_clip(game / "a.mp4", {.seconds = 0.5}));
    utils::ScopedLogCapture logs;
    auto [tx, rx] = make_channel<MovieAudioMessage>(1);
    rx = MovieAudioReceiver();  // the movie closed before its audio was decoded
    mp4_audio_thread((game / "a.mp4").string(), std::move(tx), std::stop_token());
    EXPECT_EQ(logs->count_containing("Movie audio"), 0u);
}

TEST_F(MovieOpenFiles, TheAudioThreadSendsExactlyOneMessage) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    ASSERT_TRUE(testing::make_clip(game / "silent.mp4", {.seconds = 0.2, .audio = false}));
    game.write("corrupt.mp4", "not a movie at all");
    struct Case {
        std::string file;
        std::string_view log;
        utils::LogLevel level;
    };
    for (const Case& c : {Case{"silent.mp4", "Movie audio: no decodable audio track", utils::LogLevel::Info},
                          Case{"corrupt.mp4", "Movie audio decode failed: ", utils::LogLevel::Warn}}) {
        utils::ScopedLogCapture logs;
        auto [tx, rx] = make_channel<MovieAudioMessage>(1);
        mp4_audio_thread((game / c.file).string(), std::move(tx), std::stop_token());
        // The thread body has already returned, so try_recv needs no wait. A null wav is how the
        // movie learns that no sound will come.
        auto first = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<MovieAudioMessage>(first)) << c.file;
        EXPECT_EQ(std::get<MovieAudioMessage>(first).wav, nullptr);
        auto second = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<RecvStatus>(second));
        // Closed, not merely empty: the sender went away with the thread body, so a second message
        // can never follow.
        EXPECT_EQ(std::get<RecvStatus>(second), RecvStatus::Closed);
        bool logged = false;
        for (const auto& line : logs->lines())
            logged |= line.level == c.level && line.target == kTarget && line.message.rfind(c.log, 0) == 0;
        EXPECT_TRUE(logged) << c.file;
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

/*
 * Exercises WMV and MPEG playback from plane conversion up to whole streams. The WmvPictures tests
 * build small YuvFrames by hand and look at single RGBA bytes. The MovieThreads tests make real
 * clips with the ffmpeg tool in the fixture's game folder and either play them through
 * open_video_stream or call a sound thread body directly with a one-slot channel. In the direct
 * calls the message and the closed channel can be read right after the body returns. The close
 * test counts the threads of the process, so it must compare counts taken before the open and
 * after the close.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_open.h"
#include "engine/subsystem/resources/videoplayer/threaded/mpeg_threads.h"
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"
#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;

// Reads four bytes, lowest first, without a bounds check. In the WAV images below, offset 24 holds
// the sample rate and offset 40 the size of the sample data.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Chroma planes get w * h / 4 samples, rounded down: 4x4 gives 4 and 5x2 gives 2. An odd height
// can come out a row short (2x3 gives 1 sample), so the odd-height test sets its own planes.
wmv_decoder::YuvFrame flat_frame(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    wmv_decoder::YuvFrame f;
    f.width = w;
    f.height = h;
    f.y.assign(size_t{w} * h, y);
    f.u.assign(size_t{w} * h / 4, u);
    f.v.assign(size_t{w} * h / 4, v);
    return f;
}

TEST(WmvPictures, LimitedRangeLevelsBecomeBlackAndWhite) {
    struct Case {
        uint8_t y, u, v;
        std::array<uint8_t, 4> rgba;
    };
    // Luma 16 to 235 stretches to 0 to 255, and luma 0 clamps to black. For 81, 90, 240 the usual
    // BT.601 factors give red 1.164 x 65 + 1.596 x 112 = about 254, with green and blue near 0;
    // the tolerance of 1 absorbs the rounding.
    for (const Case& c : {Case{16, 128, 128, {0, 0, 0, 255}}, Case{235, 128, 128, {255, 255, 255, 255}},
                          Case{0, 128, 128, {0, 0, 0, 255}}, Case{81, 90, 240, {255, 0, 0, 255}}}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(yuv_frame_to_rgba(flat_frame(4, 4, c.y, c.u, c.v), 4, 4, out));
        ASSERT_EQ(out.size(), 64u);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.rgba[i], 1) << int(c.y) << " channel " << i;
    }
}

TEST(WmvPictures, SizesScaleByNearestSampleAndZeroMeansOne) {
    wmv_decoder::YuvFrame f = flat_frame(4, 2, 16, 128, 128);
    for (size_t i = 0; i < 4; ++i) f.y[i * 2] = 235;  // white columns 0 and 2 of both rows
    f.y[4] = 235, f.y[6] = 235;
    std::vector<uint8_t> same;
    ASSERT_TRUE(yuv_frame_to_rgba(f, 4, 2, same));
    for (size_t x = 0; x < 4; ++x) EXPECT_EQ(same[x * 4], x % 2 == 0 ? 255 : 0) << x;
    std::vector<uint8_t> doubled;
    ASSERT_TRUE(yuv_frame_to_rgba(f, 8, 4, doubled));
    // Reads the last row of the 8x4 picture, which comes from source row 1. Output column x takes
    // source column x / 2, so columns 4 and 5 show the white column 2.
    for (size_t x = 0; x < 8; ++x) EXPECT_EQ(doubled[(3 * 8 + x) * 4], (x / 2) % 2 == 0 ? 255 : 0) << x;
    std::vector<uint8_t> none;
    // A target of 0x0 is treated as 1x1 and yields a single pixel, the white top left one.
    ASSERT_TRUE(yuv_frame_to_rgba(f, 0, 0, none));
    EXPECT_EQ(none, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(WmvPictures, OddWidthsReadOnlyTheChromaTheyHaveAndShortPlanesAreRefused) {
    // Width 5, height 2: chroma rows of 2 samples, one row; column index 2 does not exist.
    wmv_decoder::YuvFrame f = flat_frame(5, 2, 128, 128, 128);
    ASSERT_EQ(f.u.size(), 2u);
    f.u[1] = 255;  // blue only from chroma column 1 (luma columns 2 to 4)
    std::vector<uint8_t> out;
    ASSERT_TRUE(yuv_frame_to_rgba(f, 5, 2, out));
    // Blue reaches 255 only through the raised chroma sample; luma 128 with neutral chroma gives
    // about 130. Column 4 would ask for chroma column 2 and must use column 1, the last one there
    // is.
    for (size_t x = 0; x < 5; ++x) EXPECT_EQ(out[x * 4 + 2] == 255, x >= 2) << x;
    // With one V sample left where two are needed, the conversion must return false and not read
    // past the plane.
    f.v.pop_back();
    EXPECT_FALSE(yuv_frame_to_rgba(f, 5, 2, out));
    EXPECT_FALSE(yuv_frame_to_rgba(wmv_decoder::YuvFrame{}, 2, 2, out)) << "no planes at all";
}

// An odd height: the last luma row takes the last chroma row when the planes hold it (as the decoders
// now hand it out), the row above when they end at height / 2 rows.
TEST(WmvPictures, AnOddHeightsLastRowTakesTheLastChromaRowThePlanesHold) {
    for (const size_t chroma_rows : {2u, 1u}) {
        wmv_decoder::YuvFrame f = flat_frame(2, 3, 128, 128, 128);
        f.u.assign(chroma_rows, 128);
        f.v.assign(chroma_rows, 128);
        f.u.back() = 255;  // the last chroma row is blue
        std::vector<uint8_t> out;
        ASSERT_TRUE(yuv_frame_to_rgba(f, 2, 3, out));
        // Each index is row * width * 4 + 2, the blue byte of the row's first pixel. Rows 0 and 1
        // share chroma row 0, so row 1 turns blue only when that single row is also the last one.
        const bool row1_blue = out[(1 * 2) * 4 + 2] == 255, row2_blue = out[(2 * 2) * 4 + 2] == 255;
        EXPECT_EQ(row2_blue, true) << chroma_rows << " chroma rows";
        EXPECT_EQ(row1_blue, chroma_rows == 1) << chroma_rows << " chroma rows";
    }
}

// Movie clips made by the ffmpeg tool: testsrc pictures with a sine tone.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// With video false both the picture input and its codec are left out, which gives a sound-only
// ASF. The folder is created first because ffmpeg does not create it.
bool make_wmv(const std::filesystem::path& out, int channels, bool video = true, int seconds = 1) {
    std::filesystem::create_directories(out.parent_path());
    return run(fmt::format("ffmpeg -nostdin -v error -y {} -f lavfi -i sine=frequency=440:sample_rate=22050:duration={} "
                           "-ac {} {} -c:a wmav2 -f asf '{}'",
                           video ? fmt::format("-f lavfi -i testsrc=size=64x48:rate=25:duration={}", seconds) : "",
                           seconds, channels, video ? "-c:v wmv2" : "", out.string()));
}

// MPEG-1 video (one second unless said); the MP2 sound is stereo, or its first half stereo and its
// second mono.
bool make_mpeg(const std::filesystem::path& out, bool mono_half, int seconds = 1) {
    std::filesystem::create_directories(out.parent_path());
    const auto dir = out.parent_path();
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
    std::string audio;
    // The two MP2 halves are joined as bytes and copied without encoding again, so the channel
    // mode really changes in the middle of the stream; an encoder would have made it uniform. The
    // sound is 0.5 + 0.5 seconds whatever seconds says.
    if (mono_half) {
        if (!run(fmt::format("ffmpeg -nostdin -v error -y {}0.5 -ac 2 -c:a mp2 -f mp2 '{}'", tone,
                             (dir / "stereo.mp2").string())) ||
            !run(fmt::format("ffmpeg -nostdin -v error -y {}0.5 -ac 1 -c:a mp2 -f mp2 '{}'", tone,
                             (dir / "mono.mp2").string())))
            return false;
        audio = fmt::format("-f mp3 -i 'concat:{}|{}' -c:a copy", (dir / "stereo.mp2").string(),
                            (dir / "mono.mp2").string());
    } else {
        audio = tone + std::to_string(seconds) + " -ac 2 -c:a mp2";
    }
    return run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration={} {} "
                           "-c:v mpeg1video -f mpeg '{}'",
                           seconds, audio, out.string()));
}

struct MovieThreads : ::testing::Test {
    testing::TempDir game;
    testing::TempDir cache;
    Vfs vfs;
    MovieLocations where;
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests of this fixture need
        // no check of their own and never see the unset vfs.
        if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
        vfs = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game.path().string()))
                  .release_value();
        where = MovieLocations{game.path().string(), cache.path().string()};
    }
    VideoStreamConfig config(std::string path, std::shared_ptr<audio_player::AudioBackend> audio, int w, int h) {
        VideoStreamConfig c;
        c.path = std::move(path);
        c.vfs = &vfs;
        // The mode must be chosen before audio is moved from on the next line; afterwards the
        // pointer is null and every config would come out as LayerNoAudio.
        c.mode = audio ? MovieMode::ModalWithAudio : MovieMode::LayerNoAudio;
        c.audio = std::move(audio);
        c.width = w;
        c.height = h;
        return c;
    }
    // A failed open leaves this empty, so callers have to check the number of frames before they
    // use front().
    struct Played {
        std::vector<MovieFrame> frames;
        std::chrono::steady_clock::duration took{};
    };
    // Opens, polls and closes one stream. It uses EXPECT and an early return because ASSERT can
    // only be used in functions that return void. The clock starts after the open, so the time
    // spent opening does not help a stream that plays too fast.
    Played play(const VideoStreamConfig& c) {
        Played played;
        auto got = open_video_stream(c, where, h264::platform_decode_layer());
        EXPECT_TRUE(got.ok()) << got.error().to_string();
        if (!got.ok()) return played;
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < t0 + 20s) {
            auto f = (*got)->next_frame();
            if (f.ok() && f->has_value()) played.frames.push_back(std::move(**f));
            auto done = (*got)->is_finished();
            if (!done.ok() || *done) break;
            std::this_thread::sleep_for(5ms);
        }
        // Taken before close, so the wait for the movie's threads is not counted as playing time.
        played.took = std::chrono::steady_clock::now() - t0;
        (*got)->close();
        return played;
    }
};

TEST_F(MovieThreads, WmvAndMpegPlayAtTheTargetSizeAndPaceWithTheirSound) {
    ASSERT_TRUE(make_wmv(game / "movie/op.wmv", 1));
    ASSERT_TRUE(make_mpeg(game / "movie/op.mpg", false));
    struct Case {
        std::string path;
        int width, height;
        uint32_t rate;
        uint8_t channels;
    };
    // Each clip plays once at its own size and once scaled; WMV and MPEG pictures must come at the
    // size the config asks for.
    for (const Case& c : {Case{"movie/op.wmv", 64, 48, 22050, 1}, Case{"movie/op.wmv", 128, 96, 22050, 1},
                          Case{"movie/op.mpg", 64, 48, 44100, 2}, Case{"movie/op.mpg", 160, 100, 44100, 2}}) {
        SCOPED_TRACE(fmt::format("{} at {}x{}", c.path, c.width, c.height));
        auto audio = std::make_shared<testing::MovieAudioRecorder>();
        Played played = play(config(c.path, audio, c.width, c.height));
        ASSERT_GE(played.frames.size(), 10u);
        for (const MovieFrame& f : played.frames) {
            EXPECT_EQ(f.width, uint32_t(c.width));
            EXPECT_EQ(f.height, uint32_t(c.height));
            ASSERT_EQ(f.rgba.size(), size_t(c.width) * c.height * 4);
        }
        // The reference is decoded at 64x48, so only the unscaled runs can be compared with it.
        if (c.width == 64) {
            // The first picture as the ffmpeg tool decodes it.
            auto reference = testing::reference_rgba_frames(game / c.path, 64, 48);
            ASSERT_TRUE(reference && !reference->empty());
            // 28 dB stands for a root mean square error of about 10 levels out of 255: close
            // enough to prove the right picture, loose enough for small differences in decoding
            // and color conversion.
            EXPECT_GT(testing::rgba_psnr(played.frames.front().rgba, reference->front()), 28.0);
        }
        EXPECT_GE(played.took, 850ms) << "25 pictures a second for a second";
        const auto calls = audio->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].rfind("load 8192 bytes=", 0), 0u);
        EXPECT_EQ(calls[1], "play 8192 vol=1 pan=0 loop=0 fade=0");
        auto wav = audio->last_bytes();
        ASSERT_TRUE(wav && wav->size() > 44);
        EXPECT_EQ(u32_at(*wav, 24), c.rate);
        EXPECT_EQ((*wav)[22], c.channels);
        // Bytes / 2 per sample / channels / rate: 176400 / 2 / 2 / 44100 = 1.0. The slack of 0.15
        // s allows for padding added by the codecs.
        const double seconds = double(u32_at(*wav, 40)) / 2 / c.channels / c.rate;
        EXPECT_NEAR(seconds, 1.0, 0.15);
    }
}

TEST_F(MovieThreads, MpegSoundThatTurnsMonoKeepsOnlyTheStereoPart) {
    ASSERT_TRUE(make_mpeg(game / "turn.mpg", true));
    auto [tx, rx] = make_channel<MovieAudioMessage>(1);
    mpeg_audio_thread((game / "turn.mpg").string(), std::move(tx), ffmpeg_mpa_facility(), std::stop_token());
    auto got = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<MovieAudioMessage>(got));
    const auto& wav = std::get<MovieAudioMessage>(got).wav;
    ASSERT_TRUE(wav);
    EXPECT_EQ((*wav)[22], 2);
    // Four bytes a stereo frame, so half a second is 88200 bytes. Mono samples read as stereo
    // pairs would add 0.25 s and give 0.75, outside the tolerance of 0.1.
    const double seconds = double(u32_at(*wav, 40)) / 4 / 44100;
    EXPECT_NEAR(seconds, 0.5, 0.1) << "the mono half is skipped, not read as stereo";
    // The pictures keep their own pace.
    Played played = play(config("turn.mpg", nullptr, 64, 48));
    EXPECT_GE(played.frames.size(), 10u);
    EXPECT_GE(played.took, 850ms);
}

TEST_F(MovieThreads, SoundThreadsSayNoAudioWhenThereIsNone) {
    ASSERT_TRUE(run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=0.3 "
                                "-c:v mpeg2video -f mpeg2video '{}'",
                                (game / "raw.m2v").string())));
    game.write("bad.wmv", "not an asf file");
    struct Case {
        std::string file;
        // A plain function pointer: wmv_audio_thread fits it directly, and the mpeg lambda
        // converts to it only as long as it captures nothing.
        void (*body)(std::string, MovieAudioSender, std::stop_token);
        std::string_view log;
    };
    auto mpeg = [](std::string p, MovieAudioSender s, std::stop_token stop) {
        mpeg_audio_thread(std::move(p), std::move(s), ffmpeg_mpa_facility(), std::move(stop));
    };
    // One file without a sound track, two that do not exist and one that is not ASF: all four must
    // end the same way for the movie.
    for (const Case& c : {Case{"raw.m2v", mpeg, "Movie audio: no decodable audio track"},
                          Case{"missing.mpg", mpeg, "mpeg audio: open failed: "},
                          Case{"bad.wmv", wmv_audio_thread, "wmv audio: decoder open failed: "},
                          Case{"missing.wmv", wmv_audio_thread, "wmv audio: open failed: "}}) {
        utils::ScopedLogCapture logs;
        auto [tx, rx] = make_channel<MovieAudioMessage>(1);
        c.body((game / c.file).string(), std::move(tx), std::stop_token());
        auto got = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<MovieAudioMessage>(got)) << c.file;
        EXPECT_EQ(std::get<MovieAudioMessage>(got).wav, nullptr) << c.file;
        // A closed channel after the null message proves that exactly one message was sent.
        EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Closed) << c.file;
        EXPECT_EQ(logs->count_containing(c.log), 1u) << c.file;
        // A failed open logs its own reason and then this general line. For raw.m2v both checks
        // count the same single line.
        EXPECT_EQ(logs->count_containing("Movie audio: no decodable audio track"), 1u) << c.file;
    }
    // A raw video stream has no times: every picture is sent with time 0 and the stream shows one.
    Played played = play(config("raw.m2v", nullptr, 64, 48));
    EXPECT_GE(played.frames.size(), 1u);
}

TEST_F(MovieThreads, AnAsfWithoutPicturesFailsToOpenWithTheDecodersReason) {
    // The file is a valid ASF with a sound track, so the open fails for want of a video stream and
    // not because the container is unreadable.
    ASSERT_TRUE(make_wmv(game / "sound.asf", 2, false));
    utils::ScopedLogCapture logs;
    auto got = open_video_stream(config("sound.asf", nullptr, 64, 48), where, h264::platform_decode_layer());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string().rfind("VideoStream::open: WMV decode: AsfWmv2Decoder::open failed: ", 0), 0u)
        << got.error().to_string();
    EXPECT_EQ(logs->count_containing("WMV decode: AsfWmv2Decoder::open failed: "), 1u);
    EXPECT_EQ(logs->count_containing("No supported WMV1/WMV2/WMV3/WVC1 video stream found"), 1u);
}

// A thread is started and joined first: a runtime that starts a thread of its own with the process's
// first thread (ThreadSanitizer does) is then counted before and after alike.
size_t threads_of_this_process() {
    std::thread([] {}).join();
    // Linux lists one entry per live thread in /proc/self/task; the distance between the iterators
    // counts them, the calling thread included.
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Closing a movie stops its threads and waits for them, the picture thread waiting for room in a full
// channel and the audio thread still decoding a long sound track alike: nothing of the movie runs or
// logs after close.
TEST_F(MovieThreads, ClosingAMovieEndsAndJoinsEveryThreadOfIt) {
    // Thirty seconds of movie make sure that the threads still have work left when close comes
    // after 300 ms.
    ASSERT_TRUE(make_mpeg(game / "op.mpg", false, 30));
    ASSERT_TRUE(make_wmv(game / "op.wmv", 1, true, 30));
    for (std::string_view name : {"op.mpg", "op.wmv"}) {
        utils::ScopedLogCapture logs;
        const size_t threads_before = threads_of_this_process();
        auto stream = open_video_stream(config(std::string(name), std::make_shared<testing::MovieAudioRecorder>(), 32, 24),
                                        where, h264::platform_decode_layer());
        ASSERT_TRUE(stream.ok()) << stream.error().to_string();
        std::this_thread::sleep_for(300ms);  // two pictures fill the channel; the thread waits
        const auto t0 = std::chrono::steady_clock::now();
        (*stream)->close();
        // The limit is far below the time left in the movie, so a close that let it play to the
        // end would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << name;
        EXPECT_EQ(threads_of_this_process(), threads_before) << name << ": the movie's threads have ended";
        // The count is taken after close and compared again 50 ms later, so a thread that outlived
        // the close and still logged would show up.
        const size_t lines = logs->lines().size();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(logs->lines().size(), lines) << name << ": nothing logs after close";
    }
}

// The movie's sound runs the decoder library's one whole-track loop: a refused media object becomes
// silence and the movie keeps its sound.
TEST_F(MovieThreads, WmvSoundWithARefusedObjectKeepsPlaying) {
    ASSERT_TRUE(make_wmv(game / "damaged.wmv", 2));
    auto bytes = testing::read_file_bytes(game / "damaged.wmv");
    ASSERT_TRUE(wma_test::damage_object(bytes, 8));
    // The damaged bytes go back to the file and also into the memory source, so the thread and the
    // library decode the same input.
    game.write("damaged.wmv", bytes);
    lumo::utils::MemorySource source(bytes);
    auto library = wmv_decoder::wma::decode_wma_file(source, size_t{1} << 24);
    ASSERT_TRUE(library.ok());
    // Proves that the damage took effect; without it the length check at the end would also pass
    // on an intact clip.
    ASSERT_EQ(library->report.refused_objects, 1u);
    auto [tx, rx] = make_channel<MovieAudioMessage>(1);
    wmv_audio_thread((game / "damaged.wmv").string(), std::move(tx), std::stop_token());
    auto got = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<MovieAudioMessage>(got));
    const auto& wav = std::get<MovieAudioMessage>(got).wav;
    ASSERT_TRUE(wav);
    // Samples are 16-bit, hence two bytes each. Equal sizes show that the refused object still
    // takes up its time in the movie's sound; dropping it would shorten the track. Only the length
    // is compared, not the samples.
    EXPECT_EQ(u32_at(*wav, 40), library->samples.size() * 2);
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

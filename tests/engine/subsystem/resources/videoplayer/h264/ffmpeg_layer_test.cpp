/*
 * Drives the H.264 decode layer over clips that are generated, cut short or moved to another
 * container in a temporary directory, and checks the pictures that come out of its channel. Most
 * tests go through decode_all, which decodes on the calling thread and empties the channel
 * afterwards. The back-pressure test runs the decoder in a MovieWorker instead, with room for only
 * two pictures. Tests that need a generated clip skip when the ffmpeg tool is absent.
 */
#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"

#include "engine/subsystem/resources/videoplayer/movie_worker.h"
#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::h264 {
namespace {

using namespace std::chrono_literals;

struct Decoded {
    std::vector<MoviePicture> frames;
};

// Runs the decode loop on this thread, into a channel large enough for every picture.
Decoded decode_all(const std::string& path) {
    // Decoding and draining share one thread, so a send that waited for room here would never
    // return. The longest clip in these tests gives 25 pictures, far below the capacity.
    auto [tx, rx] = make_channel<MoviePicture>(1000);
    FfmpegDecodeLayer layer;
    // A default stop_token has no stop state, so no stop can be requested and decode must return
    // by itself.
    layer.decode(path, tx, kMovieDecodeSettings, std::stop_token());
    Decoded out;
    for (;;) {
        auto got = rx.try_recv();
        auto* msg = std::get_if<MoviePicture>(&got);
        // Any status in place of a picture ends the loop. decode has already returned, so an empty
        // channel will not fill again.
        if (!msg) break;
        out.frames.push_back(std::move(*msg));
    }
    return out;
}

TEST(FfmpegLayer, PicturesMatchTheReferenceDecoderInOrderAndTime) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    const auto clip = dir / "clip.mp4";
    ASSERT_TRUE(testing::make_clip(clip, {.seconds = 1.0, .audio = false}));
    auto reference = testing::reference_rgba_frames(clip, 64, 48);
    ASSERT_TRUE(reference.has_value());

    FfmpegDecodeLayer layer;
    auto info = layer.open_source(clip.string());
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);

    Decoded got = decode_all(clip.string());
    ASSERT_EQ(got.frames.size(), reference->size());
    // One second at 40 ms a picture gives 25 pictures, the last (index 24) at 960000 us.
    ASSERT_EQ(got.frames.size(), 25u);
    for (size_t i = 0; i < got.frames.size(); ++i) {
        const auto& f = got.frames[i];
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 48u);
        EXPECT_EQ(f.time_us, static_cast<int64_t>(i) * 40000) << i;
        // PSNR lets small rounding differences between the two decoders' colours pass, where
        // comparing bytes would not.
        EXPECT_GT(testing::rgba_psnr(f.rgba, (*reference)[i]), 35.0) << "picture " << i;
    }
}

TEST(FfmpegLayer, CorruptOrMissingFilesEndTheThreadCleanly) {
    testing::TempDir dir;
    const auto bad = dir.write("bad.mp4", std::string(300, '\x42'));
    FfmpegDecodeLayer layer;
    // The first path exists but holds 300 equal bytes, the second was never created. decode
    // reports no error to its caller here, so failure shows only as an empty list of pictures.
    for (const std::string& path : {bad.string(), (dir / "absent.mp4").string()}) {
        EXPECT_FALSE(layer.open_source(path).ok()) << path;
        Decoded got = decode_all(path);
        EXPECT_TRUE(got.frames.empty()) << path;
    }
}

TEST(FfmpegLayer, ATruncatedClipGivesItsLeadingPicturesOrNone) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "clip.mp4", {.seconds = 1.0, .audio = false}));
    auto bytes = testing::read_file_bytes(dir / "clip.mp4");
    // The cuts keep half the clip, all but its last 7 bytes, and a 64-byte start. How many
    // pictures survive depends on where the cut falls, so only the upper bound is checked.
    for (size_t keep : {bytes.size() / 2, bytes.size() - 7, size_t{64}}) {
        const auto cut = dir.write("cut.mp4", std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep)));
        Decoded got = decode_all(cut.string());
        EXPECT_LE(got.frames.size(), 25u);
    }
}

// One back-pressure rule for every movie: a picture thread whose channel is full waits for room (no
// picture is dropped, none is copied), and its stop ends the wait.
TEST(FfmpegLayer, AFullChannelMakesTheDecoderWaitAndItsStopEndsTheWait) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "clip.mp4", {.seconds = 0.6, .audio = false}));
    for (bool stop_early : {false, true}) {
        auto [tx, rx] = make_channel<MoviePicture>(2);
        // The closure takes the only sender. When the body ends that sender goes with it, and the
        // resulting Closed status is what ends the receive loop below.
        auto worker = MovieWorker::start([path = (dir / "clip.mp4").string(), tx = std::move(tx)](std::stop_token stop) mutable {
            platform_decode_layer().decode(path, tx, kMovieDecodeSettings, std::move(stop));
        });
        ASSERT_TRUE(worker.ok());
        std::this_thread::sleep_for(200ms);  // the channel is full; the thread waits
        // rx is still alive here, so the wait can end only through the stop and not through a lost
        // receiver. A decoder that ignored the stop would hang in join.
        if (stop_early) {
            worker->request_stop();
            worker->join();
            EXPECT_EQ(worker->failure(), nullptr);
            continue;
        }
        std::vector<int64_t> times;
        // The deadline turns a stuck decoder into a wrong picture count instead of a test that
        // never ends.
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            auto got = rx.try_recv();
            if (auto* picture = std::get_if<MoviePicture>(&got)) {
                times.push_back(picture->time_us);
            } else if (std::get<RecvStatus>(got) == RecvStatus::Closed) {
                break;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        // 0.6 s at 40 ms a picture is 15 pictures, well over the capacity of 2, so the decoder has
        // to wait for room.
        ASSERT_EQ(times.size(), 15u) << "every picture arrived, none was dropped while the channel was full";
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], int64_t(i) * 40000);
    }
}

// The MP4 family's demuxer only: an H.264 track in another container is refused, whatever the name.
TEST(FfmpegLayer, OnlyTheMp4DemuxerFamilyOpensAMovie) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "real.mp4", {.seconds = 0.2, .audio = false}));
    const auto other = dir / "other.mp4";
    // The stream is copied without re-encoding and the output keeps an .mp4 name, so the
    // container's content is the only thing that can cause the refusal. The single quotes keep the
    // shell from splitting the paths.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (dir / "real.mp4").string() +
                           "' -c copy -f matroska '" + other.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    FfmpegDecodeLayer layer;
    EXPECT_TRUE(layer.open_source((dir / "real.mp4").string()).ok());
    auto refused = layer.open_source(other.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(decode_all(other.string()).frames.empty());
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::h264

#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"

#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::resources::videoplayer::h264 {
namespace {

using namespace std::chrono_literals;

struct Decoded {
    std::vector<Mp4FrameMessage> frames;
    bool finished = false;
};

// Runs the decode loop without pacing on this thread, into a channel large enough for every picture.
Decoded decode_all(const std::string& path, bool stop_first = false) {
    auto [tx, rx] = make_channel<Mp4FrameMessage>(1000);
    auto stop = std::make_shared<std::atomic<bool>>(stop_first);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    DecodeSettings settings = kMovieDecodeSettings;
    run_decode(path, tx, settings, stop, finished, false);
    Decoded out;
    out.finished = finished->load();
    for (;;) {
        auto got = rx.try_recv();
        auto* msg = std::get_if<Mp4FrameMessage>(&got);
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
    EXPECT_TRUE(got.finished);
    ASSERT_EQ(got.frames.size(), reference->size());
    ASSERT_EQ(got.frames.size(), 25u);
    for (size_t i = 0; i < got.frames.size(); ++i) {
        const auto& f = got.frames[i];
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 48u);
        EXPECT_EQ(f.time_us, static_cast<int64_t>(i) * 40000) << i;
        EXPECT_GT(testing::rgba_psnr(f.rgba, (*reference)[i]), 35.0) << "picture " << i;
    }
}

TEST(FfmpegLayer, CorruptOrMissingFilesEndTheThreadCleanly) {
    testing::TempDir dir;
    const auto bad = dir.write("bad.mp4", std::string(300, '\x42'));
    FfmpegDecodeLayer layer;
    for (const std::string& path : {bad.string(), (dir / "absent.mp4").string()}) {
        EXPECT_FALSE(layer.open_source(path).ok()) << path;
        Decoded got = decode_all(path);
        EXPECT_TRUE(got.finished) << path;
        EXPECT_TRUE(got.frames.empty()) << path;
    }
}

TEST(FfmpegLayer, ATruncatedClipGivesItsLeadingPicturesOrNone) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "clip.mp4", {.seconds = 1.0, .audio = false}));
    auto bytes = testing::read_file_bytes(dir / "clip.mp4");
    for (size_t keep : {bytes.size() / 2, bytes.size() - 7, size_t{64}}) {
        const auto cut = dir.write("cut.mp4", std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep)));
        Decoded got = decode_all(cut.string());
        EXPECT_TRUE(got.finished);
        EXPECT_LE(got.frames.size(), 25u);
    }
}

TEST(FfmpegLayer, TheStopFlagEndsThePacedThreadAndTheHandleJoinsIt) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "long.mp4", {.seconds = 2.0, .audio = false}));
    FfmpegDecodeLayer layer;
    auto [tx, rx] = make_channel<Mp4FrameMessage>(8);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = layer.start((dir / "long.mp4").string(), std::move(tx), kMovieDecodeSettings, stop, finished);
    {
        DecoderHandle handle(std::move(rx), stop, finished, std::move(thread), 64, 48);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(handle.finished()) << "real-time pacing keeps a 2 s clip going";
    }  // the handle stops and joins the thread
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(finished->load());
}

TEST(FfmpegLayer, PacingDropsPicturesWhenTheChannelIsFull) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "clip.mp4", {.seconds = 0.6, .audio = false}));
    auto [tx, rx] = make_channel<Mp4FrameMessage>(2);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    run_decode((dir / "clip.mp4").string(), tx, kMovieDecodeSettings, stop, finished, false);
    EXPECT_TRUE(finished->load());
    int received = 0;
    while (std::holds_alternative<Mp4FrameMessage>(rx.try_recv())) ++received;
    EXPECT_EQ(received, 2) << "nobody read the channel: the rest were dropped, not waited for";
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::h264

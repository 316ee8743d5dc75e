// The WMV picture thread's display order: the reordering of decoded pictures on its own, and a real
// WVC1 movie with B pictures through the thread against the ffmpeg tool's decode.
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"

#include "engine/subsystem/resources/videoplayer/movie_worker.h"
#include "tests/support/asf_builder.h"
#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Decoded {
    char name;  // which picture, carried in the frame's width
    bool reference;
    uint32_t time;
};

std::string shown_text(const std::optional<wmv_decoder::AsfVideoFrame>& f) {
    return f ? fmt::format("{}@{} ", char(f->frame.width), f->presentation_time) : "";
}

TEST(WmvDisplayOrder, AnchorsWaitForTheNextAnchorAndTimesRiseInOrder) {
    struct Case {
        const char* name;
        std::vector<Decoded> decoded;  // in decoding order, with the objects' times
        std::string shown;             // in display order, with the times they are shown at
    };
    const Case cases[] = {
        {"I P B B P B B, objects timed in decoding order",
         {{'I', true, 0}, {'P', true, 120}, {'a', false, 160}, {'b', false, 200}, {'Q', true, 240},
          {'c', false, 280}, {'d', false, 320}},
         "I@0 a@120 b@160 P@200 c@240 d@280 Q@320 "},
        {"no B pictures: order and times kept", {{'I', true, 0}, {'P', true, 40}, {'Q', true, 80}},
         "I@0 P@40 Q@80 "},
        {"the stream ends on a B picture: the last anchor follows it",
         {{'I', true, 0}, {'P', true, 80}, {'a', false, 120}}, "I@0 a@80 P@120 "},
        {"a B picture before any anchor shows at once",
         {{'a', false, 0}, {'I', true, 40}, {'b', false, 80}}, "a@0 b@40 I@80 "},
        {"equal times stay equal", {{'I', true, 0}, {'P', true, 0}, {'a', false, 0}}, "I@0 a@0 P@0 "},
        {"nothing decoded", {}, ""},
    };
    for (const Case& c : cases) {
        WmvDisplayOrder order;
        std::string shown;
        for (const Decoded& d : c.decoded) {
            wmv_decoder::AsfVideoFrame f;
            f.frame.width = uint32_t(d.name);
            f.presentation_time = d.time;
            f.reference = d.reference;
            shown += shown_text(order.push(std::move(f)));
        }
        shown += shown_text(order.finish());
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_FALSE(order.finish().has_value()) << c.name << ": finished twice";
    }
}

// The WVC1 sample with B pictures through the picture thread at its own size: every picture sent
// equals the ffmpeg tool's decode in display order (converted to RGBA the same way), the last one
// included, and the times are the media objects' times (as the ffprobe tool lists them) in
// increasing order.
TEST(WmvPictureThread, BPicturesAreSentInDisplayOrderWithRisingTimes) {
    if (!testing::have_tool("ffmpeg") || !testing::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg tool absent";
    const fs::path file = testing::shared_dir() / "media-samples" / "wvc1_ap_512x288_bframes_wmapro_ladybug.wmv";
    if (!fs::exists(file)) GTEST_SKIP() << "missing " << file;
    const uint32_t w = 512, h = 288;
    const size_t luma = size_t{w} * h, size = luma * 3 / 2;
    const auto ref = testing::run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + testing::shell_quote(file) +
                                          " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    const auto listed = testing::run_command("ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 " +
                                             testing::shell_quote(file));
    ASSERT_TRUE(ref && listed);
    ASSERT_EQ(ref->size() % size, 0u);
    std::vector<uint32_t> times;
    std::istringstream lines(*listed);
    for (uint32_t t; lines >> t;) times.push_back(t);
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), ref->size() / size);

    auto [tx, rx] = make_channel<MoviePicture>(2);
    auto opened = open_wmv_pictures(file.string());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto thread = MovieWorker::start([d = opened.release_value(), tx = std::move(tx), w, h](std::stop_token stop) mutable {
        wmv_video_thread(std::move(d), std::move(tx), std::move(stop), w, h);
    });
    ASSERT_TRUE(thread.ok());
    size_t k = 0;
    std::vector<size_t> differing;
    std::vector<uint8_t> expected;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = rx.try_recv();
        if (auto* status = std::get_if<RecvStatus>(&got)) {
            if (*status == RecvStatus::Closed) break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto& message = std::get<MoviePicture>(got);
        ASSERT_LT(k, times.size()) << "more pictures than objects";
        EXPECT_EQ(message.time_us, int64_t{times[k]} * 1000) << "picture " << k;
        const auto* planes = reinterpret_cast<const uint8_t*>(ref->data()) + k * size;
        wmv_decoder::YuvFrame reference_frame;
        reference_frame.width = w;
        reference_frame.height = h;
        reference_frame.y.assign(planes, planes + luma);
        reference_frame.u.assign(planes + luma, planes + luma + luma / 4);
        reference_frame.v.assign(planes + luma + luma / 4, planes + size);
        ASSERT_TRUE(yuv_frame_to_rgba(reference_frame, w, h, expected));
        if (message.rgba != expected) differing.push_back(k);
        ++k;
    }
    thread->join();
    EXPECT_EQ(thread->failure(), nullptr);
    EXPECT_EQ(k, times.size()) << "every picture sent, the last anchor too";
    EXPECT_TRUE(differing.empty()) << differing.size() << " pictures differ, the first " << (differing.empty() ? 0 : differing.front());
}

// Two seconds of 64x48 WMV2 pictures, a key picture every 10, made by the ffmpeg tool.
std::optional<std::vector<uint8_t>> wmv2_clip(const fs::path& out) {
    if (!testing::run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
                              "-c:v wmv2 -g 10 -f asf " + testing::shell_quote(out) + " >/dev/null 2>&1"))
        return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The pictures the thread sends for the file at its own size, until it ends.
std::vector<MoviePicture> thread_pictures(const fs::path& file) {
    std::vector<MoviePicture> out;
    auto opened = open_wmv_pictures(file.string());
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return out;
    auto [tx, rx] = make_channel<MoviePicture>(2);
    auto thread = MovieWorker::start([d = opened.release_value(), tx = std::move(tx)](std::stop_token stop) mutable {
        wmv_video_thread(std::move(d), std::move(tx), std::move(stop), 64, 48);
    });
    for (const auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
        auto got = rx.try_recv();
        if (auto* picture = std::get_if<MoviePicture>(&got)) out.push_back(std::move(*picture));
        else if (std::get<RecvStatus>(got) == RecvStatus::Closed) break;
        else std::this_thread::sleep_for(1ms);
    }
    return out;
}

// One damaged P picture: it and the pictures predicted from it are passed over (the picture before
// stays on screen), play goes on at the next key picture, and the movie's last picture is the ffmpeg
// tool's last picture of the undamaged clip.
TEST(WmvPictureThread, ADamagedPictureIsPassedOverAndPlayGoesOnToTheEnd) {
    if (!testing::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    auto clip = wmv2_clip(dir.path() / "clean.wmv");
    ASSERT_TRUE(clip);
    const auto spans = testing::asf_video_object_spans(*clip);
    ASSERT_EQ(spans.size(), 50u);
    ASSERT_TRUE(spans[20].key && !spans[13].key && spans[13].offset != std::string::npos);
    std::vector<uint8_t> damaged = *clip;
    std::mt19937 random(42);  // bytes that leave the picture's coefficients unreadable
    for (size_t i = 1; i < spans[13].size; ++i) damaged[spans[13].offset + i] = uint8_t(random());
    write_file(dir.path() / "damaged.wmv", damaged);

    auto check = wmv_decoder::AsfWmv2Decoder::open((dir.path() / "damaged.wmv").string());
    ASSERT_TRUE(check.ok());
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) refused = check.value().next_frame().is_error();
    ASSERT_TRUE(refused && check.value().picture_damaged()) << "the damage is one the codec refuses";

    const auto pictures = thread_pictures(dir.path() / "damaged.wmv");
    std::vector<int64_t> times;
    for (const auto& p : pictures) times.push_back(p.time_us / 40000);
    std::vector<int64_t> expected;
    for (int64_t k = 0; k < 50; ++k)
        if (k < 13 || k >= 20) expected.push_back(k);
    EXPECT_EQ(fmt::format("{}", fmt::join(times, " ")), fmt::format("{}", fmt::join(expected, " ")));

    const auto clean = thread_pictures(dir.path() / "clean.wmv");
    ASSERT_EQ(clean.size(), 50u);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back().rgba, clean.back().rgba) << "the pictures after the next key picture are whole";
}

// A first key picture the codec cannot decode (a WMV2 J-type picture: the ffmpeg tool makes none, so
// the picture header's J-type bit is set in a clip it made) fails the opening, so the caller can try
// the movie's other file.
TEST(WmvPictureThread, AFirstKeyPictureTheCodecRefusesFailsTheOpening) {
    if (!testing::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir dir;
    auto clip = wmv2_clip(dir.path() / "clean.wmv");
    ASSERT_TRUE(clip);
    const auto spans = testing::asf_video_object_spans(*clip);
    ASSERT_FALSE(spans.empty());
    ASSERT_TRUE(spans[0].key && spans[0].offset != std::string::npos);
    (*clip)[spans[0].offset + 1] |= 0x04;  // the bit after the I picture's quantiser
    write_file(dir.path() / "jtype.wmv", *clip);
    auto opened = open_wmv_pictures((dir.path() / "jtype.wmv").string());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().to_string().find("J-type"), std::string::npos) << opened.error().to_string();
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

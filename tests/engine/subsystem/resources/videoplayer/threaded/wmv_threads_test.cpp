// The WMV picture thread's display order: the reordering of decoded pictures on its own, and a real
// WVC1 movie with B pictures through the thread against the ffmpeg tool's decode.
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"

#include "engine/subsystem/resources/videoplayer/movie_worker.h"
#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

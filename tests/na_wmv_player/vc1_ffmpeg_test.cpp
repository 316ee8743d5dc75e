// The VC-1 decoders end to end against the ffmpeg tool on the WMV3 and WVC1 samples of the shared
// media folder. Skipped when the tool or the samples are missing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

using namespace wmv_decoder;
namespace fs = std::filesystem;
using lumo::testing::have_tool;
using lumo::testing::run_command;
using lumo::testing::shell_quote;

namespace {

struct VideoObjects {
    asf::AsfVideoStream stream;
    std::vector<MediaObject> objects;
};

// The media objects of the file's first video stream, in file order.
VideoObjects video_objects(const fs::path& file, size_t max) {
    VideoObjects out;
    auto source = lumo::utils::FileSource::open(file.string());
    if (source.is_error()) {
        ADD_FAILURE() << source.error().to_string();
        return out;
    }
    auto demuxer = asf::AsfDemuxer::open(source.value());
    if (demuxer.is_error() || demuxer.value().video_streams.empty()) {
        ADD_FAILURE() << "no video stream in " << file;
        return out;
    }
    out.stream = demuxer.value().video_streams[0];
    EXPECT_EQ(source.value().seek(demuxer.value().data_start), demuxer.value().data_start);
    while (out.objects.size() < max) {
        auto object = demuxer.value().next_object(source.value(), out.stream.stream_number);
        if (object.is_error() || !object.value()) break;
        out.objects.push_back(std::move(*object.value()));
    }
    return out;
}

std::vector<uint8_t> packed(const YuvFrame& f) {
    std::vector<uint8_t> out = f.y;
    out.insert(out.end(), f.u.begin(), f.u.end());
    out.insert(out.end(), f.v.begin(), f.v.end());
    return out;
}

class Vc1AgainstFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("ffmpeg")) GTEST_SKIP() << "the ffmpeg tool is not installed";
        samples = lumo::testing::shared_dir() / "media-samples";
        if (!fs::exists(samples)) GTEST_SKIP() << "no media samples";
    }
    fs::path samples;
};

}  // namespace

// Every I picture of the WMV3 samples, decoded on its own, equals the reference decode of that
// picture: Simple and Main profile, implicit and explicit quantisers, overlap smoothing and the loop
// filter.
TEST_F(Vc1AgainstFfmpeg, Wmv3IntraPicturesBitExact) {
    const char* const files[] = {
        "wmv3_simple_320x192_wmav2-44k_silverlightdemo.wmv", "wmv3_main_160x120_wmav2-8k_sampledriver.wmv",
        "wmv3_main_320x240_wmav2-32k_ball_1s.wmv",           "wmv3_main_320x240_wmav2-16k_day7_31s.wmv",
        "wmv3_main_320x240_wmav2-16k_numbers_sparse-frames.wmv", "wmv3_main_640x480_wmav2-44k_red2green.wmv",
    };
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const fs::path file = samples / name;
        if (!fs::exists(file)) continue;
        const auto ref = run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + shell_quote(file) +
                                     " -map 0:v -vf \"select=eq(pict_type\\,I)\" -fps_mode passthrough"
                                     " -f rawvideo -pix_fmt yuv420p -");
        ASSERT_TRUE(ref.has_value());
        const VideoObjects video = video_objects(file, SIZE_MAX);
        auto decoder =
            vc1::Wmv3Decoder::open(video.stream.width, video.stream.height, video.stream.codec_private_data);
        ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
        const size_t luma = size_t{video.stream.width} * video.stream.height, size = luma * 3 / 2;
        size_t intra = 0;
        for (size_t i = 0; i < video.objects.size(); ++i) {
            const auto& data = video.objects[i].data;
            auto header = vc1::parse_picture_header(data, decoder.value().sequence(), 0,
                                                    (video.stream.width + 15) / 16, (video.stream.height + 15) / 16);
            ASSERT_TRUE(header.ok()) << i << ": " << header.error().to_string();
            if (header.value().ptype != vc1::PictureType::I) continue;
            auto frame = decoder.value().decode_frame(data, true, video.objects[i].presentation_time);
            ASSERT_TRUE(frame.ok()) << i << ": " << frame.error().to_string();
            ASSERT_TRUE(frame.value().has_value());
            const std::vector<uint8_t> ours = packed(*frame.value());
            ASSERT_EQ(ours.size(), size);
            ASSERT_LE((intra + 1) * size, ref->size());
            const auto* expected = reinterpret_cast<const uint8_t*>(ref->data()) + intra * size;
            EXPECT_TRUE(std::equal(ours.begin(), ours.end(), expected))
                << "object " << i << " PQUANT " << int(header.value().pquant) << " Y-PSNR "
                << lumo::testing::psnr(ours.data(), expected, luma);
            ++intra;
        }
        EXPECT_EQ(intra * size, ref->size());
    }
}

// Whole files through the ASF video decoder, frame by frame against the reference decode (no B
// pictures, so decoding order is display order).
TEST_F(Vc1AgainstFfmpeg, WholeFilesThroughTheAsfDecoder) {
    struct Sample {
        const char* name;
        size_t inexact;  // frames allowed to differ, each still at least 45 dB Y-PSNR
    };
    const Sample files[] = {
        {"wmv3_main_160x120_wmav2-8k_sampledriver.wmv", 0},
        {"wmv3_main_320x240_wmav2-32k_ball_1s.wmv", 0},
        {"wmv3_main_320x240_wmav2-16k_numbers_sparse-frames.wmv", 0},
        {"wvc1_ap_480x480_wmav2_silverlightsplash.wmv", 0},
        // The last three pictures differ slightly (about 60 dB) from one macroblock of picture 452 on:
        // the reference decoder drops that picture's last skip bit, the last bit of its data, and
        // conceals the rest; we decode it (vc1_raw_skip_end_test.cpp shows the cause).
        {"wmv3_main_320x240_wmav2-16k_day7_31s.wmv", 3},
    };
    for (const Sample& s : files) {
        SCOPED_TRACE(s.name);
        const fs::path file = samples / s.name;
        if (!fs::exists(file)) continue;
        const auto ref = run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + shell_quote(file) +
                                     " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
        ASSERT_TRUE(ref.has_value());
        auto dec = AsfWmv2Decoder::open(file.string());
        ASSERT_TRUE(dec.ok()) << dec.error().to_string();
        size_t index = 0, inexact = 0, bytes = 0;
        while (true) {
            auto f = dec.value().next_frame();
            ASSERT_TRUE(f.ok()) << "frame " << index << ": " << f.error().to_string();
            if (!f.value()) break;
            const std::vector<uint8_t> ours = packed(f.value()->frame);
            const size_t size = ours.size(), luma = f.value()->frame.y.size();
            ASSERT_LE((index + 1) * size, ref->size());
            const auto* expected = reinterpret_cast<const uint8_t*>(ref->data()) + index * size;
            if (!std::equal(ours.begin(), ours.end(), expected)) {
                ++inexact;
                EXPECT_GE(lumo::testing::psnr(ours.data(), expected, luma), 45.0) << "frame " << index;
            }
            ++index;
            bytes += size;
        }
        EXPECT_GT(index, 0u);
        EXPECT_EQ(bytes, ref->size());
        EXPECT_LE(inexact, s.inexact);
    }
}

// B pictures of the WVC1 sample: every anchor picture (I and P) matches the reference decode bit for
// bit, and the B pictures in between decode without error.
TEST_F(Vc1AgainstFfmpeg, Wvc1AnchorsAroundBPictures) {
    const fs::path file = samples / "wvc1_ap_512x288_bframes_wmapro_ladybug.wmv";
    if (!fs::exists(file)) GTEST_SKIP() << "missing " << file;
    const auto ref = run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + shell_quote(file) +
                                 " -map 0:v -vf \"select=not(eq(pict_type\\,B))\" -fps_mode passthrough"
                                 " -f rawvideo -pix_fmt yuv420p -");
    ASSERT_TRUE(ref.has_value());
    const VideoObjects video = video_objects(file, SIZE_MAX);
    auto dec = vc1::Wvc1Decoder::open(video.stream.width, video.stream.height, video.stream.codec_private_data);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    size_t anchors = 0, b_pictures = 0;
    for (size_t i = 0; i < video.objects.size(); ++i) {
        const auto& object = video.objects[i];
        // An object without start codes is one frame; one with start codes but no frame unit (the
        // last: a frame without its start code, then the end of the sequence) is left out here.
        std::span<const uint8_t> payload = object.data;
        if (auto start = vc1::find_start_code_from(object.data, 0)) {
            while (start && object.data[start.value() + 3] != 0x0D)
                start = vc1::find_start_code_from(object.data, start.value() + 3);
            if (!start) continue;
            payload = payload.subspan(start.value() + 4);
        }
        const std::vector<uint8_t> unit = vc1::remove_emulation_prevention(payload);
        auto header = vc1::parse_picture_header(unit, dec.value().sequence(), 0, (video.stream.width + 15) / 16,
                                                (video.stream.height + 15) / 16);
        ASSERT_TRUE(header.ok()) << i << ": " << header.error().to_string();
        auto frame = dec.value().decode_access_unit(object.data, object.key_frame, object.presentation_time);
        ASSERT_TRUE(frame.ok()) << i << ": " << frame.error().to_string();
        ASSERT_TRUE(frame.value().has_value());
        if (header.value().ptype == vc1::PictureType::B) {
            ++b_pictures;
            continue;
        }
        const std::vector<uint8_t> ours = packed(*frame.value());
        ASSERT_LE((anchors + 1) * ours.size(), ref->size());
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(),
                               reinterpret_cast<const uint8_t*>(ref->data()) + anchors * ours.size()))
            << "object " << i;
        ++anchors;
    }
    EXPECT_GT(b_pictures, 100u);
    EXPECT_GT(anchors, 100u);
}

// The WVC1 samples with B pictures (direct, skipped and interpolated macroblocks, anchors with 4MV
// macroblocks, half-sample B pictures) through the ASF decoder: every picture, in display order,
// equals the reference decode bit for bit, the last one included (a frame object without a start
// code, followed by the end of the sequence).
TEST_F(Vc1AgainstFfmpeg, Wvc1BPicturesBitExact) {
    const char* const files[] = {"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv",
                                 "wvc1_ap_512x288_bframes_wmapro_fishes.wmv"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const fs::path file = samples / name;
        if (!fs::exists(file)) continue;
        const auto ref = run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + shell_quote(file) +
                                     " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
        ASSERT_TRUE(ref.has_value());
        auto dec = AsfWmv2Decoder::open(file.string());
        ASSERT_TRUE(dec.ok()) << dec.error().to_string();
        // Display order as the movie thread shows them.
        std::vector<AsfVideoFrame> shown;
        lumo::subsystem::resources::videoplayer::threaded::WmvDisplayOrder order;
        size_t b_pictures = 0;
        while (true) {
            auto f = dec.value().next_frame();
            ASSERT_TRUE(f.ok()) << "frame " << shown.size() << ": " << f.error().to_string();
            if (!f.value()) break;
            if (!f.value()->reference) ++b_pictures;
            if (auto due = order.push(std::move(*f.value()))) shown.push_back(std::move(*due));
        }
        if (auto last = order.finish()) shown.push_back(std::move(*last));
        EXPECT_GT(b_pictures, 100u);
        ASSERT_FALSE(shown.empty());
        const uint32_t w = shown[0].frame.width, hgt = shown[0].frame.height;
        const size_t luma = size_t{w} * hgt, size = luma * 3 / 2;
        ASSERT_EQ(shown.size() * size, ref->size());
        for (size_t k = 0; k < shown.size(); ++k) {
            const auto* expected = reinterpret_cast<const uint8_t*>(ref->data()) + k * size;
            const std::vector<uint8_t> ours = packed(shown[k].frame);
            if (std::equal(ours.begin(), ours.end(), expected)) continue;
            // The first differing luma macroblock, to start looking from.
            std::string where;
            for (uint32_t y = 0; y < hgt && where.empty(); ++y)
                for (uint32_t x = 0; x < w && where.empty(); ++x)
                    if (ours[y * w + x] != expected[y * w + x])
                        where = "macroblock row " + std::to_string(y / 16) + " column " + std::to_string(x / 16);
            ADD_FAILURE() << "picture " << k << " at " << shown[k].presentation_time << " ms differs, Y-PSNR "
                          << lumo::testing::psnr(ours.data(), expected, luma) << ", first at " << where;
        }
    }
}

// The VC-1 decoders end to end against the ffmpeg tool on the WMV3 and WVC1 samples of the shared
// media folder. Skipped when the tool or the samples are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    auto source = asf::FileSource::open(file.string());
    if (source.is_error()) {
        ADD_FAILURE() << source.error().message;
        return out;
    }
    auto demuxer = asf::AsfDemuxer::open(source.value());
    if (demuxer.is_error() || demuxer.value().video_streams.empty()) {
        ADD_FAILURE() << "no video stream in " << file;
        return out;
    }
    out.stream = demuxer.value().video_streams[0];
    EXPECT_TRUE(source.value().seek_to(demuxer.value().data_start).ok());
    MediaObjectAssembler assembler;
    while (out.objects.size() < max) {
        auto packet = demuxer.value().read_packet(source.value());
        if (packet.is_error()) break;
        for (auto& p : packet.value()) {
            if (p.stream_number != out.stream.stream_number) continue;
            if (auto object = assembler.push(std::move(p))) out.objects.push_back(std::move(*object));
        }
    }
    if (out.objects.size() > max) out.objects.resize(max);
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

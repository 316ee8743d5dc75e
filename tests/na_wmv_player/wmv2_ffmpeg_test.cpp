// End to end against the ffmpeg tool: clips the tests make with its WMV2 encoder, and the WMV2
// samples of the shared media folder, decoded through AsfWmv2Decoder and compared frame by frame
// with the ffmpeg tool's own decode. Skipped when the tool or the samples are missing.
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wmv2.h"

#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace {

using namespace wmv_decoder;
namespace fs = std::filesystem;

using lumo::testing::have_tool;
using lumo::testing::run_command;
using lumo::testing::shell_quote;

struct Decoded {
    std::vector<AsfVideoFrame> frames;
    std::optional<DecoderError> error;
};

Decoded decode_all(const fs::path& file) {
    Decoded d;
    auto dec = AsfWmv2Decoder::open(file.string());
    if (dec.is_error()) {
        d.error = dec.error();
        return d;
    }
    while (true) {
        auto f = dec.value().next_frame();
        if (f.is_error()) {
            d.error = f.error();
            break;
        }
        if (!f.value()) break;
        d.frames.push_back(std::move(*f.value()));
    }
    return d;
}

// The reference decode: packed yuv420p frames.
std::optional<std::string> ffmpeg_frames(const fs::path& file) {
    return run_command("ffmpeg -v error -flags +bitexact -threads 1 -i " + shell_quote(file) +
               " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
}

double y_psnr(const std::vector<uint8_t>& a, const uint8_t* b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Compares every frame with the reference; frames that are not identical must reach `min_psnr`.
// Returns the number of frames that are not bit-exact.
size_t compare(const Decoded& ours, const std::string& ref, uint32_t w, uint32_t h, double min_psnr) {
    const size_t luma = size_t{w} * h, size = luma + 2 * (luma / 4);
    EXPECT_EQ(ours.frames.size(), ref.size() / size);
    size_t inexact = 0;
    for (size_t i = 0; i < ours.frames.size() && (i + 1) * size <= ref.size(); ++i) {
        const YuvFrame& f = ours.frames[i].frame;
        const auto* r = reinterpret_cast<const uint8_t*>(ref.data() + i * size);
        std::vector<uint8_t> packed = f.y;
        packed.insert(packed.end(), f.u.begin(), f.u.end());
        packed.insert(packed.end(), f.v.begin(), f.v.end());
        if (packed.size() == size && std::equal(packed.begin(), packed.end(), r)) continue;
        ++inexact;
        EXPECT_GE(y_psnr(f.y, r), min_psnr) << "frame " << i;
    }
    return inexact;
}

class Wmv2AgainstFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "the ffmpeg tools are not installed";
    }
    lumo::testing::TempDir dir;
};

TEST_F(Wmv2AgainstFfmpeg, ClipsDecodeBitExact) {
    struct Clip {
        const char* name;
        const char* source;
        const char* options;
        uint32_t w, h;
    };
    // Moving content over long runs of P pictures (rounding control), fine and coarse quantisers
    // (escape-3 length forms, DC scales), intra refreshes, and a size that is not a multiple of 16.
    const Clip clips[] = {
        {"mandel.wmv", "mandelbrot=size=176x144:rate=25", "-frames:v 20 -g 300", 176, 144},
        {"fine.wmv", "testsrc2=size=176x144:rate=25", "-frames:v 12 -q:v 2 -g 5", 176, 144},
        {"coarse.wmv", "testsrc2=size=176x144:rate=25", "-frames:v 12 -q:v 28", 176, 144},
        // Motion vectors that reach past the right and bottom edges read the decoded macroblock
        // padding there, as the reference decoder's do.
        {"odd.wmv", "mandelbrot=size=170x130:rate=25", "-frames:v 10", 170, 130},
    };
    for (const auto& c : clips) {
        const fs::path file = dir / c.name;
        ASSERT_TRUE(run_command(std::string("ffmpeg -v error -y -f lavfi -i ") + c.source + " " + c.options +
                        " -c:v wmv2 -fps_mode passthrough " + shell_quote(file)))
            << c.name;
        const Decoded ours = decode_all(file);
        ASSERT_FALSE(ours.error) << c.name << ": " << ours.error->to_string();
        auto ref = ffmpeg_frames(file);
        ASSERT_TRUE(ref);
        EXPECT_EQ(compare(ours, *ref, c.w, c.h, 99), 0u) << c.name;
    }
}

TEST_F(Wmv2AgainstFfmpeg, ObjectListEqualsFfprobePackets) {
    const fs::path file = dir / "objects.wmv";
    ASSERT_TRUE(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 25 -g 10 -c:v wmv2 "
                    "-b:v 2M -fps_mode passthrough " + shell_quote(file)));
    auto probe = run_command("ffprobe -v error -select_streams v -show_entries packet=pts,size,flags -of csv=p=0 " + shell_quote(file));
    ASSERT_TRUE(probe);
    std::vector<std::string> expected;
    std::istringstream lines(*probe);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // "pts,size,flags": the key flag is the K of the flags.
        const auto a = line.find(','), b = line.find(',', a + 1);
        expected.push_back(line.substr(0, b) + (line.find('K', b) != std::string::npos ? ",K" : ",_"));
    }
    auto source = lumo::utils::FileSource::open(file.string());
    ASSERT_TRUE(source.ok());
    auto demuxer = asf::AsfDemuxer::open(source.value());
    ASSERT_TRUE(demuxer.ok());
    ASSERT_EQ(demuxer.value().video_streams.size(), 1u);
    const uint8_t stream = demuxer.value().video_streams[0].stream_number;
    std::vector<std::string> got;
    while (true) {
        auto obj = demuxer.value().next_object(source.value(), stream);
        ASSERT_TRUE(obj.ok()) << obj.error().to_string();
        if (!obj.value()) break;
        got.push_back(std::to_string(obj.value()->presentation_time) + "," + std::to_string(obj.value()->data.size()) +
                      (obj.value()->key_frame ? ",K" : ",_"));
    }
    EXPECT_EQ(expected.size(), 25u);
    EXPECT_EQ(got, expected);
}

fs::path sample(const char* name) { return lumo::testing::shared_dir() / "media-samples" / name; }

TEST_F(Wmv2AgainstFfmpeg, RealWorldSamples) {
    const fs::path seattle = sample("wmv2_160x112_wmavoice_seattle.wmv");
    if (!fs::exists(seattle)) GTEST_SKIP() << "media samples missing";
    // A stream with every WMV2 feature on (mspel, ABT, per-macroblock tables, slices, deblocking).
    // Its intra pictures after the first differ slightly at deblocked edges, and P pictures carry
    // that on until the next intra picture; the first 125 pictures are identical.
    const Decoded ours = decode_all(seattle);
    ASSERT_FALSE(ours.error) << ours.error->to_string();
    auto ref = ffmpeg_frames(seattle);
    ASSERT_TRUE(ref);
    EXPECT_LT(compare(ours, *ref, 160, 112, 50), ours.frames.size() / 2);

    // This one is made of J-type (IntraX8) intra pictures, which the decoder refuses.
    const fs::path smooth = sample("wmv2_176x144_wmav2-16k_smooth.wmv");
    const Decoded j = decode_all(smooth);
    ASSERT_TRUE(j.error);
    EXPECT_EQ(j.error->kind(), DecoderError::Kind::Unsupported);
    EXPECT_TRUE(j.frames.empty());

    // WMV1 streams are refused cleanly at opening.
    const Decoded wmv1 = decode_all(sample("wmv1_160x120_wmav2-8k_bee.wmv"));
    ASSERT_TRUE(wmv1.error);
    EXPECT_EQ(wmv1.error->to_string(), "Unsupported feature: WMV1 video is not implemented by the native decoder");
}

}  // namespace

namespace {

struct Object {
    std::vector<uint8_t> data;
    bool key = false;
};

// The video objects of a WMV2 file and its stream's codec data.
std::optional<std::pair<asf::AsfVideoStream, std::vector<Object>>> video_objects(const fs::path& file) {
    auto source = lumo::utils::FileSource::open(file.string());
    if (!source.ok()) return std::nullopt;
    auto demuxer = asf::AsfDemuxer::open(source.value());
    if (!demuxer.ok() || demuxer.value().video_streams.size() != 1) return std::nullopt;
    const asf::AsfVideoStream stream = demuxer.value().video_streams[0];
    std::vector<Object> objects;
    while (true) {
        auto obj = demuxer.value().next_object(source.value(), stream.stream_number);
        if (!obj.ok()) return std::nullopt;
        if (!obj.value()) break;
        objects.push_back({obj.value()->data, obj.value()->key_frame});
    }
    return std::make_pair(stream, std::move(objects));
}

// Every picture of `objects`, each object with `prefix` in front of it; empty pictures stand for
// objects that failed or gave none.
std::vector<std::vector<uint8_t>> decode_prefixed(const asf::AsfVideoStream& stream, const std::vector<Object>& objects,
                                                  const std::vector<uint8_t>& prefix, size_t bare = SIZE_MAX) {
    auto decoder = wmv2::Wmv2Decoder::create(stream.width, stream.height, stream.codec_private_data);
    EXPECT_TRUE(decoder.ok());
    std::vector<std::vector<uint8_t>> pictures;
    if (!decoder.ok()) return pictures;
    for (const Object& o : objects) {
        std::vector<uint8_t> data = pictures.size() == bare ? std::vector<uint8_t>{} : prefix;
        data.insert(data.end(), o.data.begin(), o.data.end());
        auto f = decoder.value().decode_frame(data, o.key);
        if (!f.ok() || !f.value()) {
            pictures.emplace_back();
            continue;
        }
        std::vector<uint8_t> packed = f.value()->y;
        packed.insert(packed.end(), f.value()->u.begin(), f.value()->u.end());
        packed.insert(packed.end(), f.value()->v.begin(), f.value()->v.end());
        pictures.push_back(std::move(packed));
    }
    return pictures;
}

}  // namespace

// Some writers put a few bytes in front of every picture. The header search must find the true start
// even when the bytes in front also read as an intra header whose first macroblock decodes.
TEST_F(Wmv2AgainstFfmpeg, StrayBytesInFrontOfEveryObjectAreSkipped) {
    const fs::path file = dir / "stray.wmv";
    ASSERT_TRUE(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 -g 10 -c:v wmv2 "
                    "-fps_mode passthrough " + shell_quote(file)));
    auto objects = video_objects(file);
    ASSERT_TRUE(objects);
    const auto& [stream, list] = *objects;
    const auto clean = decode_prefixed(stream, list, {});
    ASSERT_EQ(clean.size(), 30u);
    for (const auto& p : clean) ASSERT_FALSE(p.empty());
    // Prefixes whose first two bytes probe as an intra header (quantiser 9, 1, 31).
    const std::vector<std::vector<uint8_t>> prefixes = {
        {0x00, 0x48, 0x00}, {0x01, 0x0A, 0xFF}, {0x00, 0xFF, 0x10}, {0x12, 0x34, 0x56}, {0x7F, 0x50, 0x80},
    };
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        const auto got = decode_prefixed(stream, list, prefix);
        ASSERT_EQ(got.size(), clean.size());
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != clean[i];
        EXPECT_EQ(wrong, 0u);
    }
    // One P picture without the bytes in front: the remembered start reads a P header there but fails,
    // so more than one start is decoded for it. Only the picture taken may leave state behind (the
    // rounding mode alternates from P picture to P picture), so the pictures after it still match.
    for (const size_t bare : {size_t{6}, size_t{12}, size_t{22}}) {
        SCOPED_TRACE(bare);
        const auto got = decode_prefixed(stream, list, {0x12, 0x34, 0x56}, bare);
        ASSERT_EQ(got.size(), clean.size());
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != clean[i];
        EXPECT_EQ(wrong, 0u);
    }
}

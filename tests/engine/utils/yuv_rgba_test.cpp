// The one YUV to RGBA conversion: its levels, and the three movie formats (MPEG, WMV, H.264) giving the
// same pixels for the same samples.
#include "engine/utils/yuv_rgba.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"
#include "na_mpeg2_decoder/convert.h"
#include "na_mpeg2_decoder/video/decoder.h"

namespace lumo::utils {
namespace {

TEST(YuvToRgba, Levels) {
    struct Case {
        YuvMatrix matrix;
        YuvRange range;
        uint8_t y, u, v;
        std::array<uint8_t, 4> rgba;
    };
    const Case cases[] = {
        {YuvMatrix::Bt601, YuvRange::Limited, 16, 128, 128, {0, 0, 0, 255}},
        {YuvMatrix::Bt601, YuvRange::Limited, 235, 128, 128, {255, 255, 255, 255}},
        {YuvMatrix::Bt601, YuvRange::Limited, 0, 128, 128, {0, 0, 0, 255}},
        // Below the nominal black, strong chroma still shows: the luma is not raised to 16 first.
        {YuvMatrix::Bt601, YuvRange::Limited, 0, 128, 255, {184, 0, 0, 255}},
        {YuvMatrix::Bt601, YuvRange::Limited, 81, 90, 240, {255, 0, 0, 255}},
        {YuvMatrix::Bt601, YuvRange::Full, 0, 128, 128, {0, 0, 0, 255}},
        {YuvMatrix::Bt601, YuvRange::Full, 255, 128, 128, {255, 255, 255, 255}},
        {YuvMatrix::Bt709, YuvRange::Limited, 63, 102, 240, {255, 0, 0, 255}},
        {YuvMatrix::Bt709, YuvRange::Full, 128, 128, 128, {128, 128, 128, 255}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 4> out{};
        yuv_to_rgba(yuv_coefficients(c.matrix, c.range), c.y, c.u, c.v, out.data());
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(out[i], c.rgba[i], 1) << int(c.y) << "," << int(c.u) << "," << int(c.v) << " channel " << i;
    }
}

// The same random 4:2:0 samples as an MPEG picture, a WMV frame and an H.264 frame of the same size:
// the same RGBA from all three.
TEST(YuvToRgba, EveryMovieFormatConvertsAlike) {
    std::mt19937 rng(99);
    const uint32_t w = 32, h = 16;
    na_mpeg2_decoder::video::MpegPicture mpeg = na_mpeg2_decoder::video::MpegPicture::alloc(w, h, 0);
    wmv_decoder::YuvFrame wmv;
    wmv.width = w;
    wmv.height = h;
    for (auto* plane : {&mpeg.y, &mpeg.u, &mpeg.v})
        for (auto& b : *plane) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 24 : rng());  // many below 16
    wmv.y.assign(mpeg.y.begin(), mpeg.y.end());
    wmv.u.assign(mpeg.u.begin(), mpeg.u.end());
    wmv.v.assign(mpeg.v.begin(), mpeg.v.end());

    std::vector<uint8_t> from_mpeg(w * h * 4), from_wmv, from_h264(w * h * 4);
    ASSERT_TRUE(na_mpeg2_decoder::convert::picture_to_rgba(mpeg, from_mpeg));
    ASSERT_TRUE(subsystem::resources::videoplayer::threaded::yuv_frame_to_rgba(wmv, w, h, from_wmv));
    namespace h264 = subsystem::resources::videoplayer::h264;
    h264::yuv420_to_rgba({mpeg.y.data(), mpeg.u.data(), mpeg.v.data(), w, w / 2, w / 2}, w, h, YuvMatrix::Bt601, false,
                         from_h264);
    EXPECT_EQ(from_mpeg, from_wmv);
    EXPECT_EQ(from_mpeg, from_h264);
    // And each pixel as the one conversion gives it.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            std::array<uint8_t, 4> px{};
            yuv_to_rgba(kBt601Limited, mpeg.y[y * w + x], mpeg.u[(y / 2) * (w / 2) + x / 2], mpeg.v[(y / 2) * (w / 2) + x / 2],
                        px.data());
            ASSERT_TRUE(std::equal(px.begin(), px.end(), from_mpeg.begin() + (y * w + x) * 4)) << x << "," << y;
        }
}

}  // namespace
}  // namespace lumo::utils

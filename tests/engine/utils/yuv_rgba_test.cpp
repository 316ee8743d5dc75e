// The one YUV to RGBA conversion: its levels, the three movie formats (MPEG, WMV, H.264) giving the
// same pixels for the same samples, and the one-pass conversion at a target size against its plain twin.
#include "engine/utils/yuv_rgba.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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

const YuvCoefficients kAllCoefficients[] = {
    yuv_coefficients(YuvMatrix::Bt601, YuvRange::Limited), yuv_coefficients(YuvMatrix::Bt601, YuvRange::Full),
    yuv_coefficients(YuvMatrix::Bt709, YuvRange::Limited), yuv_coefficients(YuvMatrix::Bt709, YuvRange::Full)};

std::vector<YuvKernel> available_kernels() {
    std::vector<YuvKernel> out;
    for (YuvKernel k : {YuvKernel::Plain, YuvKernel::Sse2, YuvKernel::Avx2, YuvKernel::Best})
        if (yuv_kernel_available(k)) out.push_back(k);
    return out;
}

// Random planes with stride slack, chroma planes sometimes a column or row short (the last one then
// repeats), either subsampling, odd sizes, and targets smaller, equal and larger; every kernel against
// the plain twin, with guard bytes on both sides of the output.
TEST(YuvImageToRgba, EveryKernelMatchesThePlainTwinOnRandomPictures) {
    std::mt19937 rng(2024);
    const auto pick = [&](uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(rng() % (hi - lo + 1)); };
    constexpr size_t kGuard = 64;
    for (int round = 0; round < 400; ++round) {
        YuvImage im;
        im.width = pick(1, 100);
        im.height = pick(1, 24);
        im.h_shift = rng() % 2;
        im.v_shift = rng() % 2;
        const uint32_t full_cw = (im.width + im.h_shift) >> im.h_shift, full_ch = (im.height + im.v_shift) >> im.v_shift;
        im.chroma_width = std::max(1u, full_cw - (rng() % 4 == 0 ? 1u : 0u));
        im.chroma_height = std::max(1u, full_ch - (rng() % 4 == 0 ? 1u : 0u));
        im.y_stride = im.width + pick(0, 9);
        im.u_stride = im.chroma_width + pick(0, 9);
        im.v_stride = im.chroma_width + pick(0, 9);
        std::vector<uint8_t> y((im.height - 1) * im.y_stride + im.width), u((im.chroma_height - 1) * im.u_stride + im.chroma_width),
            v((im.chroma_height - 1) * im.v_stride + im.chroma_width);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() % 2 ? rng() % 24 : 232 + rng() % 24) : rng());
        im.y = y;
        im.u = u;
        im.v = v;
        const uint32_t tw = rng() % 3 == 0 ? im.width : pick(1, 130), th = rng() % 3 == 0 ? im.height : pick(1, 40);
        const YuvCoefficients& c = kAllCoefficients[rng() % 4];
        const size_t bytes = size_t{tw} * th * 4;
        std::vector<uint8_t> want(bytes);
        ASSERT_TRUE(yuv_image_to_rgba_plain(c, im, tw, th, want));
        for (YuvKernel k : available_kernels()) {
            std::vector<uint8_t> got(bytes + 2 * kGuard, 0xA5);
            ASSERT_TRUE(yuv_image_to_rgba(c, im, tw, th, std::span(got).subspan(kGuard, bytes), k));
            const auto where = fmt::format("round {} kernel {} {}x{} shifts {},{} chroma {}x{} to {}x{}", round, int(k),
                                           im.width, im.height, im.h_shift, im.v_shift, im.chroma_width,
                                           im.chroma_height, tw, th);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + kGuard)) << where;
            for (size_t i = 0; i < kGuard; ++i) {
                ASSERT_EQ(got[i], 0xA5) << where;
                ASSERT_EQ(got[kGuard + bytes + i], 0xA5) << where;
            }
        }
    }
}

// Every luma and chroma value through the vector lanes of each coefficient set: 256 x 256 pictures of
// every Y (columns) and V (rows) for a sweep of U (every U for the movies' BT.601 limited range).
TEST(YuvImageToRgba, VectorLanesGiveTheFormulaForEverySample) {
    std::vector<uint8_t> y(256 * 256), u(256 * 256), v(256 * 256), want(256 * 256 * 4), got(want.size());
    for (size_t r = 0; r < 256; ++r)
        for (size_t x = 0; x < 256; ++x) {
            y[r * 256 + x] = static_cast<uint8_t>(x);
            v[r * 256 + x] = static_cast<uint8_t>(r);
        }
    YuvImage im{y, u, v, 256, 256, 256, 256, 256, 256, 256, 0, 0};
    for (const YuvCoefficients& c : kAllCoefficients) {
        const int step = c.rv == kBt601Limited.rv && c.y_gain == kBt601Limited.y_gain ? 1 : 15;
        for (int uv = 0; uv < 256; uv += step) {
            std::fill(u.begin(), u.end(), static_cast<uint8_t>(uv));
            ASSERT_TRUE(yuv_image_to_rgba_plain(c, im, 256, 256, want));
            // The plain twin is the formula itself, pixel by pixel.
            std::array<uint8_t, 4> px{};
            yuv_to_rgba(c, 255, uv, 0, px.data());
            ASSERT_TRUE(std::equal(px.begin(), px.end(), want.begin() + 255 * 4));
            for (YuvKernel k : available_kernels()) {
                ASSERT_TRUE(yuv_image_to_rgba(c, im, 256, 256, got, k));
                ASSERT_EQ(got, want) << "u " << uv << " kernel " << int(k) << " gain " << c.y_gain << " rv " << c.rv;
            }
        }
    }
}

// Output pixel (x, y) shows source (x * w / tw, y * h / th): samples repeat when enlarging, are
// skipped when shrinking, and a crop shows only its own samples.
TEST(YuvImageToRgba, NearestSamplesAtTheTargetSize) {
    // Luma 16 + 10 * index over a 4 x 2 plane of stride 6 whose last two columns are outside the crop.
    std::vector<uint8_t> y = {16, 26, 36, 46, 255, 255, 56, 66, 76, 86, 255, 255}, u(3, 128), v(3, 128);
    YuvImage im{y, u, v, 6, 3, 3, 4, 2, 2, 1, 1, 1};
    struct Case {
        uint32_t tw, th;
        std::vector<std::vector<int>> index;  // source sample index per output pixel
    };
    const Case cases[] = {
        {4, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {8, 4, {{0, 0, 1, 1, 2, 2, 3, 3}, {0, 0, 1, 1, 2, 2, 3, 3}, {4, 4, 5, 5, 6, 6, 7, 7}, {4, 4, 5, 5, 6, 6, 7, 7}}},
        {2, 1, {{0, 2}}},
        {3, 3, {{0, 1, 2}, {0, 1, 2}, {4, 5, 6}}},
        {1, 1, {{0}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgba(size_t{c.tw} * c.th * 4);
        ASSERT_TRUE(yuv_image_to_rgba(kBt601Limited, im, c.tw, c.th, rgba));
        for (uint32_t r = 0; r < c.th; ++r)
            for (uint32_t x = 0; x < c.tw; ++x) {
                std::array<uint8_t, 4> px{};
                yuv_to_rgba(kBt601Limited, 16 + 10 * c.index[r][x], 128, 128, px.data());
                EXPECT_TRUE(std::equal(px.begin(), px.end(), rgba.begin() + (size_t{r} * c.tw + x) * 4))
                    << c.tw << "x" << c.th << " at " << x << "," << r;
            }
    }
}

TEST(YuvImageToRgba, ShortPlanesBadSizesAndShortOutputAreRefusedUntouched) {
    std::vector<uint8_t> y(16, 100), u(4, 128), v(4, 128);
    const YuvImage good{y, u, v, 4, 2, 2, 4, 4, 2, 2, 1, 1};
    std::vector<uint8_t> out(64, 7);
    ASSERT_TRUE(yuv_image_to_rgba(kBt601Limited, good, 4, 4, out));
    struct Case {
        const char* what;
        YuvImage image;
        uint32_t tw, th;
        size_t out_bytes;
    };
    YuvImage short_y = good, short_v = good, wide = good, zero = good, shift = good, stride = good;
    short_y.y = std::span(y).first(15);
    short_v.v = std::span(v).first(3);
    wide.chroma_width = 3;  // three columns of stride 2
    zero.height = 0;
    shift.h_shift = 2;
    stride.y_stride = 3;  // shorter than a row
    for (const Case& c : {Case{"short luma", short_y, 4, 4, 64}, Case{"short chroma", short_v, 4, 4, 64},
                          Case{"chroma wider than its stride", wide, 4, 4, 64}, Case{"no rows", zero, 4, 4, 64},
                          Case{"shift of 2", shift, 4, 4, 64}, Case{"luma stride below the width", stride, 4, 4, 64},
                          Case{"target of 0", good, 0, 4, 64}, Case{"short output", good, 4, 4, 63}}) {
        std::vector<uint8_t> o(c.out_bytes, 7);
        EXPECT_FALSE(yuv_image_to_rgba(kBt601Limited, c.image, c.tw, c.th, o)) << c.what;
        EXPECT_FALSE(yuv_image_to_rgba_plain(kBt601Limited, c.image, c.tw, c.th, o)) << c.what;
        EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 7; })) << c.what;
    }
}

}  // namespace
}  // namespace lumo::utils

/*
 * Checks yuv420_to_rgba against a floating-point conversion, at the exact black and white levels,
 * and with an output of the wrong size. The random test sweeps both matrices, both ranges and
 * three picture sizes, with strides wider than the rows and guard bytes around the output.
 */
#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace lumo::subsystem::resources::videoplayer::h264 {
namespace {

// The textbook conversion in double precision, rounded: the fixed-point routine must stay within 1.
std::array<int, 3> reference(int y, int u, int v, YuvMatrix m, bool full) {
    const double kr = m == YuvMatrix::Bt709 ? 0.2126 : 0.299;
    const double kb = m == YuvMatrix::Bt709 ? 0.0722 : 0.114;
    // The three weights add up to 1, so neutral chroma (cb = cr = 0) gives r = g = b = yy.
    const double kg = 1.0 - kr - kb;
    // Limited range maps 16 to 0 and 235 to 1, while full range maps 0 and 255.
    const double yy = full ? y / 255.0 : (y - 16) / 219.0;
    const double cb = full ? (u - 128) / 255.0 : (u - 128) / 224.0;
    const double cr = full ? (v - 128) / 255.0 : (v - 128) / 224.0;
    const double r = yy + 2 * (1 - kr) * cr;
    const double b = yy + 2 * (1 - kb) * cb;
    // Green is solved from yy = kr*r + kg*g + kb*b. It needs the unclamped r and b, since clamping
    // them first would shift it.
    const double g = (yy - kr * r - kb * b) / kg;
    // Random planes often fall outside the RGB range: limited y = 0 with neutral chroma gives
    // about -18.6, which becomes 0.
    auto to8 = [](double x) { return static_cast<int>(std::lround(std::clamp(x * 255.0, 0.0, 255.0))); };
    return {to8(r), to8(g), to8(b)};
}

TEST(YuvToRgba, MatchesThePlainConversionOnRandomPlanesWithStridesAndOddSizes) {
    // The fixed seed gives the same planes on every run.
    std::mt19937 rng(1234);
    for (YuvMatrix m : {YuvMatrix::Bt601, YuvMatrix::Bt709}) {
        for (bool full : {false, true}) {
            for (auto [w, h] : {std::pair{1u, 1u}, std::pair{7u, 5u}, std::pair{64u, 48u}}) {
                // Chroma sizes round up: a 7x5 picture has 4x3 chroma samples, with ys = 12 and cs
                // = 7. The padding exposes code that takes the width for the stride.
                const ptrdiff_t ys = w + 5, cs = (w + 1) / 2 + 3;
                std::vector<uint8_t> yp(static_cast<size_t>(ys) * h), up(static_cast<size_t>(cs) * ((h + 1) / 2)),
                    vp(up.size());
                for (auto* p : {&yp, &up, &vp})
                    for (auto& b : *p) b = static_cast<uint8_t>(rng());
                // Guard bytes on both sides of the output.
                std::vector<uint8_t> out(w * h * 4 + 32, 0xA5);
                std::span<uint8_t> body(out.data() + 16, w * h * 4);
                yuv420_to_rgba({yp.data(), up.data(), vp.data(), ys, cs, cs}, w, h, m, full, body);
                for (size_t i = 0; i < 16; ++i) {
                    ASSERT_EQ(out[i], 0xA5);
                    ASSERT_EQ(out[out.size() - 1 - i], 0xA5);
                }
                for (uint32_t row = 0; row < h; ++row) {
                    for (uint32_t col = 0; col < w; ++col) {
                        // Each 2x2 block shares one chroma sample without interpolation: pixel 6,4
                        // reads chroma 3,2.
                        const auto want = reference(yp[row * ys + col], up[(row / 2) * cs + col / 2],
                                                    vp[(row / 2) * cs + col / 2], m, full);
                        const uint8_t* px = body.data() + (size_t{row} * w + col) * 4;
                        for (int ch = 0; ch < 3; ++ch)
                            ASSERT_NEAR(px[ch], want[ch], 1) << "pixel " << col << "," << row << " channel " << ch;
                        ASSERT_EQ(px[3], 255);
                    }
                }
            }
        }
    }
}

TEST(YuvToRgba, LimitedRangeBlackAndWhite) {
    uint8_t y[2] = {16, 235}, u = 128, v = 128;
    std::vector<uint8_t> out(8);
    yuv420_to_rgba({y, &u, &v, 2, 1, 1}, 2, 1, YuvMatrix::Bt601, false, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(YuvToRgba, AWrongOutputSizeWritesNothing) {
    uint8_t y = 100, u = 100, v = 100;
    // A 1x1 picture needs 4 bytes, so 5 is a mismatch even though the pixel would fit.
    std::vector<uint8_t> out(5, 7);
    yuv420_to_rgba({&y, &u, &v, 1, 1, 1}, 1, 1, YuvMatrix::Bt601, false, out);
    EXPECT_EQ(out, std::vector<uint8_t>(5, 7));
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::h264

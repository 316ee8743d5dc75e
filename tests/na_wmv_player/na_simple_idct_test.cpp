#include "na_wmv_player/na_simple_idct.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace wmv_decoder::na_simple_idct;
using Transform = std::function<void(std::span<uint8_t>, size_t, size_t, int16_t*)>;

TEST(Wmv2Transforms, DcOnlyBlocksGiveFlatAreas) {
    struct Case {
        const char* name;
        Transform fn;
        int16_t dc;
        uint8_t base;
        int w, h;  // area written
        uint8_t expect;
    };
    const Case cases[] = {
        {"put", wmv2_idct_put, 64, 99, 8, 8, 8},
        {"add", wmv2_idct_add, 64, 100, 8, 8, 108},
        {"add zero", wmv2_idct_add, 0, 77, 8, 8, 77},
        {"8x4", wmv2_abt_idct_8x4, 100, 50, 8, 4, 68},
        {"4x8", wmv2_abt_idct_4x8, 100, 50, 4, 8, 68},
        {"put negative", wmv2_idct_put, -40, 99, 8, 8, 0},
        {"add saturates", wmv2_idct_add, 400, 250, 8, 8, 255},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plane(16 * 16, c.base);
        std::array<int16_t, 64> block{};
        block[0] = c.dc;
        c.fn(plane, 16 * 2 + 3, 16, block.data());
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool inside = y >= 2 && y < 2 + c.h && x >= 3 && x < 3 + c.w;
                ASSERT_EQ(plane[y * 16 + x], inside ? c.expect : c.base) << c.name << " at " << x << "," << y;
            }
    }
}

TEST(Wmv2Transforms, WritesOnlyInsideThePlane) {
    std::vector<uint8_t> plane(8 * 5, 10);  // the block's last three rows fall past the end
    std::array<int16_t, 64> block{};
    block[0] = 64;
    wmv2_idct_put(plane, 0, 8, block.data());
    for (uint8_t v : plane) EXPECT_EQ(v, 8);
}

// The 8×8 transform is separable and linear up to rounding: random blocks stay within one step of a
// double-precision inverse DCT of the same scale, which catches a wrong constant or shift.
TEST(Wmv2Transforms, EightByEightMatchesAFloatInverseDct) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coef(-300, 300);
    for (int iter = 0; iter < 200; ++iter) {
        std::array<int16_t, 64> block{};
        for (int i = 0; i < 64; ++i) block[i] = (rng() % 4 == 0) ? static_cast<int16_t>(coef(rng)) : 0;
        double ref[64];
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                double s = 0;
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) {
                        const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                        s += cu * cv * block[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                             std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                ref[y * 8 + x] = s / 4;
            }
        std::vector<uint8_t> plane(64, 128);
        wmv2_idct_add(plane, 0, 8, block.data());
        for (int i = 0; i < 64; ++i) {
            const double want = std::clamp(128 + ref[i], 0.0, 255.0);
            ASSERT_NEAR(plane[i], want, 2.0) << "iteration " << iter << " sample " << i;
        }
    }
}

}  // namespace

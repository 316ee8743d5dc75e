#include "na_wmv_player/na_simple_idct.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Coefficient blocks of several kinds: sparse and small (as streams have them), dense, and values
// at the ends of 16 bits, which the fast forms hand to their plain twins.
std::array<int16_t, 64> random_block(std::mt19937& rng) {
    std::array<int16_t, 64> b{};
    const int kind = static_cast<int>(rng() % 4);
    for (auto& v : b) {
        switch (kind) {
        case 0: v = rng() % 5 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 601) - 300) : 0; break;
        case 1: v = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000); break;
        case 2: v = static_cast<int16_t>(rng()); break;
        default: v = rng() % 3 == 0 ? (rng() % 2 ? 32767 : -32768) : static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
        }
    }
    if (rng() % 8 == 0) std::fill(b.begin() + 1, b.end(), 0);  // DC only
    return b;
}

// The fast 8×8 put and add and the fast ABT addition against their plain twins, at random places of a
// random plane: whole blocks and blocks whose last rows or columns fall past the plane's end; every
// sample of the plane is compared, so writes beside the block show too.
TEST(Wmv2Transforms, FastFormsMatchPlainTwins) {
    std::mt19937 rng(11);
    for (int round = 0; round < 6000; ++round) {
        const size_t stride = 8 + rng() % 24;
        const size_t rows = 4 + rng() % 12;
        std::vector<uint8_t> base(stride * rows);
        for (auto& v : base) v = static_cast<uint8_t>(rng());
        const size_t start = rng() % base.size();
        const auto block = random_block(rng);
        std::vector<uint8_t> fast = base, plain = base;
        auto fb = block, pb = block;
        const int op = static_cast<int>(rng() % 4);
        switch (op) {
        case 0:
            wmv2_idct_put(fast, start, stride, fb.data());
            wmv2_idct_put_plain(plain, start, stride, pb.data());
            break;
        case 1:
            wmv2_idct_add(fast, start, stride, fb.data());
            wmv2_idct_add_plain(plain, start, stride, pb.data());
            break;
        case 2: {  // upper and lower halves
            wmv2_abt_idct_add(fast, start, stride, fb.data(), kSimple8x4);
            std::array<int16_t, 64> lower{};
            std::copy_n(pb.begin() + 32, 32, lower.begin());
            wmv2_abt_idct_8x4(plain, start, stride, pb.data());
            wmv2_abt_idct_8x4(plain, start + 4 * stride, stride, lower.data());
            break;
        }
        default: {  // left and right halves
            wmv2_abt_idct_add(fast, start, stride, fb.data(), kSimple4x8);
            std::array<int16_t, 64> right{};
            for (int r = 0; r < 8; ++r) std::copy_n(pb.begin() + 8 * r + 4, 4, right.begin() + 8 * r);
            wmv2_abt_idct_4x8(plain, start, stride, pb.data());
            wmv2_abt_idct_4x8(plain, start + 4, stride, right.data());
        }
        }
        ASSERT_EQ(fast, plain) << "round " << round << " op " << op << " stride " << stride << " start " << start;
    }
}

// The simple family in place, fast against plain, for every type (and a type it does not know).
TEST(SimpleIdct, FastFormMatchesPlainTwin) {
    std::mt19937 rng(12);
    for (int round = 0; round < 8000; ++round) {
        const auto block = random_block(rng);
        const uint8_t type = std::array<uint8_t, 5>{kSimple8x8, kSimple8x4, kSimple4x8, kSimple4x4, 2}[rng() % 5];
        auto fast = block, plain = block;
        simple_idct(fast.data(), type);
        simple_idct_plain(plain.data(), type);
        ASSERT_EQ(fast, plain) << "round " << round << " type " << int{type};
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "na_wmv_player/vc1_transform.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;

namespace {

// Plain matrix forms of the VC-1 transforms: out = (M^T * in) with the two passes' rounding.
const int kM8[8][8] = {{12, 12, 12, 12, 12, 12, 12, 12},   {16, 15, 9, 4, -4, -9, -15, -16},
                       {16, 6, -6, -16, -16, -6, 6, 16},   {15, -4, -16, -9, 9, 16, 4, -15},
                       {12, -12, -12, 12, 12, -12, -12, 12}, {9, -16, 4, 15, -15, -4, 16, -9},
                       {6, -16, 16, -6, -6, 16, -16, 6},   {4, -9, 15, -16, 16, -15, 9, -4}};
const int kM4[4][4] = {{17, 17, 17, 17}, {22, 10, -10, -22}, {17, -17, -17, 17}, {10, -22, 22, -10}};

// Reference 8x4/4x8/4x4 on plain-order input through the matrices.
void reference(const int32_t in[64], int32_t out[64], int rows, int cols, int r0, int c0) {
    auto m = [](int n, int f, int i) { return n == 8 ? kM8[f][i] : kM4[f][i]; };
    int32_t mid[8][8] = {};
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            int32_t sum = 4;
            for (int f = 0; f < cols; ++f) sum += m(cols, f, x) * in[8 * (r0 + y) + c0 + f];
            mid[y][x] = sum >> 3;
        }
    for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y) {
            int32_t sum = 64;
            for (int f = 0; f < rows; ++f) sum += m(rows, f, y) * mid[f][x];
            if (rows == 8 && y >= 4) sum += 1;
            out[8 * (r0 + y) + c0 + x] = sum >> 7;
        }
}

}  // namespace

TEST(Vc1Transform, DcOnlyBlocks) {
    int32_t b[64] = {};
    b[0] = 64;
    inverse_transform(b, kTransform8x8, true);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 9) << i;
    int32_t s[64] = {};
    s[0] = 8;
    inverse_transform(s, kTransform8x8, false);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(s[i], 1) << i;
    // A coefficient beyond 16 bits is truncated first on the simple path: 70000 -> 4464.
    int32_t big[64] = {}, small[64] = {};
    big[0] = 70000;
    small[0] = 4464;
    inverse_transform(big, kTransform8x8, false);
    inverse_transform(small, kTransform8x8, false);
    EXPECT_EQ(std::memcmp(big, small, sizeof big), 0);
    // Zeros stay zero for every type in both families, and extreme values do not trip the sanitizers.
    for (uint8_t type : {kTransform8x8, kTransform8x4, kTransform4x8, kTransform4x4})
        for (bool vc1 : {false, true}) {
            int32_t z[64] = {};
            inverse_transform(z, type, vc1);
            for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
            int32_t e[64];
            for (int i = 0; i < 64; ++i) e[i] = (i & 1) ? INT32_MAX : INT32_MIN;
            inverse_transform(e, type, vc1);
        }
}

// The VC-1 transforms against their matrix forms on random input; the 8x8 input is transposed.
TEST(Vc1Transform, IntegerTransformsMatchTheMatrices) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> coef(-2048, 2047);
    for (int round = 0; round < 50; ++round) {
        int32_t in[64];
        for (auto& v : in) v = coef(rng);
        int32_t expect[64] = {};
        reference(in, expect, 8, 8, 0, 0);
        int32_t t[64];
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v) t[8 * v + u] = in[8 * u + v];
        inverse_transform(t, kTransform8x8, true);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(t[i], expect[i]) << "8x8 " << i;

        struct Shape { uint8_t type; int rows, cols; };
        for (const Shape sh : {Shape{kTransform8x4, 4, 8}, Shape{kTransform4x8, 8, 4}, Shape{kTransform4x4, 4, 4}}) {
            int32_t want[64] = {};
            for (int r0 = 0; r0 < 8; r0 += sh.rows)
                for (int c0 = 0; c0 < 8; c0 += sh.cols) reference(in, want, sh.rows, sh.cols, r0, c0);
            int32_t got[64];
            std::memcpy(got, in, sizeof got);
            inverse_transform(got, sh.type, true);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << int(sh.type) << " " << i;
        }
    }
}

TEST(Vc1Transform, StoringClampsAndStaysInsideThePlane) {
    YuvFrame f = YuvFrame::make(20, 12);  // chroma 10 x 6
    int32_t v[64];
    for (int i = 0; i < 64; ++i) v[i] = i % 2 ? 200 : -200;
    put_block(f, 0, 1, 1, v);  // luma x 24..31: wholly outside
    put_block(f, 0, 1, 0, v);  // luma x 16..23, y 0..7: columns 16..19 inside
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(f.y[y * 20 + x], x < 16 ? 16 : ((x - 16) % 2 ? 255 : 0)) << x << "," << y;
    put_block(f, 0, 1, 5, v);  // chroma x 8..9, y 0..5
    EXPECT_EQ(f.v[9], 255);
    EXPECT_EQ(f.v[5 * 10 + 8], 0);
    EXPECT_EQ(f.u[9], 128);
    int32_t r[64];
    for (auto& x : r) x = -300;
    add_block(f, 0, 1, 0, r);
    EXPECT_EQ(f.y[17], 0);
    for (auto& x : r) x = 100;
    add_block(f, 1, 0, 2, r);  // y 24.. is outside a 12-line picture: nothing written, no fault
    add_block(f, 0, 0, 2, r);  // y 8..11
    EXPECT_EQ(f.y[8 * 20], 116);
    EXPECT_EQ(f.y[11 * 20 + 7], 116);
}

namespace {

// A random coefficient: mostly small, some near the fast transform's ±2^20 bound and some far
// beyond it (corrupt streams), so that both the fast and the fallback path are taken.
int32_t random_coefficient(std::mt19937& rng) {
    switch (rng() % 8) {
    case 0: return 0;
    case 1: return static_cast<int32_t>(rng());
    case 2: return static_cast<int32_t>((1 << 20) - 2 + rng() % 5) * (rng() % 2 ? 1 : -1);
    default: return static_cast<int32_t>(rng() % 4096) - 2048;
    }
}

}  // namespace

// The fast transforms against the plain formulas on random blocks of every type, both transform
// families; a block is dense, sparse or a lone DC.
TEST(Vc1Transform, FastTransformsMatchPlain) {
    std::mt19937 rng(91);
    const uint8_t types[] = {kTransform8x8, kTransform8x4, kTransform4x8, kTransform4x4};
    for (int round = 0; round < 20000; ++round) {
        int32_t fast[64] = {}, plain[64];
        const int shape = static_cast<int>(rng() % 3);
        for (int i = 0; i < 64; ++i)
            if (shape == 0 || (shape == 1 && rng() % 6 == 0) || i == 0) fast[i] = random_coefficient(rng);
        std::memcpy(plain, fast, sizeof fast);
        const uint8_t type = types[rng() % 4];
        const bool vc1 = rng() % 4 != 0;
        inverse_transform(fast, type, vc1);
        inverse_transform_plain(plain, type, vc1);
        ASSERT_EQ(0, std::memcmp(fast, plain, sizeof fast)) << "round " << round << " type " << int{type} << " vc1 "
                                                            << vc1;
    }
}

// The fast block stores against the plain ones on random frames (odd sizes, so blocks cross the
// right and bottom edges) with values far beyond the sample range.
TEST(Vc1Transform, FastStoresMatchPlain) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t w = 2 * (1 + rng() % 24), h = 2 * (1 + rng() % 24);
        YuvFrame fast = YuvFrame::make(w, h);
        for (auto* plane : {&fast.y, &fast.u, &fast.v})
            for (auto& s : *plane) s = static_cast<uint8_t>(rng());
        YuvFrame plain = fast;
        int32_t v[64];
        for (auto& x : v) x = rng() % 3 ? static_cast<int32_t>(rng() % 600) - 300 : static_cast<int32_t>(rng());
        const uint32_t row = rng() % ((h + 15) / 16 + 1), col = rng() % ((w + 15) / 16 + 1);
        const int block = static_cast<int>(rng() % 7);
        if (rng() % 2) {
            add_block(fast, row, col, block, v);
            add_block_plain(plain, row, col, block, v);
        } else {
            put_block(fast, row, col, block, v);
            put_block_plain(plain, row, col, block, v);
        }
        ASSERT_EQ(fast.y, plain.y) << "round " << round;
        ASSERT_EQ(fast.u, plain.u) << "round " << round;
        ASSERT_EQ(fast.v, plain.v) << "round " << round;
    }
}

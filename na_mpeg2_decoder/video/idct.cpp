#include "na_mpeg2_decoder/video/idct.h"

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

constexpr int W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

// One butterfly pass over 8 values spaced `step` apart: rounding constant `round`, final shift.
inline void pass(int16_t* v, int step, int round, int shift) {
    const int r0 = v[0], r1 = v[step], r2 = v[2 * step], r3 = v[3 * step];
    const int r4 = v[4 * step], r5 = v[5 * step], r6 = v[6 * step], r7 = v[7 * step];
    int a0 = W4 * r0 + W2 * r2 + round;
    int a1 = W4 * r0 + W6 * r2 + round;
    int a2 = W4 * r0 - W6 * r2 + round;
    int a3 = W4 * r0 - W2 * r2 + round;
    int b0 = W1 * r1 + W3 * r3;
    int b1 = W3 * r1 - W7 * r3;
    int b2 = W5 * r1 - W1 * r3;
    int b3 = W7 * r1 - W5 * r3;
    if (r4 | r5 | r6 | r7) {
        a0 += W4 * r4 + W6 * r6;
        a1 += -W4 * r4 - W2 * r6;
        a2 += -W4 * r4 + W2 * r6;
        a3 += W4 * r4 - W6 * r6;
        b0 += W5 * r5 + W7 * r7;
        b1 += -W1 * r5 - W5 * r7;
        b2 += W7 * r5 + W3 * r7;
        b3 += W3 * r5 - W1 * r7;
    }
    v[0] = static_cast<int16_t>((a0 + b0) >> shift);
    v[step] = static_cast<int16_t>((a1 + b1) >> shift);
    v[2 * step] = static_cast<int16_t>((a2 + b2) >> shift);
    v[3 * step] = static_cast<int16_t>((a3 + b3) >> shift);
    v[4 * step] = static_cast<int16_t>((a3 - b3) >> shift);
    v[5 * step] = static_cast<int16_t>((a2 - b2) >> shift);
    v[6 * step] = static_cast<int16_t>((a1 - b1) >> shift);
    v[7 * step] = static_cast<int16_t>((a0 - b0) >> shift);
}

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void idct(int16_t block[64]) {
    for (int r = 0; r < 8; ++r) pass(block + 8 * r, 1, 1024, 11);
    for (int c = 0; c < 8; ++c) pass(block + c, 8, W4 * 32, 20);
}

void idct_put(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    idct(block);
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = clamp255(block[8 * y + x]);
}

void idct_add(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    idct(block);
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = clamp255(dst[x] + block[8 * y + x]);
}

}  // namespace na_mpeg2_decoder::video

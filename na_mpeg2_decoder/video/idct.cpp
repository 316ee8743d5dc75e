#include "na_mpeg2_decoder/video/idct.h"

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

constexpr uint32_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

// One butterfly pass over 8 values spaced `step` apart: rounding constant `round`, final shift. The
// sums are formed in unsigned 32-bit arithmetic, which wraps as two's complement: a column of
// extreme 16-bit row outputs (possible only in damaged streams) can exceed the signed range.
inline void pass(int16_t* v, int step, uint32_t round, int shift) {
    const auto u = [](int x) { return static_cast<uint32_t>(x); };
    const uint32_t r0 = u(v[0]), r1 = u(v[step]), r2 = u(v[2 * step]), r3 = u(v[3 * step]);
    const uint32_t r4 = u(v[4 * step]), r5 = u(v[5 * step]), r6 = u(v[6 * step]), r7 = u(v[7 * step]);
    uint32_t a0 = W4 * r0 + W2 * r2 + round;
    uint32_t a1 = W4 * r0 + W6 * r2 + round;
    uint32_t a2 = W4 * r0 - W6 * r2 + round;
    uint32_t a3 = W4 * r0 - W2 * r2 + round;
    uint32_t b0 = W1 * r1 + W3 * r3;
    uint32_t b1 = W3 * r1 - W7 * r3;
    uint32_t b2 = W5 * r1 - W1 * r3;
    uint32_t b3 = W7 * r1 - W5 * r3;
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
    const auto out = [shift](uint32_t x) { return static_cast<int16_t>(static_cast<int32_t>(x) >> shift); };
    v[0] = out(a0 + b0);
    v[step] = out(a1 + b1);
    v[2 * step] = out(a2 + b2);
    v[3 * step] = out(a3 + b3);
    v[4 * step] = out(a3 - b3);
    v[5 * step] = out(a2 - b2);
    v[6 * step] = out(a1 - b1);
    v[7 * step] = out(a0 - b0);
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

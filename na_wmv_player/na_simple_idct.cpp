#include "na_wmv_player/na_simple_idct.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::na_simple_idct {

namespace {

constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;
constexpr int C1 = 22725, C2 = 21407, C3 = 19266, C4 = 16383, C5 = 12873, C6 = 8867, C7 = 4520;

inline int16_t s16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
inline uint8_t clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void idct_row(int16_t* b) {
    const int64_t x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6], x7 = b[7];
    const int64_t a1 = W1 * x1 + W7 * x7, a7 = W7 * x1 - W1 * x7;
    const int64_t a5 = W5 * x5 + W3 * x3, a3 = W3 * x5 - W5 * x3;
    const int64_t a2 = W2 * x2 + W6 * x6, a6 = W6 * x2 - W2 * x6;
    const int64_t a0 = 2048 * x0 + 2048 * x4, a4 = 2048 * x0 - 2048 * x4;
    const int64_t s1 = (181 * (a1 - a5 + a7 - a3) + 128) >> 8;
    const int64_t s2 = (181 * (a1 - a5 - a7 + a3) + 128) >> 8;
    b[0] = s16((a0 + a2 + a1 + a5 + 128) >> 8);
    b[1] = s16((a4 + a6 + s1 + 128) >> 8);
    b[2] = s16((a4 - a6 + s2 + 128) >> 8);
    b[3] = s16((a0 - a2 + a7 + a3 + 128) >> 8);
    b[4] = s16((a0 - a2 - a7 - a3 + 128) >> 8);
    b[5] = s16((a4 - a6 - s2 + 128) >> 8);
    b[6] = s16((a4 + a6 - s1 + 128) >> 8);
    b[7] = s16((a0 + a2 - a1 - a5 + 128) >> 8);
}

void idct_col(int16_t* b) {
    const int64_t x0 = b[0], x1 = b[8], x2 = b[16], x3 = b[24], x4 = b[32], x5 = b[40], x6 = b[48], x7 = b[56];
    const int64_t a1 = (W1 * x1 + W7 * x7 + 4) >> 3, a7 = (W7 * x1 - W1 * x7 + 4) >> 3;
    const int64_t a5 = (W5 * x5 + W3 * x3 + 4) >> 3, a3 = (W3 * x5 - W5 * x3 + 4) >> 3;
    const int64_t a2 = (W2 * x2 + W6 * x6 + 4) >> 3, a6 = (W6 * x2 - W2 * x6 + 4) >> 3;
    const int64_t a0 = (x0 + x4) * 256, a4 = (x0 - x4) * 256;
    const int64_t s1 = (181 * (a1 - a5 + a7 - a3) + 128) >> 8;
    const int64_t s2 = (181 * (a1 - a5 - a7 + a3) + 128) >> 8;
    b[0] = s16((a0 + a2 + a1 + a5 + 8192) >> 14);
    b[8] = s16((a4 + a6 + s1 + 8192) >> 14);
    b[16] = s16((a4 - a6 + s2 + 8192) >> 14);
    b[24] = s16((a0 - a2 + a7 + a3 + 8192) >> 14);
    b[32] = s16((a0 - a2 - a7 - a3 + 8192) >> 14);
    b[40] = s16((a4 - a6 - s2 + 8192) >> 14);
    b[48] = s16((a4 + a6 - s1 + 8192) >> 14);
    b[56] = s16((a0 + a2 - a1 - a5 + 8192) >> 14);
}

void idct8x8(int16_t* block) {
    for (int r = 0; r < 8; ++r) idct_row(block + 8 * r);
    for (int c = 0; c < 8; ++c) idct_col(block + c);
}

// The even and odd halves of the ABT 8-point transform of x0..x7 (element spacing `step`).
void abt8(const int16_t* x, int step, int round, int64_t out[8], int shift) {
    const int64_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
    const int64_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
    const int64_t a0 = C4 * x0 + C2 * x2 + C4 * x4 + C6 * x6 + round;
    const int64_t a1 = C4 * x0 + C6 * x2 - C4 * x4 - C2 * x6 + round;
    const int64_t a2 = C4 * x0 - C6 * x2 - C4 * x4 + C2 * x6 + round;
    const int64_t a3 = C4 * x0 - C2 * x2 + C4 * x4 - C6 * x6 + round;
    const int64_t b0 = C1 * x1 + C3 * x3 + C5 * x5 + C7 * x7;
    const int64_t b1 = C3 * x1 - C7 * x3 - C1 * x5 - C5 * x7;
    const int64_t b2 = C5 * x1 - C1 * x3 + C7 * x5 + C3 * x7;
    const int64_t b3 = C7 * x1 - C5 * x3 + C3 * x5 - C1 * x7;
    out[0] = (a0 + b0) >> shift;
    out[1] = (a1 + b1) >> shift;
    out[2] = (a2 + b2) >> shift;
    out[3] = (a3 + b3) >> shift;
    out[4] = (a3 - b3) >> shift;
    out[5] = (a2 - b2) >> shift;
    out[6] = (a1 - b1) >> shift;
    out[7] = (a0 - b0) >> shift;
}

inline void add_at(std::span<uint8_t> plane, size_t index, int64_t value) {
    if (index < plane.size()) plane[index] = clamp255(plane[index] + value);
}

}  // namespace

void wmv2_idct_put(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    idct8x8(block);
    for (size_t r = 0; r < 8; ++r)
        for (size_t c = 0; c < 8; ++c) {
            const size_t i = start + r * stride + c;
            if (i < plane.size()) plane[i] = clamp255(block[8 * r + c]);
        }
}

void wmv2_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    idct8x8(block);
    for (size_t r = 0; r < 8; ++r)
        for (size_t c = 0; c < 8; ++c) add_at(plane, start + r * stride + c, block[8 * r + c]);
}

void wmv2_abt_idct_4x8(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    for (int r = 0; r < 8; ++r) {
        int16_t* x = block + 8 * r;
        const int64_t e0 = (x[0] + x[2]) * 23170, e1 = (x[0] - x[2]) * 23170;
        const int64_t o0 = 30274 * x[1] + 12540 * x[3], o1 = 12540 * x[1] - 30274 * x[3];
        x[0] = s16((e0 + o0 + 1024) >> 11);
        x[1] = s16((e1 + o1 + 1024) >> 11);
        x[2] = s16((e1 - o1 + 1024) >> 11);
        x[3] = s16((e0 - o0 + 1024) >> 11);
    }
    for (size_t c = 0; c < 4; ++c) {
        int64_t out[8];
        abt8(block + c, 8, 32 * C4, out, 20);
        for (size_t k = 0; k < 8; ++k) add_at(plane, start + k * stride + c, out[k]);
    }
}

void wmv2_abt_idct_8x4(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    for (int r = 0; r < 4; ++r) {
        int16_t* x = block + 8 * r;
        bool ac = false;
        for (int i = 1; i < 8; ++i) ac = ac || x[i] != 0;
        if (!ac) {
            const int16_t v = s16(8 * x[0]);
            for (int i = 0; i < 8; ++i) x[i] = v;
            continue;
        }
        int64_t out[8];
        abt8(x, 1, 1024, out, 11);
        for (int i = 0; i < 8; ++i) x[i] = s16(out[i]);
    }
    for (size_t c = 0; c < 8; ++c) {
        const int64_t x0 = block[c], x1 = block[8 + c], x2 = block[16 + c], x3 = block[24 + c];
        const int64_t e0 = (x0 + x2) * 2896 + 65536, e1 = (x0 - x2) * 2896;
        const int64_t o0 = 3784 * x1 + 1567 * x3, o1 = 1567 * x1 - 3784 * x3;
        add_at(plane, start + c, (e0 + o0) >> 17);
        add_at(plane, start + stride + c, (e1 + o1 + 65536) >> 17);
        add_at(plane, start + 2 * stride + c, (e1 - o1 + 65536) >> 17);
        add_at(plane, start + 3 * stride + c, (e0 - o0) >> 17);
    }
}

}  // namespace wmv_decoder::na_simple_idct

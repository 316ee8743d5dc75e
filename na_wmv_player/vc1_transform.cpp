#include "na_wmv_player/vc1_transform.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

namespace {

// --- VC-1 integer transforms: arithmetic shifts on sums formed in 64 bits and stored back as 32-bit
// values (wrapping), so that corrupt coefficients cannot overflow; for in-range input this equals
// the 32-bit arithmetic of the format. A step reads 8 or 4 values spaced `stride` apart.

int32_t w32(int64_t v) { return static_cast<int32_t>(v); }

void vc1_step8(const int32_t* in, int in_stride, int32_t* out, int out_stride, int64_t r, int s, int64_t c) {
    const int64_t x0 = in[0], x1 = in[in_stride], x2 = in[2 * in_stride], x3 = in[3 * in_stride];
    const int64_t x4 = in[4 * in_stride], x5 = in[5 * in_stride], x6 = in[6 * in_stride], x7 = in[7 * in_stride];
    const int64_t t1 = 12 * (x0 + x4) + r, t2 = 12 * (x0 - x4) + r;
    const int64_t t3 = 16 * x2 + 6 * x6, t4 = 6 * x2 - 16 * x6;
    const int64_t e[4] = {t1 + t3, t2 + t4, t2 - t4, t1 - t3};
    const int64_t o[4] = {16 * x1 + 15 * x3 + 9 * x5 + 4 * x7, 15 * x1 - 4 * x3 - 16 * x5 - 9 * x7,
                          9 * x1 - 16 * x3 + 4 * x5 + 15 * x7, 4 * x1 - 9 * x3 + 15 * x5 - 16 * x7};
    for (int k = 0; k < 4; ++k) {
        out[k * out_stride] = w32((e[k] + o[k]) >> s);
        out[(7 - k) * out_stride] = w32((e[k] - o[k] + c) >> s);
    }
}

void vc1_step4(int32_t* p, int stride, int64_t r, int s) {
    const int64_t x0 = p[0], x1 = p[stride], x2 = p[2 * stride], x3 = p[3 * stride];
    const int64_t t1 = 17 * (x0 + x2) + r, t2 = 17 * (x0 - x2) + r;
    const int64_t t3 = 22 * x1 + 10 * x3, t4 = 22 * x3 - 10 * x1;
    p[0] = w32((t1 + t3) >> s);
    p[stride] = w32((t2 - t4) >> s);
    p[2 * stride] = w32((t2 + t4) >> s);
    p[3 * stride] = w32((t1 - t3) >> s);
}

void vc1_8x8(int32_t* b) {
    // First pass: stored column u holds the horizontal frequencies of vertical frequency u; its
    // output x is the intermediate I[x][u], kept at 8x + u.
    int32_t tmp[64];
    for (int u = 0; u < 8; ++u) vc1_step8(b + u, 8, tmp + u, 8, 4, 3, 0);
    // Second pass: over I[x][0..7], output y to 8y + x.
    for (int x = 0; x < 8; ++x) vc1_step8(tmp + 8 * x, 1, b + x, 8, 64, 7, 1);
}

void vc1_8x4(int32_t* b, int row) {
    for (int y = row; y < row + 4; ++y) vc1_step8(b + 8 * y, 1, b + 8 * y, 1, 4, 3, 0);
    for (int x = 0; x < 8; ++x) vc1_step4(b + 8 * row + x, 8, 64, 7);
}

void vc1_4x8(int32_t* b, int col) {
    for (int y = 0; y < 8; ++y) vc1_step4(b + 8 * y + col, 1, 4, 3);
    for (int x = col; x < col + 4; ++x) vc1_step8(b + x, 8, b + x, 8, 64, 7, 1);
}

void vc1_4x4(int32_t* b, int row, int col) {
    for (int y = row; y < row + 4; ++y) vc1_step4(b + 8 * y + col, 1, 4, 3);
    for (int x = col; x < col + 4; ++x) vc1_step4(b + 8 * row + x, 8, 64, 7);
}

// --- Simple inverse DCT family: 16-bit stored values, wider sums.

int16_t s16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFF)); }

constexpr int64_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

void simple_step8(int16_t* p, int stride, bool column) {
    int64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = p[i * stride];
    if (!column && !x[1] && !x[2] && !x[3] && !x[4] && !x[5] && !x[6] && !x[7]) {
        const int16_t dc = s16(x[0] * 8);
        for (int i = 0; i < 8; ++i) p[i * stride] = dc;
        return;
    }
    const int64_t rnd = column ? 524256 : 1024;
    const int shift = column ? 20 : 11;
    const int64_t a[4] = {W4 * x[0] + W2 * x[2] + W4 * x[4] + W6 * x[6] + rnd, W4 * x[0] + W6 * x[2] - W4 * x[4] - W2 * x[6] + rnd,
                          W4 * x[0] - W6 * x[2] - W4 * x[4] + W2 * x[6] + rnd, W4 * x[0] - W2 * x[2] + W4 * x[4] - W6 * x[6] + rnd};
    const int64_t bb[4] = {W1 * x[1] + W3 * x[3] + W5 * x[5] + W7 * x[7], W3 * x[1] - W7 * x[3] - W1 * x[5] - W5 * x[7],
                           W5 * x[1] - W1 * x[3] + W7 * x[5] + W3 * x[7], W7 * x[1] - W5 * x[3] + W3 * x[5] - W1 * x[7]};
    for (int k = 0; k < 4; ++k) {
        p[k * stride] = s16((a[k] + bb[k]) >> shift);
        p[(7 - k) * stride] = s16((a[k] - bb[k]) >> shift);
    }
}

void simple_step4(int16_t* p, int stride, bool column) {
    const int64_t k0 = column ? 2896 : 23170, k1 = column ? 3784 : 30274, k2 = column ? 1567 : 12540;
    const int64_t rnd = column ? 65536 : 1024;
    const int shift = column ? 17 : 11;
    const int64_t x0 = p[0], x1 = p[stride], x2 = p[2 * stride], x3 = p[3 * stride];
    const int64_t c0 = k0 * (x0 + x2), c2 = k0 * (x0 - x2), c1 = k1 * x1 + k2 * x3, c3 = k2 * x1 - k1 * x3;
    p[0] = s16((c0 + c1 + rnd) >> shift);
    p[stride] = s16((c2 + c3 + rnd) >> shift);
    p[2 * stride] = s16((c2 - c3 + rnd) >> shift);
    p[3 * stride] = s16((c0 - c1 + rnd) >> shift);
}

void simple_transform(int16_t* b, uint8_t type) {
    switch (type) {
    case kTransform8x8:
        for (int y = 0; y < 8; ++y) simple_step8(b + 8 * y, 1, false);
        for (int x = 0; x < 8; ++x) simple_step8(b + x, 8, true);
        break;
    case kTransform8x4:
        for (int row = 0; row < 8; row += 4) {
            for (int y = row; y < row + 4; ++y) simple_step8(b + 8 * y, 1, false);
            for (int x = 0; x < 8; ++x) simple_step4(b + 8 * row + x, 8, true);
        }
        break;
    case kTransform4x8:
        for (int col = 0; col < 8; col += 4) {
            for (int y = 0; y < 8; ++y) simple_step4(b + 8 * y + col, 1, false);
            for (int x = col; x < col + 4; ++x) simple_step8(b + x, 8, true);
        }
        break;
    case kTransform4x4:
        for (int q = 0; q < 4; ++q) {
            const int row = (q >> 1) * 4, col = (q & 1) * 4;
            for (int y = row; y < row + 4; ++y) simple_step4(b + 8 * y + col, 1, false);
            for (int x = col; x < col + 4; ++x) simple_step4(b + 8 * row + x, 8, true);
        }
        break;
    default: break;
    }
}

template <typename Op>
void store_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64], Op op) {
    std::vector<uint8_t>* plane = &frame.y;
    uint64_t w = frame.width, h = frame.height, x0 = 0, y0 = 0;
    if (block < 4) {
        x0 = 16ull * mb_col + 8ull * (block & 1);
        y0 = 16ull * mb_row + 8ull * (block >> 1);
    } else if (block < 6) {
        plane = block == 4 ? &frame.u : &frame.v;
        w /= 2;
        h /= 2;
        x0 = 8ull * mb_col;
        y0 = 8ull * mb_row;
    } else {
        return;
    }
    if (plane->size() < w * h) return;
    for (uint64_t y = 0; y < 8 && y0 + y < h; ++y)
        for (uint64_t x = 0; x < 8 && x0 + x < w; ++x) {
            uint8_t& s = (*plane)[(y0 + y) * w + x0 + x];
            s = static_cast<uint8_t>(std::clamp<int64_t>(op(int64_t{s}, int64_t{values[8 * y + x]}), 0, 255));
        }
}

}  // namespace

void inverse_transform(int32_t block[64], uint8_t type, bool vc1) {
    if (!vc1) {
        int16_t b[64];
        for (int i = 0; i < 64; ++i) b[i] = s16(block[i]);
        simple_transform(b, type);
        for (int i = 0; i < 64; ++i) block[i] = b[i];
        return;
    }
    switch (type) {
    case kTransform8x8: vc1_8x8(block); break;
    case kTransform8x4: vc1_8x4(block, 0), vc1_8x4(block, 4); break;
    case kTransform4x8: vc1_4x8(block, 0), vc1_4x8(block, 4); break;
    case kTransform4x4:
        vc1_4x4(block, 0, 0), vc1_4x4(block, 0, 4), vc1_4x4(block, 4, 0), vc1_4x4(block, 4, 4);
        break;
    default: break;
    }
}

void put_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    store_block(frame, mb_row, mb_col, block, values, [](int64_t, int64_t v) { return v + 128; });
}

void add_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    store_block(frame, mb_row, mb_col, block, values, [](int64_t s, int64_t v) { return s + v; });
}

}  // namespace wmv_decoder::vc1

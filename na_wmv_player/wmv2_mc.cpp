#include "na_wmv_player/wmv2_mc.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wmv2_mc {

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
inline uint8_t clamp255(int v) { return static_cast<uint8_t>(clampi(v, 0, 255)); }

// Copies a bw × bh block into a plane of pw × ph at (x, y), only where it lies inside the plane.
void store(std::vector<uint8_t>& plane, uint32_t pw, uint32_t ph, int x, int y, const uint8_t* block, int bw, int bh) {
    for (int j = 0; j < bh; ++j) {
        const int64_t py = int64_t{y} + j;
        if (py < 0 || py >= ph) continue;
        for (int i = 0; i < bw; ++i) {
            const int64_t px = int64_t{x} + i;
            if (px < 0 || px >= pw) continue;
            const uint64_t index = static_cast<uint64_t>(py) * pw + static_cast<uint64_t>(px);
            if (index < plane.size()) plane[index] = block[j * bw + i];
        }
    }
}

bool plane_matches(const std::vector<uint8_t>& plane, uint32_t w, uint32_t h) {
    return w > 0 && h > 0 && plane.size() == uint64_t{w} * h;
}

// A region of the plane with clamped coordinates: out[j][i] = P(x + i, y + j), rw × rh samples.
void region(uint8_t* out, const uint8_t* src, int w, int h, int x, int y, int rw, int rh) {
    for (int j = 0; j < rh; ++j) {
        const uint8_t* line = src + static_cast<size_t>(clampi(y + j, 0, h - 1)) * static_cast<size_t>(w);
        if (x >= 0 && x + rw <= w) {
            std::copy_n(line + x, rw, out + j * rw);
            continue;
        }
        for (int i = 0; i < rw; ++i) out[j * rw + i] = line[clampi(x + i, 0, w - 1)];
    }
}

inline int tap4(int a, int b, int c, int d) { return clamp255((9 * (b + c) - a - d + 8) >> 4); }

// One 8 × 8 mspel luma block from a clamped 11 × 11 region starting at (sx − 1, sy − 1).
void mspel8(uint8_t* dst, int dst_stride, const uint8_t* r, int dxy) {
    constexpr int RW = 11;
    auto P = [&](int i, int j) { return int{r[(j + 1) * RW + (i + 1)]}; };  // i, j from -1
    auto H = [&](int i, int j) { return tap4(P(i - 1, j), P(i, j), P(i + 1, j), P(i + 2, j)); };
    auto V = [&](int i, int j) { return tap4(P(i, j - 1), P(i, j), P(i, j + 1), P(i, j + 2)); };
    int hrow[11][8];  // H for rows -1..9
    if (dxy == 5 || dxy == 6 || dxy == 7)
        for (int j = -1; j <= 9; ++j)
            for (int i = 0; i < 8; ++i) hrow[j + 1][i] = H(i, j);
    auto HV = [&](int i, int j) { return tap4(hrow[j][i], hrow[j + 1][i], hrow[j + 2][i], hrow[j + 3][i]); };
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            int v = 0;
            switch (dxy) {
            case 0: v = P(i, j); break;
            case 1: v = avg(H(i, j), P(i, j)); break;
            case 2: v = H(i, j); break;
            case 3: v = avg(H(i, j), P(i + 1, j)); break;
            case 4: v = V(i, j); break;
            case 5: v = avg(V(i, j), HV(i, j)); break;
            case 6: v = HV(i, j); break;
            default: v = avg(V(i + 1, j), HV(i, j)); break;
            }
            dst[j * dst_stride + i] = static_cast<uint8_t>(v);
        }
}

void chroma_block(uint8_t* dst, const uint8_t* src, int w, int h, int x, int y, bool fx, bool fy, bool no_rounding) {
    uint8_t r[9 * 9];
    region(r, src, w, h, x, y, 9, 9);
    const int r1 = no_rounding ? 0 : 1, r2 = no_rounding ? 1 : 2;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            const int A = r[j * 9 + i], B = r[j * 9 + i + 1], C = r[(j + 1) * 9 + i], D = r[(j + 1) * 9 + i + 1];
            int v = A;
            if (fx && fy) v = (A + B + C + D + r2) >> 2;
            else if (fx) v = (A + B + r1) >> 1;
            else if (fy) v = (A + C + r1) >> 1;
            dst[j * 8 + i] = static_cast<uint8_t>(v);
        }
}

}  // namespace

void fetch_block_clamped(uint8_t* dst, int dst_stride, const uint8_t* src, int w, int h, int x2, int y2, int bw,
                         int bh, bool no_rounding) {
    if (w <= 0 || h <= 0) return;
    const int ix = x2 >> 1, iy = y2 >> 1;
    const bool fx = x2 & 1, fy = y2 & 1;
    const int r1 = no_rounding ? 0 : 1, r2 = no_rounding ? 1 : 2;
    uint8_t r[17 * 17];
    const int rw = bw + 1;
    region(r, src, w, h, ix, iy, rw, bh + 1);
    for (int j = 0; j < bh; ++j)
        for (int i = 0; i < bw; ++i) {
            const int A = r[j * rw + i], B = r[j * rw + i + 1], C = r[(j + 1) * rw + i], D = r[(j + 1) * rw + i + 1];
            int v = A;
            if (fx && fy) v = (A + B + C + D + r2) >> 2;
            else if (fx) v = (A + B + r1) >> 1;
            else if (fy) v = (A + C + r1) >> 1;
            dst[j * dst_stride + i] = static_cast<uint8_t>(v);
        }
}

void mc_wmv2_mb(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    const int w = static_cast<int>(dst.width), h = static_cast<int>(dst.height);
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    if (ref.width == dst.width && ref.height == dst.height && plane_matches(ref.y, dst.width, dst.height)) {
        uint8_t block[16 * 16];
        fetch_block_clamped(block, 16, ref.y.data(), w, h, 32 * c + mx, 32 * r + my, 16, 16, no_rounding);
        store(dst.y, dst.width, dst.height, 16 * c, 16 * r, block, 16, 16);
    }
    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.width != dst.width || ref.height != dst.height) return;
    if (ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    const int cx = 2 * (mx >> 2) + ((mx & 3) != 0 ? 1 : 0);
    const int cy = 2 * (my >> 2) + ((my & 3) != 0 ? 1 : 0);
    uint8_t block[8 * 8];
    fetch_block_clamped(block, 8, ref.u.data(), static_cast<int>(cw), static_cast<int>(ch), 16 * c + cx, 16 * r + cy, 8,
                        8, no_rounding);
    store(dst.u, cw, ch, 8 * c, 8 * r, block, 8, 8);
    fetch_block_clamped(block, 8, ref.v.data(), static_cast<int>(cw), static_cast<int>(ch), 16 * c + cx, 16 * r + cy, 8,
                        8, no_rounding);
    store(dst.v, cw, ch, 8 * c, 8 * r, block, 8, 8);
}

void mc_wmv2_mspel(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, int hshift,
                   bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    if (ref.width != dst.width || ref.height != dst.height || !plane_matches(ref.y, dst.width, dst.height)) return;
    const int w = static_cast<int>(dst.width), h = static_cast<int>(dst.height);
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    int dxy = 4 * (my & 1) + 2 * (mx & 1) + (hshift & 1);
    int x = 16 * c + (mx >> 1), y = 16 * r + (my >> 1);
    if (x <= -16 || x >= w) dxy &= 4;
    if (y <= -16 || y >= h) dxy &= 3;
    x = clampi(x, -16, w);
    y = clampi(y, -16, h);
    uint8_t block[16 * 16];
    for (int q = 0; q < 4; ++q) {
        const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
        uint8_t reg[11 * 11];
        region(reg, ref.y.data(), w, h, x + ox - 1, y + oy - 1, 11, 11);
        mspel8(block + oy * 16 + ox, 16, reg, dxy);
    }
    store(dst.y, dst.width, dst.height, 16 * c, 16 * r, block, 16, 16);

    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    bool fx = (mx & 3) != 0, fy = (my & 3) != 0;
    int cx = 8 * c + (mx >> 2), cy = 8 * r + (my >> 2);
    cx = clampi(cx, -8, static_cast<int>(cw));
    if (cx == static_cast<int>(cw)) fx = false;
    cy = clampi(cy, -8, static_cast<int>(ch));
    if (cy == static_cast<int>(ch)) fy = false;
    uint8_t cblock[64];
    chroma_block(cblock, ref.u.data(), static_cast<int>(cw), static_cast<int>(ch), cx, cy, fx, fy, no_rounding);
    store(dst.u, cw, ch, 8 * c, 8 * r, cblock, 8, 8);
    chroma_block(cblock, ref.v.data(), static_cast<int>(cw), static_cast<int>(ch), cx, cy, fx, fy, no_rounding);
    store(dst.v, cw, ch, 8 * c, 8 * r, cblock, 8, 8);
}

}  // namespace wmv_decoder::wmv2_mc

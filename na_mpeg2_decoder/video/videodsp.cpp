#include "na_mpeg2_decoder/video/videodsp.h"

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

// The fast path's rows: a block of constant width W straight from the reference lines (s; the
// next line is s[ss + x]), each row formed in a small buffer first so the compiler sees no overlap
// between the reference and the destination and turns the loops into vector averages.
template <int W, bool Average, typename F>
inline void rows(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h, F f) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        uint8_t out[W];
        for (int x = 0; x < W; ++x) out[x] = static_cast<uint8_t>(f(s, ss, x));
        if constexpr (Average) {
            for (int x = 0; x < W; ++x) d[x] = static_cast<uint8_t>((out[x] + d[x] + 1) >> 1);
        } else {
            std::memcpy(d, out, W);
        }
    }
}

template <int W, bool Average>
void interpolate(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h, unsigned half) {
    switch (half & 3) {
    case 0: rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t, int x) { return int{a[x]}; }); break;
    case 1:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t, int x) { return (a[x] + a[x + 1] + 1) >> 1; });
        break;
    case 2:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t n, int x) { return (a[x] + a[n + x] + 1) >> 1; });
        break;
    default:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t n, int x) {
            return (a[x] + a[x + 1] + a[n + x] + a[n + x + 1] + 2) >> 2;
        });
        break;
    }
}

}  // namespace

void predict_block(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                   unsigned half, bool average, uint8_t* scratch) {
    // Blocks 16 or 8 samples wide whose samples (with the column and line of the half-sample
    // neighbours when they are used) lie inside the reference are read in place.
    const int need_w = w + static_cast<int>(half & 1), need_h = h + static_cast<int>((half >> 1) & 1);
    const bool inside = ref.width > 0 && ref.height > 0 && sx >= 0 && sy >= 0 && sx + need_w <= ref.width &&
                        sy + need_h <= ref.height;
    if (inside && (w == 16 || w == 8)) {
        const uint8_t* s = ref.data + static_cast<ptrdiff_t>(sy) * ref.stride + sx;
        if (w == 16)
            average ? interpolate<16, true>(dst, dst_stride, s, ref.stride, h, half)
                    : interpolate<16, false>(dst, dst_stride, s, ref.stride, h, half);
        else
            average ? interpolate<8, true>(dst, dst_stride, s, ref.stride, h, half)
                    : interpolate<8, false>(dst, dst_stride, s, ref.stride, h, half);
        return;
    }
    predict_block_plain(dst, dst_stride, ref, sx, sy, w, h, half, average, scratch);
}

void predict_block_plain(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                         unsigned half, bool average, uint8_t* scratch) {
    if (ref.width <= 0 || ref.height <= 0) return;
    const int cw = w + 1, ch = h + 1;
    const bool inside = sx >= 0 && sy >= 0 && sx + cw <= ref.width && sy + ch <= ref.height;
    for (int y = 0; y < ch; ++y) {
        const int ry = std::clamp(sy + y, 0, ref.height - 1);
        const uint8_t* row = ref.data + ry * ref.stride;
        uint8_t* out = scratch + y * kScratchStride;
        if (inside) {
            // Constant sizes let the copy be inlined (blocks are 16 or 8 samples wide).
            if (cw == 17)
                std::memcpy(out, row + sx, 17);
            else if (cw == 9)
                std::memcpy(out, row + sx, 9);
            else
                std::memcpy(out, row + sx, static_cast<size_t>(cw));
        } else {
            for (int x = 0; x < cw; ++x) out[x] = row[std::clamp(sx + x, 0, ref.width - 1)];
        }
    }
    // One loop per interpolation, so the inner loops stay branch-free.
    const auto run = [&](auto interpolate) {
        const uint8_t* s = scratch;
        uint8_t* d = dst;
        for (int y = 0; y < h; ++y, s += kScratchStride, d += dst_stride) {
            const uint8_t* n = s + kScratchStride;
            if (average) {
                for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((interpolate(s, n, x) + d[x] + 1) >> 1);
            } else {
                for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(interpolate(s, n, x));
            }
        }
    };
    switch (half & 3) {
    case 0: run([](const uint8_t* s, const uint8_t*, int x) { return int{s[x]}; }); break;
    case 1: run([](const uint8_t* s, const uint8_t*, int x) { return (s[x] + s[x + 1] + 1) >> 1; }); break;
    case 2: run([](const uint8_t* s, const uint8_t* n, int x) { return (s[x] + n[x] + 1) >> 1; }); break;
    default: run([](const uint8_t* s, const uint8_t* n, int x) { return (s[x] + s[x + 1] + n[x] + n[x + 1] + 2) >> 2; }); break;
    }
}

}  // namespace na_mpeg2_decoder::video

#include "na_mpeg2_decoder/video/videodsp.h"

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

void predict_block(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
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

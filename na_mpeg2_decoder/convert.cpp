#include "na_mpeg2_decoder/convert.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::convert {

namespace {
inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
}  // namespace

bool picture_to_rgba(const video::MpegPicture& pic, std::span<uint8_t> out) {
    const size_t w = pic.width, h = pic.height;
    if (out.size() / 4 / std::max<size_t>(w, 1) < h) return false;
    const unsigned hs = pic.chroma == 2 ? 0 : 1;
    const unsigned vs = pic.chroma == 0 ? 1 : 0;
    const size_t ch = h >> vs;
    if (pic.y.size() < pic.y_stride * h || pic.u.size() < pic.u_stride * ch || pic.v.size() < pic.v_stride * ch ||
        pic.y_stride < w || pic.u_stride < (w >> hs) || (hs == 1 && (w & 1)))
        return false;
    uint8_t* o = out.data();
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* yr = pic.y.data() + y * pic.y_stride;
        const uint8_t* ur = pic.u.data() + (y >> vs) * pic.u_stride;
        const uint8_t* vr = pic.v.data() + (y >> vs) * pic.v_stride;
        for (size_t x = 0; x < w; ++x, o += 4) {
            const int c = 298 * std::max<int>(yr[x], 16) - 4640;
            const int u = ur[x >> hs] - 128, v = vr[x >> hs] - 128;
            o[0] = clamp255((c + 409 * v) >> 8);
            o[1] = clamp255((c - 100 * u - 208 * v) >> 8);
            o[2] = clamp255((c + 516 * u) >> 8);
            o[3] = 255;
        }
    }
    return true;
}

}  // namespace na_mpeg2_decoder::convert

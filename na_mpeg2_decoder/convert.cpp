#include "na_mpeg2_decoder/convert.h"

#include <algorithm>

#include "engine/utils/yuv_rgba.h"

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::convert {

bool picture_to_rgba(const video::MpegPicture& pic, std::span<uint8_t> out) {
    const size_t w = pic.width, h = pic.height;
    if (out.size() / 4 / std::max<size_t>(w, 1) < h) return false;
    const unsigned hs = pic.chroma == 2 ? 0 : 1;
    const unsigned vs = pic.chroma == 0 ? 1 : 0;
    const size_t ch = h >> vs;
    if (pic.y.size() < pic.y_stride * h || pic.u.size() < pic.u_stride * ch || pic.v.size() < pic.v_stride * ch ||
        pic.y_stride < w || pic.u_stride < (w >> hs) || (hs == 1 && (w & 1)))
        return false;
    for (size_t y = 0; y < h; ++y)
        lumo::utils::yuv_row_to_rgba(lumo::utils::kBt601Limited, pic.y.data() + y * pic.y_stride,
                                     pic.u.data() + (y >> vs) * pic.u_stride, pic.v.data() + (y >> vs) * pic.v_stride, w, hs,
                                     out.data() + y * w * 4);
    return true;
}

}  // namespace na_mpeg2_decoder::convert

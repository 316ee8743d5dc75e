#include "na_mpeg2_decoder/convert.h"

#include <algorithm>

#include "engine/utils/yuv_rgba.h"

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::convert {

namespace {

// The planes of the top-left `width` × `height` samples of the picture.
lumo::utils::YuvImage image_of(const video::MpegPicture& pic, size_t width, size_t height) {
    lumo::utils::YuvImage im;
    im.h_shift = pic.chroma == 2 ? 0 : 1;
    im.v_shift = pic.chroma == 0 ? 1 : 0;
    im.y = pic.y;
    im.u = pic.u;
    im.v = pic.v;
    im.y_stride = pic.y_stride;
    im.u_stride = pic.u_stride;
    im.v_stride = pic.v_stride;
    // Sizes past 32 bits are no picture: the image is refused as empty.
    const auto u32 = [](size_t n) { return n > UINT32_MAX ? 0u : static_cast<uint32_t>(n); };
    im.width = u32(width);
    im.height = u32(height);
    im.chroma_width = u32(pic.width >> im.h_shift);
    im.chroma_height = u32(pic.height >> im.v_shift);
    return im;
}

}  // namespace

bool picture_to_rgba(const video::MpegPicture& pic, std::span<uint8_t> out) {
    const size_t w = pic.width, h = pic.height;
    // Whole macroblocks: 4:2:0 and 4:2:2 pictures have an even width, so every column has its chroma.
    if (w > UINT32_MAX || h > UINT32_MAX || (pic.chroma != 2 && (w & 1))) return false;
    return lumo::utils::yuv_image_to_rgba(lumo::utils::kBt601Limited, image_of(pic, w, h), static_cast<uint32_t>(w),
                                          static_cast<uint32_t>(h), out);
}

bool picture_to_rgba(const video::MpegPicture& pic, uint32_t target_width, uint32_t target_height,
                     std::span<uint8_t> out) {
    if (pic.width == 0 || pic.height == 0 || (pic.chroma != 2 && (pic.width & 1))) return false;
    const size_t w = std::clamp<size_t>(pic.display_width, 1, pic.width);
    const size_t h = std::clamp<size_t>(pic.display_height, 1, pic.height);
    return lumo::utils::yuv_image_to_rgba(lumo::utils::kBt601Limited, image_of(pic, w, h), target_width, target_height,
                                          out);
}

}  // namespace na_mpeg2_decoder::convert

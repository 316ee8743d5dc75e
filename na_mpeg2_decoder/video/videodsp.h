// Block prediction: copies the reference samples a block needs (edges repeated) into a scratch
// buffer and interpolates them at half-sample positions, writing or averaging into the destination.
#pragma once

#include <cstddef>
#include <cstdint>

namespace na_mpeg2_decoder::video {

inline constexpr size_t kScratchStride = 17;
inline constexpr size_t kScratchSize = 17 * 17;

struct PlaneView {
    const uint8_t* data = nullptr;
    ptrdiff_t stride = 0;  // between lines of this view (twice the plane's for a field)
    int width = 0;
    int height = 0;  // lines of this view
};

// Predicts a w×h block (w, h <= 16) at dst from the reference view at integer position (sx, sy)
// with half-sample flags (bit 0 horizontal, bit 1 vertical); `average` averages into dst.
void predict_block(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                   unsigned half, bool average, uint8_t* scratch);
// The same prediction done plainly (every block through the scratch copy with repeated edges): the
// slow twin of predict_block's in-place path, and its path for blocks at the picture's edges.
void predict_block_plain(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                         unsigned half, bool average, uint8_t* scratch);

}  // namespace na_mpeg2_decoder::video

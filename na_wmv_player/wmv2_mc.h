// WMV1/WMV2 motion compensation: the prediction of one macroblock from the reference picture, by
// half-pel bilinear interpolation or by the mspel method (a 4-tap luma filter with quarter positions
// formed by averaging). Reads outside the reference repeat its edge samples; only destination
// samples inside the frame are written.
#pragma once

#include "na_wmv_player/api.h"

#include <cstdint>

namespace wmv_decoder::wmv2_mc {

// Half-pel bilinear block from a plane of w × h (stride w) at half-pel position (x2, y2), read with
// clamped coordinates. `no_rounding` drops the rounding terms of the averages, as the stream's
// rounding control asks on alternate P pictures.
void fetch_block_clamped(uint8_t* dst, int dst_stride, const uint8_t* src, int w, int h, int x2, int y2, int bw,
                         int bh, bool no_rounding);

// The prediction of macroblock (row, col) with vector (mx, my): half-sample bilinear (`mc_wmv2_mb`)
// or mspel with its half-shift bit (`mc_wmv2_mspel`). They run the VC-1 interpolation kernels
// (vc1_mc.h) on the reference where the block and its taps lie inside it, else on a window copied
// with clamped coordinates.
void mc_wmv2_mb(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, bool no_rounding);
void mc_wmv2_mspel(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, int hshift,
                   bool no_rounding);
// Their plain twins, sample by sample from clamped regions of the reference.
void mc_wmv2_mb_plain(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, bool no_rounding);
void mc_wmv2_mspel_plain(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, int hshift,
                         bool no_rounding);

}  // namespace wmv_decoder::wmv2_mc

// VC-1 block reconstruction: the integer inverse transforms (8x8, 8x4, 4x8, 4x4) of Advanced profile
// and RES_FASTTX streams, the simple inverse DCT family of the same sizes for the other WMV3
// streams, and storing or adding a finished block into a frame.
#pragma once

#include <cstdint>

#include "na_wmv_player/api.h"

namespace wmv_decoder::vc1 {

// Transform types as the block layer hands them over (halves and quarters cover the whole block).
enum TransformType : uint8_t { kTransform8x8 = 0, kTransform8x4 = 3, kTransform4x8 = 6, kTransform4x4 = 7 };

// Transforms 64 coefficients in place into sample differences in raster order. `vc1` selects the
// integer transforms; for them the 8x8 coefficients arrive transposed (index 8 * horizontal +
// vertical frequency). Other types are left unchanged.
void inverse_transform(int32_t block[64], uint8_t type, bool vc1);
// The same transforms as formulas, value by value in 64-bit sums: the slow twin of
// inverse_transform, whose fast form (the VC-1 transforms eight rows or columns at a time, for
// blocks whose coefficients stay within ±2^20 so that 32-bit sums are exact) gives the same values.
void inverse_transform_plain(int32_t block[64], uint8_t type, bool vc1);

// Stores an intra block (value + 128, clamped) or adds a residual block (clamped) at the place of
// block 0..5 (four luma, U, V) of the macroblock at (row, column); samples outside the plane are
// skipped.
void put_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]);
void add_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]);
// Their plain forms, sample by sample (the fast forms store a block wholly inside the plane eight
// samples at a time).
void put_block_plain(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]);
void add_block_plain(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]);

}  // namespace wmv_decoder::vc1

// The integer inverse transforms of the WMV1/WMV2 streams and of the WMV3 streams without the fast
// transform: the WMV2 8×8 transform (stored for intra blocks, added for inter blocks), and the
// simple inverse DCT family (8×8, 8×4, 4×8, 4×4) whose 8×4 and 4×8 forms are also WMV2's adaptive
// block transform (ABT). The plane functions work on 64 dequantised coefficients (rows of 8) and
// write into a plane at `start` with `stride`; samples whose index is not inside the plane are
// skipped.
//
// Each fast form (eight rows or columns at a time in 32-bit lanes, when the processor has AVX2) has
// a plain twin, the formulas value by value, and gives the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wmv_decoder::na_simple_idct {

// The WMV2 8×8 transform, stored (clamped) or added (clamped) into the plane. The plain forms work
// in place (the block then holds intermediate values); the fast forms leave the block as it was.
void wmv2_idct_put(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_idct_put_plain(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_idct_add_plain(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);

// The simple family's transform types, numbered as the VC-1 block layer numbers them; a type has
// its halves or quarters transformed in turn (8x4: rows 0..3, then 4..7; 4x8: columns 0..3, then
// 4..7; 4x4: the quarters in raster order).
enum SimpleType : uint8_t { kSimple8x8 = 0, kSimple8x4 = 3, kSimple4x8 = 6, kSimple4x4 = 7 };

// The simple family in place on 16-bit values (other types leave the block unchanged). The fast
// form keeps its 32-bit sums exact by taking the plain form for a block with a coefficient or
// intermediate value beyond ±17536 (never met in real streams).
void simple_idct(int16_t block[64], uint8_t type);
void simple_idct_plain(int16_t block[64], uint8_t type);

// WMV2's ABT halves (plain): the 8×4 transform of rows 0..3 of `block`, added into 8 × 4 samples,
// and the 4×8 transform of its columns 0..3, added into 4 × 8 samples.
void wmv2_abt_idct_8x4(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_abt_idct_4x8(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
// Both halves of an ABT block at once (fast), added into 8 × 8 samples: `block` holds the upper half
// in rows 0..3 and the lower in rows 4..7 (kSimple8x4), or the left half in columns 0..3 and the
// right in columns 4..7 (kSimple4x8). The block is transformed in place.
void wmv2_abt_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block, uint8_t type);

}  // namespace wmv_decoder::na_simple_idct

// The 8×8 integer inverse DCT of the MPEG video decoder (separable, 11-bit row and 20-bit column
// rounding), writing or adding a block into a picture plane.
#pragma once

#include <cstddef>
#include <cstdint>

namespace na_mpeg2_decoder::video {

// Transforms the block (64 coefficients, raster order) in place.
void idct(int16_t block[64]);
// Writes the transformed block, clamped to 0..255, at dst with the given line stride.
void idct_put(uint8_t* dst, ptrdiff_t stride, int16_t block[64]);
// Adds the transformed block to the prediction already at dst, clamping to 0..255.
void idct_add(uint8_t* dst, ptrdiff_t stride, int16_t block[64]);

// The same as idct_put and idct_add for a block whose only nonzero coefficient is the first (its
// value `dc`): the transform of such a block is one value everywhere.
void idct_dc_put(uint8_t* dst, ptrdiff_t stride, int16_t dc);
void idct_dc_add(uint8_t* dst, ptrdiff_t stride, int16_t dc);

// The same for a block whose only nonzero coefficients are the first (`dc`) and the last, which is 1:
// what MPEG-2's mismatch control makes of a block with only a first coefficient and an even sum. Its
// transform is a fixed pattern added to one value.
void idct_dc_mismatch_put(uint8_t* dst, ptrdiff_t stride, int16_t dc);
void idct_dc_mismatch_add(uint8_t* dst, ptrdiff_t stride, int16_t dc);

// The same three done one value at a time: the slow twins of the vector forms above (which the
// functions above are on machines without SSE2).
void idct_plain(int16_t block[64]);
void idct_put_plain(uint8_t* dst, ptrdiff_t stride, int16_t block[64]);
void idct_add_plain(uint8_t* dst, ptrdiff_t stride, int16_t block[64]);

}  // namespace na_mpeg2_decoder::video

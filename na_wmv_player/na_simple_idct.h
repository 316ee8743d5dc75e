// The WMV1/WMV2 integer inverse transforms: the 8×8 transform (stored for intra blocks, added for
// inter blocks) and the two half-block transforms of the adaptive block transform. Each works in place
// on 64 dequantised coefficients (rows of 8) and writes into a plane at `start` with `stride`; samples
// whose index is not inside the plane are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wmv_decoder::na_simple_idct {

void wmv2_idct_put(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_abt_idct_4x8(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);
void wmv2_abt_idct_8x4(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block);

}  // namespace wmv_decoder::na_simple_idct

// VC-1 bitplanes: one flag per macroblock (AC prediction, overlap, skip, direct, 4MV), coded in the
// picture header in one of seven modes (raw, Norm-2, Diff-2, Norm-6, Diff-6, row-skip, col-skip).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

// mb_width × mb_height bytes in raster order, each 0 or 1.
using Bitplane = std::vector<uint8_t>;

struct DecodedBitplane {
    // Empty when `raw`: the macroblock layer then reads one bit per macroblock itself.
    Bitplane bits;
    bool raw = false;
};

// Reads INVERT, IMODE and the plane of a width × height picture. None when the data runs out or a
// code matches no table entry. A plane that could not fit in the bits left fails before allocating.
std::optional<DecodedBitplane> decode_bitplane(vlc::BitReader& r, uint32_t width, uint32_t height);

// One Norm-6 tile code (the tile's six flags as bits 0..5) through a lookup table; none when the
// data ends inside the code. The same tile and position as a search of the Norm-6 code list by
// length (the tests' plain twin; after none the bitplane is given up, whatever was taken).
std::optional<uint32_t> read_norm6_code(vlc::BitReader& r);

// Row-skip over the region of `rows` rows and `width` columns from column `x0` of a plane with row
// stride `stride`: per row a flag, then one bit per column when it is set. False when the data ends.
bool decode_bitplane_rowskip(vlc::BitReader& r, std::span<uint8_t> plane, uint32_t stride, uint32_t x0,
                             uint32_t width, uint32_t rows);
// Col-skip over the first `columns` columns of `rows` rows: per column a flag, then one bit per row.
bool decode_bitplane_colskip(vlc::BitReader& r, std::span<uint8_t> plane, uint32_t stride, uint32_t columns,
                             uint32_t rows);

}  // namespace wmv_decoder::vc1

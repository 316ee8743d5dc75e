// The run-level coefficients of the WMA v1/v2 decoder: each code of the block's coefficient table
// gives a run of zeros and a level, followed by a sign bit; the escape code (or a pattern without a
// code) gives the level in `coef_bits` bits and the run in `run_bits` bits; code 1 ends the block.
// Coefficients land at index & (block_len − 1) of a block already filled with zeros.
//
// The plain form reads through the bit reader, code after code; the fast form takes each code, its
// escape and sign from one 64-bit look at the reader, leaving the last 64 bits of the data to the
// plain form. Both read the same bits and store the same values.
#pragma once

#include "na_wmv_player/wma/bitstream.h"
#include "na_wmv_player/wma/vlc.h"

#include <cstdint>

namespace wmv_decoder::wma {

struct RunLevelTable {
    const Vlc* vlc = nullptr;
    const uint16_t* run = nullptr;  // per symbol
    const float* level = nullptr;   // per symbol
};

// Decodes until `count` coefficients are passed or the end code; returns the index reached (more
// than `count` when the last run overshot, which the caller refuses). `block_len` is a power of two.
uint64_t decode_run_level(BitReader& reader, const RunLevelTable& table, float* out, unsigned block_len, unsigned count,
                          unsigned coef_bits, unsigned run_bits);
uint64_t decode_run_level_plain(BitReader& reader, const RunLevelTable& table, float* out, unsigned block_len,
                                unsigned count, unsigned coef_bits, unsigned run_bits);

}  // namespace wmv_decoder::wma

// The MPEG video bits and code tables: the engine's bit reader and VLC tables with the MPEG rules.
#pragma once

#include "engine/utils/bit_reader.h"
#include "engine/utils/vlc.h"

#include <cstdint>
#include <span>

namespace na_mpeg2_decoder::video {

// The video bits: zeros past the end of the data, the position running up to one 64-bit look past
// it, so that `bits_left_signed` tells how far a read overran.
using BitReader = lumo::utils::BitReader;
inline BitReader reader_over(std::span<const uint8_t> data) { return BitReader(data, lumo::utils::Slack::word); }

// The code tables: the engine's VLC tables (every MPEG code is found within two levels; -1 is no
// code).
using Vlc = lumo::utils::Vlc;

}  // namespace na_mpeg2_decoder::video

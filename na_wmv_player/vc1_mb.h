// The VC-1 P and B macroblock layer: the small decisions of the macroblock syntax that the picture
// decoder (DecoderContext::decode_p_layer and decode_b_layer, defined in vc1_mb.cpp) takes per
// macroblock.
#pragma once

#include <array>
#include <cstdint>

#include "na_wmv_player/decoder.h"
#include "na_wmv_player/vc1_mv.h"
#include "na_wmv_player/vc1_picture_header.h"

namespace wmv_decoder::vc1 {

using decoder::MotionVector;

// The chroma vector of a 1MV macroblock: each component c becomes (c + 1) >> 1 when c & 3 = 3, else
// c >> 1.
MotionVector one_mv_chroma(MotionVector luma);

// BMVTYPE from its code (0 for "0", 1 for "10", 2 for "11"): "0" is backward when BFRACTION is at
// least one half and forward otherwise, "10" the other one, "11" interpolated.
BPredictionType b_prediction_type(unsigned code, Fraction bfraction);

// Whether a 4MV macroblock reads ACPRED: some intra block of it has an intra neighbour above or to
// the left. `intra` holds the six flags of this macroblock; `above` and `left` those of the
// neighbouring macroblocks, or null outside the picture.
bool four_mv_reads_acpred(const std::array<uint8_t, 6>& intra, const std::array<uint8_t, 6>* above,
                          const std::array<uint8_t, 6>* left);

}  // namespace wmv_decoder::vc1

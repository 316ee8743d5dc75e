// The spectral coefficients of a WMA Pro subframe channel: first groups of four values by vector codes
// (a code for four, else two codes for two, else one code each with an escape for large values),
// each non-zero value followed by its sign bit, until `num_vec` values or, when the count was not
// sent, a run of zeros long enough to switch; then run-level codes (with their own escape) to the end.
//
// The plain form reads code after code through the bit reader; the fast form takes the common codes
// (a four-value code with its signs, a one-level run-level code with its sign) from one 64-bit load
// and leaves everything else, and the last 64 bits of the data, to the plain steps. Both read the
// same bits, store the same values and fail the same way.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/wma/bitstream.h"
#include "na_wmv_player/wma/vlc.h"

#include <cstddef>
#include <cstdint>

namespace wmv_decoder::wma {

struct ProCoefficientCodes {
    const Vlc* vec4 = nullptr;
    const Vlc* vec2 = nullptr;
    const Vlc* vec1 = nullptr;
    const Vlc* run_level = nullptr;
    const uint16_t* run = nullptr;  // per run-level symbol
    const float* level = nullptr;   // per run-level symbol
    int max_symbol = 0;             // the largest run-level symbol with a run and level
};

// Decodes into `coeffs` (len values, already zero).
VoidDecodeResult decode_pro_coefficients(BitReader& reader, const ProCoefficientCodes& codes, float* coeffs, size_t len,
                                         size_t num_vec, bool transmit_num_vec);
VoidDecodeResult decode_pro_coefficients_plain(BitReader& reader, const ProCoefficientCodes& codes, float* coeffs,
                                               size_t len, size_t num_vec, bool transmit_num_vec);

}  // namespace wmv_decoder::wma

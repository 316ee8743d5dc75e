// Conversions of a double to int32 that saturate instead of overflowing: NaN gives 0, values (and
// infinities) past either end give INT32_MIN or INT32_MAX. Host coordinates, wheel amounts and the
// script's float-to-int conversion go through them.
#pragma once

#include <cstdint>

namespace lumo::utils {

// floor(v), saturated to the int32 range; NaN gives 0.
int32_t floor_to_i32(double v);
// trunc(v) (toward zero), saturated to the int32 range; NaN gives 0.
int32_t trunc_to_i32(double v);

}  // namespace lumo::utils

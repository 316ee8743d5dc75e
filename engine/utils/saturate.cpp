#include "engine/utils/saturate.h"

#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

// An integral double saturated to the int32 range; both ends are exact in a double.
int32_t saturate_integral(double v) {
    constexpr double kMin = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
    if (v <= kMin) return std::numeric_limits<int32_t>::min();
    if (v >= kMax) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t floor_to_i32(double v) { return std::isnan(v) ? 0 : saturate_integral(std::floor(v)); }

int32_t trunc_to_i32(double v) { return std::isnan(v) ? 0 : saturate_integral(std::trunc(v)); }

}  // namespace lumo::utils

/*
 * Runs one table of doubles through both conversions to int32_t. NaN gives 0, and values beyond
 * the range stop at its nearer end, where a plain cast would be undefined behaviour.
 */
#include "engine/utils/saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::utils {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// floor and trunc part only on negative fractions; both saturate at the same ends.
TEST(Saturate, FloorAndTruncEdgeCases) {
    struct Case {
        double v;
        int32_t floor;
        int32_t trunc;
    };
    // The rows crowd around the points where results change. At -2147483647.5 floor steps down to
    // kMin while trunc gives -2147483647, and the smallest negative double already floors to -1. A
    // double holds these halves exactly, so no row is rounded onto its neighbour.
    const Case cases[] = {
        {std::nan(""), 0, 0},
        {-std::nan(""), 0, 0},
        {kInf, kMax, kMax},
        {-kInf, kMin, kMin},
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {0.5, 0, 0},
        {-0.5, -1, 0},
        {1.999, 1, 1},
        {-1.001, -2, -1},
        {std::numeric_limits<double>::denorm_min(), 0, 0},
        {-std::numeric_limits<double>::denorm_min(), -1, 0},
        {2147483646.5, 2147483646, 2147483646},
        {2147483647.0, kMax, kMax},
        {2147483647.9, kMax, kMax},
        {2147483648.0, kMax, kMax},
        {1e300, kMax, kMax},
        {-2147483647.5, kMin, -2147483647},
        {-2147483648.0, kMin, kMin},
        {-2147483648.5, kMin, kMin},
        {-2147483649.0, kMin, kMin},
        {-1e300, kMin, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floor_to_i32(c.v), c.floor) << c.v;
        EXPECT_EQ(trunc_to_i32(c.v), c.trunc) << c.v;
    }
}

}  // namespace
}  // namespace lumo::utils

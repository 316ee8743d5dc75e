#include "engine/utils/double_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace lumo::utils {
namespace {

TEST(DoubleDouble, ErrorFreeTransformsAreExact) {
    DoubleDouble s = two_sum(1.0, 1e-20);
    EXPECT_EQ(s.hi, 1.0);
    EXPECT_EQ(s.lo, 1e-20);
    s = two_sum(1e-20, 1.0);  // order does not matter for TwoSum
    EXPECT_EQ(s.hi, 1.0);
    EXPECT_EQ(s.lo, 1e-20);
    double x = 1.0 + std::ldexp(1.0, -30);
    DoubleDouble p = two_prod(x, x);  // 1 + 2^-29 + 2^-60
    EXPECT_EQ(p.hi, 1.0 + std::ldexp(1.0, -29));
    EXPECT_EQ(p.lo, std::ldexp(1.0, -60));
}

TEST(DoubleDouble, DivisionIsAccurateToAbout106Bits) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    std::uniform_int_distribution<int> expo(-60, 60);
    for (int i = 0; i < 20000; ++i) {
        double a = std::ldexp(mant(rng), expo(rng)) * (rng() & 1 ? -1 : 1);
        double b = std::ldexp(mant(rng), expo(rng)) * (rng() & 1 ? -1 : 1);
        DoubleDouble q = dd_div(a, b);
        // The rounded quotient is the correctly rounded double quotient.
        ASSERT_EQ(q.to_double(), a / b) << a << " / " << b;
        // The remainder a - q * b is tiny relative to a.
        DoubleDouble r = dd_sub(DoubleDouble(a), dd_mul(q, DoubleDouble(b)));
        ASSERT_LE(std::fabs(r.to_double()), std::fabs(a) * std::ldexp(1.0, -100)) << a << " / " << b;
    }
    // 1 / 3 in double-double: the low part carries the next 53 bits.
    DoubleDouble third = dd_div(1.0, 3.0);
    EXPECT_EQ(third.hi, 1.0 / 3.0);
    EXPECT_NE(third.lo, 0.0);
    EXPECT_FALSE(dd_div(1.0, 0.0).is_finite());
}

TEST(DoubleDouble, AddAndMulOfDoublesAreExact) {
    DoubleDouble s = dd_add(1e16, 1.0);  // not representable as one double
    EXPECT_EQ(s.hi, 1e16);
    EXPECT_EQ(s.lo, 1.0);
    EXPECT_EQ(dd_compare(s, DoubleDouble(1e16)), 1);
    EXPECT_EQ(dd_compare(DoubleDouble(2.0), DoubleDouble(2.0)), 0);
    DoubleDouble m = dd_mul(16777217.0, 16777217.0);  // 2^48 + 2^25 + 1
    EXPECT_EQ(m.hi + 0.0, 281474976710656.0 + 33554432.0 + 1.0 - 0.0);
}

}  // namespace
}  // namespace lumo::utils

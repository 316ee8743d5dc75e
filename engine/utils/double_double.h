// Double-double arithmetic: a value held as the unevaluated sum hi + lo of two 64-bit floats with
// |lo| <= ulp(hi) / 2, giving about 106 bits of significand.
//
// The variant implemented here is the classic one of Dekker and Knuth as used by the QD library
// (Hida, Li and Bailey): TwoSum (Knuth, branch-free, exact for any two finite doubles), TwoProd
// through a fused multiply-add (exact), the "accurate" (IEEE-style) addition that adds both parts with
// TwoSum and renormalises, the product with the cross terms, and the accurate division that takes
// three quotient digits (q1 = a.hi / b.hi, the remainder a - q1 * b in double-double, q2 from it, q3
// from the next remainder) and renormalises q1 + q2 + q3. Sums, differences and products of two
// plain doubles are exact; quotients are accurate to about 106 bits.
//
// Infinities and NaN are outside the facility's valid range: their results are not meaningful
// (callers test the inputs or the result with is_finite).
#pragma once

#include <cmath>

namespace lumo::utils {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    constexpr DoubleDouble() = default;
    constexpr DoubleDouble(double h) : hi(h), lo(0.0) {}
    constexpr DoubleDouble(double h, double l) : hi(h), lo(l) {}

    // The nearest 64-bit float.
    double to_double() const { return hi + lo; }
    bool is_finite() const { return std::isfinite(hi) && std::isfinite(lo); }
};

// s + e == a + b exactly, s = fl(a + b).
inline DoubleDouble two_sum(double a, double b) {
    double s = a + b;
    double bb = s - a;
    double e = (a - (s - bb)) + (b - bb);
    return {s, e};
}

// Same as two_sum when |a| >= |b| (or a == 0).
inline DoubleDouble quick_two_sum(double a, double b) {
    double s = a + b;
    double e = b - (s - a);
    return {s, e};
}

// p + e == a * b exactly (barring overflow/underflow), p = fl(a * b).
inline DoubleDouble two_prod(double a, double b) {
    double p = a * b;
    double e = std::fma(a, b, -p);
    return {p, e};
}

DoubleDouble dd_add(const DoubleDouble& a, const DoubleDouble& b);
DoubleDouble dd_sub(const DoubleDouble& a, const DoubleDouble& b);
DoubleDouble dd_mul(const DoubleDouble& a, const DoubleDouble& b);
DoubleDouble dd_div(const DoubleDouble& a, const DoubleDouble& b);

// -1, 0 or 1 by the exact value of hi + lo (both operands finite).
int dd_compare(const DoubleDouble& a, const DoubleDouble& b);

}  // namespace lumo::utils

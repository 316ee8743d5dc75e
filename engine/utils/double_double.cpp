/*
 * Subtraction and division are built from addition and multiplication, and each result leaves
 * through quick_two_sum, giving dd_compare the normalised parts it needs to decide on hi before
 * lo.
 */
#include "engine/utils/double_double.h"

#include "engine/utils/forbidden.h"

namespace lumo::utils {

DoubleDouble dd_add(const DoubleDouble& a, const DoubleDouble& b) {
    // Accurate addition: both parts summed with TwoSum, then two renormalisations.
    DoubleDouble s = two_sum(a.hi, b.hi);
    DoubleDouble t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}

DoubleDouble dd_sub(const DoubleDouble& a, const DoubleDouble& b) { return dd_add(a, DoubleDouble(-b.hi, -b.lo)); }

DoubleDouble dd_mul(const DoubleDouble& a, const DoubleDouble& b) {
    DoubleDouble p = two_prod(a.hi, b.hi);
    // a.lo * b.lo is left out: it is around 2^-106 of the product, at the edge of what hi and lo
    // hold.
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

DoubleDouble dd_div(const DoubleDouble& a, const DoubleDouble& b) {
    double q1 = a.hi / b.hi;
    DoubleDouble r = dd_sub(a, dd_mul(DoubleDouble(q1), b));
    // For 1 / 3, q1 * 3 falls short of 1 by 2^-54, so r.hi is 2^-54 and q2 a third of that.
    double q2 = r.hi / b.hi;
    r = dd_sub(r, dd_mul(DoubleDouble(q2), b));
    double q3 = r.hi / b.hi;
    DoubleDouble q = quick_two_sum(q1, q2);
    return dd_add(q, DoubleDouble(q3));
}

int dd_compare(const DoubleDouble& a, const DoubleDouble& b) {
    if (a.hi < b.hi) return -1;
    if (a.hi > b.hi) return 1;
    if (a.lo < b.lo) return -1;
    if (a.lo > b.lo) return 1;
    return 0;
}

}  // namespace lumo::utils

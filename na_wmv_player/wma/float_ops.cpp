/*
 * Runs five elementwise float loops eight values at a time and finishes the last n mod 8 elements
 * one by one. Each loop body is an inlined template-like helper, built twice on x86-64: once
 * inside a wrapper marked for AVX2 and once for the baseline instruction set. The public function
 * asks has_avx2() on every call and picks between the two. Nothing is kept between calls except
 * that cached answer. The vector bodies keep the operand order of the plain loops, since both must
 * give the same bits.
 */
#include "na_wmv_player/wma/float_ops.h"

#include <cstring>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma::float_ops {

namespace {

// Eight floats at any alignment (two SSE halves without AVX). The helpers are always inlined, so
// g++'s note on the calling convention of such vectors concerns no real call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef float Vec8 __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

// Copying through memcpy lets p have any float alignment; dereferencing a Vec8 pointer would
// require 32-byte alignment.
[[gnu::always_inline]] inline Vec8 load8(const float* p) {
    Vec8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(float* p, const Vec8& v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Vec8 splat8(float x) { return Vec8{x, x, x, x, x, x, x, x}; }
// The eight floats of v in the opposite order.
[[gnu::always_inline]] inline Vec8 reversed8(const Vec8& v) {
    return Vec8{v[7], v[6], v[5], v[4], v[3], v[2], v[1], v[0]};
}

}  // namespace

bool has_avx2() {
#if defined(__x86_64__)
    // The static is initialised once, even with concurrent first callers, so later calls only read
    // the stored flag. The explicit init lets the query work even before static constructors have
    // run.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

// Forced inlining matters here: the body takes on the instruction set of the function it lands in.
// With n = 20, the vector loop handles 0 to 15 and the plain loop the last 4; with n below 8, the
// plain loop does everything.
[[gnu::always_inline]] static inline void scale_fast(float* out, const float* a, const float* b, float k, size_t n) {
    size_t i = 0;
    const Vec8 kv = splat8(k);
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(a + i) * load8(b + i) * kv);
    scale_plain(out + i, a + i, b + i, k, n - i);
}

void scale_plain(float* out, const float* a, const float* b, float k, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i] * k;
}

[[gnu::always_inline]] static inline void sum_difference_fast(float* a, float* b, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        // Both inputs are loaded before either store, because the results overwrite them.
        const Vec8 x = load8(a + i), y = load8(b + i);
        store8(a + i, x + y);
        store8(b + i, x - y);
    }
    sum_difference_plain(a + i, b + i, n - i);
}

void sum_difference_plain(float* a, float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float x = a[i], y = b[i];
        a[i] = x + y;
        b[i] = x - y;
    }
}

[[gnu::always_inline]] static inline void multiply_add_fast(float* out, const float* in, const float* w, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(out + i) + load8(in + i) * load8(w + i));
    multiply_add_plain(out + i, in + i, w + i, n - i);
}

void multiply_add_plain(float* out, const float* in, const float* w, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] += in[i] * w[i];
}

// out may be the same array as in, but not w: w is read from its far end, after early stores would
// have overwritten it.
[[gnu::always_inline]] static inline void multiply_reversed_fast(float* out, const float* in, const float* w, size_t n) {
    size_t i = 0;
    // For n = 20 and i = 0 this loads w[12..19] and flips it, so in[0] meets w[19] and in[7] meets
    // w[12].
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(in + i) * reversed8(load8(w + n - i - kLanes)));
    // The tail keeps the full index i, since w is counted back from the whole n; advancing w along
    // with in would pair the wrong elements.
    for (; i < n; ++i) out[i] = in[i] * w[n - 1 - i];
}

void multiply_reversed_plain(float* out, const float* in, const float* w, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] * w[n - 1 - i];
}

// out needs room for 2n floats and must not overlap the inputs, as it is written faster than they
// are read.
[[gnu::always_inline]] static inline void interleave2_fast(float* out, const float* left, const float* right, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Vec8 l = load8(left + i), r = load8(right + i);
        store8(out + 2 * i, Vec8{l[0], r[0], l[1], r[1], l[2], r[2], l[3], r[3]});
        store8(out + 2 * i + kLanes, Vec8{l[4], r[4], l[5], r[5], l[6], r[6], l[7], r[7]});
    }
    interleave2_plain(out + 2 * i, left + i, right + i, n - i);
}

void interleave2_plain(float* out, const float* left, const float* right, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] static void scale_avx2(float* out, const float* a, const float* b, float k, size_t n) { scale_fast(out, a, b, k, n); }
#endif
void scale(float* out, const float* a, const float* b, float k, size_t n) {
#if defined(__x86_64__)
    if (has_avx2()) return scale_avx2(out, a, b, k, n);
#endif
    scale_fast(out, a, b, k, n);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] static void sum_difference_avx2(float* a, float* b, size_t n) { sum_difference_fast(a, b, n); }
#endif
void sum_difference(float* a, float* b, size_t n) {
#if defined(__x86_64__)
    if (has_avx2()) return sum_difference_avx2(a, b, n);
#endif
    sum_difference_fast(a, b, n);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] static void multiply_add_avx2(float* out, const float* in, const float* w, size_t n) { multiply_add_fast(out, in, w, n); }
#endif
void multiply_add(float* out, const float* in, const float* w, size_t n) {
#if defined(__x86_64__)
    if (has_avx2()) return multiply_add_avx2(out, in, w, n);
#endif
    multiply_add_fast(out, in, w, n);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] static void multiply_reversed_avx2(float* out, const float* in, const float* w, size_t n) { multiply_reversed_fast(out, in, w, n); }
#endif
void multiply_reversed(float* out, const float* in, const float* w, size_t n) {
#if defined(__x86_64__)
    if (has_avx2()) return multiply_reversed_avx2(out, in, w, n);
#endif
    multiply_reversed_fast(out, in, w, n);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] static void interleave2_avx2(float* out, const float* left, const float* right, size_t n) { interleave2_fast(out, left, right, n); }
#endif
void interleave2(float* out, const float* left, const float* right, size_t n) {
#if defined(__x86_64__)
    if (has_avx2()) return interleave2_avx2(out, left, right, n);
#endif
    interleave2_fast(out, left, right, n);
}

}  // namespace wmv_decoder::wma::float_ops

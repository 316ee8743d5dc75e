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

void scale(float* out, const float* a, const float* b, float k, size_t n) {
    size_t i = 0;
    const Vec8 kv = splat8(k);
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(a + i) * load8(b + i) * kv);
    scale_plain(out + i, a + i, b + i, k, n - i);
}

void scale_plain(float* out, const float* a, const float* b, float k, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i] * k;
}

void sum_difference(float* a, float* b, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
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

void multiply_add(float* out, const float* in, const float* w, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(out + i) + load8(in + i) * load8(w + i));
    multiply_add_plain(out + i, in + i, w + i, n - i);
}

void multiply_add_plain(float* out, const float* in, const float* w, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] += in[i] * w[i];
}

void multiply_reversed(float* out, const float* in, const float* w, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) store8(out + i, load8(in + i) * reversed8(load8(w + n - i - kLanes)));
    for (; i < n; ++i) out[i] = in[i] * w[n - 1 - i];
}

void multiply_reversed_plain(float* out, const float* in, const float* w, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] * w[n - 1 - i];
}

void interleave2(float* out, const float* left, const float* right, size_t n) {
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

}  // namespace wmv_decoder::wma::float_ops

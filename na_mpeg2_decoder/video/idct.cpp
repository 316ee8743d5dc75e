#include "na_mpeg2_decoder/video/idct.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

constexpr uint32_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

// One butterfly pass over 8 values spaced `step` apart: rounding constant `round`, final shift. The
// sums are formed in unsigned 32-bit arithmetic, which wraps as two's complement: a column of
// extreme 16-bit row outputs (possible only in damaged streams) can exceed the signed range.
inline void pass(int16_t* v, int step, uint32_t round, int shift) {
    const auto u = [](int x) { return static_cast<uint32_t>(x); };
    const uint32_t r0 = u(v[0]), r1 = u(v[step]), r2 = u(v[2 * step]), r3 = u(v[3 * step]);
    const uint32_t r4 = u(v[4 * step]), r5 = u(v[5 * step]), r6 = u(v[6 * step]), r7 = u(v[7 * step]);
    uint32_t a0 = W4 * r0 + W2 * r2 + round;
    uint32_t a1 = W4 * r0 + W6 * r2 + round;
    uint32_t a2 = W4 * r0 - W6 * r2 + round;
    uint32_t a3 = W4 * r0 - W2 * r2 + round;
    uint32_t b0 = W1 * r1 + W3 * r3;
    uint32_t b1 = W3 * r1 - W7 * r3;
    uint32_t b2 = W5 * r1 - W1 * r3;
    uint32_t b3 = W7 * r1 - W5 * r3;
    if (r4 | r5 | r6 | r7) {
        a0 += W4 * r4 + W6 * r6;
        a1 += -W4 * r4 - W2 * r6;
        a2 += -W4 * r4 + W2 * r6;
        a3 += W4 * r4 - W6 * r6;
        b0 += W5 * r5 + W7 * r7;
        b1 += -W1 * r5 - W5 * r7;
        b2 += W7 * r5 + W3 * r7;
        b3 += W3 * r5 - W1 * r7;
    }
    const auto out = [shift](uint32_t x) { return static_cast<int16_t>(static_cast<int32_t>(x) >> shift); };
    v[0] = out(a0 + b0);
    v[step] = out(a1 + b1);
    v[2 * step] = out(a2 + b2);
    v[3 * step] = out(a3 + b3);
    v[4 * step] = out(a3 - b3);
    v[5 * step] = out(a2 - b2);
    v[6 * step] = out(a1 - b1);
    v[7 * step] = out(a0 - b0);
}

// The one value of the transform of a block whose only nonzero coefficient is the first: the row
// pass leaves W4 × dc (rounded, cut to 16 bits) in every place of the first row and zeros elsewhere,
// the column pass turns each column into W4 × that value, rounded and cut the same way.
inline int16_t dc_value(int16_t dc) {
    const auto cut = [](uint32_t x, int shift) { return static_cast<int16_t>(static_cast<int32_t>(x) >> shift); };
    const int16_t row = cut(W4 * static_cast<uint32_t>(int32_t{dc}) + 1024, 11);
    return cut(W4 * static_cast<uint32_t>(int32_t{row}) + W4 * 32, 20);
}

// The block with coefficients dc (first) and 1 (last): the row pass leaves R = the dc row value of
// dc_value in the first row, the fixed row T (the last row's butterflies of a lone 1) in the last,
// zeros between; the column pass then gives (W4 × R + W4 × 32 + K[y] × T[x]) >> 20 at row y, where
// K holds the odd weights as the butterflies use them for the last input. No sum leaves 32 bits.
struct MismatchPattern {
    int32_t p[64];
};

constexpr MismatchPattern mismatch_pattern() {
    constexpr int32_t k[8] = {static_cast<int32_t>(W7), -static_cast<int32_t>(W5), static_cast<int32_t>(W3),
                              -static_cast<int32_t>(W1), static_cast<int32_t>(W1), -static_cast<int32_t>(W3),
                              static_cast<int32_t>(W5), -static_cast<int32_t>(W7)};
    MismatchPattern m{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) m.p[8 * y + x] = k[y] * ((1024 + k[x]) >> 11);
    return m;
}

constexpr MismatchPattern kMismatch = mismatch_pattern();

inline int32_t mismatch_base(int16_t dc) {
    const int32_t row = static_cast<int16_t>(static_cast<int32_t>(W4 * static_cast<uint32_t>(int32_t{dc}) + 1024) >> 11);
    return static_cast<int32_t>(W4) * row + static_cast<int32_t>(W4 * 32);
}

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

#if defined(__SSE2__)

// The vector transform: the same products and sums eight lanes at a time. Each pair of products is
// one multiply-add of 16-bit values into 32 bits, exact (no weight reaches 2^15, so no sum of two
// products leaves the 32-bit range); the further sums wrap modulo 2^32 like the plain pass, and the
// results are cut to 16 bits the same way, never saturated.
inline __m128i pair(int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                               (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
}

inline void transpose(__m128i v[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// (x >> shift) cut to 16 bits, for two vectors of 32-bit lanes packed into one of 16-bit lanes.
// From a shift of 16 on, the shifted values already lie in the 16-bit range: the pack's saturation
// never acts and no cut is needed.
template <int Shift>
inline __m128i narrow(__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(lo, Shift);
    hi = _mm_srai_epi32(hi, Shift);
    if constexpr (Shift < 16) {
        lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
        hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    }
    return _mm_packs_epi32(lo, hi);
}

// One pass over eight lanes: v[k] holds input k of every lane; the outputs replace the inputs.
template <int Shift>
inline void vector_pass(__m128i v[8], int32_t round_value) {
    const int16_t w1 = W1, w2 = W2, w3 = W3, w4 = W4, w5 = W5, w6 = W6, w7 = W7;
    const __m128i round = _mm_set1_epi32(round_value);
    __m128i out_lo[8], out_hi[8];
    for (int half = 0; half < 2; ++half) {
        const auto mix = [half](__m128i a, __m128i b) { return half ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b); };
        const __m128i p02 = mix(v[0], v[2]), p46 = mix(v[4], v[6]), p13 = mix(v[1], v[3]), p57 = mix(v[5], v[7]);
        const auto madd = [](__m128i p, int16_t a, int16_t b) { return _mm_madd_epi16(p, pair(a, b)); };
        const __m128i a0 = _mm_add_epi32(_mm_add_epi32(madd(p02, w4, w2), madd(p46, w4, w6)), round);
        const __m128i a1 = _mm_add_epi32(_mm_add_epi32(madd(p02, w4, w6), madd(p46, -w4, -w2)), round);
        const __m128i a2 = _mm_add_epi32(_mm_add_epi32(madd(p02, w4, -w6), madd(p46, -w4, w2)), round);
        const __m128i a3 = _mm_add_epi32(_mm_add_epi32(madd(p02, w4, -w2), madd(p46, w4, -w6)), round);
        const __m128i b0 = _mm_add_epi32(madd(p13, w1, w3), madd(p57, w5, w7));
        const __m128i b1 = _mm_add_epi32(madd(p13, w3, -w7), madd(p57, -w1, -w5));
        const __m128i b2 = _mm_add_epi32(madd(p13, w5, -w1), madd(p57, w7, w3));
        const __m128i b3 = _mm_add_epi32(madd(p13, w7, -w5), madd(p57, w3, -w1));
        __m128i* out = half ? out_hi : out_lo;
        out[0] = _mm_add_epi32(a0, b0);
        out[1] = _mm_add_epi32(a1, b1);
        out[2] = _mm_add_epi32(a2, b2);
        out[3] = _mm_add_epi32(a3, b3);
        out[4] = _mm_sub_epi32(a3, b3);
        out[5] = _mm_sub_epi32(a2, b2);
        out[6] = _mm_sub_epi32(a1, b1);
        out[7] = _mm_sub_epi32(a0, b0);
    }
    for (int k = 0; k < 8; ++k) v[k] = narrow<Shift>(out_lo[k], out_hi[k]);
}

// The transformed block as eight rows of eight 16-bit values.
inline void transform(const int16_t block[64], __m128i v[8]) {
    for (int r = 0; r < 8; ++r) v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    transpose(v);  // lanes are rows: the row pass
    vector_pass<11>(v, 1024);
    transpose(v);  // lanes are columns: the column pass
    vector_pass<20>(v, static_cast<int32_t>(W4 * 32));
}

#endif

}  // namespace

void idct_plain(int16_t block[64]) {
    for (int r = 0; r < 8; ++r) pass(block + 8 * r, 1, 1024, 11);
    for (int c = 0; c < 8; ++c) pass(block + c, 8, W4 * 32, 20);
}

void idct_put_plain(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    idct_plain(block);
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = clamp255(block[8 * y + x]);
}

void idct_add_plain(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    idct_plain(block);
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = clamp255(dst[x] + block[8 * y + x]);
}

#if defined(__SSE2__)

void idct_dc_put(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    const __m128i v = _mm_set1_epi16(dc_value(dc));
    const __m128i row = _mm_packus_epi16(v, v);
    for (int r = 0; r < 8; ++r, dst += stride) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), row);
}

// Saturating at 16 bits keeps the clamp right, as in idct_add.
void idct_dc_add(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    const __m128i v = _mm_set1_epi16(dc_value(dc));
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r, dst += stride) {
        const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
        const __m128i sum = _mm_adds_epi16(pred, v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sum, sum));
    }
}

template <bool Add>
void dc_mismatch(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    const __m128i base = _mm_set1_epi32(mismatch_base(dc));
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r, dst += stride) {
        const __m128i* p = reinterpret_cast<const __m128i*>(kMismatch.p + 8 * r);
        const __m128i lo = _mm_srai_epi32(_mm_add_epi32(base, _mm_loadu_si128(p)), 20);
        const __m128i hi = _mm_srai_epi32(_mm_add_epi32(base, _mm_loadu_si128(p + 1)), 20);
        __m128i v = _mm_packs_epi32(lo, hi);  // within ±2^11: the pack is exact
        if constexpr (Add) v = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
    }
}

void idct_dc_mismatch_put(uint8_t* dst, ptrdiff_t stride, int16_t dc) { dc_mismatch<false>(dst, stride, dc); }
void idct_dc_mismatch_add(uint8_t* dst, ptrdiff_t stride, int16_t dc) { dc_mismatch<true>(dst, stride, dc); }

void idct(int16_t block[64]) {
    __m128i v[8];
    transform(block, v);
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), v[r]);
}

void idct_put(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    __m128i v[8];
    transform(block, v);
    for (int r = 0; r < 8; ++r, dst += stride)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v[r], v[r]));
}

// The sum saturates at 16 bits, which keeps its clamp to 0..255 right: the prediction is 0..255.
void idct_add(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) {
    __m128i v[8];
    transform(block, v);
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r, dst += stride) {
        const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
        const __m128i sum = _mm_adds_epi16(pred, v[r]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sum, sum));
    }
}

#else

void idct_dc_put(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    const uint8_t v = clamp255(dc_value(dc));
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = v;
}
void idct_dc_add(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    const int v = dc_value(dc);
    for (int y = 0; y < 8; ++y, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = clamp255(dst[x] + v);
}
void idct_dc_mismatch_put(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    int16_t block[64] = {dc};
    block[63] = 1;
    idct_put_plain(dst, stride, block);
}
void idct_dc_mismatch_add(uint8_t* dst, ptrdiff_t stride, int16_t dc) {
    int16_t block[64] = {dc};
    block[63] = 1;
    idct_add_plain(dst, stride, block);
}
void idct(int16_t block[64]) { idct_plain(block); }
void idct_put(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) { idct_put_plain(dst, stride, block); }
void idct_add(uint8_t* dst, ptrdiff_t stride, int16_t block[64]) { idct_add_plain(dst, stride, block); }

#endif

}  // namespace na_mpeg2_decoder::video

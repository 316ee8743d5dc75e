/*
 * Turns 64 transform coefficients into samples by a pass along the rows and then a pass down the
 * columns, and stores or adds the clamped result in a byte plane. The public functions choose on
 * each call between an AVX2 form, which needs the whole 8 × 8 area inside the plane, and a plain
 * form that tests the index of each sample. Values are rounded and cut to 16 bits between the
 * passes, so the passes cannot be swapped. Both forms have to agree bit for bit: a constant,
 * rounding term or shift changed in one must change in the other.
 */
#include "na_wmv_player/na_simple_idct.h"

#include "na_wmv_player/avx2_lanes.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::na_simple_idct {

namespace {

// Wk is 2048·√2·cos(kπ/16), rounded; the missing W4 would be exactly 2048 and appears in the code
// as that factor or as a shift.
constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;
// Ck is 16384·√2·cos(kπ/16), rounded, except that C4 is 16383 where the formula gives 16384. The
// rounding constant of the column pass and the DC shortcut of the row pass both depend on this
// value.
constexpr int C1 = 22725, C2 = 21407, C3 = 19266, C4 = 16383, C5 = 12873, C6 = 8867, C7 = 4520;

// Keeps the low 16 bits, so a value out of range wraps instead of saturating: 40000 becomes
// -25536. The vector forms truncate in the same way.
inline int16_t s16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
inline uint8_t clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// ---- Plain forms: sums in 64 bits, stores truncated to 16 bits.

void idct_row(int16_t* b) {
    // All eight inputs are read before the first store, because the results overwrite them in
    // place.
    const int64_t x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6], x7 = b[7];
    const int64_t a1 = W1 * x1 + W7 * x7, a7 = W7 * x1 - W1 * x7;
    const int64_t a5 = W5 * x5 + W3 * x3, a3 = W3 * x5 - W5 * x3;
    const int64_t a2 = W2 * x2 + W6 * x6, a6 = W6 * x2 - W2 * x6;
    const int64_t a0 = 2048 * x0 + 2048 * x4, a4 = 2048 * x0 - 2048 * x4;
    // 181/256 approximates 1/√2. The odd terms for outputs 1, 2, 5 and 6 are this rotation of (a1
    // - a5) and (a7 - a3), rounded on its own before it joins the even terms.
    const int64_t s1 = (181 * (a1 - a5 + a7 - a3) + 128) >> 8;
    const int64_t s2 = (181 * (a1 - a5 - a7 + a3) + 128) >> 8;
    // The row pass leaves its results 8 times too large for the column pass to remove: a DC of 100
    // alone gives (204800 + 128) >> 8 = 800 in all eight places.
    b[0] = s16((a0 + a2 + a1 + a5 + 128) >> 8);
    b[1] = s16((a4 + a6 + s1 + 128) >> 8);
    b[2] = s16((a4 - a6 + s2 + 128) >> 8);
    b[3] = s16((a0 - a2 + a7 + a3 + 128) >> 8);
    b[4] = s16((a0 - a2 - a7 - a3 + 128) >> 8);
    b[5] = s16((a4 - a6 - s2 + 128) >> 8);
    b[6] = s16((a4 + a6 - s1 + 128) >> 8);
    b[7] = s16((a0 + a2 - a1 - a5 + 128) >> 8);
}

void idct_col(int16_t* b) {
    const int64_t x0 = b[0], x1 = b[8], x2 = b[16], x3 = b[24], x4 = b[32], x5 = b[40], x6 = b[48], x7 = b[56];
    // The products lose three bits here, with rounding, before they are combined. That is why the
    // DC terms below are scaled by 256 and not by 2048 as in the row pass.
    const int64_t a1 = (W1 * x1 + W7 * x7 + 4) >> 3, a7 = (W7 * x1 - W1 * x7 + 4) >> 3;
    const int64_t a5 = (W5 * x5 + W3 * x3 + 4) >> 3, a3 = (W3 * x5 - W5 * x3 + 4) >> 3;
    const int64_t a2 = (W2 * x2 + W6 * x6 + 4) >> 3, a6 = (W6 * x2 - W2 * x6 + 4) >> 3;
    const int64_t a0 = (x0 + x4) * 256, a4 = (x0 - x4) * 256;
    const int64_t s1 = (181 * (a1 - a5 + a7 - a3) + 128) >> 8;
    const int64_t s2 = (181 * (a1 - a5 - a7 + a3) + 128) >> 8;
    // Continuing the example, 800 from the row pass gives (800 · 256 + 8192) >> 14 = 13, which is
    // 100 / 8 rounded.
    b[0] = s16((a0 + a2 + a1 + a5 + 8192) >> 14);
    b[8] = s16((a4 + a6 + s1 + 8192) >> 14);
    b[16] = s16((a4 - a6 + s2 + 8192) >> 14);
    b[24] = s16((a0 - a2 + a7 + a3 + 8192) >> 14);
    b[32] = s16((a0 - a2 - a7 - a3 + 8192) >> 14);
    b[40] = s16((a4 - a6 - s2 + 8192) >> 14);
    b[48] = s16((a4 + a6 - s1 + 8192) >> 14);
    b[56] = s16((a0 + a2 - a1 - a5 + 8192) >> 14);
}

void idct8x8(int16_t* block) {
    for (int r = 0; r < 8; ++r) idct_row(block + 8 * r);
    for (int c = 0; c < 8; ++c) idct_col(block + c);
}

// The simple family's 8-point step along a row (rounding 1024, shift 11, a row of DC alone becomes
// 8·DC) or down a column (rounding 524256, shift 20), on values `stride` apart.
void simple_step8(int16_t* p, int stride, bool column) {
    int64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = p[i * stride];
    // This is more than a shortcut, because C4 is not a full 16384: a DC of 1025 gives 8200 here,
    // while the general sums would give 8199. The column form has no such case.
    if (!column && !x[1] && !x[2] && !x[3] && !x[4] && !x[5] && !x[6] && !x[7]) {
        const int16_t dc = s16(x[0] * 8);
        for (int i = 0; i < 8; ++i) p[i * stride] = dc;
        return;
    }
    // 524256 is 32 · 16383, so the column rounding acts as if 32 were added to x[0] before
    // scaling. A DC of 100 becomes 800 and then (16383 · 800 + 524256) >> 20 = 12, where the WMV2
    // transform gives 13, so the two families are not interchangeable.
    const int64_t rnd = column ? 524256 : 1024;
    const int shift = column ? 20 : 11;
    // The even half a[] already carries the rounding term, so both the sum and the difference
    // taken with the odd half b[] are rounded by it.
    const int64_t a[4] = {C4 * x[0] + C2 * x[2] + C4 * x[4] + C6 * x[6] + rnd, C4 * x[0] + C6 * x[2] - C4 * x[4] - C2 * x[6] + rnd,
                          C4 * x[0] - C6 * x[2] - C4 * x[4] + C2 * x[6] + rnd, C4 * x[0] - C2 * x[2] + C4 * x[4] - C6 * x[6] + rnd};
    const int64_t b[4] = {C1 * x[1] + C3 * x[3] + C5 * x[5] + C7 * x[7], C3 * x[1] - C7 * x[3] - C1 * x[5] - C5 * x[7],
                          C5 * x[1] - C1 * x[3] + C7 * x[5] + C3 * x[7], C7 * x[1] - C5 * x[3] + C3 * x[5] - C1 * x[7]};
    // Outputs k and 7 - k share the same two halves and differ only in the sign of the odd one.
    for (int k = 0; k < 4; ++k) {
        p[k * stride] = s16((a[k] + b[k]) >> shift);
        p[(7 - k) * stride] = s16((a[k] - b[k]) >> shift);
    }
}

// The 4-point step along a row (23170, 30274, 12540, rounding 1024, shift 11) or down a column
// (2896, 3784, 1567, rounding 65536, shift 17).
void simple_step4(int16_t* p, int stride, bool column) {
    // The column factors are the row factors divided by 8 with the fraction dropped (12540 / 8 =
    // 1567.5 becomes 1567), so neither set can be derived exactly from the other by a shift of the
    // result.
    const int64_t k0 = column ? 2896 : 23170, k1 = column ? 3784 : 30274, k2 = column ? 1567 : 12540;
    const int64_t rnd = column ? 65536 : 1024;
    const int shift = column ? 17 : 11;
    const int64_t x0 = p[0], x1 = p[stride], x2 = p[2 * stride], x3 = p[3 * stride];
    const int64_t c0 = k0 * (x0 + x2), c2 = k0 * (x0 - x2), c1 = k1 * x1 + k2 * x3, c3 = k2 * x1 - k1 * x3;
    p[0] = s16((c0 + c1 + rnd) >> shift);
    p[stride] = s16((c2 + c3 + rnd) >> shift);
    p[2 * stride] = s16((c2 - c3 + rnd) >> shift);
    p[3 * stride] = s16((c0 - c1 + rnd) >> shift);
}

inline void add_at(std::span<uint8_t> plane, size_t index, int64_t value) {
    // Samples beyond the plane are skipped one at a time, so a block that hangs over the end still
    // updates the part that lies inside.
    if (index < plane.size()) plane[index] = clamp255(plane[index] + value);
}

// Adds a w × h area of transformed values (rows of 8) into the plane.
void add_area(std::span<uint8_t> plane, size_t start, size_t stride, const int16_t* values, size_t w, size_t h) {
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c) add_at(plane, start + r * stride + c, values[8 * r + c]);
}

// Whether an 8 × 8 area lies inside the plane with rows that do not overlap (the fast forms' case).
bool whole_block_inside(std::span<uint8_t> plane, size_t start, size_t stride) {
    // The order of the tests matters: start is compared with the size before the unsigned
    // subtraction, which could otherwise wrap.
    if (stride < 8 || start > plane.size() || plane.size() - start < 8) return false;
    // The last row needs 8 samples and lies 7 strides after the first. Dividing avoids the
    // overflow that 7 · stride could have. With 64 samples and stride 8, start 0 passes (56 / 7 =
    // 8), and start 1 fails (55 / 7 = 7).
    return (plane.size() - start - 8) / 7 >= stride;
}

// ---- Fast forms.

#if defined(LUMO_WMV_AVX2)
using namespace avx2_lanes;

// (181·v + 128) >> 8 within 32 bits: with v = 256h + l (0 <= l < 256) it is 181h + ((181l + 128) >> 8).
LUMO_AVX2 inline __m256i rotate181(__m256i v) {
    // The arithmetic shift rounds down, so l is never negative even for a negative v. For v = -1,
    // h is -1 and l is 255, giving -181 + 180 = -1, the same as (-181 + 128) >> 8.
    const __m256i high = mul(_mm256_srai_epi32(v, 8), 181);
    const __m256i low = _mm256_srai_epi32(add(mul(_mm256_and_si256(v, k(255)), 181), k(128)), 8);
    return add(high, low);
}

// One pass of the WMV2 8×8 transform over eight lanes: x[i] holds input i, then output i (truncated
// to 16 bits). With 16-bit inputs every sum fits 32 bits; only the rotation's product would not, and
// it is split.
LUMO_AVX2 inline __m256i wmv2_pre(__m256i v, bool rows) { return rows ? v : _mm256_srai_epi32(add(v, k(4)), 3); }
LUMO_AVX2 inline __m256i wmv2_out(__m256i v, __m256i rnd, int shift) { return trunc16(sra(add(v, rnd), shift)); }

// Follows idct_row when `rows` is true and idct_col otherwise; the flag selects the early
// three-bit shift, the DC scale, the rounding and the final shift, which belong together.
LUMO_AVX2 void wmv2_pass(__m256i x[8], bool rows) {
    const __m256i a1 = wmv2_pre(add(mul(x[1], W1), mul(x[7], W7)), rows);
    const __m256i a7 = wmv2_pre(sub(mul(x[1], W7), mul(x[7], W1)), rows);
    const __m256i a5 = wmv2_pre(add(mul(x[5], W5), mul(x[3], W3)), rows);
    const __m256i a3 = wmv2_pre(sub(mul(x[5], W3), mul(x[3], W5)), rows);
    const __m256i a2 = wmv2_pre(add(mul(x[2], W2), mul(x[6], W6)), rows);
    const __m256i a6 = wmv2_pre(sub(mul(x[2], W6), mul(x[6], W2)), rows);
    // A shift of 11 is the 2048 of the row pass; a shift of 8 is the 256 of the column pass, whose
    // other terms have already lost three bits.
    const int scale = rows ? 11 : 8;
    const __m256i a0 = _mm256_slli_epi32(add(x[0], x[4]), scale), a4 = _mm256_slli_epi32(sub(x[0], x[4]), scale);
    const __m256i s1 = rotate181(add(sub(a1, a5), sub(a7, a3)));
    const __m256i s2 = rotate181(sub(sub(a1, a5), sub(a7, a3)));
    const __m256i rnd = k(rows ? 128 : 8192);
    const int shift = rows ? 8 : 14;
    const __m256i e0 = add(a0, a2), e1 = sub(a0, a2), o0 = add(a1, a5), o1 = add(a7, a3);
    x[0] = wmv2_out(add(e0, o0), rnd, shift);
    x[1] = wmv2_out(add(add(a4, a6), s1), rnd, shift);
    x[2] = wmv2_out(add(sub(a4, a6), s2), rnd, shift);
    x[3] = wmv2_out(add(e1, o1), rnd, shift);
    x[4] = wmv2_out(sub(e1, o1), rnd, shift);
    x[5] = wmv2_out(sub(sub(a4, a6), s2), rnd, shift);
    x[6] = wmv2_out(sub(add(a4, a6), s1), rnd, shift);
    x[7] = wmv2_out(sub(e0, o0), rnd, shift);
}

// The transformed block as rows of eight lanes (row r in x[r]).
LUMO_AVX2 void wmv2_idct(const int16_t* block, __m256i x[8]) {
    // wmv2_pass wants coefficient i of eight separate lines in x[i]. Transposing the loaded rows
    // makes each lane a row; transposing back makes each lane a column, and the column pass then
    // leaves its output in row order with no further transpose.
    load_rows16(block, x);
    transpose8(x);
    wmv2_pass(x, true);
    transpose8(x);
    wmv2_pass(x, false);
}

LUMO_AVX2 void wmv2_put_avx2(uint8_t* dst, ptrdiff_t stride, const int16_t* block) {
    __m256i x[8];
    wmv2_idct(block, x);
    put_rows(dst, stride, x);
}

LUMO_AVX2 void wmv2_add_avx2(uint8_t* dst, ptrdiff_t stride, const int16_t* block) {
    __m256i x[8];
    wmv2_idct(block, x);
    add_rows(dst, stride, x);
}

// The largest magnitude for which the simple family's 32-bit sums are exact: 122424 · 17536 plus the
// rounding stays below 2^31.
constexpr int kSimpleLimit = 17536;

// The simple family's 8-point step over eight lanes (row or column form, see simple_step8).
LUMO_AVX2 void simple8(__m256i x[8], bool row) {
    // The 122424 behind kSimpleLimit is 2·C4 + C1 + C2 + C3 + C5 + C6 + C7, the largest total
    // weight an output can have. A change to any of these constants needs the limit worked out
    // again.
    const __m256i rnd = k(row ? 1024 : 524256);
    const int shift = row ? 11 : 20;
    const __m256i sum04 = mul(add(x[0], x[4]), C4), dif04 = mul(sub(x[0], x[4]), C4);
    const __m256i m26 = add(mul(x[2], C2), mul(x[6], C6)), n26 = sub(mul(x[2], C6), mul(x[6], C2));
    const __m256i a[4] = {add(add(sum04, m26), rnd), add(add(dif04, n26), rnd), add(sub(dif04, n26), rnd),
                          add(sub(sum04, m26), rnd)};
    const __m256i b[4] = {
        add(add(mul(x[1], C1), mul(x[3], C3)), add(mul(x[5], C5), mul(x[7], C7))),
        sub(sub(mul(x[1], C3), mul(x[3], C7)), add(mul(x[5], C1), mul(x[7], C5))),
        add(sub(mul(x[1], C5), mul(x[3], C1)), add(mul(x[5], C7), mul(x[7], C3))),
        sub(add(sub(mul(x[1], C7), mul(x[3], C5)), mul(x[5], C3)), mul(x[7], C1))};
    // In the column form the mask stays zero, so the blends below keep the computed values.
    __m256i dc_only = _mm256_setzero_si256(), dc = _mm256_setzero_si256();
    if (row) {
        __m256i any = x[1];
        // The OR of inputs 1 to 7 is zero in a lane exactly when that row has DC alone. The choice
        // is made per lane, since rows with and without AC values can sit in the same registers.
        for (int i = 2; i < 8; ++i) any = _mm256_or_si256(any, x[i]);
        dc_only = _mm256_cmpeq_epi32(any, _mm256_setzero_si256());
        dc = trunc16(_mm256_slli_epi32(x[0], 3));
    }
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm256_blendv_epi8(trunc16(sra(add(a[i], b[i]), shift)), dc, dc_only);
        x[7 - i] = _mm256_blendv_epi8(trunc16(sra(sub(a[i], b[i]), shift)), dc, dc_only);
    }
}

// The simple family's 4-point step over eight lanes (row or column form, see simple_step4).
LUMO_AVX2 void simple4(__m256i x[4], bool row) {
    // The total weight here is at most 2 · 23170 + 30274 + 12540 = 89154, below that of the
    // 8-point step, so kSimpleLimit covers this step too.
    const int k0 = row ? 23170 : 2896, k1 = row ? 30274 : 3784, k2 = row ? 12540 : 1567;
    const __m256i rnd = k(row ? 1024 : 65536);
    const int shift = row ? 11 : 17;
    const __m256i c0 = mul(add(x[0], x[2]), k0), c2 = mul(sub(x[0], x[2]), k0);
    const __m256i c1 = add(mul(x[1], k1), mul(x[3], k2)), c3 = sub(mul(x[1], k2), mul(x[3], k1));
    x[0] = trunc16(sra(add(add(c0, c1), rnd), shift));
    x[1] = trunc16(sra(add(add(c2, c3), rnd), shift));
    x[2] = trunc16(sra(add(sub(c2, c3), rnd), shift));
    x[3] = trunc16(sra(add(sub(c0, c1), rnd), shift));
}

// One pass over all eight lanes: an 8-point step of x[0..7], or 4-point steps of x[0..3] and x[4..7].
LUMO_AVX2 void simple_pass(__m256i x[8], bool eight, bool row) {
    if (eight) {
        simple8(x, row);
    } else {
        simple4(x, row);
        simple4(x + 4, row);
    }
}

// The simple family on the rows of a block (row r in x[r]); false (rows untouched) when a value is
// out of the exact range.
LUMO_AVX2 bool simple_avx2(__m256i x[8], uint8_t type) {
    // The work is done on the copy t, so a refusal at either range test leaves x as it was.
    if (!within(x, kSimpleLimit)) return false;
    __m256i t[8];
    for (int i = 0; i < 8; ++i) t[i] = x[i];
    // Pass one along the rows (8 or twice 4 wide), pass two down the columns (8 or twice 4 high).
    transpose8(t);
    // The width of the type picks the row step and its height the column step: kSimple8x4 takes
    // 8-point rows, then two sets of 4-point columns, over x[0..3] and x[4..7].
    simple_pass(t, type == kSimple8x8 || type == kSimple8x4, true);
    transpose8(t);
    // A second test is needed because the row pass enlarges values: a DC of 3000 passes the first
    // test but becomes 24000, beyond the limit.
    if (!within(t, kSimpleLimit)) return false;
    simple_pass(t, type == kSimple8x8 || type == kSimple4x8, false);
    for (int i = 0; i < 8; ++i) x[i] = t[i];
    return true;
}

// The block is written only after both passes succeed, so on false the caller can run the plain
// form on the original coefficients.
LUMO_AVX2 bool simple_idct_avx2(int16_t* block, uint8_t type) {
    __m256i x[8];
    load_rows16(block, x);
    if (!simple_avx2(x, type)) return false;
    store_rows16(block, x);
    return true;
}

// Only reads the block. On false the plane has not been touched either, so the caller can start
// over with the plain form without adding anything twice.
LUMO_AVX2 bool abt_add_avx2(uint8_t* dst, ptrdiff_t stride, const int16_t* block, uint8_t type) {
    __m256i x[8];
    load_rows16(block, x);
    if (!simple_avx2(x, type)) return false;
    add_rows(dst, stride, x);
    return true;
}
#endif

// Keeps other type values away from simple_avx2, whose comparisons would treat them as kSimple4x4,
// while the plain form leaves such a block unchanged.
bool is_simple_type(uint8_t type) {
    return type == kSimple8x8 || type == kSimple8x4 || type == kSimple4x8 || type == kSimple4x4;
}

}  // namespace

void wmv2_idct_put_plain(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    idct8x8(block);
    for (size_t r = 0; r < 8; ++r)
        for (size_t c = 0; c < 8; ++c) {
            const size_t i = start + r * stride + c;
            if (i < plane.size()) plane[i] = clamp255(block[8 * r + c]);
        }
}

void wmv2_idct_add_plain(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    idct8x8(block);
    add_area(plane, start, stride, block, 8, 8);
}

void wmv2_idct_put(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
#if defined(LUMO_WMV_AVX2)
    // The fast form writes through a raw pointer with no test per sample, so a block partly
    // outside the plane has to take the plain path.
    if (available() && whole_block_inside(plane, start, stride))
        return wmv2_put_avx2(plane.data() + start, static_cast<ptrdiff_t>(stride), block);
#endif
    wmv2_idct_put_plain(plane, start, stride, block);
}

void wmv2_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
#if defined(LUMO_WMV_AVX2)
    if (available() && whole_block_inside(plane, start, stride))
        return wmv2_add_avx2(plane.data() + start, static_cast<ptrdiff_t>(stride), block);
#endif
    wmv2_idct_add_plain(plane, start, stride, block);
}

void simple_idct_plain(int16_t b[64], uint8_t type) {
    switch (type) {
    case kSimple8x8:
        for (int y = 0; y < 8; ++y) simple_step8(b + 8 * y, 1, false);
        for (int x = 0; x < 8; ++x) simple_step8(b + x, 8, true);
        break;
    case kSimple8x4:
        // The two halves share no values, so their order does not affect the result; this is what
        // lets the vector form transform both at once.
        for (int row = 0; row < 8; row += 4) {
            for (int y = row; y < row + 4; ++y) simple_step8(b + 8 * y, 1, false);
            for (int x = 0; x < 8; ++x) simple_step4(b + 8 * row + x, 8, true);
        }
        break;
    case kSimple4x8:
        for (int col = 0; col < 8; col += 4) {
            for (int y = 0; y < 8; ++y) simple_step4(b + 8 * y + col, 1, false);
            for (int x = col; x < col + 4; ++x) simple_step8(b + x, 8, true);
        }
        break;
    case kSimple4x4:
        for (int q = 0; q < 4; ++q) {
            // Bit 1 of q selects the lower half and bit 0 the right half: q = 2 gives row 4,
            // column 0.
            const int row = (q >> 1) * 4, col = (q & 1) * 4;
            for (int y = row; y < row + 4; ++y) simple_step4(b + 8 * y + col, 1, false);
            for (int x = col; x < col + 4; ++x) simple_step4(b + 8 * row + x, 8, true);
        }
        break;
    default: break;
    }
}

void simple_idct(int16_t block[64], uint8_t type) {
#if defined(LUMO_WMV_AVX2)
    // A false result from the vector form falls through to the plain form below.
    if (is_simple_type(type) && available() && simple_idct_avx2(block, type)) return;
#endif
    simple_idct_plain(block, type);
}

void wmv2_abt_idct_8x4(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    // Working on a zero-filled copy leaves the caller's block unchanged. The unused half stays
    // zero through the transform and is not added to the plane.
    int16_t b[64] = {};
    std::copy_n(block, 32, b);
    simple_idct_plain(b, kSimple8x4);
    add_area(plane, start, stride, b, 8, 4);
}

void wmv2_abt_idct_4x8(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block) {
    int16_t b[64] = {};
    // The source rows are 8 values apart although only the first four of each are used.
    for (int r = 0; r < 8; ++r) std::copy_n(block + 8 * r, 4, b + 8 * r);
    simple_idct_plain(b, kSimple4x8);
    add_area(plane, start, stride, b, 4, 8);
}

void wmv2_abt_idct_add(std::span<uint8_t> plane, size_t start, size_t stride, int16_t* block, uint8_t type) {
    // The 8 × 8 and 4 × 4 types are ignored here: neither the block nor the plane changes.
    if (type != kSimple8x4 && type != kSimple4x8) return;
#if defined(LUMO_WMV_AVX2)
    if (available() && whole_block_inside(plane, start, stride) &&
        abt_add_avx2(plane.data() + start, static_cast<ptrdiff_t>(stride), block, type))
        return;
#endif
    simple_idct_plain(block, type);
    add_area(plane, start, stride, block, 8, 8);
}

}  // namespace wmv_decoder::na_simple_idct

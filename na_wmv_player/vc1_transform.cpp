#include "na_wmv_player/vc1_transform.h"

#include <algorithm>

#include "na_wmv_player/avx2_lanes.h"
#include "na_wmv_player/na_simple_idct.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

namespace {

// --- VC-1 integer transforms: arithmetic shifts on sums formed in 64 bits and stored back as 32-bit
// values (wrapping), so that corrupt coefficients cannot overflow; for in-range input this equals
// the 32-bit arithmetic of the format. A step reads 8 or 4 values spaced `stride` apart.

int32_t w32(int64_t v) { return static_cast<int32_t>(v); }

void vc1_step8(const int32_t* in, int in_stride, int32_t* out, int out_stride, int64_t r, int s, int64_t c) {
    const int64_t x0 = in[0], x1 = in[in_stride], x2 = in[2 * in_stride], x3 = in[3 * in_stride];
    const int64_t x4 = in[4 * in_stride], x5 = in[5 * in_stride], x6 = in[6 * in_stride], x7 = in[7 * in_stride];
    const int64_t t1 = 12 * (x0 + x4) + r, t2 = 12 * (x0 - x4) + r;
    const int64_t t3 = 16 * x2 + 6 * x6, t4 = 6 * x2 - 16 * x6;
    const int64_t e[4] = {t1 + t3, t2 + t4, t2 - t4, t1 - t3};
    const int64_t o[4] = {16 * x1 + 15 * x3 + 9 * x5 + 4 * x7, 15 * x1 - 4 * x3 - 16 * x5 - 9 * x7,
                          9 * x1 - 16 * x3 + 4 * x5 + 15 * x7, 4 * x1 - 9 * x3 + 15 * x5 - 16 * x7};
    for (int k = 0; k < 4; ++k) {
        out[k * out_stride] = w32((e[k] + o[k]) >> s);
        out[(7 - k) * out_stride] = w32((e[k] - o[k] + c) >> s);
    }
}

void vc1_step4(int32_t* p, int stride, int64_t r, int s) {
    const int64_t x0 = p[0], x1 = p[stride], x2 = p[2 * stride], x3 = p[3 * stride];
    const int64_t t1 = 17 * (x0 + x2) + r, t2 = 17 * (x0 - x2) + r;
    const int64_t t3 = 22 * x1 + 10 * x3, t4 = 22 * x3 - 10 * x1;
    p[0] = w32((t1 + t3) >> s);
    p[stride] = w32((t2 - t4) >> s);
    p[2 * stride] = w32((t2 + t4) >> s);
    p[3 * stride] = w32((t1 - t3) >> s);
}

void vc1_8x8(int32_t* b) {
    // First pass: stored column u holds the horizontal frequencies of vertical frequency u; its
    // output x is the intermediate I[x][u], kept at 8x + u.
    int32_t tmp[64];
    for (int u = 0; u < 8; ++u) vc1_step8(b + u, 8, tmp + u, 8, 4, 3, 0);
    // Second pass: over I[x][0..7], output y to 8y + x.
    for (int x = 0; x < 8; ++x) vc1_step8(tmp + 8 * x, 1, b + x, 8, 64, 7, 1);
}

void vc1_8x4(int32_t* b, int row) {
    for (int y = row; y < row + 4; ++y) vc1_step8(b + 8 * y, 1, b + 8 * y, 1, 4, 3, 0);
    for (int x = 0; x < 8; ++x) vc1_step4(b + 8 * row + x, 8, 64, 7);
}

void vc1_4x8(int32_t* b, int col) {
    for (int y = 0; y < 8; ++y) vc1_step4(b + 8 * y + col, 1, 4, 3);
    for (int x = col; x < col + 4; ++x) vc1_step8(b + x, 8, b + x, 8, 64, 7, 1);
}

void vc1_4x4(int32_t* b, int row, int col) {
    for (int y = row; y < row + 4; ++y) vc1_step4(b + 8 * y + col, 1, 4, 3);
    for (int x = col; x < col + 4; ++x) vc1_step4(b + 8 * row + x, 8, 64, 7);
}

// --- Fast forms.

#if defined(LUMO_WMV_AVX2)
using namespace avx2_lanes;

// One 8-point pass over eight columns at once: rows[k] holds input k of every column; the outputs
// replace them. With inputs within ±2^20 (pass one) or what pass one makes of them (pass two)
// no 32-bit sum overflows, so the values equal the 64-bit formulas.
LUMO_AVX2 inline void avx2_step8(__m256i x[8], int r, int s, int c) {
    const __m128i shift = _mm_cvtsi32_si128(s);
    const __m256i t1 = _mm256_add_epi32(mul(_mm256_add_epi32(x[0], x[4]), 12), k(r));
    const __m256i t2 = _mm256_add_epi32(mul(_mm256_sub_epi32(x[0], x[4]), 12), k(r));
    const __m256i t3 = _mm256_add_epi32(mul(x[2], 16), mul(x[6], 6));
    const __m256i t4 = _mm256_sub_epi32(mul(x[2], 6), mul(x[6], 16));
    const __m256i e[4] = {_mm256_add_epi32(t1, t3), _mm256_add_epi32(t2, t4), _mm256_sub_epi32(t2, t4),
                          _mm256_sub_epi32(t1, t3)};
    const __m256i o[4] = {
        _mm256_add_epi32(_mm256_add_epi32(mul(x[1], 16), mul(x[3], 15)), _mm256_add_epi32(mul(x[5], 9), mul(x[7], 4))),
        _mm256_sub_epi32(_mm256_sub_epi32(mul(x[1], 15), mul(x[3], 4)), _mm256_add_epi32(mul(x[5], 16), mul(x[7], 9))),
        _mm256_add_epi32(_mm256_sub_epi32(mul(x[1], 9), mul(x[3], 16)), _mm256_add_epi32(mul(x[5], 4), mul(x[7], 15))),
        _mm256_sub_epi32(_mm256_add_epi32(_mm256_sub_epi32(mul(x[1], 4), mul(x[3], 9)), mul(x[5], 15)), mul(x[7], 16))};
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm256_sra_epi32(_mm256_add_epi32(e[i], o[i]), shift);
        x[7 - i] = _mm256_sra_epi32(_mm256_add_epi32(_mm256_sub_epi32(e[i], o[i]), k(c)), shift);
    }
}

// One 4-point pass over eight lanes: x[0..3] are the inputs and take the outputs.
LUMO_AVX2 inline void avx2_step4(__m256i x[4], int r, int s) {
    const __m128i shift = _mm_cvtsi32_si128(s);
    const __m256i t1 = _mm256_add_epi32(mul(_mm256_add_epi32(x[0], x[2]), 17), k(r));
    const __m256i t2 = _mm256_add_epi32(mul(_mm256_sub_epi32(x[0], x[2]), 17), k(r));
    const __m256i t3 = _mm256_add_epi32(mul(x[1], 22), mul(x[3], 10));
    const __m256i t4 = _mm256_sub_epi32(mul(x[3], 22), mul(x[1], 10));
    x[0] = _mm256_sra_epi32(_mm256_add_epi32(t1, t3), shift);
    x[1] = _mm256_sra_epi32(_mm256_sub_epi32(t2, t4), shift);
    x[2] = _mm256_sra_epi32(_mm256_add_epi32(t2, t4), shift);
    x[3] = _mm256_sra_epi32(_mm256_sub_epi32(t1, t3), shift);
}

// One pass over all eight lanes: an 8-point transform of x[0..7], or 4-point ones of x[0..3] and
// x[4..7] (which take no `c`).
LUMO_AVX2 inline void avx2_pass(__m256i x[8], bool eight, int r, int s, int c) {
    if (eight) {
        avx2_step8(x, r, s, c);
    } else {
        avx2_step4(x, r, s);
        avx2_step4(x + 4, r, s);
    }
}

// The VC-1 transforms of one block, eight lanes at a time: a pass along the rows runs on the
// transposed block (a lane per row), a pass down the columns on the rows as loaded (a lane per
// column). False (block untouched) for coefficients beyond ±2^20.
LUMO_AVX2 bool avx2_vc1(int32_t* b, uint8_t type) {
    __m256i x[8];
    __m256i out_of_range = _mm256_setzero_si256();
    const __m256i hi = _mm256_set1_epi32(1 << 20), lo = _mm256_set1_epi32(-(1 << 20));
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * i));
        out_of_range = _mm256_or_si256(out_of_range, _mm256_or_si256(_mm256_cmpgt_epi32(x[i], hi), _mm256_cmpgt_epi32(lo, x[i])));
    }
    if (!_mm256_testz_si256(out_of_range, out_of_range)) return false;
    if (type == kTransform8x8) {
        // The coefficients arrive transposed: pass one runs down the stored columns, and its
        // result, transposed, is the input of pass two.
        avx2_pass(x, true, 4, 3, 0);
        transpose8(x);
        avx2_pass(x, true, 64, 7, 1);
    } else if (type == kTransform8x4 || type == kTransform4x8 || type == kTransform4x4) {
        // Pass one along the rows (8 or twice 4 wide), pass two down the columns (8 or twice 4 high).
        transpose8(x);
        avx2_pass(x, type == kTransform8x4, 4, 3, 0);
        transpose8(x);
        avx2_pass(x, type == kTransform4x8, 64, 7, 1);
    } else {
        return false;
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 8 * i), x[i]);
    return true;
}

#endif

// The simple family on 16-bit values: each coefficient truncated to its low 16 bits, the results
// widened back.
static_assert(int{kTransform8x8} == int{na_simple_idct::kSimple8x8} && int{kTransform8x4} == int{na_simple_idct::kSimple8x4} &&
              int{kTransform4x8} == int{na_simple_idct::kSimple4x8} && int{kTransform4x4} == int{na_simple_idct::kSimple4x4});
void simple_family(int32_t block[64], uint8_t type, void (*transform)(int16_t*, uint8_t)) {
    int16_t b[64];
    for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(block[i])));
    transform(b, type);
    for (int i = 0; i < 64; ++i) block[i] = b[i];
}

// The place of block 0..5 of a macroblock: its plane, the plane's size and the block's corner;
// no plane for a block number past 5.
struct BlockPlace {
    std::vector<uint8_t>* plane = nullptr;
    uint64_t w = 0, h = 0, x0 = 0, y0 = 0;
};
BlockPlace place_of(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block) {
    if (block < 4)
        return {&frame.y, frame.width, frame.height, 16ull * mb_col + 8ull * (block & 1),
                16ull * mb_row + 8ull * (block >> 1)};
    if (block < 6)
        return {block == 4 ? &frame.u : &frame.v, frame.width / 2, frame.height / 2, 8ull * mb_col, 8ull * mb_row};
    return {};
}

#if defined(__SSE2__)
// Stores a block wholly inside its plane: each value saturated to 16 bits (which keeps every
// clamped result), plus the sample (add) or 128 (put), saturated, then clamped to 0..255.
template <bool Add>
bool store_inside(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    const BlockPlace p = place_of(frame, mb_row, mb_col, block);
    if (!p.plane || p.plane->size() < p.w * p.h || p.x0 + 8 > p.w || p.y0 + 8 > p.h) return false;
    uint8_t* row = p.plane->data() + p.y0 * p.w + p.x0;
    for (int y = 0; y < 8; ++y, row += p.w) {
        const __m128i v = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * y)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * y + 4)));
        const __m128i base = Add ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)),
                                                     _mm_setzero_si128())
                                 : _mm_set1_epi16(128);
        const __m128i sum = _mm_adds_epi16(v, base);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(sum, sum));
    }
    return true;
}
#else
template <bool Add>
bool store_inside(YuvFrame&, uint32_t, uint32_t, int, const int32_t*) {
    return false;
}
#endif

template <typename Op>
void store_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64], Op op) {
    const BlockPlace p = place_of(frame, mb_row, mb_col, block);
    if (!p.plane || p.plane->size() < p.w * p.h) return;
    for (uint64_t y = 0; y < 8 && p.y0 + y < p.h; ++y)
        for (uint64_t x = 0; x < 8 && p.x0 + x < p.w; ++x) {
            uint8_t& s = (*p.plane)[(p.y0 + y) * p.w + p.x0 + x];
            s = static_cast<uint8_t>(std::clamp<int64_t>(op(int64_t{s}, int64_t{values[8 * y + x]}), 0, 255));
        }
}

}  // namespace

void inverse_transform(int32_t block[64], uint8_t type, bool vc1) {
    if (!vc1) return simple_family(block, type, na_simple_idct::simple_idct);
#if defined(LUMO_WMV_AVX2)
    if (available() && avx2_vc1(block, type)) return;
#endif
    inverse_transform_plain(block, type, vc1);
}

void inverse_transform_plain(int32_t block[64], uint8_t type, bool vc1) {
    if (!vc1) return simple_family(block, type, na_simple_idct::simple_idct_plain);
    switch (type) {
    case kTransform8x8: vc1_8x8(block); break;
    case kTransform8x4: vc1_8x4(block, 0), vc1_8x4(block, 4); break;
    case kTransform4x8: vc1_4x8(block, 0), vc1_4x8(block, 4); break;
    case kTransform4x4:
        vc1_4x4(block, 0, 0), vc1_4x4(block, 0, 4), vc1_4x4(block, 4, 0), vc1_4x4(block, 4, 4);
        break;
    default: break;
    }
}

void put_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    if (!store_inside<false>(frame, mb_row, mb_col, block, values)) put_block_plain(frame, mb_row, mb_col, block, values);
}

void add_block(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    if (!store_inside<true>(frame, mb_row, mb_col, block, values)) add_block_plain(frame, mb_row, mb_col, block, values);
}

void put_block_plain(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    store_block(frame, mb_row, mb_col, block, values, [](int64_t, int64_t v) { return v + 128; });
}

void add_block_plain(YuvFrame& frame, uint32_t mb_row, uint32_t mb_col, int block, const int32_t values[64]) {
    store_block(frame, mb_row, mb_col, block, values, [](int64_t s, int64_t v) { return s + v; });
}

}  // namespace wmv_decoder::vc1

// The vector pieces the VC-1 and WMV1/WMV2 inverse transforms share: eight 32-bit lanes at a time
// with AVX2, chosen at run time (`available`), on blocks of 8 × 8 values. A transform runs a pass
// along the rows on the transposed block (one lane per row) and a pass down the columns on the rows
// as loaded (one lane per column).
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMO_WMV_AVX2 1

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define LUMO_AVX2 __attribute__((target("avx2")))

namespace wmv_decoder::avx2_lanes {

inline bool available() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

LUMO_AVX2 inline __m256i k(int v) { return _mm256_set1_epi32(v); }
LUMO_AVX2 inline __m256i mul(__m256i a, int v) { return _mm256_mullo_epi32(a, k(v)); }
LUMO_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
LUMO_AVX2 inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
LUMO_AVX2 inline __m256i sra(__m256i a, int s) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(s)); }
// The low 16 bits of each lane as a signed value (a 16-bit store and load).
LUMO_AVX2 inline __m256i trunc16(__m256i a) { return _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16); }

// Transposes 8 rows of 8 lanes.
LUMO_AVX2 inline void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// The rows of a block of 16-bit values, widened; and stored back (each lane already in 16 bits).
LUMO_AVX2 inline void load_rows16(const int16_t* b, __m256i x[8]) {
    for (int i = 0; i < 8; ++i) x[i] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)));
}
LUMO_AVX2 inline __m128i narrow16(__m256i v) {
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
LUMO_AVX2 inline void store_rows16(int16_t* b, const __m256i x[8]) {
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * i), narrow16(x[i]));
}

// Whether every lane of the rows lies within ±limit.
LUMO_AVX2 inline bool within(const __m256i x[8], int limit) {
    __m256i out = _mm256_setzero_si256();
    for (int i = 0; i < 8; ++i) out = _mm256_or_si256(out, _mm256_cmpgt_epi32(_mm256_abs_epi32(x[i]), k(limit)));
    return _mm256_testz_si256(out, out);
}

// Stores the rows (16-bit values in the lanes) into 8 × 8 samples of a plane: clamped (put), or
// added to the samples and clamped (add).
LUMO_AVX2 inline void put_rows(uint8_t* dst, ptrdiff_t stride, const __m256i x[8]) {
    for (int i = 0; i < 8; ++i) {
        const __m128i v = narrow16(x[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * stride), _mm_packus_epi16(v, v));
    }
}
LUMO_AVX2 inline void add_rows(uint8_t* dst, ptrdiff_t stride, const __m256i x[8]) {
    for (int i = 0; i < 8; ++i) {
        uint8_t* row = dst + i * stride;
        const __m128i base = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), _mm_setzero_si128());
        const __m128i v = _mm_adds_epi16(narrow16(x[i]), base);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(v, v));
    }
}

}  // namespace wmv_decoder::avx2_lanes

#endif

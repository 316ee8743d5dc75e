#include "engine/utils/yuv_rgba.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#define LUMO_YUV_SSE2 1
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define LUMO_YUV_AVX2 1
#endif
#endif

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

// The coefficients split for 16-bit lanes. Each gain g becomes 256 × q + r with |r| <= 128, so that
// (256 × A + B) >> 8 = A + (B >> 8) lets the large part be added after the shift:
//   R = Y' + rq·e + ((yr·Y' + rr·e + 128) >> 8), with Y' = Y − offset, d = U − 128, e = V − 128,
// and G and B alike (the luma gain's large part is 1 in every set: 256 or 298). `exact` says that
// holds and every residual sum stays inside 16 bits for every input, so the vector lanes give exactly
// the 32-bit result; the coefficient sets of the engine all do.
struct Split {
    int16_t y_offset, yq, yr, rq, rr, guq, gur, gvq, gvr, bq, br;
    bool exact;
};

constexpr Split split(const YuvCoefficients& c) {
    const auto q = [](int32_t g) { return (g + 128) >> 8; };
    const auto r = [&](int32_t g) { return g - 256 * q(g); };
    const auto mag = [](int32_t v) { return v < 0 ? -v : v; };
    Split s{static_cast<int16_t>(c.y_offset), static_cast<int16_t>(q(c.y_gain)), static_cast<int16_t>(r(c.y_gain)),
            static_cast<int16_t>(q(c.rv)), static_cast<int16_t>(r(c.rv)), static_cast<int16_t>(q(c.gu)),
            static_cast<int16_t>(r(c.gu)), static_cast<int16_t>(q(c.gv)), static_cast<int16_t>(r(c.gv)),
            static_cast<int16_t>(q(c.bu)), static_cast<int16_t>(r(c.bu)), false};
    const int32_t luma = mag(r(c.y_gain)) * std::max(mag(c.y_offset), mag(255 - c.y_offset)) + 128;
    const int32_t worst = luma + 128 * std::max({mag(r(c.rv)), mag(r(c.gu)) + mag(r(c.gv)), mag(r(c.bu))});
    const bool small = c.y_offset >= 0 && c.y_offset <= 255 && q(c.y_gain) == 1 && mag(q(c.rv)) <= 8 &&
                       mag(q(c.gu)) <= 8 && mag(q(c.gv)) <= 8 && mag(q(c.bu)) <= 8;
    s.exact = small && worst <= 32767;
    return s;
}

static_assert(split(kBt601Limited).exact);
static_assert(split(yuv_coefficients(YuvMatrix::Bt709, YuvRange::Limited)).exact);
static_assert(split(yuv_coefficients(YuvMatrix::Bt601, YuvRange::Full)).exact);
static_assert(split(yuv_coefficients(YuvMatrix::Bt709, YuvRange::Full)).exact);

// A row kernel converts n pixels whose chroma samples (x >> shift) all lie in the chroma rows given.
using RowKernel = void (*)(const YuvCoefficients&, const Split&, const uint8_t*, const uint8_t*, const uint8_t*, size_t,
                           unsigned, uint8_t*);

void row_plain(const YuvCoefficients& c, const Split&, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t n,
               unsigned shift, uint8_t* out) {
    for (size_t x = 0; x < n; ++x, out += 4) yuv_to_rgba(c, y[x], u[x >> shift], v[x >> shift], out);
}

#if LUMO_YUV_SSE2

// Eight pixels' channel: integer part plus the shifted residual, in 16-bit lanes.
struct Chroma8 {
    __m128i ri, rr, gi, gr, bi, br;  // per pixel: chroma's integer part and residual (with the 128)
};

inline Chroma8 chroma8(const Split& s, __m128i u16, __m128i v16) {
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i d = _mm_sub_epi16(u16, k128), e = _mm_sub_epi16(v16, k128);
    const auto mul = [](__m128i a, int16_t k) { return _mm_mullo_epi16(a, _mm_set1_epi16(k)); };
    Chroma8 c;
    c.ri = mul(e, s.rq);
    c.rr = _mm_add_epi16(mul(e, s.rr), k128);
    c.gi = _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(mul(d, s.guq), mul(e, s.gvq)));
    c.gr = _mm_sub_epi16(k128, _mm_add_epi16(mul(d, s.gur), mul(e, s.gvr)));
    c.bi = mul(d, s.bq);
    c.br = _mm_add_epi16(mul(d, s.br), k128);
    return c;
}

// Each chroma lane doubled: lanes 0..3 (`high` false) or 4..7 (true) cover eight pixels.
inline Chroma8 widen(const Chroma8& c, bool high) {
    const auto w = [high](__m128i a) { return high ? _mm_unpackhi_epi16(a, a) : _mm_unpacklo_epi16(a, a); };
    return Chroma8{w(c.ri), w(c.rr), w(c.gi), w(c.gr), w(c.bi), w(c.br)};
}

struct Rgb16 {
    __m128i r, g, b;
};

inline Rgb16 pixels8(const Split& s, __m128i y16, const Chroma8& c) {
    const __m128i y1 = _mm_sub_epi16(y16, _mm_set1_epi16(s.y_offset));
    const __m128i yi = y1, yr = _mm_mullo_epi16(y1, _mm_set1_epi16(s.yr));
    const auto channel = [&](__m128i ci, __m128i cr) {
        return _mm_add_epi16(_mm_add_epi16(yi, ci), _mm_srai_epi16(_mm_add_epi16(yr, cr), 8));
    };
    return Rgb16{channel(c.ri, c.rr), channel(c.gi, c.gr), channel(c.bi, c.br)};
}

// Sixteen pixels (two groups of eight) clamped to bytes and written as R, G, B, 255.
inline void store16(uint8_t* out, const Rgb16& lo, const Rgb16& hi) {
    const __m128i r = _mm_packus_epi16(lo.r, hi.r), g = _mm_packus_epi16(lo.g, hi.g), b = _mm_packus_epi16(lo.b, hi.b);
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i rg0 = _mm_unpacklo_epi8(r, g), rg1 = _mm_unpackhi_epi8(r, g);
    const __m128i ba0 = _mm_unpacklo_epi8(b, a), ba1 = _mm_unpackhi_epi8(b, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg0, ba0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg0, ba0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(rg1, ba1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(rg1, ba1));
}

void row_sse2(const YuvCoefficients& c, const Split& s, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t n,
              unsigned shift, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 16 <= n; x += 16, out += 64) {
        const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i y0 = _mm_unpacklo_epi8(ys, zero), y1 = _mm_unpackhi_epi8(ys, zero);
        if (shift) {
            const __m128i us = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
            const __m128i vs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
            const Chroma8 ch = chroma8(s, _mm_unpacklo_epi8(us, zero), _mm_unpacklo_epi8(vs, zero));
            store16(out, pixels8(s, y0, widen(ch, false)), pixels8(s, y1, widen(ch, true)));
        } else {
            const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
            const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
            const Chroma8 c0 = chroma8(s, _mm_unpacklo_epi8(us, zero), _mm_unpacklo_epi8(vs, zero));
            const Chroma8 c1 = chroma8(s, _mm_unpackhi_epi8(us, zero), _mm_unpackhi_epi8(vs, zero));
            store16(out, pixels8(s, y0, c0), pixels8(s, y1, c1));
        }
    }
    row_plain(c, s, y + x, u + (x >> shift), v + (x >> shift), n - x, shift, out);
}

#endif

#if LUMO_YUV_AVX2

// The same lanes twice as wide: 32 pixels a step. Byte-to-word widening keeps sample order; the
// in-lane unpacks and packs are put back in order by 64-bit and 128-bit permutes.
#define LUMO_AVX2 __attribute__((target("avx2")))

struct Chroma16 {
    __m256i ri, rr, gi, gr, bi, br;
};

LUMO_AVX2 inline Chroma16 chroma16(const Split& s, __m256i u16, __m256i v16) {
    const __m256i k128 = _mm256_set1_epi16(128);
    const __m256i d = _mm256_sub_epi16(u16, k128), e = _mm256_sub_epi16(v16, k128);
    Chroma16 c;
    c.ri = _mm256_mullo_epi16(e, _mm256_set1_epi16(s.rq));
    c.rr = _mm256_add_epi16(_mm256_mullo_epi16(e, _mm256_set1_epi16(s.rr)), k128);
    c.gi = _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(s.guq)),
                                                                      _mm256_mullo_epi16(e, _mm256_set1_epi16(s.gvq))));
    c.gr = _mm256_sub_epi16(k128, _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(s.gur)),
                                                   _mm256_mullo_epi16(e, _mm256_set1_epi16(s.gvr))));
    c.bi = _mm256_mullo_epi16(d, _mm256_set1_epi16(s.bq));
    c.br = _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(s.br)), k128);
    return c;
}

struct Rgb32 {
    __m256i r, g, b;
};

LUMO_AVX2 inline __m256i channel16(__m256i yi, __m256i yr, __m256i ci, __m256i cr) {
    return _mm256_add_epi16(_mm256_add_epi16(yi, ci), _mm256_srai_epi16(_mm256_add_epi16(yr, cr), 8));
}

LUMO_AVX2 inline Rgb32 pixels16(const Split& s, __m256i y16, const Chroma16& c) {
    const __m256i y1 = _mm256_sub_epi16(y16, _mm256_set1_epi16(s.y_offset));
    const __m256i yi = y1;
    const __m256i yr = _mm256_mullo_epi16(y1, _mm256_set1_epi16(s.yr));
    return Rgb32{channel16(yi, yr, c.ri, c.rr), channel16(yi, yr, c.gi, c.gr), channel16(yi, yr, c.bi, c.br)};
}

// Pixels 0..15 (lo) and 16..31 (hi) as bytes R, G, B, 255. The pack interleaves the 128-bit lanes
// (0-7, 16-23 | 8-15, 24-31), the byte and word unpacks keep that, and the final permutes undo it.
LUMO_AVX2 inline void put32(uint8_t* out, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }

LUMO_AVX2 inline void store32(uint8_t* out, const Rgb32& lo, const Rgb32& hi) {
    const __m256i r = _mm256_packus_epi16(lo.r, hi.r), g = _mm256_packus_epi16(lo.g, hi.g);
    const __m256i b = _mm256_packus_epi16(lo.b, hi.b), a = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i rg0 = _mm256_unpacklo_epi8(r, g), rg1 = _mm256_unpackhi_epi8(r, g);
    const __m256i ba0 = _mm256_unpacklo_epi8(b, a), ba1 = _mm256_unpackhi_epi8(b, a);
    const __m256i p0 = _mm256_unpacklo_epi16(rg0, ba0), p1 = _mm256_unpackhi_epi16(rg0, ba0);  // 0-3|8-11, 4-7|12-15
    const __m256i p2 = _mm256_unpacklo_epi16(rg1, ba1), p3 = _mm256_unpackhi_epi16(rg1, ba1);  // 16-19|24-27, ...
    put32(out, _mm256_permute2x128_si256(p0, p1, 0x20));
    put32(out + 32, _mm256_permute2x128_si256(p0, p1, 0x31));
    put32(out + 64, _mm256_permute2x128_si256(p2, p3, 0x20));
    put32(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

LUMO_AVX2 inline __m256i widen_bytes(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Pixels 0..31 from their even (`e`) and odd (`o`) pixels, each 16 lanes in order, as bytes R, G, B,
// 255. The pack puts each 128-bit lane's eight even then eight odd pixels side by side, the byte
// shuffle interleaves them, and the rest is as in store32.
LUMO_AVX2 inline void store_pairs(uint8_t* out, const Rgb32& e, const Rgb32& o) {
    const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                           11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i r = _mm256_shuffle_epi8(_mm256_packus_epi16(e.r, o.r), order);  // 0-15 | 16-31
    const __m256i g = _mm256_shuffle_epi8(_mm256_packus_epi16(e.g, o.g), order);
    const __m256i b = _mm256_shuffle_epi8(_mm256_packus_epi16(e.b, o.b), order);
    const __m256i a = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i rg0 = _mm256_unpacklo_epi8(r, g), rg1 = _mm256_unpackhi_epi8(r, g);  // 0-7 | 16-23, 8-15 | 24-31
    const __m256i ba0 = _mm256_unpacklo_epi8(b, a), ba1 = _mm256_unpackhi_epi8(b, a);
    const __m256i p0 = _mm256_unpacklo_epi16(rg0, ba0), p1 = _mm256_unpackhi_epi16(rg0, ba0);  // 0-3|16-19, 4-7|20-23
    const __m256i p2 = _mm256_unpacklo_epi16(rg1, ba1), p3 = _mm256_unpackhi_epi16(rg1, ba1);  // 8-11|24-27, ...
    put32(out, _mm256_permute2x128_si256(p0, p1, 0x20));
    put32(out + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
    put32(out + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
    put32(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// With chroma at half width, each chroma sample serves an even and an odd pixel: the even and the odd
// luma samples are taken apart (the low and high byte of each 16-bit lane) and meet the chroma lanes
// as they are, so no chroma value is ever doubled.
LUMO_AVX2 void avx2_steps(const Split& s, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t n,
                          unsigned shift, uint8_t* out) {
    for (size_t x = 0; x + 32 <= n; x += 32, out += 128) {
        if (shift) {
            const __m256i ys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
            const __m256i even = _mm256_and_si256(ys, _mm256_set1_epi16(0xFF)), odd = _mm256_srli_epi16(ys, 8);
            const Chroma16 ch = chroma16(s, widen_bytes(u + x / 2), widen_bytes(v + x / 2));
            store_pairs(out, pixels16(s, even, ch), pixels16(s, odd, ch));
        } else {
            const __m256i y0 = widen_bytes(y + x), y1 = widen_bytes(y + x + 16);
            const Chroma16 c0 = chroma16(s, widen_bytes(u + x), widen_bytes(v + x));
            const Chroma16 c1 = chroma16(s, widen_bytes(u + x + 16), widen_bytes(v + x + 16));
            store32(out, pixels16(s, y0, c0), pixels16(s, y1, c1));
        }
    }
}

LUMO_AVX2 void row_avx2(const YuvCoefficients& c, const Split& s, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        size_t n, unsigned shift, uint8_t* out) {
    avx2_steps(s, y, u, v, n, shift, out);
    const size_t x = n & ~size_t{31};
    row_sse2(c, s, y + x, u + (x >> shift), v + (x >> shift), n - x, shift, out + 4 * x);
}

bool cpu_has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

#endif

RowKernel kernel_for(YuvKernel kind, const Split& s) {
    if (!s.exact) return row_plain;
    if (kind == YuvKernel::Best) kind = yuv_kernel_available(YuvKernel::Avx2) ? YuvKernel::Avx2 : YuvKernel::Sse2;
    switch (kind) {
#if LUMO_YUV_AVX2
    case YuvKernel::Avx2: return cpu_has_avx2() ? row_avx2 : row_plain;
#endif
#if LUMO_YUV_SSE2
    case YuvKernel::Sse2: return row_sse2;
#endif
    default: return row_plain;
    }
}

// `cols` samples in each of `rows` rows `stride` apart, without overflow.
bool holds(std::span<const uint8_t> plane, size_t stride, size_t rows, size_t cols) {
    if (cols > stride || cols > plane.size()) return false;
    return rows == 0 || rows - 1 <= (plane.size() - cols) / stride;
}

}  // namespace

void yuv_row_to_rgba(const YuvCoefficients& c, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t width,
                     unsigned chroma_shift, uint8_t* out) {
    const Split s = split(c);
    kernel_for(YuvKernel::Best, s)(c, s, y, u, v, width, chroma_shift, out);
}

bool yuv_kernel_available(YuvKernel kind) {
    switch (kind) {
    case YuvKernel::Plain:
    case YuvKernel::Best: return true;
#if LUMO_YUV_SSE2
    case YuvKernel::Sse2: return true;
#endif
#if LUMO_YUV_AVX2
    case YuvKernel::Avx2: return cpu_has_avx2();
#endif
    default: return false;
    }
}

bool yuv_image_to_rgba(const YuvCoefficients& c, const YuvImage& im, uint32_t tw, uint32_t th, std::span<uint8_t> out,
                       YuvKernel kind) {
    const size_t w = im.width, h = im.height, cw = im.chroma_width, ch = im.chroma_height;
    if (w == 0 || h == 0 || cw == 0 || ch == 0 || tw == 0 || th == 0 || im.h_shift > 1 || im.v_shift > 1) return false;
    if (!holds(im.y, im.y_stride, h, w) || !holds(im.u, im.u_stride, ch, cw) || !holds(im.v, im.v_stride, ch, cw))
        return false;
    const size_t row_bytes = size_t{tw} * 4;
    if (out.size() / row_bytes < th) return false;

    const Split s = split(c);
    const RowKernel kernel = kind == YuvKernel::Plain ? row_plain : kernel_for(kind, s);
    const unsigned hs = im.h_shift;
    // The pixels whose chroma column exists go through the kernel; the rest repeat the last column.
    const size_t fast = std::min(w, cw << hs);
    // Source columns of the output columns, and a row at the source width, when the widths differ.
    std::vector<uint32_t> columns;
    std::vector<uint8_t> row;
    if (tw != w) {
        columns.resize(tw);
        for (size_t x = 0; x < tw; ++x) columns[x] = static_cast<uint32_t>(std::min(x * w / tw, w - 1));
        row.resize(w * 4);
    }
    size_t last_sy = SIZE_MAX;
    for (size_t dy = 0; dy < th; ++dy) {
        uint8_t* o = out.data() + dy * row_bytes;
        const size_t sy = std::min(uint64_t{dy} * h / th, uint64_t{h - 1});
        if (sy == last_sy) {
            std::memcpy(o, o - row_bytes, row_bytes);
            continue;
        }
        last_sy = sy;
        const size_t cy = std::min(sy >> im.v_shift, ch - 1);
        const uint8_t* yr = im.y.data() + sy * im.y_stride;
        const uint8_t* ur = im.u.data() + cy * im.u_stride;
        const uint8_t* vr = im.v.data() + cy * im.v_stride;
        uint8_t* target = tw == w ? o : row.data();
        kernel(c, s, yr, ur, vr, fast, hs, target);
        for (size_t x = fast; x < w; ++x) yuv_to_rgba(c, yr[x], ur[cw - 1], vr[cw - 1], target + 4 * x);
        if (tw != w)
            for (size_t x = 0; x < tw; ++x) std::memcpy(o + 4 * x, row.data() + 4 * size_t{columns[x]}, 4);
    }
    return true;
}

bool yuv_image_to_rgba_plain(const YuvCoefficients& c, const YuvImage& im, uint32_t tw, uint32_t th,
                             std::span<uint8_t> out) {
    const size_t w = im.width, h = im.height, cw = im.chroma_width, ch = im.chroma_height;
    if (w == 0 || h == 0 || cw == 0 || ch == 0 || tw == 0 || th == 0 || im.h_shift > 1 || im.v_shift > 1) return false;
    if (!holds(im.y, im.y_stride, h, w) || !holds(im.u, im.u_stride, ch, cw) || !holds(im.v, im.v_stride, ch, cw))
        return false;
    if (out.size() / 4 / tw < th) return false;
    for (size_t dy = 0; dy < th; ++dy) {
        const size_t sy = std::min(uint64_t{dy} * h / th, uint64_t{h - 1});
        const size_t cy = std::min(sy >> im.v_shift, ch - 1);
        for (size_t dx = 0; dx < tw; ++dx) {
            const size_t sx = std::min(uint64_t{dx} * w / tw, uint64_t{w - 1});
            const size_t cx = std::min(sx >> im.h_shift, cw - 1);
            yuv_to_rgba(c, im.y[sy * im.y_stride + sx], im.u[cy * im.u_stride + cx], im.v[cy * im.v_stride + cx],
                        out.data() + (dy * tw + dx) * 4);
        }
    }
    return true;
}

}  // namespace lumo::utils

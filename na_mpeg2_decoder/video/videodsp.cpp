#include "na_mpeg2_decoder/video/videodsp.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

#if defined(__SSE2__)

// The fast path with vector rows: W (16 or 8) samples a row straight from the reference lines
// (s; the next line at s + ss). The two-sample averages are pavgb, (a + b + 1) >> 1 exactly; the
// four-sample one is summed in 16 bits, each line's horizontal sums kept for the line below.
template <int W>
inline __m128i load(const uint8_t* p) {
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int W, bool Average>
inline void store(uint8_t* d, __m128i v) {
    if constexpr (Average) v = _mm_avg_epu8(v, load<W>(d));
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
}

template <int W, bool Average>
void interpolate(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h, unsigned half) {
    switch (half & 3) {
    case 0:
        for (int y = 0; y < h; ++y, s += ss, d += ds) store<W, Average>(d, load<W>(s));
        break;
    case 1:
        for (int y = 0; y < h; ++y, s += ss, d += ds) store<W, Average>(d, _mm_avg_epu8(load<W>(s), load<W>(s + 1)));
        break;
    case 2: {
        __m128i above = load<W>(s);
        for (int y = 0; y < h; ++y, d += ds) {
            s += ss;
            const __m128i below = load<W>(s);
            store<W, Average>(d, _mm_avg_epu8(above, below));
            above = below;
        }
        break;
    }
    default: {
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
        // Horizontal pair sums of a line in 16-bit lanes: samples 0..7, and 8..15 for W = 16.
        const auto sums = [zero](const uint8_t* p, __m128i& lo, __m128i& hi) {
            const __m128i a = load<W>(p), b = load<W>(p + 1);
            lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            if constexpr (W == 16) hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        };
        __m128i lo0, hi0 = zero;
        sums(s, lo0, hi0);
        for (int y = 0; y < h; ++y, d += ds) {
            s += ss;
            __m128i lo1, hi1 = zero;
            sums(s, lo1, hi1);
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), two), 2);
            const __m128i hi = W == 16 ? _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), two), 2) : zero;
            store<W, Average>(d, _mm_packus_epi16(lo, hi));
            lo0 = lo1;
            hi0 = hi1;
        }
        break;
    }
    }
}

#else

// The fast path's rows: a block of constant width W straight from the reference lines (s; the
// next line is s[ss + x]), each row formed in a small buffer first so the compiler sees no overlap
// between the reference and the destination and turns the loops into vector averages.
template <int W, bool Average, typename F>
inline void rows(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h, F f) {
    for (int y = 0; y < h; ++y, s += ss, d += ds) {
        uint8_t out[W];
        for (int x = 0; x < W; ++x) out[x] = static_cast<uint8_t>(f(s, ss, x));
        if constexpr (Average) {
            for (int x = 0; x < W; ++x) d[x] = static_cast<uint8_t>((out[x] + d[x] + 1) >> 1);
        } else {
            std::memcpy(d, out, W);
        }
    }
}

template <int W, bool Average>
void interpolate(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h, unsigned half) {
    switch (half & 3) {
    case 0: rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t, int x) { return int{a[x]}; }); break;
    case 1:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t, int x) { return (a[x] + a[x + 1] + 1) >> 1; });
        break;
    case 2:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t n, int x) { return (a[x] + a[n + x] + 1) >> 1; });
        break;
    default:
        rows<W, Average>(d, ds, s, ss, h, [](const uint8_t* a, ptrdiff_t n, int x) {
            return (a[x] + a[x + 1] + a[n + x] + a[n + x + 1] + 2) >> 2;
        });
        break;
    }
}

#endif

}  // namespace

void predict_block(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                   unsigned half, bool average, uint8_t* scratch) {
    // Blocks 16 or 8 samples wide whose samples (with the column and line of the half-sample
    // neighbours when they are used) lie inside the reference are read in place.
    const int need_w = w + static_cast<int>(half & 1), need_h = h + static_cast<int>((half >> 1) & 1);
    const bool inside = ref.width > 0 && ref.height > 0 && sx >= 0 && sy >= 0 && sx + need_w <= ref.width &&
                        sy + need_h <= ref.height;
    if (inside && (w == 16 || w == 8)) {
        const uint8_t* s = ref.data + static_cast<ptrdiff_t>(sy) * ref.stride + sx;
#if defined(__SSE2__)
        // Macroblocks are predicted left to right: the reference and destination lines one cache
        // line further on are the ones a block a few macroblocks later (or one with a nearby vector)
        // reads and writes. Asking for them now hides the memory latency that otherwise stalls the
        // copies of every fourth macroblock. A prefetch reads nothing and never faults: lines
        // past a plane's end are harmless.
        // (The addresses are formed as integers: they may lie past the plane.)
        const uintptr_t ahead_ref = reinterpret_cast<uintptr_t>(s) + 64, ahead_dst = reinterpret_cast<uintptr_t>(dst) + 64;
        for (int y = 0; y <= h; ++y) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead_ref + static_cast<uintptr_t>(y * ref.stride)), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead_dst + static_cast<uintptr_t>(y * dst_stride)), _MM_HINT_T0);
        }
#endif
        if (w == 16)
            average ? interpolate<16, true>(dst, dst_stride, s, ref.stride, h, half)
                    : interpolate<16, false>(dst, dst_stride, s, ref.stride, h, half);
        else
            average ? interpolate<8, true>(dst, dst_stride, s, ref.stride, h, half)
                    : interpolate<8, false>(dst, dst_stride, s, ref.stride, h, half);
        return;
    }
    predict_block_plain(dst, dst_stride, ref, sx, sy, w, h, half, average, scratch);
}

void predict_block_plain(uint8_t* dst, ptrdiff_t dst_stride, const PlaneView& ref, int sx, int sy, int w, int h,
                         unsigned half, bool average, uint8_t* scratch) {
    if (ref.width <= 0 || ref.height <= 0) return;
    const int cw = w + 1, ch = h + 1;
    const bool inside = sx >= 0 && sy >= 0 && sx + cw <= ref.width && sy + ch <= ref.height;
    for (int y = 0; y < ch; ++y) {
        const int ry = std::clamp(sy + y, 0, ref.height - 1);
        const uint8_t* row = ref.data + ry * ref.stride;
        uint8_t* out = scratch + y * kScratchStride;
        if (inside) {
            // Constant sizes let the copy be inlined (blocks are 16 or 8 samples wide).
            if (cw == 17)
                std::memcpy(out, row + sx, 17);
            else if (cw == 9)
                std::memcpy(out, row + sx, 9);
            else
                std::memcpy(out, row + sx, static_cast<size_t>(cw));
        } else {
            for (int x = 0; x < cw; ++x) out[x] = row[std::clamp(sx + x, 0, ref.width - 1)];
        }
    }
    // One loop per interpolation, so the inner loops stay branch-free.
    const auto run = [&](auto interpolate) {
        const uint8_t* s = scratch;
        uint8_t* d = dst;
        for (int y = 0; y < h; ++y, s += kScratchStride, d += dst_stride) {
            const uint8_t* n = s + kScratchStride;
            if (average) {
                for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((interpolate(s, n, x) + d[x] + 1) >> 1);
            } else {
                for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(interpolate(s, n, x));
            }
        }
    };
    switch (half & 3) {
    case 0: run([](const uint8_t* s, const uint8_t*, int x) { return int{s[x]}; }); break;
    case 1: run([](const uint8_t* s, const uint8_t*, int x) { return (s[x] + s[x + 1] + 1) >> 1; }); break;
    case 2: run([](const uint8_t* s, const uint8_t* n, int x) { return (s[x] + n[x] + 1) >> 1; }); break;
    default: run([](const uint8_t* s, const uint8_t* n, int x) { return (s[x] + s[x + 1] + n[x] + n[x + 1] + 2) >> 2; }); break;
    }
}

}  // namespace na_mpeg2_decoder::video

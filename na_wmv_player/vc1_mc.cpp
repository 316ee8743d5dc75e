/*
 * Builds motion-compensated predictions for VC-1 macroblocks and remaps a picture's samples for
 * intensity compensation. A motion vector is split into a whole-sample position and a fraction;
 * fetch_window supplies the source samples, repeating the plane's edges where needed, and a block
 * kernel filters them into the frame, or into a temporary block that is clipped when the target
 * crosses the frame edge. Luma is predicted first, and the chroma vector is derived from the luma
 * vector or vectors. Two-way prediction runs this path twice over the same place in the frame, so
 * the first result is saved before the second overwrites it. The SSE2 kernels handle blocks of 8
 * and 16 and hand other sizes to the plain ones, whose rounding they must match exactly.
 */
#include "na_wmv_player/vc1_mc.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

namespace {

uint8_t clamp_u8(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Row f holds the weights for a fraction of f quarters, applied to the samples at -1, 0, +1 and
// +2. Rows 1 and 3 mirror each other. Rows 1 and 3 sum to 64 and row 2 to 16, so each needs its
// own shift to return to sample range.
constexpr int kTaps[4][4] = {{0, 16, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};
// Shift of each fraction's filter: 6 for the 64-sum filters, 4 for the half-sample one.
constexpr int kShift[4] = {0, 6, 4, 6};
// The shift shares of the two-pass case: 5, 1, 5.
constexpr int kPassShift[4] = {0, 5, 1, 5};

// `step` selects the direction: 1 filters along a row, the stride filters down a column. The
// caller must make one sample before p and two after it readable in that direction. The result is
// unscaled and can be negative because the outer weights are.
int taps_at(const uint8_t* p, ptrdiff_t step, int frac) {
    const int* t = kTaps[frac];
    return t[0] * p[-step] + t[1] * p[0] + t[2] * p[step] + t[3] * p[2 * step];
}

// The samples are taken as tightly packed, the stride being the width, and are not copied, so
// `data` must outlive the returned plane.
SourcePlane plane_of(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) {
    return SourcePlane{data, width, height, width};
}

// The place of an n × n block at (x0, y0) of a plane, when the block lies wholly inside it (the
// prediction is then written there directly).
std::span<uint8_t> inside(std::vector<uint8_t>& plane, uint32_t width, uint32_t height, uint64_t x0, uint64_t y0,
                          unsigned n) {
    // An empty span tells the caller to predict into a temporary block and use put_block.
    // Otherwise the span starts at the block's first sample and runs to the end of the plane, so
    // its rows are `width` apart, not n.
    if (plane.size() < uint64_t{width} * height || x0 + n > width || y0 + n > height) return {};
    return std::span<uint8_t>(plane).subspan(y0 * width + x0);
}

// Writes an n × n block into a plane of the frame at (x0, y0), skipping what lies outside.
void put_block(std::vector<uint8_t>& plane, uint32_t width, uint32_t height, uint64_t x0, uint64_t y0,
               const uint8_t* block, unsigned n) {
    // A plane smaller than its stated dimensions is left untouched. Coordinates are unsigned, so
    // clipping is needed only at the right and bottom edges.
    if (plane.size() < uint64_t{width} * height) return;
    for (unsigned r = 0; r < n && y0 + r < height; ++r)
        for (unsigned c = 0; c < n && x0 + c < width; ++c) plane[(y0 + r) * width + x0 + c] = block[r * n + c];
}

}  // namespace

// The last row needs only `width` samples, not a full stride. The zero-height test must come
// first, since height - 1 would wrap for an unsigned zero.
bool SourcePlane::empty() const {
    return width == 0 || height == 0 || stride < width ||
           data.size() < (uint64_t{height} - 1) * stride + width;
}

// Returns a view of w × h samples at (x, y), which may lie partly or wholly outside the plane.
// When it fits, the view points straight into the plane and nothing is copied; otherwise it points
// into `buf`. Callers must therefore use the returned stride and keep both plane and buffer alive.
// The plane must not be empty, and w and h must fit the buffer, whose rows are kWindow apart.
Window fetch_window(const SourcePlane& src, int64_t x, int64_t y, unsigned w, unsigned h, WindowBuffer& buf) {
    if (x >= 0 && y >= 0 && x + w <= src.width && y + h <= src.height)
        return {src.data.data() + static_cast<size_t>(y) * src.stride + static_cast<size_t>(x),
                static_cast<ptrdiff_t>(src.stride)};
    // Per row: the columns left of the plane repeat its first sample, those inside are copied,
    // those right of it repeat its last sample.
    const int64_t left = std::clamp<int64_t>(-x, 0, w);
    // Using `left` as the lower bound keeps the three runs ordered even when the window misses the
    // plane. With width 100 and w = 9, x = -3 gives left = 3 and right_start = 9: three repeats,
    // then six copies. x = 96 gives 0 and 4: four copies, then five repeats of sample 99. x = 200
    // gives 0 and 0, all repeats.
    const int64_t right_start = std::clamp<int64_t>(int64_t{src.width} - x, left, w);
    for (unsigned r = 0; r < h; ++r) {
        // Rows above or below the plane repeat its first or last row, so the vertical edge is
        // handled by choosing the source row alone.
        const auto sy = static_cast<size_t>(std::clamp<int64_t>(y + r, 0, int64_t{src.height} - 1));
        const uint8_t* row = src.data.data() + sy * src.stride;
        uint8_t* out = buf.data() + r * kWindow;
        std::fill_n(out, left, row[0]);
        if (right_start > left) std::memcpy(out + left, row + x + left, static_cast<size_t>(right_start - left));
        std::fill_n(out + right_start, w - right_start, row[src.width - 1]);
    }
    return {buf.data(), kWindow};
}

// Weights the four samples around each position by dx and dy, in units of 1/f. It reads n + 1
// columns and n + 1 rows even when a fraction is zero, so the window must include them.
void bilinear_block_plain(const uint8_t* src, ptrdiff_t stride, int dx, int dy, int f, int rounding, uint8_t* out,
                          ptrdiff_t out_stride, unsigned n) {
    // The rounding control lowers the term from one half of F², by 1 in general but to 28 for F =
    // 8. For f = 4, dx = 2, dy = 0 and samples 10 and 13, the sum is 80 + 104 + 8 = 192, giving
    // 12; with rounding 1 it is 191, giving 11.
    const int k = (f == 8 && rounding == 1) ? 28 : f * f / 2 - rounding;
    // The four weights sum to F², so with k below F² the quotient stays within 0 to 255.
    const int c00 = (f - dx) * (f - dy), c01 = dx * (f - dy), c10 = (f - dx) * dy, c11 = dx * dy;
    const int ff = f * f;
    for (unsigned r = 0; r < n; ++r) {
        const uint8_t* p = src + r * stride;
        const uint8_t* q = p + stride;
        for (unsigned c = 0; c < n; ++c) {
            const int sum = c00 * p[c] + c01 * p[c + 1] + c10 * q[c] + c11 * q[c + 1] + k;
            out[r * out_stride + c] = clamp_u8(sum / ff);
        }
    }
}

// `origin` is the block's own first sample, not the window's; the filters reach one sample before
// it and two beyond the block in each direction that has a fraction. There are four cases because
// the rounding differs between vertical, horizontal and two-pass filtering.
void bicubic_block_plain(const uint8_t* origin, ptrdiff_t stride, int fx, int fy, int rounding, uint8_t* out,
                         ptrdiff_t out_stride, unsigned n) {
    const int R = rounding;
    if (fx == 0 && fy == 0) {
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n; ++c) out[r * out_stride + c] = origin[r * stride + c];
    } else if (fx == 0) {
        // Rounding control acts in opposite senses in the two directions: it raises the vertical
        // term and lowers the horizontal one. For a half-sample position over 10, 10, 11, 11 the
        // sum is 168. Vertically (168 + 7 + R) >> 4 gives 10 for R = 0 and 11 for R = 1;
        // horizontally (168 + 8 - R) >> 4 gives 11 and then 10.
        const int rnd = (1 << (kShift[fy] - 1)) - 1 + R;
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n; ++c)
                out[r * out_stride + c] = clamp_u8((taps_at(origin + r * stride + c, stride, fy) + rnd) >> kShift[fy]);
    } else if (fy == 0) {
        const int rnd = (1 << (kShift[fx] - 1)) - R;
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n; ++c)
                out[r * out_stride + c] = clamp_u8((taps_at(origin + r * stride + c, 1, fx) + rnd) >> kShift[fx]);
    } else {
        // The first pass removes only part of the filter gain, and the fixed shift of 7 removes
        // the rest. Two quarter filters gain 64 · 64 = 2^12, and s = 5 with 7 makes 12. A quarter
        // and a half filter give 2^10, with s = 3; two half filters give 2^8, with s = 1.
        const int s = (kPassShift[fx] + kPassShift[fy]) >> 1;
        const int rnd = (1 << (s - 1)) - 1 + R;
        // Vertical pass over columns x - 1 .. x + n + 1.
        std::array<int32_t, kMaxBlock * kWindow> tmp;
        // The intermediate values are kept unclamped, as the second pass needs the overshoot.
        // Three extra columns feed its four taps: one on the left and two on the right.
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n + 3; ++c)
                tmp[r * kWindow + c] = (taps_at(origin + r * stride + c - 1, stride, fy) + rnd) >> s;  // x - 1 + c
        for (unsigned r = 0; r < n; ++r) {
            const int32_t* t = &tmp[r * kWindow];  // column x - 1
            const int* h = kTaps[fx];
            for (unsigned c = 0; c < n; ++c) {
                const int sum = h[0] * t[c] + h[1] * t[c + 1] + h[2] * t[c + 2] + h[3] * t[c + 3];
                // Rounding control lowers this term while it raises the first pass's, as in the
                // one-pass cases.
                out[r * out_stride + c] = clamp_u8((sum + 64 - R) >> 7);
            }
        }
    }
}

void average_block_plain(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, uint8_t* out,
                         ptrdiff_t out_stride, unsigned n) {
    for (unsigned r = 0; r < n; ++r)
        for (unsigned c = 0; c < n; ++c)
            out[r * out_stride + c] = static_cast<uint8_t>((a[r * a_stride + c] + b[r * b_stride + c] + 1) >> 1);
}

#if defined(__SSE2__)

namespace {

// Eight samples from p, widened to 16 bits.
inline __m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline __m128i load8_i16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// The saturating pack clamps each signed 16-bit lane to 0 to 255, which replaces clamp_u8 here.
// Only the low eight bytes are written.
inline void store8(uint8_t* p, __m128i v16) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// Four taps over samples spaced `step` apart, eight columns at once, in 16 bits (the largest sum,
// 71 · 255, fits).
inline __m128i taps8(const uint8_t* p, ptrdiff_t step, const int* t) {
    __m128i sum = _mm_mullo_epi16(load8(p - step), _mm_set1_epi16(static_cast<int16_t>(t[0])));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(p), _mm_set1_epi16(static_cast<int16_t>(t[1]))));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(p + step), _mm_set1_epi16(static_cast<int16_t>(t[2]))));
    return _mm_add_epi16(sum, _mm_mullo_epi16(load8(p + 2 * step), _mm_set1_epi16(static_cast<int16_t>(t[3]))));
}

// A row of 8 or 16 samples (n), as bytes.
inline __m128i load_row(const uint8_t* p, unsigned n) {
    return n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                   : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store_row(uint8_t* p, __m128i v, unsigned n) {
    if (n == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// (a + b + 1) >> 1 per byte, or (a + b) >> 1 when `down`.
inline __m128i mean2(__m128i a, __m128i b, bool down) {
    // The byte average rounds up, so one is subtracted where the sum is odd, which is where the
    // lowest bits of a and b differ. For 10 and 13 the average is 12, the differing low bit is 1,
    // and the result is 11.
    const __m128i up = _mm_avg_epu8(a, b);
    return down ? _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1))) : up;
}

// (a + b + c + d + rnd) >> 2 per byte, in 16-bit lanes.
inline __m128i mean4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i rnd) {
    // Bytes are widened first because a sum of four samples can reach 1020. Both halves are then
    // packed back in their original order.
    const __m128i z = _mm_setzero_si128();
    const auto half = [&](auto unpack) {
        const __m128i s = _mm_add_epi16(_mm_add_epi16(unpack(a, z), unpack(b, z)), _mm_add_epi16(unpack(c, z), unpack(d, z)));
        return _mm_srli_epi16(_mm_add_epi16(s, rnd), 2);
    };
    return _mm_packus_epi16(half([](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); }),
                            half([](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); }));
}

// A bilinear block whose fractions are each 0 or one half: every output is the mean of one, two
// or four samples, the weights F²/2 or F²/4 dividing out. The rounding term k gives the mean
// rounded up when k = F²/2 and rounded down (two samples), or (sum + 1) >> 2 (four), when it is
// below: k/F² then lies in [1/4, 1/2) (1/4 for F = 2, 7/16 for F = 4 and 28/64 for F = 8, with R = 1).
void bilinear_halves(const uint8_t* src, ptrdiff_t stride, bool hx, bool hy, bool down, uint8_t* out,
                     ptrdiff_t out_stride, unsigned n) {
    // The constant serves only the four-sample case; the two-sample cases get the same choice
    // through `down`.
    const __m128i rnd = _mm_set1_epi16(down ? 1 : 2);
    for (unsigned r = 0; r < n; ++r) {
        const uint8_t* p = src + r * stride;
        const __m128i a = load_row(p, n);
        __m128i v = a;
        if (hx && hy) v = mean4(a, load_row(p + 1, n), load_row(p + stride, n), load_row(p + stride + 1, n), rnd);
        else if (hx) v = mean2(a, load_row(p + 1, n), down);
        else if (hy) v = mean2(a, load_row(p + stride, n), down);
        store_row(out + r * out_stride, v, n);
    }
}

}  // namespace

// `out` may be the same block as `a` or `b`, as predict_inter_mb relies on, because both rows are
// loaded before the result is stored.
void average_block(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n) {
    if (n != 8 && n != 16) return average_block_plain(a, a_stride, b, b_stride, out, out_stride, n);
    for (unsigned r = 0; r < n; ++r)
        store_row(out + r * out_stride, _mm_avg_epu8(load_row(a + r * a_stride, n), load_row(b + r * b_stride, n)), n);
}

void bilinear_block(const uint8_t* src, ptrdiff_t stride, int dx, int dy, int f, int rounding, uint8_t* out,
                    ptrdiff_t out_stride, unsigned n) {
    if (n != 8 && n != 16) return bilinear_block_plain(src, stride, dx, dy, f, rounding, out, out_stride, n);
    const int k = (f == 8 && rounding == 1) ? 28 : f * f / 2 - rounding;
    // `down` is derived from k rather than from the rounding flag, so it follows the special term
    // for F = 8. With f = 8 and rounding 1, 2 · 28 = 56 differs from 64 and the means round down.
    if ((dx == 0 || 2 * dx == f) && (dy == 0 || 2 * dy == f))
        return bilinear_halves(src, stride, dx != 0, dy != 0, 2 * k != f * f, out, out_stride, n);
    // Every weighted sum is at most F² · 255 + k < 2^15 and never negative, so the division by F²
    // is a shift of 16-bit lanes and needs no clamp.
    const __m128i c00 = _mm_set1_epi16(static_cast<int16_t>((f - dx) * (f - dy)));
    const __m128i c01 = _mm_set1_epi16(static_cast<int16_t>(dx * (f - dy)));
    const __m128i c10 = _mm_set1_epi16(static_cast<int16_t>((f - dx) * dy));
    const __m128i c11 = _mm_set1_epi16(static_cast<int16_t>(dx * dy));
    const __m128i kv = _mm_set1_epi16(static_cast<int16_t>(k));
    // The shift is log2 of F², and the last branch covers f = 2. Another f would not match the
    // division in the plain kernel.
    const int shift = f == 8 ? 6 : f == 4 ? 4 : 2;
    for (unsigned r = 0; r < n; ++r) {
        const uint8_t* p = src + r * stride;
        const uint8_t* q = p + stride;
        for (unsigned c = 0; c < n; c += 8) {
            __m128i sum = _mm_add_epi16(_mm_mullo_epi16(load8(p + c), c00), _mm_mullo_epi16(load8(p + c + 1), c01));
            sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(q + c), c10));
            sum = _mm_add_epi16(sum, _mm_mullo_epi16(load8(q + c + 1), c11));
            store8(out + r * out_stride + c, _mm_srli_epi16(_mm_add_epi16(sum, kv), shift));
        }
    }
}

void bicubic_block(const uint8_t* origin, ptrdiff_t stride, int fx, int fy, int rounding, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n) {
    if (n != 8 && n != 16) return bicubic_block_plain(origin, stride, fx, fy, rounding, out, out_stride, n);
    const int R = rounding;
    if (fx == 0 && fy == 0) {
        for (unsigned r = 0; r < n; ++r) {
            const auto* from = reinterpret_cast<const __m128i*>(origin + r * stride);
            auto* to = reinterpret_cast<__m128i*>(out + r * out_stride);
            if (n == 16) _mm_storeu_si128(to, _mm_loadu_si128(from));
            else _mm_storel_epi64(to, _mm_loadl_epi64(from));
        }
        return;
    }
    if (fx == 0 || fy == 0) {
        // One pass; the arithmetic shift and the saturating pack are the clamp of the formula.
        const bool vertical = fx == 0;
        const int frac = vertical ? fy : fx;
        const ptrdiff_t step = vertical ? stride : 1;
        // This joins the two one-pass rounding terms of the plain kernel: half - 1 + R vertically
        // and half - R horizontally.
        const __m128i rnd = _mm_set1_epi16(static_cast<int16_t>((1 << (kShift[frac] - 1)) - (vertical ? 1 - R : R)));
        const __m128i shift = _mm_cvtsi32_si128(kShift[frac]);
        for (unsigned r = 0; r < n; ++r)
            for (unsigned c = 0; c < n; c += 8)
                store8(out + r * out_stride + c,
                       _mm_sra_epi16(_mm_add_epi16(taps8(origin + r * stride + c, step, kTaps[frac]), rnd), shift));
        return;
    }
    // Two passes. The vertical one over columns x - 1 .. x + n + 1 stays within ±2300 after its
    // shift (16 bits); the horizontal one sums in 32 bits.
    const int s = (kPassShift[fx] + kPassShift[fy]) >> 1;
    const __m128i vrnd = _mm_set1_epi16(static_cast<int16_t>((1 << (s - 1)) - 1 + R));
    const __m128i vshift = _mm_cvtsi32_si128(s);
    // A row holds up to 19 values (16 + 3), and 24 leaves room for them in whole groups of eight.
    constexpr unsigned kTmpStride = 24;
    alignas(16) int16_t tmp[kMaxBlock * kTmpStride];
    const unsigned columns = n + 3;
    for (unsigned r = 0; r < n; ++r) {
        const uint8_t* row = origin + r * stride - 1;
        // Chunks of eight columns; the last one ends at the last column (overlapping the one before).
        for (unsigned c = 0; c < columns; c += 8) {
            // Ending the last chunk at the last column keeps the reads inside the fetched window.
            // For n = 8 there are 11 columns, so the chunks start at 0 and 3; for n = 16 there are
            // 19, and they start at 0, 8 and 11. Overlapped columns are simply computed twice with
            // equal results.
            const unsigned at = std::min(c, columns - 8);
            const __m128i v = _mm_sra_epi16(_mm_add_epi16(taps8(row + at, stride, kTaps[fy]), vrnd), vshift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + r * kTmpStride + at), v);
        }
    }
    const int* h = kTaps[fx];
    // _mm_set_epi16 lists lanes from high to low, so h[0] lands in the lowest lane. This matches
    // the interleaving of t0 and t1 below, and each multiply-add then yields h[0] · t0 + h[1] · t1
    // for one output column.
    const __m128i h01 = _mm_set_epi16(static_cast<int16_t>(h[1]), static_cast<int16_t>(h[0]), static_cast<int16_t>(h[1]),
                                      static_cast<int16_t>(h[0]), static_cast<int16_t>(h[1]), static_cast<int16_t>(h[0]),
                                      static_cast<int16_t>(h[1]), static_cast<int16_t>(h[0]));
    const __m128i h23 = _mm_set_epi16(static_cast<int16_t>(h[3]), static_cast<int16_t>(h[2]), static_cast<int16_t>(h[3]),
                                      static_cast<int16_t>(h[2]), static_cast<int16_t>(h[3]), static_cast<int16_t>(h[2]),
                                      static_cast<int16_t>(h[3]), static_cast<int16_t>(h[2]));
    const __m128i hrnd = _mm_set1_epi32(64 - R);
    for (unsigned r = 0; r < n; ++r) {
        const int16_t* t = tmp + r * kTmpStride;
        for (unsigned c = 0; c < n; c += 8) {
            const __m128i t0 = load8_i16(t + c), t1 = load8_i16(t + c + 1);
            const __m128i t2 = load8_i16(t + c + 2), t3 = load8_i16(t + c + 3);
            const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t0, t1), h01),
                                             _mm_madd_epi16(_mm_unpacklo_epi16(t2, t3), h23));
            const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t0, t1), h01),
                                             _mm_madd_epi16(_mm_unpackhi_epi16(t2, t3), h23));
            // After the shift by 7 the values fit 16 bits easily, so this pack loses nothing; the
            // clamp to sample range comes with store8.
            const __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, hrnd), 7),
                                              _mm_srai_epi32(_mm_add_epi32(hi, hrnd), 7));
            store8(out + r * out_stride + c, v);
        }
    }
}

#else

void average_block(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n) {
    average_block_plain(a, a_stride, b, b_stride, out, out_stride, n);
}
void bilinear_block(const uint8_t* src, ptrdiff_t stride, int dx, int dy, int f, int rounding, uint8_t* out,
                    ptrdiff_t out_stride, unsigned n) {
    bilinear_block_plain(src, stride, dx, dy, f, rounding, out, out_stride, n);
}
void bicubic_block(const uint8_t* origin, ptrdiff_t stride, int fx, int fy, int rounding, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n) {
    bicubic_block_plain(origin, stride, fx, fy, rounding, out, out_stride, n);
}

#endif

// Predicts an n × n block whose source starts at (x, y) plus (dx/f, dy/f). A block larger than
// kMaxBlock is reduced to it, and an `out` too short for the last row leaves everything unwritten.
void interpolate_bilinear(const SourcePlane& src, int64_t x, int64_t y, int dx, int dy, int f, int rounding,
                          std::span<uint8_t> out, size_t out_stride, unsigned n) {
    n = std::min(n, kMaxBlock);
    // The zero test must precede the size test, where n - 1 would wrap.
    if (n == 0 || out.size() < (n - 1) * out_stride + n) return;
    // An empty source yields a block of zeros, and the check also protects fetch_window, which
    // needs at least one row and column to repeat.
    if (src.empty()) {
        for (unsigned r = 0; r < n; ++r) std::fill_n(out.begin() + static_cast<ptrdiff_t>(r * out_stride), n, 0);
        return;
    }
    WindowBuffer buf;
    if (dx == 0 && dy == 0) {
        // (F²·p + k) / F² is p for every rounding term k below F²: the block itself, copied.
        const Window w = fetch_window(src, x, y, n, n, buf);
        auto copy_rows = [&](auto width) {
            for (unsigned r = 0; r < n; ++r)
                std::memcpy(out.data() + r * out_stride, w.data + static_cast<ptrdiff_t>(r) * w.stride, width);
        };
        // Fixed widths for the usual sizes: a move per row instead of a copy call.
        if (n == 8) copy_rows(std::integral_constant<size_t, 8>{});
        else if (n == 16) copy_rows(std::integral_constant<size_t, 16>{});
        else copy_rows(size_t{n});
        return;
    }
    // One more column and row than the block, for the right and lower neighbours of its last
    // samples.
    const Window w = fetch_window(src, x, y, n + 1, n + 1, buf);
    bilinear_block(w.data, w.stride, dx, dy, f, rounding, out.data(),
                   static_cast<ptrdiff_t>(out_stride), n);
}

// The quarter-sample counterpart of interpolate_bilinear, with the same treatment of an oversized
// n, a short output and an empty source.
void interpolate_bicubic(const SourcePlane& src, int64_t x, int64_t y, int fx, int fy, int rounding,
                         std::span<uint8_t> out, size_t out_stride, unsigned n) {
    n = std::min(n, kMaxBlock);
    // Masking keeps the fractions within the four-row filter tables.
    fx &= 3;
    fy &= 3;
    if (n == 0 || out.size() < (n - 1) * out_stride + n) return;
    if (src.empty()) {
        for (unsigned r = 0; r < n; ++r) std::fill_n(out.begin() + static_cast<ptrdiff_t>(r * out_stride), n, 0);
        return;
    }
    WindowBuffer buf;
    // The taps reach one sample before and two after only in a direction with a fraction.
    const unsigned left = fx ? 1 : 0, top = fy ? 1 : 0;
    // A filtered direction needs n + 3 samples. The window starts one sample earlier there, so the
    // kernel is handed a pointer moved back to the block's own first sample.
    const unsigned w_cols = n + (fx ? 3 : 0), w_rows = n + (fy ? 3 : 0);
    const Window w = fetch_window(src, x - left, y - top, w_cols, w_rows, buf);
    bicubic_block(w.data + static_cast<ptrdiff_t>(top) * w.stride + left, w.stride, fx, fy, rounding, out.data(),
                  static_cast<ptrdiff_t>(out_stride), n);
}

// Halves a luma component for the half-size chroma planes, keeping quarter-sample units: 5 gives
// 2, 6 gives 3 and 7 gives 4. With fastuvmc an odd result is moved to an even one, leaving only
// whole and half positions. The direction depends on `second`: 3 becomes 2 and -3 becomes -2 when
// it is false, but 4 and -4 when it is true.
int32_t chroma_mv_component(int32_t v, bool fastuvmc, bool second) {
    int64_t c = (int64_t{v} + ((v & 3) == 3 ? 1 : 0)) >> 1;
    if (fastuvmc && (c & 1)) {
        const bool toward_zero = !second;
        if (c > 0) c += toward_zero ? -1 : 1;
        else c += toward_zero ? 1 : -1;
    }
    return static_cast<int32_t>(c);
}

void mc_chroma(YuvFrame& frame, const YuvFrame& ref, uint32_t row, uint32_t col, MotionVector luma_mv,
               const McSettings& s, bool second) {
    // With no chroma samples to read, the frame's chroma stays as it was.
    if (ref.width < 2 || ref.height < 2) return;
    const int32_t cx = chroma_mv_component(luma_mv.x, s.fastuvmc, second);
    const int32_t cy = chroma_mv_component(luma_mv.y, s.fastuvmc, second);
    // The shift floors, so the remaining fraction is never negative. For cx = -3 the whole part is
    // -1 and dx = -6 & 6 = 2, which is -1 + 2/8 = -3/4. Doubling turns quarters into the eighths
    // that F = 8 expects.
    const int64_t x = int64_t{col} * 8 + (cx >> 2), y = int64_t{row} * 8 + (cy >> 2);
    const int dx = (2 * cx) & 6, dy = (2 * cy) & 6;
    const uint32_t cw = ref.width / 2, ch = ref.height / 2;
    for (auto planes : {std::pair{&ref.u, &frame.u}, std::pair{&ref.v, &frame.v}}) {
        const uint64_t x0 = uint64_t{col} * 8, y0 = uint64_t{row} * 8;
        const uint32_t fw = frame.width / 2, fh = frame.height / 2;
        // The target is measured against the frame's own dimensions and the source against the
        // reference's, so the two pictures may differ in size.
        if (const std::span<uint8_t> direct = inside(*planes.second, fw, fh, x0, y0, 8); !direct.empty()) {
            interpolate_bilinear(plane_of(*planes.first, cw, ch), x, y, dx, dy, 8, s.rounding, direct, fw, 8);
            continue;
        }
        std::array<uint8_t, 64> block;
        interpolate_bilinear(plane_of(*planes.first, cw, ch), x, y, dx, dy, 8, s.rounding, block, 8, 8);
        put_block(*planes.second, fw, fh, x0, y0, block.data(), 8);
    }
}

// Predicts a 16 × 16 macroblock with its chroma, or one 8 × 8 luma block. For a single block the
// chroma is left to the caller, since it needs a vector derived from all four blocks.
void mc_luma(YuvFrame& frame, const YuvFrame& ref, const LumaTarget& t, MotionVector mv, const McSettings& s) {
    const unsigned n = t.single_block ? 8 : 16;
    // Blocks are numbered row by row: bit 0 of the block selects the right half and bit 1 the
    // lower half, so block 2 starts at offset (0, 8).
    const uint64_t x0 = uint64_t{t.col} * 16 + (t.single_block ? (t.block & 1) * 8 : 0);
    const uint64_t y0 = uint64_t{t.row} * 16 + (t.single_block ? ((t.block >> 1) & 1) * 8 : 0);
    const int64_t x = static_cast<int64_t>(x0) + (mv.x >> 2), y = static_cast<int64_t>(y0) + (mv.y >> 2);
    std::array<uint8_t, 256> block;
    const std::span<uint8_t> direct = inside(frame.y, frame.width, frame.height, x0, y0, n);
    const std::span<uint8_t> out = direct.empty() ? std::span<uint8_t>(block) : direct;
    const size_t out_stride = direct.empty() ? n : frame.width;
    const SourcePlane src = plane_of(ref.y, ref.width, ref.height);
    // The bilinear mode works on half samples: masking with 2 drops the quarter bit and gives 0 or
    // 2 out of F = 4. The bicubic mode keeps both fraction bits. Chroma is bilinear in either
    // case.
    if (s.effective_mvmode == MvMode::OneMvHalfPelBilinear)
        interpolate_bilinear(src, x, y, mv.x & 2, mv.y & 2, 4, s.rounding, out, out_stride, n);
    else
        interpolate_bicubic(src, x, y, mv.x & 3, mv.y & 3, s.rounding, out, out_stride, n);
    if (direct.empty()) put_block(frame.y, frame.width, frame.height, x0, y0, block.data(), n);
    if (!t.single_block) mc_chroma(frame, ref, t.row, t.col, mv, s, t.second);
}

// Derives one luma-scale vector for the chroma from the blocks that are not intra, handling x and
// y independently. With fewer than two such blocks there is no vector, and chroma is not
// predicted.
std::optional<MotionVector> chroma_source_mv_4mv(const std::array<MotionVector, 4>& mvs,
                                                 const std::array<bool, 4>& intra) {
    std::array<MotionVector, 4> v{};
    unsigned n = 0;
    // Packing the inter vectors to the front lets the formulas depend only on their count, not on
    // which blocks were intra.
    for (unsigned b = 0; b < 4; ++b)
        if (!intra[b]) v[n++] = mvs[b];
    auto pick = [&](auto get) -> int32_t {
        const int64_t a = get(v[0]), b = get(v[1]), c = get(v[2]), d = get(v[3]);
        switch (n) {
        // The larger of the two minima and the smaller of the two maxima are the middle two of the
        // four values. For 1, 7, 3, 10 they are 3 and 7, giving 5. Division truncates toward zero.
        case 4: return static_cast<int32_t>((std::max(std::min(a, b), std::min(c, d)) +
                                             std::min(std::max(a, b), std::max(c, d))) / 2);
        // The median of three; the unused fourth entry does not take part.
        case 3: return static_cast<int32_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
        default: return static_cast<int32_t>((a + b) / 2);
        }
    };
    if (n < 2) return std::nullopt;
    return MotionVector{pick([](MotionVector m) { return m.x; }), pick([](MotionVector m) { return m.y; })};
}

// Intra blocks are skipped and keep whatever the frame holds there.
MotionVector mc_4mv(YuvFrame& frame, const YuvFrame& ref, uint32_t row, uint32_t col,
                    const std::array<MotionVector, 4>& mvs, const std::array<bool, 4>& intra, const McSettings& s) {
    for (unsigned b = 0; b < 4; ++b)
        if (!intra[b]) mc_luma(frame, ref, LumaTarget{row, col, true, b, false}, mvs[b], s);
    const auto source = chroma_source_mv_4mv(mvs, intra);
    if (!source) return {};
    mc_chroma(frame, ref, row, col, *source, s, false);
    // The returned vector leaves out the fastuvmc adjustment, so it can differ from the one
    // mc_chroma used. A default vector is returned when chroma was not predicted.
    return {chroma_mv_component(source->x, false, false), chroma_mv_component(source->y, false, false)};
}

// Averages two predictions, using the frame itself as the working area: predict forward, save,
// predict backward over it, then average with the saved samples. The backward call sets `second`,
// which reverses the fastuvmc rounding for its chroma.
void predict_inter_mb(YuvFrame& frame, const YuvFrame& forward_ref, const YuvFrame& backward_ref, uint32_t row,
                      uint32_t col, MotionVector forward, MotionVector backward, const McSettings& s) {
    mc_luma(frame, forward_ref, LumaTarget{row, col, false, 0, false}, forward, s);
    // The forward prediction of the macroblock's samples that lie in the planes.
    struct Area {
        std::vector<uint8_t>* plane;
        uint32_t width, height;
        uint64_t x0, y0;
        unsigned n;
    };
    const Area areas[3] = {
        {&frame.y, frame.width, frame.height, uint64_t{col} * 16, uint64_t{row} * 16, 16},
        {&frame.u, frame.width / 2, frame.height / 2, uint64_t{col} * 8, uint64_t{row} * 8, 8},
        {&frame.v, frame.width / 2, frame.height / 2, uint64_t{col} * 8, uint64_t{row} * 8, 8},
    };
    // Each area is stored with its own block size as row pitch, so the chroma areas fill only the
    // first 64 of their 256 entries.
    std::array<std::array<uint8_t, 256>, 3> saved;
    // The usual case: each area lies wholly inside its plane, and the rows are copied and averaged
    // as blocks.
    bool inside_all = true;
    // The test covers all three planes at once, so a single area crossing an edge sends the whole
    // macroblock down the sample-by-sample path.
    for (const Area& ar : areas)
        inside_all = inside_all && ar.plane->size() >= uint64_t{ar.width} * ar.height && ar.x0 + ar.n <= ar.width &&
                     ar.y0 + ar.n <= ar.height;
    if (inside_all) {
        for (unsigned a = 0; a < 3; ++a) {
            const Area& ar = areas[a];
            const uint8_t* from = ar.plane->data() + ar.y0 * ar.width + ar.x0;
            for (unsigned r = 0; r < ar.n; ++r) std::memcpy(&saved[a][r * ar.n], from + size_t{r} * ar.width, ar.n);
        }
        mc_luma(frame, backward_ref, LumaTarget{row, col, false, 0, true}, backward, s);
        for (unsigned a = 0; a < 3; ++a) {
            const Area& ar = areas[a];
            uint8_t* at = ar.plane->data() + ar.y0 * ar.width + ar.x0;
            average_block(saved[a].data(), ar.n, at, ar.width, at, ar.width, ar.n);
        }
        return;
    }
    // Both passes must visit the same positions, because saved entries for clipped samples are
    // never written. Sharing one loop guarantees that the second reads only what the first stored.
    auto visit = [&](auto fn) {
        for (unsigned a = 0; a < 3; ++a) {
            const Area& ar = areas[a];
            if (ar.plane->size() < uint64_t{ar.width} * ar.height) continue;
            for (unsigned r = 0; r < ar.n && ar.y0 + r < ar.height; ++r)
                for (unsigned c = 0; c < ar.n && ar.x0 + c < ar.width; ++c)
                    fn((*ar.plane)[(ar.y0 + r) * ar.width + ar.x0 + c], saved[a][r * ar.n + c]);
        }
    };
    visit([](uint8_t& sample, uint8_t& keep) { keep = sample; });
    mc_luma(frame, backward_ref, LumaTarget{row, col, false, 0, true}, backward, s);
    visit([](uint8_t& sample, uint8_t& keep) { sample = static_cast<uint8_t>((keep + sample + 1) >> 1); });
}

// Builds tables mapping each sample value to its compensated one. Luma is scaled by (lumscale +
// 32) / 64 and shifted, while chroma is scaled about its midpoint 128 without a shift. With
// lumscale 16 and lumshift 4, luma 100 becomes (4800 + 256 + 32) >> 6 = 79 and chroma 100 becomes
// (-1344 + 8224) >> 6 = 107.
IntensityLuts intensity_luts(uint8_t lumscale, uint8_t lumshift) {
    IntensityLuts t;
    // Reads a six-bit value as signed, so 40 means -24.
    const int shift = lumshift < 32 ? lumshift : lumshift - 64;
    for (int i = 0; i < 256; ++i) {
        if (lumscale != 0) {
            const int scale = lumscale + 32;
            t.luma[i] = clamp_u8((i * scale + 64 * shift + 32) >> 6);
            // 8224 is 128 · 64 + 32: it restores the midpoint and adds the rounding half in one
            // step.
            t.chroma[i] = clamp_u8(((i - 128) * scale + 8224) >> 6);
        } else {
            // A zero scale selects inversion. The added 128 is the sign correction doubled: for
            // lumshift 40 the result is 255 - i - 80 + 128 = 255 - i + 48, the same as subtracting
            // 2 · -24.
            t.luma[i] = clamp_u8(255 - i - 2 * lumshift + (lumshift >= 32 ? 128 : 0));
            // This amounts to 256 - i, mirroring chroma about 128; i = 0 gives 256, which the
            // clamp brings to 255.
            t.chroma[i] = clamp_u8(((i - 128) * -64 + 8224) >> 6);
        }
    }
    return t;
}

// Samples are replaced in place, so a second call would compound the change; it must run once for
// each intended compensation, before the picture is used as a reference.
void apply_intensity_compensation(YuvFrame& picture, uint8_t lumscale, uint8_t lumshift) {
    const IntensityLuts t = intensity_luts(lumscale, lumshift);
    for (uint8_t& v : picture.y) v = t.luma[v];
    for (uint8_t& v : picture.u) v = t.chroma[v];
    for (uint8_t& v : picture.v) v = t.chroma[v];
}

}  // namespace wmv_decoder::vc1

/*
 * Smooths the block edges of a decoded picture in place. filter_picture walks the macroblocks in
 * raster order, picks the edges to touch from the skipped flags and calls the two edge functions,
 * which filter eight positions at once when the whole edge fits the plane and otherwise fall back
 * to their plain forms. Both routes must give the same samples, so a change to the arithmetic in
 * filter_one needs its match in filter_lanes. Edges read samples that other edges have already
 * changed, so the order of the calls is part of the result.
 */
#include "na_wmv_player/wmv2_loop_filter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wmv2_loop_filter {

namespace {

// Filter strength by quantiser, indexed with q & 31 to stay inside the table. Entry 0 makes the
// corrections zero, so q = 0 leaves the samples as they are.
constexpr uint8_t kStrength[32] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7,
                                   7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};

inline uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One position across an edge: p0 p1 | p2 p3 at indices a, b, c, d.
void filter_one(std::span<uint8_t> plane, size_t a, size_t b, size_t c, size_t d, int strength) {
    // d is the largest of the four indices, so one check covers them; a position past the end is
    // skipped while the rest of the edge is still filtered.
    if (d >= plane.size()) return;
    const int p0 = plane[a], p3 = plane[d];
    int p1 = plane[b], p2 = plane[c];
    // At strength 4, 100 100 | 110 110 gives e = 30 / 8 = 3 and d1 = 3, so the inner samples
    // become 103 and 107; d2 is -10 / 4 = -2 limited to -1, so the outer ones become 101 and 109.
    const int e = (p0 - p3 + 4 * (p2 - p1)) / 8;
    int d1 = 0;
    // The correction follows e up to the strength, then falls back to 0 at twice the strength, so
    // a large step is left standing. At strength 4, e = 5 gives 3 and e = 8 gives 0.
    if (e < -2 * strength) d1 = 0;
    else if (e < -strength) d1 = -2 * strength - e;
    else if (e < strength) d1 = e;
    else if (e < 2 * strength) d1 = 2 * strength - e;
    p1 += d1;
    p2 -= d1;
    plane[b] = clip8(p1);
    plane[c] = clip8(p2);
    const int ad1 = std::abs(d1) >> 1;
    const int d2 = std::clamp((p0 - p3) / 4, -ad1, ad1);
    // No clipping is needed: d2 has the sign of p0 - p3 and at most a quarter of its size, so the
    // outer samples only move towards each other.
    plane[a] = static_cast<uint8_t>(p0 - d2);
    plane[d] = static_cast<uint8_t>(p3 + d2);
}

#if defined(__SSE2__)
// The eight positions at once in 16-bit lanes: p0 p1 | p2 p3 across the edge, the new values in place.
void filter_lanes(__m128i& p0, __m128i& p1, __m128i& p2, __m128i& p3, int strength) {
    const __m128i z = _mm_setzero_si128();
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(z, v)); };
    // Division truncating towards zero, as the plain form's integer division: negative values
    // are raised by divisor - 1 first.
    const auto div = [&](__m128i v, int shift) {
        // For -30 and shift 3 a bare shift would give -4; adding 7 first gives -23 >> 3 = -3, the
        // same as -30 / 8.
        return _mm_srai_epi16(_mm_add_epi16(v, _mm_and_si128(_mm_srai_epi16(v, 15), _mm_set1_epi16(static_cast<int16_t>((1 << shift) - 1)))), shift);
    };
    const __m128i d03 = _mm_sub_epi16(p0, p3);
    const __m128i e = div(_mm_add_epi16(d03, _mm_slli_epi16(_mm_sub_epi16(p2, p1), 2)), 3);
    // d1 = sign(e) · min(|e|, max(2·strength - |e|, 0)): e itself inside ±strength, falling back to
    // 0 at ±2·strength.
    const __m128i ae = abs16(e);
    const __m128i mag = _mm_min_epi16(ae, _mm_max_epi16(_mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(2 * strength)), ae), z));
    const __m128i negative = _mm_cmplt_epi16(e, z);
    const __m128i d1 = _mm_sub_epi16(_mm_xor_si128(mag, negative), negative);
    // Packing with unsigned saturation does the work of clip8; unpacking with zero widens back to
    // 16-bit lanes.
    p1 = _mm_unpacklo_epi8(_mm_packus_epi16(_mm_add_epi16(p1, d1), z), z);
    p2 = _mm_unpacklo_epi8(_mm_packus_epi16(_mm_sub_epi16(p2, d1), z), z);
    const __m128i ad1 = _mm_srai_epi16(mag, 1);
    const __m128i d2 = _mm_max_epi16(_mm_min_epi16(div(d03, 2), ad1), _mm_sub_epi16(z, ad1));
    p0 = _mm_sub_epi16(p0, d2);
    p3 = _mm_add_epi16(p3, d2);
}

inline __m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}
#endif

}  // namespace

void filter_vertical_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
#if defined(__SSE2__)
    // The last byte touched is at + 7 * stride + 1. Dividing instead of multiplying keeps a huge
    // stride from overflowing, and the earlier at + 2 test keeps the subtraction from wrapping.
    if (at >= 2 && stride >= 4 && at + 2 <= plane.size() && (plane.size() - 2 - at) / 7 >= stride) {
        // Eight rows of the four samples p0 p1 | p2 p3, transposed into four vectors of eight lanes.
        uint8_t* first = plane.data() + at - 2;
        int32_t rows[8];
        for (int y = 0; y < 8; ++y) std::memcpy(&rows[y], first + y * stride, 4);
        const __m128i v0 = _mm_setr_epi32(rows[0], rows[1], rows[2], rows[3]);
        const __m128i v1 = _mm_setr_epi32(rows[4], rows[5], rows[6], rows[7]);
        // Three rounds of interleaving bring each column's eight samples together: rows 0 and 4
        // are paired, then 0 2 4 6 and 1 3 5 7, then 0 to 7.
        const __m128i t0 = _mm_unpacklo_epi8(v0, v1), t1 = _mm_unpackhi_epi8(v0, v1);
        const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
        const __m128i c01 = _mm_unpacklo_epi8(u0, u1), c23 = _mm_unpackhi_epi8(u0, u1);  // columns 0 1, 2 3
        const __m128i z = _mm_setzero_si128();
        __m128i p0 = _mm_unpacklo_epi8(c01, z), p1 = _mm_unpackhi_epi8(c01, z);
        __m128i p2 = _mm_unpacklo_epi8(c23, z), p3 = _mm_unpackhi_epi8(c23, z);
        filter_lanes(p0, p1, p2, p3, kStrength[q & 31]);
        const __m128i n01 = _mm_packus_epi16(p0, p1), n23 = _mm_packus_epi16(p2, p3);
        const __m128i a = _mm_unpacklo_epi8(n01, n23), b = _mm_unpackhi_epi8(n01, n23);
        const __m128i r0 = _mm_unpacklo_epi8(a, b), r1 = _mm_unpackhi_epi8(a, b);  // rows 0..3, 4..7
        alignas(16) uint8_t out[32];
        _mm_store_si128(reinterpret_cast<__m128i*>(out), r0);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + 16), r1);
        for (int y = 0; y < 8; ++y) std::memcpy(first + y * stride, out + 4 * y, 4);
        return;
    }
#endif
    filter_vertical_edge_plain(plane, at, stride, q);
}

void filter_horizontal_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
#if defined(__SSE2__)
    // A stride below 8 would make the four rows overlap, and the eight positions would no longer
    // be independent; such planes take the plain form.
    if (at >= 2 * stride && stride >= 8 && at + stride + 8 <= plane.size()) {
        uint8_t* c = plane.data() + at;
        __m128i p0 = load8(c - 2 * stride), p1 = load8(c - stride), p2 = load8(c), p3 = load8(c + stride);
        filter_lanes(p0, p1, p2, p3, kStrength[q & 31]);
        store8(c - 2 * stride, p0);
        store8(c - stride, p1);
        store8(c, p2);
        store8(c + stride, p3);
        return;
    }
#endif
    filter_horizontal_edge_plain(plane, at, stride, q);
}

void filter_vertical_edge_plain(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
    if (at < 2) return;
    const int strength = kStrength[q & 31];
    for (size_t y = 0; y < 8; ++y) {
        const size_t c = at + y * stride;
        filter_one(plane, c - 2, c - 1, c, c + 1, strength);
    }
}

void filter_horizontal_edge_plain(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
    if (at < 2 * stride) return;
    const int strength = kStrength[q & 31];
    for (size_t x = 0; x < 8; ++x) {
        const size_t c = at + x;
        filter_one(plane, c - 2 * stride, c - stride, c, c + stride, strength);
    }
}

void filter_picture(YuvFrame& frame, uint32_t mb_width, uint32_t mb_height, std::span<const uint8_t> skipped, int q) {
    const size_t ls = frame.width, cs = frame.width / 2;
    // The filter works on whole macroblocks; frames whose size is not a multiple of 16 are filtered
    // only where every touched sample is inside the planes (the plane checks above).
    if (frame.width % 16 != 0 || frame.height % 16 != 0) return;
    if (skipped.size() < size_t{mb_width} * mb_height) return;
    std::span<uint8_t> Y(frame.y), U(frame.u), V(frame.v);
    auto skip = [&](uint32_t r, uint32_t c) { return skipped[size_t{r} * mb_width + c] != 0; };
    for (uint32_t my = 0; my < mb_height; ++my) {
        for (uint32_t mx = 0; mx < mb_width; ++mx) {
            const size_t y0 = size_t{my} * 16 * ls + size_t{mx} * 16;
            const size_t c0 = size_t{my} * 8 * cs + size_t{mx} * 8;
            // A qp is q for a coded macroblock and 0 for a skipped one. An edge between two
            // macroblocks is filtered when at least one of them is coded, an inner edge only when
            // its own macroblock is.
            int qp_c = 0;
            if (!skip(my, mx)) {
                qp_c = q;
                filter_horizontal_edge(Y, y0 + 8 * ls, ls, qp_c);
                filter_horizontal_edge(Y, y0 + 8 * ls + 8, ls, qp_c);
            }
            if (my > 0) {
                const int qp_tt = skip(my - 1, mx) ? 0 : q;
                const int qp_tc = qp_c ? qp_c : qp_tt;
                if (qp_tc) {
                    filter_horizontal_edge(Y, y0, ls, qp_tc);
                    filter_horizontal_edge(Y, y0 + 8, ls, qp_tc);
                    filter_horizontal_edge(U, c0, cs, qp_tc);
                    filter_horizontal_edge(V, c0, cs, qp_tc);
                }
                // The vertical edges in the lower half of the macroblock above wait until now,
                // because the horizontal edge just filtered changes its last two rows. This keeps
                // horizontal before vertical filtering on the same samples.
                if (qp_tt) filter_vertical_edge(Y, y0 - 8 * ls + 8, ls, qp_tt);
                if (mx > 0) {
                    const int qp_dt = (qp_tt || skip(my - 1, mx - 1)) ? qp_tt : q;
                    if (qp_dt) {
                        filter_vertical_edge(Y, y0 - 8 * ls, ls, qp_dt);
                        filter_vertical_edge(U, c0 - 8 * cs, cs, qp_dt);
                        filter_vertical_edge(V, c0 - 8 * cs, cs, qp_dt);
                    }
                }
            }
            if (qp_c) {
                filter_vertical_edge(Y, y0 + 8, ls, qp_c);
                // The bottom row has no macroblock below to finish its lower half, so it does that
                // itself, here and for the left edge.
                if (my + 1 == mb_height) filter_vertical_edge(Y, y0 + 8 * ls + 8, ls, qp_c);
            }
            if (mx > 0) {
                const int qp_lc = (qp_c || skip(my, mx - 1)) ? qp_c : q;
                if (qp_lc) {
                    filter_vertical_edge(Y, y0, ls, qp_lc);
                    if (my + 1 == mb_height) {
                        filter_vertical_edge(Y, y0 + 8 * ls, ls, qp_lc);
                        filter_vertical_edge(U, c0, cs, qp_lc);
                        filter_vertical_edge(V, c0, cs, qp_lc);
                    }
                }
            }
        }
    }
}

}  // namespace wmv_decoder::wmv2_loop_filter

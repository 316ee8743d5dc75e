/*
 * Smooths block edges in two independent ways: overlap smoothing on 32-bit block samples and loop
 * filtering on 8-bit planes. Overlap smoothing treats vertical edges before horizontal ones and
 * the loop filter does the reverse; samples near a crossing belong to both, so either order is
 * part of the result. The loop filter goes from picture to plane to edge and ends in segments of
 * four sample pairs, where the third pair decides for the whole segment. Plain, SSE2 and AVX2 code
 * do the same arithmetic on one, two or four segments, so a change to it has to be made in each.
 * No state is kept between calls.
 */
#include "na_wmv_player/vc1_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/utils/forbidden.h"
#include "na_wmv_player/avx2_lanes.h"

namespace wmv_decoder::decoder {

namespace {

// ---- Overlap smoothing ----

// The four samples x0, x1 | x2, x3 across an edge, at positions a, a + step, ... in two blocks.
// Sums are formed in 64 bits so that no sample value can overflow them.
inline void overlap_four(int32_t& x0, int32_t& x1, int32_t& x2, int32_t& x3, int64_t r0, int64_t r1) {
    // The inputs are read before anything is written, as the parameters refer to the samples
    // themselves. The weights of each output add up to 8, so a flat area stays as it is. With r0 =
    // 4 and r1 = 3, the step 0, 0 | 8, 8 becomes 12 >> 3 = 1, 19 >> 3 = 2, 52 >> 3 = 6 and 59 >> 3
    // = 7.
    const int64_t a = x0, b = x1, c = x2, d = x3;
    x0 = static_cast<int32_t>((7 * a + d + r0) >> 3);
    x1 = static_cast<int32_t>((-a + 7 * b + c + d + r1) >> 3);
    x2 = static_cast<int32_t>((a + b + 7 * c - d + r0) >> 3);
    x3 = static_cast<int32_t>((a + 7 * d + r1) >> 3);
}

// Finds samples and flags by macroblock and block number. Each macroblock has six blocks of 64
// samples: luma 0 and 1 above 2 and 3, then chroma 4 and 5. An edge is smoothed only if both its
// blocks are flagged. fits() must hold before the other methods are used, because they index
// without checks.
struct OverlapWalk {
    OverlapPicture pic;
    OverlapFlags flags;

    bool flagged(uint64_t mb, unsigned block) const {
        // With one flag per macroblock, its six blocks share that flag and `block` plays no part.
        return (flags.per_macroblock ? flags.flags[mb] : flags.flags[mb * 6 + block]) == 1;
    }
    OverlapBlock block(uint64_t mb, unsigned b) const {
        // This is a view into pic.blocks, so the edge filters change the picture's samples in
        // place.
        return OverlapBlock(pic.blocks.subspan((mb * 6 + b) * 64, 64));
    }
    void vertical(uint64_t mb_a, unsigned a, uint64_t mb_b, unsigned b) const {
        if (flagged(mb_a, a) && flagged(mb_b, b)) overlap_filter_vertical_edge(block(mb_a, a), block(mb_b, b));
    }
    void horizontal(uint64_t mb_a, unsigned a, uint64_t mb_b, unsigned b) const {
        if (flagged(mb_a, a) && flagged(mb_b, b)) overlap_filter_horizontal_edge(block(mb_a, a), block(mb_b, b));
    }
    bool fits() const {
        const uint64_t count = uint64_t{pic.mb_width} * pic.mb_height;
        const uint64_t flag_count = flags.per_macroblock ? count : count * 6;
        // Dividing by 384 avoids a product that could overflow. A count that passes this test is
        // also small enough for count * 6 to be exact.
        return pic.blocks.size() / 384 >= count && flags.flags.size() >= flag_count;
    }
};

// Smooths the macroblock's top edge and its inner luma edge; the bottom edge is left to the
// macroblock below. In the top row only the inner edge remains. The calls touch separate rows, so
// their order among themselves is free.
void mb_horizontal_edges(const OverlapWalk& w, uint32_t mb_x, uint32_t mb_y) {
    const uint64_t mb = uint64_t{mb_y} * w.pic.mb_width + mb_x;
    if (mb_y > 0) {
        const uint64_t above = mb - w.pic.mb_width;
        w.horizontal(above, 2, mb, 0);
        w.horizontal(above, 3, mb, 1);
        w.horizontal(mb, 0, mb, 2);
        w.horizontal(mb, 1, mb, 3);
        w.horizontal(above, 4, mb, 4);
        w.horizontal(above, 5, mb, 5);
    } else {
        w.horizontal(mb, 0, mb, 2);
        w.horizontal(mb, 1, mb, 3);
    }
}

// ---- Loop filter ----

// One pair of the segment: P1..P8 at first + n·across, n = -4..3. Returns whether it counts as
// filtered.
bool filter_pair(std::span<uint8_t> plane, ptrdiff_t p5, ptrdiff_t across, int pquant) {
    auto px = [&](int n) -> int { return plane[static_cast<size_t>(p5 + n * across)]; };
    const int p1 = px(-4), p2 = px(-3), p3 = px(-2), p4 = px(-1), p5v = px(0), p6 = px(1), p7 = px(2), p8 = px(3);
    // a0 measures the step at the edge, a1 and a2 the same pattern within the samples on either
    // side. A pair is filtered only where the edge term is below PQUANT but above that of at least
    // one side; larger steps are taken as picture content.
    const int a0 = (2 * (p3 - p6) - 5 * (p4 - p5v) + 4) >> 3;
    const int abs_a0 = std::abs(a0);
    if (abs_a0 >= pquant) return false;
    const int a1 = std::abs((2 * (p1 - p4) - 5 * (p2 - p3) + 4) >> 3);
    const int a2 = std::abs((2 * (p5v - p8) - 5 * (p6 - p7) + 4) >> 3);
    if (!(a1 < abs_a0 || a2 < abs_a0)) return false;
    // For four samples of 10 followed by four of 18 and PQUANT 8, a0 = (-16 + 40 + 4) >> 3 = 3, a1
    // = a2 = 0, diff = -8 and clip = 4. The signs differ, so d = min(15 >> 3, 4) = 1, negated to
    // -1, and the samples at the edge become 11 and 17.
    const int diff = p4 - p5v;
    const int clip = std::abs(diff) >> 1;
    if (clip == 0) return false;
    // With equal signs the samples stay, yet the pair still counts as filtered, which matters for
    // the third pair of a segment. As d is at most half the step, the two samples move towards
    // each other without crossing.
    if ((a0 < 0) != (diff < 0)) {
        int d = std::min((5 * (abs_a0 - std::min(a1, a2))) >> 3, clip);
        if (diff < 0) d = -d;
        plane[static_cast<size_t>(p5 - across)] = static_cast<uint8_t>(std::clamp(p4 - d, 0, 255));
        plane[static_cast<size_t>(p5)] = static_cast<uint8_t>(std::clamp(p5v + d, 0, 255));
    }
    return true;
}

// A horizontal edge at row y needs four columns from x on and four rows on either side. The 64-bit
// sums keep a large x or y from wrapping past the test.
bool segment_fits_horizontal(const PlaneView& p, uint32_t x, uint32_t y) {
    return uint64_t{x} + 4 <= p.width && y >= 4 && uint64_t{y} + 4 <= p.height;
}
bool segment_fits_vertical(const PlaneView& p, uint32_t x, uint32_t y) {
    return uint64_t{y} + 4 <= p.height && x >= 4 && uint64_t{x} + 4 <= p.width;
}

bool same_mv(const LoopFilterBlockInfo& a, const LoopFilterBlockInfo& b) {
    return a.mv_x == b.mv_x && a.mv_y == b.mv_y;
}

bool grid_fits(const BlockGrid& g) { return g.info.size() >= uint64_t{g.blocks_w} * g.blocks_h; }

}  // namespace

void overlap_filter_vertical_edge(OverlapBlock left, OverlapBlock right) {
    for (unsigned row = 0; row < 8; ++row) {
        // The two rounding terms swap between 4, 3 and 3, 4 from row to row, which keeps the
        // rounding from leaning the same way everywhere. Only columns 6 and 7 on the left and 0
        // and 1 on the right change, so neighbouring vertical edges do not affect each other.
        const int64_t r0 = row % 2 == 0 ? 4 : 3;
        int32_t* l = &left[row * 8];
        int32_t* r = &right[row * 8];
        overlap_four(l[6], l[7], r[0], r[1], r0, 7 - r0);
    }
}

void overlap_filter_horizontal_edge(OverlapBlock upper, OverlapBlock lower) {
    for (unsigned col = 0; col < 8; ++col) {
        const int64_t r0 = col % 2 == 0 ? 4 : 3;
        // Offsets 48 and 56 are rows 6 and 7 of the upper block, 0 and 8 are rows 0 and 1 of the
        // lower one.
        overlap_four(upper[48 + col], upper[56 + col], lower[col], lower[8 + col], r0, 7 - r0);
    }
}

// Does one macroblock for a caller that walks the picture itself. To match overlap_smooth_picture,
// the vertical edges of this macroblock and of its right neighbour must be done first. A position
// outside the picture or a buffer that is too small makes it do nothing.
void overlap_mb_horizontal_edges(OverlapPicture picture, OverlapFlags flags, uint32_t mb_x, uint32_t mb_y) {
    const OverlapWalk w{picture, flags};
    if (!w.fits() || mb_x >= picture.mb_width || mb_y >= picture.mb_height) return;
    mb_horizontal_edges(w, mb_x, mb_y);
}

void overlap_smooth_picture(OverlapPicture picture, OverlapFlags flags, bool range_reduce) {
    const OverlapWalk w{picture, flags};
    if (!w.fits()) return;
    for (uint32_t i = 0; i < picture.mb_height; ++i) {
        for (uint32_t j = 0; j < picture.mb_width; ++j) {
            const uint64_t mb = uint64_t{i} * picture.mb_width + j;
            // The left edges reach back into the previous macroblock, whose blocks 1 and 3 are its
            // right-hand luma blocks. Chroma has only this outer edge.
            if (j > 0) {
                w.vertical(mb - 1, 1, mb, 0);
                w.vertical(mb, 0, mb, 1);
                w.vertical(mb - 1, 3, mb, 2);
                w.vertical(mb, 2, mb, 3);
                w.vertical(mb - 1, 4, mb, 4);
                w.vertical(mb - 1, 5, mb, 5);
            } else {
                w.vertical(mb, 0, mb, 1);
                w.vertical(mb, 2, mb, 3);
            }
            if (range_reduce) {
                // Doubling wraps like the 32-bit sample type instead of overflowing.
                for (int32_t& v : picture.blocks.subspan(mb * 384, 384))
                    v = static_cast<int32_t>(static_cast<uint32_t>(v) * 2u);
            }
            // Horizontal edges lag one macroblock behind, because the left edge of macroblock j
            // still changes the right-hand columns of macroblock j - 1. For a width of 3 the order
            // is vertical 0, vertical 1, horizontal 0, vertical 2, horizontal 1, horizontal 2.
            if (j > 0) mb_horizontal_edges(w, j - 1, i);
            // The last macroblock of a row has no right neighbour to wait for.
            if (j + 1 == picture.mb_width) mb_horizontal_edges(w, j, i);
        }
    }
}

bool PlaneView::valid() const {
    // An empty plane is valid; the segment_fits checks then reject each segment in it.
    if (width == 0 || height == 0) return true;
    // The last row needs only `width` samples, not a full stride: 16 x 8 with stride 20 takes 7 *
    // 20 + 16 = 156 bytes.
    return stride >= width && data.size() >= (uint64_t{height} - 1) * stride + width;
}

#if defined(__SSE2__)
namespace {

// The segment's four pairs in the low four 16-bit lanes: p[n] holds sample n - 4 across the edge
// (P1..P8) of pair 0..3.
void load_pairs(const uint8_t* first, ptrdiff_t along, ptrdiff_t across, __m128i p[8]) {
    const __m128i z = _mm_setzero_si128();
    // The pairs lie side by side in a row, so exactly four bytes are read from each of the eight
    // rows and nothing beyond the segment.
    if (along == 1) {
        for (int n = 0; n < 8; ++n) {
            int32_t four;
            std::memcpy(&four, first + (n - 4) * across, 4);
            p[n] = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), z);
        }
        return;
    }
    // across == 1: each pair is eight bytes of one row; transpose the 4 × 8 bytes.
    __m128i r[4];
    for (int k = 0; k < 4; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + k * along - 4));
    // Interleaving by bytes and then by 16-bit units groups the samples by column: u[0] holds P1
    // of the four rows, then P2, P3 and P4. After widening, the upper four lanes of p[0] hold P2,
    // so callers must use only the lower four.
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i u[2] = {_mm_unpacklo_epi16(t0, t1), _mm_unpackhi_epi16(t0, t1)};  // P1..P4, P5..P8
    for (int h = 0; h < 2; ++h) {
        const __m128i lo = _mm_unpacklo_epi8(u[h], z), hi = _mm_unpackhi_epi8(u[h], z);
        p[4 * h] = lo;
        p[4 * h + 1] = _mm_unpackhi_epi64(lo, lo);
        p[4 * h + 2] = hi;
        p[4 * h + 3] = _mm_unpackhi_epi64(hi, hi);
    }
}

// The inputs are edge terms and sample differences of at most 255 in size, so the negation cannot
// overflow.
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
// (2·(a - d) - 5·(b - c) + 4) >> 3
inline __m128i edge_term(__m128i a, __m128i b, __m128i c, __m128i d) {
    // For byte samples the sums stay within 7 * 255 + 4 = 1789, so 16-bit lanes are enough. The
    // factor 5 is built as 4x + x.
    const __m128i two = _mm_slli_epi16(_mm_sub_epi16(a, d), 1);
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i five = _mm_add_epi16(_mm_slli_epi16(bc, 2), bc);
    return _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(two, five), _mm_set1_epi16(4)), 3);
}

// Does the work of filter_pair for four pairs at once. The pairs share no samples, so computing
// the others before the third has decided gives the same result as the plain order.
bool segment_sse2(uint8_t* first, ptrdiff_t along, ptrdiff_t across, int pquant) {
    __m128i p[8];
    load_pairs(first, along, across, p);
    const __m128i a0 = edge_term(p[2], p[3], p[4], p[5]);
    const __m128i abs_a0 = abs16(a0);
    const __m128i a1 = abs16(edge_term(p[0], p[1], p[2], p[3]));
    const __m128i a2 = abs16(edge_term(p[4], p[5], p[6], p[7]));
    const __m128i diff = _mm_sub_epi16(p[3], p[4]);
    const __m128i clip = _mm_srai_epi16(abs16(diff), 1);
    const __m128i z = _mm_setzero_si128();
    // Counts as filtered: |a0| < PQUANT, a1 or a2 below |a0|, and a non-zero clip.
    const __m128i counts = _mm_andnot_si128(
        _mm_cmpeq_epi16(clip, z),
        _mm_and_si128(_mm_cmplt_epi16(abs_a0, _mm_set1_epi16(static_cast<int16_t>(std::clamp(pquant, -32768, 32767)))),
                      _mm_or_si128(_mm_cmplt_epi16(a1, abs_a0), _mm_cmplt_epi16(a2, abs_a0))));
    // The mask has two bits per 16-bit lane, so lane 2 is bits 4 and 5. Clamping PQUANT to 16 bits
    // does not alter the comparison, because |a0| is at most 223.
    const int counted = _mm_movemask_epi8(counts);
    if (!(counted & (3 << 4))) return false;  // the third pair decides
    // The XOR is all ones where a0 and diff have opposite signs, the condition under which
    // filter_pair changes samples.
    const __m128i moves = _mm_and_si128(counts, _mm_xor_si128(_mm_cmplt_epi16(a0, z), _mm_cmplt_epi16(diff, z)));
    // The upper four lanes are not part of the segment and have to be masked off.
    const int moved = _mm_movemask_epi8(moves) & 0xFF;
    if (!moved) return true;
    const __m128i spread = _mm_sub_epi16(abs_a0, _mm_min_epi16(a1, a2));
    __m128i d = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(spread, 2), spread), 3), clip);
    const __m128i negative = _mm_cmplt_epi16(diff, z);
    // XOR with all ones and then subtracting -1 negates a lane; a zero mask leaves it as it is.
    d = _mm_sub_epi16(_mm_xor_si128(d, negative), negative);  // -d where diff < 0
    // The unsigned pack limits to 0..255, as std::clamp does in filter_pair.
    const __m128i p4 = _mm_packus_epi16(_mm_sub_epi16(p[3], d), z), p5 = _mm_packus_epi16(_mm_add_epi16(p[4], d), z);
    const int p4s = _mm_cvtsi128_si32(p4), p5s = _mm_cvtsi128_si32(p5);
    for (int k = 0; k < 4; ++k) {
        if (!(moved & (1 << (2 * k)))) continue;
        uint8_t* at = first + k * along;
        at[-across] = static_cast<uint8_t>(p4s >> (8 * k));
        at[0] = static_cast<uint8_t>(p5s >> (8 * k));
    }
    return true;
}

// Two segments side by side, pairs 0..3 and 4..7, in the eight 16-bit lanes: p[n] holds sample
// n - 4 across the edge (P1..P8) of pair 0..7.
void load_pairs8(const uint8_t* first, ptrdiff_t along, ptrdiff_t across, __m128i p[8]) {
    const __m128i z = _mm_setzero_si128();
    if (along == 1) {
        for (int n = 0; n < 8; ++n)
            p[n] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + (n - 4) * across)), z);
        return;
    }
    // across == 1: each pair is eight bytes of one row; transpose the 8 × 8 bytes.
    __m128i r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + k * along - 4));
    // Three rounds of interleaving, by 1, 2 and 4 bytes, turn rows into columns. v[0] ends up with
    // P1 of rows 0..7 followed by P2 of rows 0..7, so widening its halves gives p[0] and p[1].
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);  // rows 0..3
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);  // rows 4..7
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};  // two columns each
    for (int c = 0; c < 4; ++c) {
        p[2 * c] = _mm_unpacklo_epi8(v[c], z);
        p[2 * c + 1] = _mm_unpackhi_epi8(v[c], z);
    }
}

// The arithmetic of segment_sse2 on two neighbouring segments. Bit 0 of the result stands for the
// first segment and bit 1 for the second; a set bit means the segment counts as filtered, even if
// no sample changed.
unsigned segment_pair_sse2(uint8_t* first, ptrdiff_t along, ptrdiff_t across, int pquant) {
    __m128i p[8];
    load_pairs8(first, along, across, p);
    const __m128i a0 = edge_term(p[2], p[3], p[4], p[5]);
    const __m128i abs_a0 = abs16(a0);
    const __m128i a1 = abs16(edge_term(p[0], p[1], p[2], p[3]));
    const __m128i a2 = abs16(edge_term(p[4], p[5], p[6], p[7]));
    const __m128i diff = _mm_sub_epi16(p[3], p[4]);
    const __m128i clip = _mm_srai_epi16(abs16(diff), 1);
    const __m128i z = _mm_setzero_si128();
    const __m128i counts = _mm_andnot_si128(
        _mm_cmpeq_epi16(clip, z),
        _mm_and_si128(_mm_cmplt_epi16(abs_a0, _mm_set1_epi16(static_cast<int16_t>(std::clamp(pquant, -32768, 32767)))),
                      _mm_or_si128(_mm_cmplt_epi16(a1, abs_a0), _mm_cmplt_epi16(a2, abs_a0))));
    const int counted = _mm_movemask_epi8(counts);
    // The third pair of each segment (lanes 2 and 6) decides it.
    const unsigned filtered = ((counted >> 4) & 1) | (((counted >> 12) & 1) << 1);
    if (!filtered) return 0;
    // Spreads each segment's decision over its four lanes. A pair that qualifies by itself must
    // stay as it is when the third pair of its segment does not.
    const __m128i segments = _mm_set_epi64x(filtered & 2 ? -1 : 0, filtered & 1 ? -1 : 0);
    const __m128i moves =
        _mm_and_si128(_mm_and_si128(counts, segments), _mm_xor_si128(_mm_cmplt_epi16(a0, z), _mm_cmplt_epi16(diff, z)));
    const int moved = _mm_movemask_epi8(moves);
    if (!moved) return filtered;
    const __m128i spread = _mm_sub_epi16(abs_a0, _mm_min_epi16(a1, a2));
    __m128i d = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(spread, 2), spread), 3), clip);
    const __m128i negative = _mm_cmplt_epi16(diff, z);
    d = _mm_sub_epi16(_mm_xor_si128(d, negative), negative);  // -d where diff < 0
    // Unmoved lanes keep their samples.
    const __m128i p4 = _mm_packus_epi16(
        _mm_or_si128(_mm_and_si128(moves, _mm_sub_epi16(p[3], d)), _mm_andnot_si128(moves, p[3])), z);
    const __m128i p5 = _mm_packus_epi16(
        _mm_or_si128(_mm_and_si128(moves, _mm_add_epi16(p[4], d)), _mm_andnot_si128(moves, p[4])), z);
    if (along == 1) {
        // `first` is in the P5 row, so P4 goes one row up. Both stores write eight whole bytes,
        // which is why the unmoved lanes had to get their old samples back.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(first - across), p4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(first), p5);
        return filtered;
    }
    // Each row takes its two samples back, changed or not (no branch per row).
    alignas(16) uint8_t pairs[16];
    // Interleaving puts P4 and P5 of a row next to each other, so two bytes written from first - 1
    // cover both sides of the edge.
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(p4, p5));
    for (int k = 0; k < 8; ++k) std::memcpy(first + k * along - 1, pairs + 2 * k, 2);
    return filtered;
}

#if defined(LUMO_WMV_AVX2)
// Four segments, pairs 0..15, in the sixteen 16-bit lanes of AVX2 registers; the arithmetic of
// segment_pair_sse2 lane for lane.
// (2·(a - d) - 5·(b - c) + 4) >> 3 in sixteen lanes.
LUMO_AVX2 inline __m256i edge_term16(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i two = _mm256_slli_epi16(_mm256_sub_epi16(a, d), 1);
    const __m256i bc = _mm256_sub_epi16(b, c);
    const __m256i five = _mm256_add_epi16(_mm256_slli_epi16(bc, 2), bc);
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(two, five), _mm256_set1_epi16(4)), 3);
}

// The sixteen samples as bytes: `changed` in the lanes that move, `kept` in the others.
LUMO_AVX2 inline __m128i moved_bytes(__m256i changed, __m256i kept, __m256i moves) {
    // Each lane of `moves` is all ones or all zeros, so the bytewise blend takes whole samples.
    const __m256i v = _mm256_blendv_epi8(kept, changed, moves);
    // The pack works per 128-bit half; 64-bit parts 0 and 2 hold the bytes.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, _mm256_setzero_si256()), 0x08));
}

// Returns one bit per segment, the first in bit 0. It needs a processor with AVX2, so
// loop_filter_segment_quad asks avx2_lanes::available() before calling it.
LUMO_AVX2 unsigned segment_quad_avx2(uint8_t* first, ptrdiff_t along, ptrdiff_t across, int pquant) {
    __m256i p[8];
    if (along == 1) {
        for (int n = 0; n < 8; ++n)
            p[n] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + (n - 4) * across)));
    } else {
        // Rows 0..7 go into the low 128 bits and rows 8..15 into the high ones, which keeps lane k
        // equal to pair k.
        __m128i lo[8], hi[8];
        load_pairs8(first, along, across, lo);
        load_pairs8(first + 8 * along, along, across, hi);
        for (int n = 0; n < 8; ++n) p[n] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo[n]), hi[n], 1);
    }
    const __m256i a0 = edge_term16(p[2], p[3], p[4], p[5]);
    const __m256i abs_a0 = _mm256_abs_epi16(a0);
    const __m256i a1 = _mm256_abs_epi16(edge_term16(p[0], p[1], p[2], p[3]));
    const __m256i a2 = _mm256_abs_epi16(edge_term16(p[4], p[5], p[6], p[7]));
    const __m256i diff = _mm256_sub_epi16(p[3], p[4]);
    const __m256i clip = _mm256_srai_epi16(_mm256_abs_epi16(diff), 1);
    const __m256i z = _mm256_setzero_si256();
    // AVX2 compares 16-bit lanes only for greater-than and equality, so the less-than tests of the
    // SSE2 code appear below with their operands swapped.
    const __m256i pq = _mm256_set1_epi16(static_cast<int16_t>(std::clamp(pquant, -32768, 32767)));
    const __m256i counts = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(clip, z),
        _mm256_and_si256(_mm256_cmpgt_epi16(pq, abs_a0),
                         _mm256_or_si256(_mm256_cmpgt_epi16(abs_a0, a1), _mm256_cmpgt_epi16(abs_a0, a2))));
    const auto counted = static_cast<uint32_t>(_mm256_movemask_epi8(counts));
    // The third pair of each segment (lanes 2, 6, 10, 14) decides it.
    unsigned filtered = 0;
    // Each segment owns eight mask bits, and bit 8k + 4 belongs to its third lane. For k = 2 that
    // is bit 20, which is lane 10.
    for (unsigned k = 0; k < 4; ++k) filtered |= ((counted >> (8 * k + 4)) & 1u) << k;
    if (!filtered) return 0;
    // The arguments run from the highest 64 bits to the lowest, so the fourth segment comes first.
    const __m256i segments = _mm256_set_epi64x(filtered & 8 ? -1 : 0, filtered & 4 ? -1 : 0, filtered & 2 ? -1 : 0,
                                               filtered & 1 ? -1 : 0);
    const __m256i moves = _mm256_and_si256(_mm256_and_si256(counts, segments),
                                           _mm256_xor_si256(_mm256_cmpgt_epi16(z, a0), _mm256_cmpgt_epi16(z, diff)));
    if (_mm256_testz_si256(moves, moves)) return filtered;
    const __m256i spread = _mm256_sub_epi16(abs_a0, _mm256_min_epi16(a1, a2));
    __m256i d = _mm256_min_epi16(_mm256_srai_epi16(_mm256_add_epi16(_mm256_slli_epi16(spread, 2), spread), 3), clip);
    const __m256i negative = _mm256_cmpgt_epi16(z, diff);
    d = _mm256_sub_epi16(_mm256_xor_si256(d, negative), negative);
    const __m128i p4 = moved_bytes(_mm256_sub_epi16(p[3], d), p[3], moves);
    const __m128i p5 = moved_bytes(_mm256_add_epi16(p[4], d), p[4], moves);
    if (along == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(first - across), p4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(first), p5);
        return filtered;
    }
    alignas(16) uint8_t pairs[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(p4, p5));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 16), _mm_unpackhi_epi8(p4, p5));
    for (int k = 0; k < 16; ++k) std::memcpy(first + k * along - 1, pairs + 2 * k, 2);
    return filtered;
}
#endif

}  // namespace
#endif

// `first` is the index of P5 in the first pair, `along` the step to the next pair and `across` the
// step over the edge. Bounds are not checked, so the caller must make sure that four samples exist
// on each side of all four pairs.
bool loop_filter_segment(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, int pquant) {
#if defined(__SSE2__)
    // The vector code loads all pairs before it writes, so it is used only where their rows cannot
    // overlap: four samples along with rows at least 4 apart, or eight across with rows at least 8
    // apart. Other steps take the plain path.
    if ((along == 1 && across >= 4) || (across == 1 && along >= 8))
        return segment_sse2(plane.data() + first, along, across, pquant);
#endif
    return loop_filter_segment_plain(plane, first, along, across, pquant);
}

bool loop_filter_segment_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, int pquant) {
    const ptrdiff_t base = static_cast<ptrdiff_t>(first);
    // The third pair goes first, and if it fails the segment is left untouched. The other results
    // are ignored, since each of those pairs decides only about its own samples.
    if (!filter_pair(plane, base + 2 * along, across, pquant)) return false;
    filter_pair(plane, base, across, pquant);
    filter_pair(plane, base + along, across, pquant);
    filter_pair(plane, base + 3 * along, across, pquant);
    return true;
}

unsigned loop_filter_segment_pair(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                  int pquant) {
#if defined(__SSE2__)
    if ((along == 1 && across >= 4) || (across == 1 && along >= 8))
        return segment_pair_sse2(plane.data() + first, along, across, pquant);
#endif
    return loop_filter_segment_pair_plain(plane, first, along, across, pquant);
}

unsigned loop_filter_segment_pair_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                        int pquant) {
    const bool a = loop_filter_segment_plain(plane, first, along, across, pquant);
    // The second segment starts four pairs further along the edge.
    const bool b = loop_filter_segment_plain(
        plane, static_cast<size_t>(static_cast<ptrdiff_t>(first) + 4 * along), along, across, pquant);
    return (a ? 1u : 0u) | (b ? 2u : 0u);
}

unsigned loop_filter_segment_quad(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                  int pquant) {
#if defined(LUMO_WMV_AVX2)
    if (avx2_lanes::available() && ((along == 1 && across >= 4) || (across == 1 && along >= 8)))
        return segment_quad_avx2(plane.data() + first, along, across, pquant);
#endif
    // Without AVX2 the work is split into two pair calls, the second starting 8 pairs further on
    // with its bits moved up by 2. Results of 1 and 2 combine to 1 | 8 = 9, the first and the
    // fourth segment.
    const unsigned a = loop_filter_segment_pair(plane, first, along, across, pquant);
    const unsigned b = loop_filter_segment_pair(
        plane, static_cast<size_t>(static_cast<ptrdiff_t>(first) + 8 * along), along, across, pquant);
    return a | (b << 2);
}

// Reaches the samples through filter_pair alone and must agree with loop_filter_segment_quad in
// both samples and result bits.
unsigned loop_filter_segment_quad_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                        int pquant) {
    const unsigned a = loop_filter_segment_pair_plain(plane, first, along, across, pquant);
    const unsigned b = loop_filter_segment_pair_plain(
        plane, static_cast<size_t>(static_cast<ptrdiff_t>(first) + 8 * along), along, across, pquant);
    return a | (b << 2);
}

void loop_filter_edge(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, uint32_t length,
                      int pquant) {
    // Only whole segments are filtered: a length of 10 covers pairs 0..7 and leaves the last two
    // alone. Bounds are up to the caller here, unlike in the functions that take a PlaneView.
    for (uint32_t s = 0; s + 4 <= length; s += 4)
        loop_filter_segment(plane, static_cast<size_t>(static_cast<ptrdiff_t>(first) + s * along), along, across,
                            pquant);
}

void loop_filter_short_horizontal_edge(PlaneView plane, uint32_t x, uint32_t y, int pquant) {
    // A segment that does not fit in the plane is skipped without an error.
    if (!plane.valid() || !segment_fits_horizontal(plane, x, y)) return;
    loop_filter_segment(plane.data, plane.at(x, y), 1, plane.stride, pquant);
}

void loop_filter_short_vertical_edge(PlaneView plane, uint32_t x, uint32_t y, int pquant) {
    if (!plane.valid() || !segment_fits_vertical(plane, x, y)) return;
    // Compared with a horizontal edge the steps are swapped: the stride leads along the edge and 1
    // leads across it.
    loop_filter_segment(plane.data, plane.at(x, y), plane.stride, 1, pquant);
}

namespace {

// The edges of block (bx, by) of a valid plane and a grid that fits, the block inside the grid.
void block_vertical_edges(const PlaneView& plane, const BlockGrid& grid, uint32_t bx, uint32_t by, int pquant) {
    // The 64-bit products keep a large block number from wrapping back into the plane. A grid may
    // reach beyond the plane, and such blocks are skipped.
    const uint64_t x0 = uint64_t{bx} * 8, y0 = uint64_t{by} * 8;
    if (x0 >= plane.width || y0 >= plane.height) return;
    const auto x = static_cast<uint32_t>(x0), y = static_cast<uint32_t>(y0);
    const LoopFilterBlockInfo& a = grid.info[size_t{by} * grid.blocks_w + bx];
    auto segment = [&](uint32_t sx, uint32_t sy) {
        if (segment_fits_vertical(plane, sx, sy)) loop_filter_segment(plane.data, plane.at(sx, sy), plane.stride, 1, pquant);
    };
    // Each block handles the edge to its right neighbour, so the plane's left border is not
    // filtered and the last column has only inner edges.
    if (bx + 1 < grid.blocks_w) {
        const LoopFilterBlockInfo& b = grid.info[size_t{by} * grid.blocks_w + bx + 1];
        // An intra block or differing motion vectors filter the whole edge. Otherwise `coded`
        // decides for each half: bits 8 and 4 are the upper left and right quarters, 2 and 1 the
        // lower ones. With a.coded = 4 and b.coded = 0 only the upper half is filtered.
        const bool whole = a.intra || b.intra || !same_mv(a, b);
        const bool top = whole || (a.coded & 4) || (b.coded & 8), bottom = whole || (a.coded & 1) || (b.coded & 2);
        if (top && bottom && uint64_t{y} + 8 <= plane.height && segment_fits_vertical(plane, x + 8, y)) {
            loop_filter_segment_pair(plane.data, plane.at(x + 8, y), plane.stride, 1, pquant);
        } else {
            if (top) segment(x + 8, y);
            if (bottom) segment(x + 8, y + 4);
        }
    }
    // Transform values 6 and 7 add the edge down the middle, for each half that has a coded
    // quarter. It must come after the edge at x + 8, which changes the sample at x + 7 that is
    // read here.
    if (a.transform == 6 || a.transform == 7) {
        if (a.coded & 0xC) segment(x + 4, y);
        if (a.coded & 0x3) segment(x + 4, y + 4);
    }
}

void block_horizontal_edges(const PlaneView& plane, const BlockGrid& grid, uint32_t bx, uint32_t by, int pquant) {
    const uint64_t x0 = uint64_t{bx} * 8, y0 = uint64_t{by} * 8;
    if (x0 >= plane.width || y0 >= plane.height) return;
    const auto x = static_cast<uint32_t>(x0), y = static_cast<uint32_t>(y0);
    const LoopFilterBlockInfo& a = grid.info[size_t{by} * grid.blocks_w + bx];
    auto segment = [&](uint32_t sx, uint32_t sy) {
        if (segment_fits_horizontal(plane, sx, sy)) loop_filter_segment(plane.data, plane.at(sx, sy), 1, plane.stride, pquant);
    };
    if (by + 1 < grid.blocks_h) {
        const LoopFilterBlockInfo& c = grid.info[size_t{by + 1} * grid.blocks_w + bx];
        // Works like the vertical case, but on the lower quarters of this block, bits 2 and 1, and
        // the upper quarters of the block below, bits 8 and 4.
        const bool whole = a.intra || c.intra || !same_mv(a, c);
        const bool left = whole || (a.coded & 2) || (c.coded & 8), right = whole || (a.coded & 1) || (c.coded & 4);
        if (left && right && uint64_t{x} + 8 <= plane.width && segment_fits_horizontal(plane, x, y + 8)) {
            loop_filter_segment_pair(plane.data, plane.at(x, y + 8), 1, plane.stride, pquant);
        } else {
            if (left) segment(x, y + 8);
            if (right) segment(x + 4, y + 8);
        }
    }
    // Values 3 and 7 add the edge across the middle; 0xA selects the left quarters and 0x5 the
    // right ones. The edge at y + 8 has to come first, because it changes row y + 7, which is read
    // here.
    if (a.transform == 3 || a.transform == 7) {
        if (a.coded & 0xA) segment(x, y + 4);
        if (a.coded & 0x5) segment(x + 4, y + 4);
    }
}

}  // namespace

// Repeats for one block the checks that loop_filter_p_plane makes once per plane. To get the same
// picture, a caller must finish the horizontal edges whose samples this block's vertical edges
// read or change.
void loop_filter_block_vertical_edges(PlaneView plane, BlockGrid grid, uint32_t bx, uint32_t by, int pquant) {
    if (!plane.valid() || !grid_fits(grid) || bx >= grid.blocks_w || by >= grid.blocks_h) return;
    block_vertical_edges(plane, grid, bx, by, pquant);
}

void loop_filter_block_horizontal_edges(PlaneView plane, BlockGrid grid, uint32_t bx, uint32_t by, int pquant) {
    if (!plane.valid() || !grid_fits(grid) || bx >= grid.blocks_w || by >= grid.blocks_h) return;
    block_horizontal_edges(plane, grid, bx, by, pquant);
}

void loop_filter_p_plane(PlaneView plane, BlockGrid grid, int pquant) {
    if (!grid_fits(grid) || !plane.valid()) return;
    // The horizontal edges of the whole plane are done before the first vertical one, because the
    // vertical pass reads samples that the horizontal pass changes.
    for (uint32_t by = 0; by < grid.blocks_h; ++by)
        for (uint32_t bx = 0; bx < grid.blocks_w; ++bx) block_horizontal_edges(plane, grid, bx, by, pquant);
    for (uint32_t by = 0; by < grid.blocks_h; ++by)
        for (uint32_t bx = 0; bx < grid.blocks_w; ++bx) block_vertical_edges(plane, grid, bx, by, pquant);
}

// Filters each edge on the 8-sample grid without asking for block information, unlike
// loop_filter_p_plane. The order is the same: horizontal edges first, then vertical ones.
void loop_filter_plane(PlaneView plane, int pquant) {
    if (!plane.valid()) return;
    // Segments of different edges touch different samples, so each pass takes two segments at a
    // time where both fit, and the last one alone.
    for (uint32_t y = 8; y < plane.height; y += 8) {
        uint32_t x = 0;
        // The rows are checked once at x = 0, so the two loops below only have to watch the width.
        // A width of 28 takes one quad for 0..15, one pair for 16..23 and one short segment for
        // 24..27.
        if (segment_fits_horizontal(plane, 0, y)) {
            for (; uint64_t{x} + 16 <= plane.width; x += 16)
                loop_filter_segment_quad(plane.data, plane.at(x, y), 1, plane.stride, pquant);
            for (; uint64_t{x} + 8 <= plane.width; x += 8)
                loop_filter_segment_pair(plane.data, plane.at(x, y), 1, plane.stride, pquant);
        }
        for (; uint64_t{x} + 4 <= plane.width; x += 4) loop_filter_short_horizontal_edge(plane, x, y, pquant);
    }
    uint32_t y = 0;
    // The vertical pass works in bands of 16, then 8, then 4 rows. Bands share no samples, so
    // doing all edges of one band before the next gives the same result as following each edge
    // down the plane.
    for (; uint64_t{y} + 16 <= plane.height; y += 16)
        for (uint32_t x = 8; x < plane.width; x += 8) {
            // The loop bound already covers the rows; this test keeps the four columns from x on
            // inside the plane.
            if (segment_fits_vertical(plane, x, y))
                loop_filter_segment_quad(plane.data, plane.at(x, y), plane.stride, 1, pquant);
        }
    for (; uint64_t{y} + 8 <= plane.height; y += 8)
        for (uint32_t x = 8; x < plane.width; x += 8) {
            if (segment_fits_vertical(plane, x, y))
                loop_filter_segment_pair(plane.data, plane.at(x, y), plane.stride, 1, pquant);
        }
    for (; uint64_t{y} + 4 <= plane.height; y += 4)
        for (uint32_t x = 8; x < plane.width; x += 8) loop_filter_short_vertical_edge(plane, x, y, pquant);
}

void loop_filter_picture(YuvFrame& frame, int pquant, uint32_t mb_width, uint32_t mb_height) {
    // The filtered area ends at the frame or at the macroblock grid, whichever is smaller. The
    // 64-bit product keeps large counts from wrapping before the comparison.
    const auto width = static_cast<uint32_t>(std::min<uint64_t>(frame.width, uint64_t{mb_width} * 16));
    const auto height = static_cast<uint32_t>(std::min<uint64_t>(frame.height, uint64_t{mb_height} * 16));
    loop_filter_plane(PlaneView{frame.y, width, height, frame.width}, pquant);
    // The chroma area is halved in both directions, but its stride follows the frame's width and
    // not the limited one.
    loop_filter_plane(PlaneView{frame.u, width / 2, height / 2, frame.width / 2}, pquant);
    loop_filter_plane(PlaneView{frame.v, width / 2, height / 2, frame.width / 2}, pquant);
}

}  // namespace wmv_decoder::decoder

// The VC-1 deblocking tools: overlap smoothing of the edges between intra blocks (on the signed
// reconstructed samples, before they are clamped into the frame) and the in-loop filter of 8×8 and
// 4×4 block edges in the decoded planes. Pure functions over caller-owned buffers; none allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "na_wmv_player/api.h"

namespace wmv_decoder::decoder {

// ---- Overlap smoothing ----

// One 8×8 block of signed samples in raster order.
using OverlapBlock = std::span<int32_t, 64>;

// Smooths the edge between a left and a right block (columns 6, 7 | 0, 1 over all rows).
void overlap_filter_vertical_edge(OverlapBlock left, OverlapBlock right);
// Smooths the edge between an upper and a lower block (rows 6, 7 | 0, 1 over all columns).
void overlap_filter_horizontal_edge(OverlapBlock upper, OverlapBlock lower);

// The flags that decide which edges are smoothed: one byte per block (six per macroblock, the
// intra flags) or one per macroblock (the OVERFLAGS of CONDOVER 2). A flag takes part when it is 1.
struct OverlapFlags {
    std::span<const uint8_t> flags;
    bool per_macroblock = false;
};

// The blocks of a picture: six per macroblock (luma 0..3 in raster order, Cb, Cr), 64 samples each,
// macroblocks in raster order. `blocks` holds 6 × 64 × mb_width × mb_height samples; shorter lists
// (blocks or flags) leave the picture untouched.
struct OverlapPicture {
    std::span<int32_t> blocks;
    uint32_t mb_width = 0;
    uint32_t mb_height = 0;
};

// The smoothing pass over a picture: vertical edges of each macroblock, then the horizontal edges of
// the one before it (and of the last of the row too). With `range_reduce` every sample of a
// macroblock is doubled right after its vertical edges are smoothed, so that its horizontal edges
// and the edge to its right neighbour are smoothed on the doubled values.
void overlap_smooth_picture(OverlapPicture picture, OverlapFlags flags, bool range_reduce);
// The horizontal edges of one macroblock: to the macroblock above (luma), its internal edges, then
// to the macroblock above (chroma).
void overlap_mb_horizontal_edges(OverlapPicture picture, OverlapFlags flags, uint32_t mb_x, uint32_t mb_y);

// ---- Loop filter ----

// A width × height region of 8-bit samples with row stride `stride` (at least the width). A view
// whose data is too short for it is treated as empty.
struct PlaneView {
    std::span<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool valid() const;
    size_t at(uint32_t x, uint32_t y) const { return size_t{y} * stride + x; }
};

// Filters one 4-sample segment: positions `first` + k·`along` (k = 0..3) are the first samples past
// the edge, `across` steps away from the edge on that side. Returns whether it counted as filtered
// (its third pair decides). The caller guarantees that four samples on each side lie in `plane`.
bool loop_filter_segment(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, int pquant);
// Its plain twin, pair by pair; the form above works on the four pairs at once (SSE2) when they lie
// along a row or across one (`along` or `across` 1) and gives the same samples.
bool loop_filter_segment_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, int pquant);
// Two segments one after the other along the edge (pairs 0..3 from `first`, 4..7 from
// `first` + 4·`along`), each decided by its own third pair: loop_filter_segment twice. Bit 0 of the
// result is whether the first counted as filtered, bit 1 the second. The fast form takes the eight
// pairs at once (SSE2) under the same conditions as loop_filter_segment; the plain form is the two
// plain calls.
unsigned loop_filter_segment_pair(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                  int pquant);
unsigned loop_filter_segment_pair_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                        int pquant);
// Four segments one after the other along the edge (pairs 0..15), bit k of the result for segment
// k: loop_filter_segment four times. The fast form takes the sixteen pairs at once with AVX2 where
// the processor has it (else two fast pairs); the plain form is the four plain calls.
unsigned loop_filter_segment_quad(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                  int pquant);
unsigned loop_filter_segment_quad_plain(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across,
                                        int pquant);
// An edge of `length` samples (a multiple of 4, at least 4) in 4-sample segments, in order.
void loop_filter_edge(std::span<uint8_t> plane, size_t first, ptrdiff_t along, ptrdiff_t across, uint32_t length,
                      int pquant);
// The segment of a horizontal edge above row y, columns x..x+3, or of a vertical edge left of
// column x, rows y..y+3; only when the segment and four samples on each side lie in the plane.
void loop_filter_short_horizontal_edge(PlaneView plane, uint32_t x, uint32_t y, int pquant);
void loop_filter_short_vertical_edge(PlaneView plane, uint32_t x, uint32_t y, int pquant);

// What the P-picture filter needs of one 8×8 block of a plane.
struct LoopFilterBlockInfo {
    bool intra = false;
    uint8_t coded = 0;      // bit 3 top-left, 2 top-right, 1 bottom-left, 0 bottom-right quarter
    uint8_t transform = 0;  // 0 8×8, 3 8×4, 6 4×8, 7 4×4
    int32_t mv_x = 0;
    int32_t mv_y = 0;
};

// The 8×8 blocks of a plane with their information, `blocks_w` × `blocks_h` in raster order.
struct BlockGrid {
    std::span<const LoopFilterBlockInfo> info;
    uint32_t blocks_w = 0;
    uint32_t blocks_h = 0;
};

// The P-picture filter of block (bx, by): its right edge and internal vertical edge, or its bottom
// edge and internal horizontal edge.
void loop_filter_block_vertical_edges(PlaneView plane, BlockGrid grid, uint32_t bx, uint32_t by, int pquant);
void loop_filter_block_horizontal_edges(PlaneView plane, BlockGrid grid, uint32_t bx, uint32_t by, int pquant);
// The P-picture pass over a plane: every block's horizontal edges, then every block's vertical
// edges (a vertical edge is filtered after every horizontal edge it touches). A grid whose list is
// shorter than blocks_w × blocks_h leaves the plane untouched.
void loop_filter_p_plane(PlaneView plane, BlockGrid grid, int pquant);

// The filter of every 8×8 block edge inside a plane (not on its border): horizontal edges, then
// vertical ones, in 4-sample segments.
void loop_filter_plane(PlaneView plane, int pquant);
// loop_filter_plane over luma and both chroma planes of a picture of mb_width × mb_height
// macroblocks (at most the frame's size).
void loop_filter_picture(YuvFrame& frame, int pquant, uint32_t mb_width, uint32_t mb_height);

}  // namespace wmv_decoder::decoder

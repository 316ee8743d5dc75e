// The deblocking filter of WMV2 streams whose codec data enables it: the H.263 Annex J edge filter,
// run over the macroblocks in decoding order with the reference decoder's sequence of edges.
#pragma once

#include "na_wmv_player/api.h"

#include <cstdint>
#include <span>

namespace wmv_decoder::wmv2_loop_filter {

// Filters the 8 samples across a vertical edge; `at` is the first sample right of the edge.
void filter_vertical_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q);
// Filters the 8 samples across a horizontal edge; `at` is the first sample below the edge.
void filter_horizontal_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q);
// Their plain twins, position by position; the forms above filter the eight positions at once
// (SSE2) where all of them lie inside the plane, with the same samples.
void filter_vertical_edge_plain(std::span<uint8_t> plane, size_t at, size_t stride, int q);
void filter_horizontal_edge_plain(std::span<uint8_t> plane, size_t at, size_t stride, int q);

// Filters the whole picture: `skipped` holds one flag per macroblock (skipped macroblocks have no
// quantiser of their own), q is the picture's quantiser.
void filter_picture(YuvFrame& frame, uint32_t mb_width, uint32_t mb_height, std::span<const uint8_t> skipped, int q);

}  // namespace wmv_decoder::wmv2_loop_filter

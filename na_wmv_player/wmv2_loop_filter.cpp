#include "na_wmv_player/wmv2_loop_filter.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wmv2_loop_filter {

namespace {

constexpr uint8_t kStrength[32] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7,
                                   7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};

inline uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One position across an edge: p0 p1 | p2 p3 at indices a, b, c, d.
void filter_one(std::span<uint8_t> plane, size_t a, size_t b, size_t c, size_t d, int strength) {
    if (d >= plane.size()) return;
    const int p0 = plane[a], p3 = plane[d];
    int p1 = plane[b], p2 = plane[c];
    const int e = (p0 - p3 + 4 * (p2 - p1)) / 8;
    int d1 = 0;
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
    plane[a] = static_cast<uint8_t>(p0 - d2);
    plane[d] = static_cast<uint8_t>(p3 + d2);
}

}  // namespace

void filter_vertical_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
    if (at < 2) return;
    const int strength = kStrength[q & 31];
    for (size_t y = 0; y < 8; ++y) {
        const size_t c = at + y * stride;
        filter_one(plane, c - 2, c - 1, c, c + 1, strength);
    }
}

void filter_horizontal_edge(std::span<uint8_t> plane, size_t at, size_t stride, int q) {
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

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "na_wmv_player/vc1_filter.h"

using namespace wmv_decoder;
using namespace wmv_decoder::decoder;

namespace {

using Block = std::array<int32_t, 64>;

// A picture's overlap blocks, all samples `v`.
std::vector<int32_t> blocks_of(uint32_t mbs, int32_t v) { return std::vector<int32_t>(size_t{mbs} * 384, v); }

Block block_at(const std::vector<int32_t>& blocks, uint32_t mb, unsigned b) {
    Block out;
    std::copy_n(blocks.begin() + (mb * 6 + b) * 64, 64, out.begin());
    return out;
}

// A plane whose columns (or rows) are 10 in the first half and 20 in the second half of every
// group of 8, so that each 8×8 edge steps 20 → 10 and each internal 4×4 edge steps 10 → 20. With
// PQUANT 5 a filtered edge moves the samples beside it by 2 towards each other.
PlaneView stripes(std::vector<uint8_t>& store, uint32_t w, uint32_t h, bool by_column) {
    store.assign(size_t{w} * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) store[size_t{y} * w + x] = ((by_column ? x : y) % 8) < 4 ? 10 : 20;
    return PlaneView{store, w, h, w};
}

}  // namespace

// Equal blocks pass through unchanged: (8·v + r) >> 3 = v for r = 3 or 4, whatever the sign.
TEST(Vc1Overlap, ConstantBlocksAreUnchanged) {
    for (int32_t v : {-300, -1, 0, 1, 77, 255, 4000}) {
        Block a, b;
        a.fill(v);
        b.fill(v);
        overlap_filter_vertical_edge(a, b);
        overlap_filter_horizontal_edge(a, b);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(a[i], v);
            ASSERT_EQ(b[i], v);
        }
    }
}

// The edge arithmetic with rounding 4/3 on even lines and 3/4 on odd ones: across the edge
// (0, 0 | 0, 4) gives (1, 0 | 0, 3) and then (0, 1 | -1, 4), the shift being arithmetic.
TEST(Vc1Overlap, EdgeArithmeticAndAlternatingRounding) {
    Block left{}, right{};
    for (int row = 0; row < 8; ++row) right[row * 8 + 1] = 4;
    right[3] = 99;  // away from the edge: untouched
    left[0] = -7;
    overlap_filter_vertical_edge(left, right);
    for (int row = 0; row < 8; ++row) {
        const bool even = row % 2 == 0;
        EXPECT_EQ(left[row * 8 + 6], even ? 1 : 0) << row;
        EXPECT_EQ(left[row * 8 + 7], even ? 0 : 1) << row;
        EXPECT_EQ(right[row * 8 + 0], even ? 0 : -1) << row;
        EXPECT_EQ(right[row * 8 + 1], even ? 3 : 4) << row;
    }
    EXPECT_EQ(right[3], 99);
    EXPECT_EQ(left[0], -7);

    Block upper{}, lower{};
    for (int col = 0; col < 8; ++col) lower[8 + col] = 4;
    overlap_filter_horizontal_edge(upper, lower);
    for (int col = 0; col < 8; ++col) {
        const bool even = col % 2 == 0;
        EXPECT_EQ(upper[48 + col], even ? 1 : 0) << col;
        EXPECT_EQ(upper[56 + col], even ? 0 : 1) << col;
        EXPECT_EQ(lower[col], even ? 0 : -1) << col;
        EXPECT_EQ(lower[8 + col], even ? 3 : 4) << col;
    }

    // Large samples do not overflow the sums.
    Block big_l, big_r;
    big_l.fill(2000000000);
    big_r.fill(2000000000);
    overlap_filter_vertical_edge(big_l, big_r);
    EXPECT_EQ(big_l[6], 2000000000);
}

// One macroblock has only its internal luma edges, vertical ones first: 0|1, 2|3, then 0|2, 1|3;
// the chroma blocks stay as they are.
TEST(Vc1Overlap, SingleMacroblockSmoothsOnlyInternalEdges) {
    std::vector<int32_t> blocks(384);
    std::mt19937 rng(7);
    for (auto& v : blocks) v = static_cast<int32_t>(rng() % 512) - 256;
    std::array<Block, 6> want;
    for (unsigned b = 0; b < 6; ++b) want[b] = block_at(blocks, 0, b);
    overlap_filter_vertical_edge(want[0], want[1]);
    overlap_filter_vertical_edge(want[2], want[3]);
    overlap_filter_horizontal_edge(want[0], want[2]);
    overlap_filter_horizontal_edge(want[1], want[3]);

    const std::vector<uint8_t> intra(6, 1);
    overlap_smooth_picture({blocks, 1, 1}, {intra, false}, false);
    for (unsigned b = 0; b < 6; ++b) EXPECT_EQ(block_at(blocks, 0, b), want[b]) << "block " << b;
}

// With range reduction a macroblock is doubled after its vertical edges and before its horizontal
// ones; unflagged blocks are doubled too.
TEST(Vc1Overlap, RangeReductionDoublesBetweenVerticalAndHorizontalEdges) {
    std::vector<int32_t> blocks(384);
    std::mt19937 rng(11);
    for (auto& v : blocks) v = static_cast<int32_t>(rng() % 256) - 128;
    std::array<Block, 6> want;
    for (unsigned b = 0; b < 6; ++b) want[b] = block_at(blocks, 0, b);
    overlap_filter_vertical_edge(want[0], want[1]);
    overlap_filter_vertical_edge(want[2], want[3]);
    for (auto& b : want)
        for (auto& v : b) v *= 2;
    overlap_filter_horizontal_edge(want[0], want[2]);
    overlap_filter_horizontal_edge(want[1], want[3]);
    const std::vector<uint8_t> intra(6, 1);
    overlap_smooth_picture({blocks, 1, 1}, {intra, false}, true);
    for (unsigned b = 0; b < 6; ++b) EXPECT_EQ(block_at(blocks, 0, b), want[b]) << "block " << b;

    auto flat = blocks_of(2, 21);
    const std::vector<uint8_t> none(12, 0);
    overlap_smooth_picture({flat, 2, 1}, {none, false}, true);
    for (int32_t v : flat) ASSERT_EQ(v, 42);
}

// Edges between macroblocks need both flags; an edge between two blocks needs both blocks' flags.
TEST(Vc1Overlap, FlagsDecideEachEdge) {
    // Two macroblocks side by side, per-macroblock flags: the second is off, so nothing of it moves
    // and the first has only its internal edges smoothed.
    std::vector<int32_t> blocks(2 * 384);
    std::mt19937 rng(3);
    for (auto& v : blocks) v = static_cast<int32_t>(rng() % 200);
    const auto before = blocks;
    std::array<Block, 6> want;
    for (unsigned b = 0; b < 6; ++b) want[b] = block_at(blocks, 0, b);
    overlap_filter_vertical_edge(want[0], want[1]);
    overlap_filter_vertical_edge(want[2], want[3]);
    overlap_filter_horizontal_edge(want[0], want[2]);
    overlap_filter_horizontal_edge(want[1], want[3]);
    const std::vector<uint8_t> per_mb = {1, 0};
    overlap_smooth_picture({blocks, 2, 1}, {per_mb, true}, false);
    for (unsigned b = 0; b < 6; ++b) {
        EXPECT_EQ(block_at(blocks, 0, b), want[b]) << "block " << b;
        EXPECT_EQ(block_at(blocks, 1, b), block_at(before, 1, b)) << "block " << b;
    }

    // Two macroblocks stacked, per-block flags: chroma of the lower one off, so the chroma edge to
    // the macroblock above is left alone while the luma edge 2|0 is smoothed.
    std::vector<int32_t> stacked(2 * 384);
    for (auto& v : stacked) v = static_cast<int32_t>(rng() % 200);
    const auto stacked_before = stacked;
    std::vector<uint8_t> intra(12, 1);
    intra[6 + 4] = 0;  // lower macroblock's Cb
    intra[6 + 5] = 2;  // only 1 counts as set
    overlap_smooth_picture({stacked, 1, 2}, {intra, false}, false);
    EXPECT_EQ(block_at(stacked, 0, 4), block_at(stacked_before, 0, 4));
    EXPECT_EQ(block_at(stacked, 1, 5), block_at(stacked_before, 1, 5));
    EXPECT_NE(block_at(stacked, 1, 0), block_at(stacked_before, 1, 0));

    // Lists shorter than the picture leave it untouched.
    auto short_blocks = stacked_before;
    overlap_smooth_picture({short_blocks, 1, 3}, {intra, false}, true);
    EXPECT_EQ(short_blocks, stacked_before);
}

// Lines of eight samples P1..P8 across a vertical edge (same on all four rows), filtered with a
// PQUANT; the result is the line after the filter.
TEST(Vc1LoopFilter, SegmentDecision) {
    struct Case {
        const char* name;
        std::array<uint8_t, 8> line;
        int pquant;
        std::array<uint8_t, 8> want;
    };
    const Case cases[] = {
        // a0 = 4, a1 = a2 = 0, clip 5, signs differ: d = min(5·4 >> 3, 5) = 2 towards each other.
        {"step up", {10, 10, 10, 10, 20, 20, 20, 20}, 5, {10, 10, 10, 12, 18, 20, 20, 20}},
        {"step down", {20, 20, 20, 20, 10, 10, 10, 10}, 5, {20, 20, 20, 18, 12, 10, 10, 10}},
        // |a0| = 4 is not below PQUANT 4.
        {"a0 at pquant", {10, 10, 10, 10, 20, 20, 20, 20}, 4, {10, 10, 10, 10, 20, 20, 20, 20}},
        // A flat line: clip is 0.
        {"flat", {50, 50, 50, 50, 50, 50, 50, 50}, 31, {50, 50, 50, 50, 50, 50, 50, 50}},
        // Neither side smoother than the edge: a1 and a2 not below |a0|.
        {"busy sides", {0, 40, 0, 10, 20, 60, 0, 60}, 31, {0, 40, 0, 10, 20, 60, 0, 60}},
        // a0 = -4 and P4 - P5 = -10 have the same sign: counted as filtered but left as is.
        {"same signs", {10, 0, 0, 10, 20, 40, 40, 20}, 31, {10, 0, 0, 10, 20, 40, 40, 20}},
        // A large step is left alone, as its |a0| is above any PQUANT.
        {"large step", {0, 0, 0, 0, 255, 255, 255, 255}, 31, {0, 0, 0, 0, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plane(32);
        for (int row = 0; row < 4; ++row) std::copy(c.line.begin(), c.line.end(), plane.begin() + row * 8);
        loop_filter_short_vertical_edge(PlaneView{plane, 8, 4, 8}, 4, 0, c.pquant);
        for (int row = 0; row < 4; ++row)
            for (int i = 0; i < 8; ++i) EXPECT_EQ(plane[row * 8 + i], c.want[i]) << c.name << " row " << row;
    }
}

// The third pair decides for the whole segment: the other pairs are filtered only when it counts
// as filtered, even when they would be on their own.
TEST(Vc1LoopFilter, ThirdPairDecidesTheSegment) {
    const std::array<uint8_t, 8> filterable = {10, 10, 10, 10, 20, 20, 20, 20};
    const std::array<uint8_t, 8> filtered = {10, 10, 10, 12, 18, 20, 20, 20};
    const struct {
        std::array<uint8_t, 8> third;
        bool others_change;
    } cases[] = {
        {{50, 50, 50, 50, 50, 50, 50, 50}, false},  // flat: not filtered
        {{10, 0, 0, 10, 20, 40, 40, 20}, true},     // counted as filtered, no change of its own
        {{10, 10, 10, 10, 20, 20, 20, 20}, true},
    };
    for (const auto& c : cases) {
        // A horizontal edge between rows 3 and 4 of an 8 × 4... transposed: columns are the lines.
        std::vector<uint8_t> plane(4 * 8);
        for (int col = 0; col < 4; ++col)
            for (int i = 0; i < 8; ++i) plane[i * 4 + col] = col == 2 ? c.third[i] : filterable[i];
        loop_filter_short_horizontal_edge(PlaneView{plane, 4, 8, 4}, 0, 4, 5);
        for (int col : {0, 1, 3})
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(plane[i * 4 + col], c.others_change ? filtered[i] : filterable[i]) << col << "," << i;
    }
}

// With PQUANT 1 nothing is ever filtered: |a0| < 1 means a0 = 0, and a1, a2 cannot be below it.
TEST(Vc1LoopFilter, PquantOneNeverFilters) {
    std::mt19937 rng(5);
    std::vector<uint8_t> plane(16 * 16);
    for (int round = 0; round < 200; ++round) {
        for (auto& v : plane) v = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 128 + rng() % 4);
        const auto before = plane;
        loop_filter_plane(PlaneView{plane, 16, 16, 16}, 1);
        ASSERT_EQ(plane, before) << round;
    }
}

// Segments need four samples on each side of the edge and four along it inside the plane.
TEST(Vc1LoopFilter, ShortEdgesStayInsideThePlane) {
    const struct {
        uint32_t w, h, x, y;
        bool vertical, filtered;
    } cases[] = {
        {8, 4, 4, 0, true, true},   {7, 4, 4, 0, true, false},  {8, 3, 4, 0, true, false},
        {8, 4, 3, 0, true, false},  {8, 5, 4, 1, true, true},   {8, 5, 4, 2, true, false},
        {4, 8, 0, 4, false, true},  {4, 7, 0, 4, false, false}, {3, 8, 0, 4, false, false},
        {4, 8, 0, 3, false, false}, {5, 8, 1, 4, false, true},  {5, 8, 2, 4, false, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> store;
        PlaneView p = stripes(store, c.w, c.h, c.vertical);
        // Shift the stripes so that the edge under test is a 10 → 20 step.
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                store[size_t{y} * c.w + x] = (c.vertical ? x < c.x : y < c.y) ? 10 : 20;
        const auto before = store;
        if (c.vertical) loop_filter_short_vertical_edge(p, c.x, c.y, 5);
        else loop_filter_short_horizontal_edge(p, c.x, c.y, 5);
        EXPECT_EQ(store != before, c.filtered) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    }
    // A view larger than its data is not touched.
    std::vector<uint8_t> tiny(8, 10);
    loop_filter_short_vertical_edge(PlaneView{tiny, 8, 4, 8}, 4, 0, 5);
    loop_filter_plane(PlaneView{tiny, 8, 16, 8}, 5);
}

// The P-picture filter of two blocks side by side: which rows of the 8×8 edge (x = 8) and of the
// left block's internal 4×8 edge (x = 4) are filtered.
TEST(Vc1LoopFilter, PBlockVerticalEdges) {
    struct Case {
        const char* name;
        LoopFilterBlockInfo a, b;
        bool edge_upper, edge_lower, inner_upper, inner_lower;
    };
    const Case cases[] = {
        {"inter, same mv, nothing coded", {false, 0, 0, 1, 1}, {false, 0, 0, 1, 1}, false, false, false, false},
        {"different mv", {false, 0, 0, 1, 1}, {false, 0, 0, 1, 2}, true, true, false, false},
        {"intra neighbour", {false, 0, 0, 0, 0}, {true, 0xF, 0, 0, 0}, true, true, false, false},
        {"A top-right coded", {false, 4, 0, 0, 0}, {false, 0, 0, 0, 0}, true, false, false, false},
        {"B top-left coded", {false, 0, 0, 0, 0}, {false, 8, 0, 0, 0}, true, false, false, false},
        {"A bottom-right coded", {false, 1, 0, 0, 0}, {false, 0, 0, 0, 0}, false, true, false, false},
        {"B bottom-left coded", {false, 0, 0, 0, 0}, {false, 2, 0, 0, 0}, false, true, false, false},
        {"A left quarters only", {false, 0xA, 0, 0, 0}, {false, 0, 0, 0, 0}, false, false, false, false},
        {"4x8 top coded", {false, 8, 6, 0, 0}, {false, 0, 0, 0, 0}, false, false, true, false},
        {"4x4 bottom coded", {false, 2, 7, 0, 0}, {false, 0, 0, 0, 0}, false, false, false, true},
        {"8x4 has no inner vertical edge", {false, 0xF, 3, 0, 0}, {false, 0, 0, 0, 0}, true, true, false, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> store;
        PlaneView p = stripes(store, 16, 8, true);
        const LoopFilterBlockInfo info[2] = {c.a, c.b};
        loop_filter_block_vertical_edges(p, BlockGrid{info, 2, 1}, 0, 0, 5);
        for (uint32_t y = 0; y < 8; ++y) {
            const bool upper = y < 4;
            EXPECT_EQ(store[y * 16 + 7], (upper ? c.edge_upper : c.edge_lower) ? 18 : 20) << c.name << " row " << y;
            EXPECT_EQ(store[y * 16 + 8], (upper ? c.edge_upper : c.edge_lower) ? 12 : 10) << c.name << " row " << y;
            EXPECT_EQ(store[y * 16 + 3], (upper ? c.inner_upper : c.inner_lower) ? 12 : 10) << c.name << " row " << y;
        }
    }
}

TEST(Vc1LoopFilter, PBlockHorizontalEdges) {
    struct Case {
        const char* name;
        LoopFilterBlockInfo a, c;
        bool edge_left, edge_right, inner_left, inner_right;
    };
    const Case cases[] = {
        {"inter, same mv, nothing coded", {false, 0, 0, 3, 0}, {false, 0, 0, 3, 0}, false, false, false, false},
        {"different mv", {false, 0, 0, 3, 0}, {false, 0, 0, 2, 0}, true, true, false, false},
        {"intra", {true, 0xF, 0, 0, 0}, {false, 0, 0, 0, 0}, true, true, false, false},
        {"A bottom-left coded", {false, 2, 0, 0, 0}, {false, 0, 0, 0, 0}, true, false, false, false},
        {"below top-left coded", {false, 0, 0, 0, 0}, {false, 8, 0, 0, 0}, true, false, false, false},
        {"A bottom-right coded", {false, 1, 0, 0, 0}, {false, 0, 0, 0, 0}, false, true, false, false},
        {"below top-right coded", {false, 0, 0, 0, 0}, {false, 4, 0, 0, 0}, false, true, false, false},
        {"8x4 left coded", {false, 8, 3, 0, 0}, {false, 0, 0, 0, 0}, false, false, true, false},
        {"4x4 right coded", {false, 4, 7, 0, 0}, {false, 0, 0, 0, 0}, false, false, false, true},
        {"4x8 has no inner horizontal edge", {false, 0xC, 6, 0, 0}, {false, 0, 0, 0, 0}, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> store;
        PlaneView p = stripes(store, 8, 16, false);
        const LoopFilterBlockInfo info[2] = {c.a, c.c};
        loop_filter_block_horizontal_edges(p, BlockGrid{info, 1, 2}, 0, 0, 5);
        for (uint32_t x = 0; x < 8; ++x) {
            const bool left = x < 4;
            EXPECT_EQ(store[7 * 8 + x], (left ? c.edge_left : c.edge_right) ? 18 : 20) << c.name << " col " << x;
            EXPECT_EQ(store[3 * 8 + x], (left ? c.inner_left : c.inner_right) ? 12 : 10) << c.name << " col " << x;
        }
    }
}

// A block in the last partial rows: 4 to 7 rows give a 4-row edge, fewer give none.
TEST(Vc1LoopFilter, PartialLastBlockRow) {
    for (uint32_t h : {15u, 12u, 11u}) {
        std::vector<uint8_t> store;
        PlaneView p = stripes(store, 16, h, true);
        const LoopFilterBlockInfo info[4] = {{true, 0xF, 0, 0, 0}, {true, 0xF, 0, 0, 0}, {true, 0xF, 0, 0, 0},
                                             {true, 0xF, 0, 0, 0}};
        loop_filter_p_plane(p, BlockGrid{info, 2, 2}, 5);
        int filtered_rows = 0;
        for (uint32_t y = 8; y < h; ++y) filtered_rows += store[y * 16 + 7] == 18;
        EXPECT_EQ(filtered_rows, h >= 12 ? 4 : 0) << h;
        for (uint32_t y = 0; y < 8; ++y) EXPECT_EQ(store[y * 16 + 7], 18) << h;
    }
}

// The picture filter: every 8×8 edge inside the plane, none on its border, with segments that need
// four samples past the edge.
TEST(Vc1LoopFilter, PictureFilterEdges) {
    const struct {
        uint32_t w;
        std::vector<uint32_t> filtered_edges;
    } cases[] = {{24, {8, 16}}, {20, {8, 16}}, {19, {8}}, {8, {}}};
    for (const auto& c : cases) {
        std::vector<uint8_t> store;
        PlaneView p = stripes(store, c.w, 8, true);
        loop_filter_plane(p, 5);
        for (uint32_t x = 8; x < c.w; x += 8) {
            const bool want = std::find(c.filtered_edges.begin(), c.filtered_edges.end(), x) != c.filtered_edges.end();
            for (uint32_t y = 0; y < 8; ++y) EXPECT_EQ(store[y * c.w + x - 1], want ? 18 : 20) << c.w << " x " << x;
        }
        for (uint32_t y = 0; y < 8; ++y) EXPECT_EQ(store[y * c.w], 10) << c.w;  // the border
    }

    // The picture filter limited to one macroblock of a larger frame touches only its inside edges.
    YuvFrame frame = YuvFrame::make(32, 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) frame.y[y * 32 + x] = (x % 8) < 4 ? 10 : 20;
    loop_filter_picture(frame, 5, 1, 1);
    EXPECT_EQ(frame.y[0 * 32 + 7], 18);
    EXPECT_EQ(frame.y[0 * 32 + 15], 20);  // the macroblock's right border
    EXPECT_EQ(frame.y[20 * 32 + 7], 20);  // below the macroblock
}

// The fast segment filters (one, two or four segments of four pairs at once, along a row or down a
// column) against their plain twins: random lines near an edge (steps of every size
// with noise), every PQUANT, both directions, segments anywhere in a plane with room around them;
// the whole plane and the result are compared.
TEST(Vc1LoopFilter, FastSegmentMatchesPlainTwin) {
    std::mt19937 rng(31);
    for (int round = 0; round < 20000; ++round) {
        const uint32_t w = 16 + rng() % 24, h = 16 + rng() % 24;
        std::vector<uint8_t> base(size_t{w} * h);
        const int step = static_cast<int>(rng() % 80), level = static_cast<int>(rng() % 256), noise = 1 + static_cast<int>(rng() % 12);
        const bool vertical = rng() % 2;  // a vertical edge: pairs along rows of the plane
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const bool far = ((vertical ? x : y) % 8) >= 4;
                const int v = level + (far ? step : 0) + static_cast<int>(rng() % static_cast<unsigned>(noise));
                base[size_t{y} * w + x] = rng() % 50 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        const int pquant = rng() % 10 == 0 ? static_cast<int>(rng() % 200) - 50 : 1 + static_cast<int>(rng() % 31);
        const unsigned segments = 1u << (rng() % 3);  // one, a pair or four
        const uint32_t span = 4 * segments;
        size_t first;
        ptrdiff_t along, across;
        if (vertical) {  // four or eight rows, the edge left of column x
            const uint32_t x = 4 + rng() % (w - 7), y = rng() % (h - span + 1);
            first = size_t{y} * w + x, along = w, across = 1;
        } else {  // four or eight columns, the edge above row y
            const uint32_t x = rng() % (w - span + 1), y = 4 + rng() % (h - 7);
            first = size_t{y} * w + x, along = 1, across = w;
        }
        std::vector<uint8_t> fast = base, plain = base;
        unsigned f = 0, p = 0;
        switch (segments) {
        case 1:
            f = loop_filter_segment(fast, first, along, across, pquant);
            p = loop_filter_segment_plain(plain, first, along, across, pquant);
            break;
        case 2:
            f = loop_filter_segment_pair(fast, first, along, across, pquant);
            p = loop_filter_segment_pair_plain(plain, first, along, across, pquant);
            break;
        default:
            f = loop_filter_segment_quad(fast, first, along, across, pquant);
            p = loop_filter_segment_quad_plain(plain, first, along, across, pquant);
            break;
        }
        ASSERT_EQ(f, p) << "round " << round << " segments " << segments;
        ASSERT_EQ(fast, plain) << "round " << round << (vertical ? " vertical" : " horizontal") << " pquant " << pquant;
    }
}

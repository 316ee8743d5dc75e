/*
 * Checks the WMV2 decoder in layers: stream settings and header bits first, then whole pictures,
 * then motion compensation and edge filters on bare sample planes. The short byte arrays are bit
 * strings read from the top bit of the first byte, so expected values can be traced by hand.
 * Picture tests either go through Wmv2Decoder, which looks for the header and carries state
 * between objects, or pass a ready header candidate to a DecoderContext. Random tests use fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "na_wmv_player/wmv2.h"
#include "na_wmv_player/wmv2_loop_filter.h"
#include "na_wmv_player/wmv2_mc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace wmv_decoder;
using decoder::DecoderContext;
using wmv2::probe_wmv2_picture_header;
using wmv2::Wmv2Decoder;

// Takes ints so that the tests can write plain literals; the cast keeps the low eight bits of
// each.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(Wmv2Extradata, SetsFlagsAndSliceRows) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t height;
        bool mspel, abt, j, tlmv, mbrl, loop;
        uint64_t slice_rows;
    };
    // The third byte holds the flags from its top bit down: mspel, loop, abt, j, top-left vector,
    // per-macroblock tables. Its two low bits and the top bit of the fourth byte form the slice
    // count. For 0x01, 0x80 that is binary 011, so 3 slices; for 0xfd, 0x00 it is 010, so 2
    // slices, and 112 lines are 7 macroblock rows, 7 / 2 = 3 rows per slice.
    const Case cases[] = {
        {bytes({0xff, 0xff, 0xff}), 64, false, false, false, false, false, false, 4},  // too short
        {bytes({0, 0, 0x40, 0}), 64, false, false, false, false, false, true, 4},       // bit 17 only
        {bytes({0, 0, 0xBE, 0x00}), 64, true, true, true, true, true, false, 1},        // all flags, 4 slices
        {bytes({0, 0, 0x01, 0x80}), 32, false, false, false, false, false, false, 0},   // 3 slices, 2 rows
        {bytes({0xe8, 0xfa, 0xfd, 0x00}), 112, true, true, true, true, true, true, 3},  // a real stream's
    };
    for (const auto& c : cases) {
        // A new context per case starts with all flags off and one slice over the full height,
        // which is what the short and the zero-slice cases must still show: 64 / 16 = 4 rows.
        auto ctx = DecoderContext::make(64, c.height);
        ctx.apply_wmv2_extradata(c.data);
        EXPECT_EQ(ctx.wmv2_mspel, c.mspel);
        EXPECT_EQ(ctx.wmv2_abt, c.abt);
        EXPECT_EQ(ctx.wmv2_j_type, c.j);
        EXPECT_EQ(ctx.wmv2_top_left_mv, c.tlmv);
        EXPECT_EQ(ctx.wmv2_per_mb_rl, c.mbrl);
        EXPECT_EQ(ctx.wmv2_loop_filter, c.loop);
        EXPECT_EQ(ctx.wmv2_slice_rows, c.slice_rows);
    }
}

TEST(DecoderContextMake, SizesTheMacroblockGrid) {
    auto zero = DecoderContext::make(0, 0);
    EXPECT_EQ(zero.mb_width, 0u);
    // With no macroblock rows make still gives 1 row per slice, whereas a slice count larger than
    // the row count, set through the extradata, gives 0.
    EXPECT_EQ(zero.wmv2_slice_rows, 1u);
    EXPECT_TRUE(zero.wmv2_coded_block.empty());
    auto qcif = DecoderContext::make(176, 144);
    EXPECT_EQ(qcif.mb_width, 11u);
    EXPECT_EQ(qcif.mb_height, 9u);
    // Four luma blocks for each macroblock: 11 × 9 × 4 = 396.
    EXPECT_EQ(qcif.wmv2_coded_block.size(), 396u);
    // A partly covered macroblock counts as a whole one, so 8 samples round up to a width of 1.
    EXPECT_EQ(DecoderContext::make(8, 8).mb_width, 1u);
}

TEST(Wmv2Probe, FindsPictureStarts) {
    EXPECT_FALSE(probe_wmv2_picture_header({}, 4, 4));
    EXPECT_FALSE(probe_wmv2_picture_header(bytes({0x80}), 4, 4));  // P, quantiser 0
    EXPECT_FALSE(probe_wmv2_picture_header(bytes({0x00}), 4, 4));  // I needs two bytes
    // 0x87 is 1 00001 11: a P picture, quantiser 1, skip type 3, which flags whole columns. The
    // next four bits, 1111, mark all four columns as skipped. The reported offset 6 points at the
    // skip type, not behind it.
    auto all = probe_wmv2_picture_header(bytes({0x87, 0xF0}), 4, 4);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->p_picture);
    EXPECT_EQ(all->quantiser, 1);
    EXPECT_TRUE(all->all_skipped);
    EXPECT_EQ(all->bit_offset, 6u);
    EXPECT_FALSE(probe_wmv2_picture_header(bytes({0x87}), 4, 4));  // the column scan runs out
    // 0xE0 leaves the fourth column unflagged, so the header is valid but the picture is not a
    // plain repeat.
    auto some = probe_wmv2_picture_header(bytes({0x87, 0xE0}), 4, 4);
    ASSERT_TRUE(some);
    EXPECT_FALSE(some->all_skipped);
    auto intra = probe_wmv2_picture_header(bytes({0x00, 0x08}), 4, 4);
    ASSERT_TRUE(intra);
    EXPECT_FALSE(intra->p_picture);
    EXPECT_EQ(intra->quantiser, 1);
    EXPECT_EQ(intra->bit_offset, 13u);
}

TEST(Wmv2HeaderSearch, KeyObjectsTakeTheFirstIntraHeaderAndRememberIt) {
    auto d = Wmv2Decoder::create(64, 64, {});
    ASSERT_TRUE(d.ok());
    // An empty object is no error: it gives a null frame and leaves no offset behind.
    auto none = d.value().decode_frame({}, true);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), nullptr);
    EXPECT_FALSE(d.value().remembered_offset());
    auto r = d.value().decode_frame(bytes({0x84, 0x84, 0x84, 0x00, 0x08}), true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_NE(r.value(), nullptr);
    EXPECT_EQ(d.value().remembered_offset(), std::optional<uint64_t>(3));
    // An all-skipped P picture at the remembered offset wins and repeats the reference.
    auto again = d.value().decode_frame(bytes({0x00, 0x00, 0x00, 0x87, 0xF0}), false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(d.value().remembered_offset(), std::optional<uint64_t>(3));
}

TEST(Wmv2Picture, ReportsBrokenPHeaders) {
    struct Case {
        std::vector<uint8_t> data;
        const char* message;
    };
    // 48 × 48: 3 × 3 macroblocks. P picture, quantiser 1, then the skip type in bits 6-7.
    const Case cases[] = {
        {bytes({0x85, 0x00}), "WMV2: skip map truncated"},                     // type 1, 8 bits for 9
        {bytes({0x84, 0x00}), "WMV2: coded MB count exceeds remaining bits"},  // type 0, 8 bits for 9
        {bytes({0x86}), "WMV2: skip row flag missing"},
    };
    for (const auto& c : cases) {
        auto ctx = DecoderContext::make(48, 48);
        auto frame = YuvFrame::make(48, 48);
        // The candidate gives bit offset 6, quantiser 1, P picture, not all skipped. Decoding
        // resumes at the skip type, so after its two bits a two-byte object has 8 bits left for 9
        // macroblocks, and the one-byte object has none for the first row flag.
        decoder::Wmv2HeaderCandidate cand{6, 1, true, false};
        auto r = ctx.decode_wmv2_picture(c.data, cand, 48, 48, frame);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // A picture that fails must not become the reference for later ones.
        EXPECT_FALSE(ctx.wmv2_reference.has_value());
    }
}

TEST(Wmv2Picture, JTypePicturesAreRefused) {
    // 0x10 in the third byte is the J-type flag of the stream settings.
    auto d = Wmv2Decoder::create(32, 32, bytes({0, 0, 0x10, 0}));  // J-type allowed
    ASSERT_TRUE(d.ok());
    // I picture, quantiser 1, J-type flag 1.
    auto r = d.value().decode_frame(bytes({0x00, 0x0C, 0x00}), true);
    ASSERT_FALSE(r.ok());
    // The kind matters here: the header is well formed, so the failure is reported as an
    // unsupported feature and not as broken data.
    EXPECT_EQ(r.error().kind(), DecoderError::Kind::Unsupported);
}

TEST(Wmv2Picture, IntraPictureWithoutMacroblocksKeepsTheFrame) {
    auto ctx = DecoderContext::make(32, 32);
    auto frame = YuvFrame::make(32, 32);
    // The header ends at bit 13 with quantiser 4, the top five bits of 0x20, leaving three bits
    // and no room for macroblock data. Decoding still succeeds and stores a reference whose luma
    // is 16 throughout.
    decoder::Wmv2HeaderCandidate cand{13, 4, false, false};
    ASSERT_TRUE(ctx.decode_wmv2_picture(bytes({0x00, 0x20}), cand, 32, 32, frame).ok());
    ASSERT_TRUE(ctx.wmv2_reference.has_value());
    EXPECT_EQ(ctx.wmv2_reference->y, std::vector<uint8_t>(32 * 32, 16));
}

TEST(Wmv2Sizes, RefusesOversizedPictures) {
    // 4097 × 16 has few samples, so this refusal comes from the side length. 4096 × 2048 has twice
    // the area of the 2048 × 2048 accepted below.
    EXPECT_FALSE(Wmv2Decoder::create(4097, 16, {}).ok());
    EXPECT_FALSE(Wmv2Decoder::create(4096, 2048, {}).ok());
    auto r = Wmv2Decoder::create(5000, 5000, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "video size 5000x5000 exceeds decoder limit");
    EXPECT_TRUE(Wmv2Decoder::create(2048, 2048, {}).ok());
}

// Builds a reference in which horizontal luma neighbours differ by 3. Their sum is odd, so the two
// rounding modes give different averages. At 32 × 32 luma reaches 31 × 3 + 31 = 124 and does not
// wrap; chroma does wrap.
YuvFrame ramp(uint32_t w, uint32_t h) {
    auto f = YuvFrame::make(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f.y[y * w + x] = static_cast<uint8_t>(x * 3 + y);
    for (size_t i = 0; i < f.u.size(); ++i) f.u[i] = static_cast<uint8_t>(i * 7), f.v[i] = static_cast<uint8_t>(i * 5);
    return f;
}

TEST(Wmv2MotionCompensation, ZeroVectorCopiesAndHalfPelAverages) {
    const auto ref = ramp(32, 32);
    auto dst = YuvFrame::make(32, 32);
    // The arguments after the frames are macroblock row and column, then the vector in half
    // samples. Row 1, column 1 covers luma 16 to 31 and chroma 8 to 15 in both directions.
    wmv2_mc::mc_wmv2_mb(dst, ref, 1, 1, 0, 0, false);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) ASSERT_EQ(dst.y[y * 32 + x], ref.y[y * 32 + x]);
    for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) ASSERT_EQ(dst.u[y * 16 + x], ref.u[y * 16 + x]);
    // Horizontal half-pel: (A + B + 1) >> 1, and without rounding (A + B) >> 1.
    wmv2_mc::mc_wmv2_mb(dst, ref, 0, 0, 1, 0, false);
    // The samples are 0 and 3: (0 + 3 + 1) >> 1 = 2 with rounding, and 3 >> 1 = 1 without.
    EXPECT_EQ(dst.y[0], (ref.y[0] + ref.y[1] + 1) >> 1);
    wmv2_mc::mc_wmv2_mb(dst, ref, 0, 0, 1, 0, true);
    EXPECT_EQ(dst.y[0], (ref.y[0] + ref.y[1]) >> 1);
    // Left of the picture the reference repeats its first column.
    wmv2_mc::mc_wmv2_mb(dst, ref, 0, 0, -3, 0, false);
    // A vector of -3 is 1.5 samples to the left, so both averaged positions, -2 and -1, lie
    // outside and take column 0.
    EXPECT_EQ(dst.y[0], ref.y[0]);
}

TEST(Wmv2MotionCompensation, MspelKeepsFlatAreasFlatEverywhere) {
    auto ref = YuvFrame::make(48, 32);
    std::fill(ref.y.begin(), ref.y.end(), 100);
    std::fill(ref.u.begin(), ref.u.end(), 60);
    for (int mx : {-63, -1, 0, 1, 2, 3, 31, 63})
        for (int my : {-63, 1, 0, 5})
            for (int hs : {0, 1}) {
                auto dst = YuvFrame::make(48, 32);
                // Row 1, column 2 is the bottom right macroblock of a 48 × 32 picture, so large
                // positive vectors read well past both edges. On flat input any filter whose
                // weights do not add up to one, or any read outside the clamped picture, would
                // change the value.
                wmv2_mc::mc_wmv2_mspel(dst, ref, 1, 2, mx, my, hs, false);
                for (int y = 16; y < 32; ++y)
                    for (int x = 32; x < 48; ++x) ASSERT_EQ(dst.y[y * 48 + x], 100) << mx << "," << my;
                ASSERT_EQ(dst.u[8 * 24 + 16], 60);
            }
}

// The fast predictions (VC-1 kernels on the reference or on a clamped window) against their plain
// twins: random pictures of random sizes (multiples of 16 or not, down to 2 × 2), every macroblock
// position including those past the edges, vectors within and beyond ±63, both half-shift and
// rounding values. Whole destination frames are compared, so a sample written outside the
// macroblock's area shows as well as a wrong one.
TEST(Wmv2MotionCompensation, FastPredictionsMatchPlainTwins) {
    std::mt19937 rng(2026);
    auto random_frame = [&](uint32_t w, uint32_t h) {
        YuvFrame f = YuvFrame::make(w, h);
        // About one sample in eight is forced to 0 or 255, because those extremes make the
        // interpolation overshoot and exercise the clamping.
        for (auto* p : {&f.y, &f.u, &f.v})
            for (auto& v : *p) v = static_cast<uint8_t>(rng() % 8 == 0 ? (rng() % 2) * 255 : rng());
        return f;
    };
    for (int round = 0; round < 3000; ++round) {
        // Three quarters of the widths and heights are multiples of 16; the others run from 2 to
        // 41.
        const uint32_t w = rng() % 4 == 0 ? 2 + rng() % 40 : 16 * (1 + rng() % 4), h = rng() % 4 == 0 ? 2 + rng() % 40 : 16 * (1 + rng() % 3);
        const YuvFrame ref = random_frame(w, h);
        const YuvFrame start = random_frame(w, h);
        // The range has one row and one column more than the picture: a height of 48 gives rows 0
        // to 3, and row 3 lies wholly below it.
        const uint32_t row = rng() % ((h + 15) / 16 + 1), col = rng() % ((w + 15) / 16 + 1);
        const int range = rng() % 4 == 0 ? 200 : 64;
        // The remainder is unsigned, so it is cast before the subtraction; the results run from
        // -64 to 63 or from -200 to 199.
        const int mx = static_cast<int>(rng() % (2 * range)) - range, my = static_cast<int>(rng() % (2 * range)) - range;
        const int hshift = static_cast<int>(rng() % 2);
        const bool no_rounding = rng() % 2;
        // Both copies start from the same random content, so a sample that only one routine
        // writes, or only one leaves alone, shows up as a difference.
        YuvFrame fast = start, plain = start;
        if (rng() % 2) {
            wmv2_mc::mc_wmv2_mspel(fast, ref, row, col, mx, my, hshift, no_rounding);
            wmv2_mc::mc_wmv2_mspel_plain(plain, ref, row, col, mx, my, hshift, no_rounding);
        } else {
            wmv2_mc::mc_wmv2_mb(fast, ref, row, col, mx, my, no_rounding);
            wmv2_mc::mc_wmv2_mb_plain(plain, ref, row, col, mx, my, no_rounding);
        }
        ASSERT_EQ(fast.y, plain.y) << "round " << round << " " << w << "x" << h << " mb " << row << "," << col << " mv " << mx << ","
                                   << my << " hshift " << hshift << " no_rounding " << no_rounding;
        ASSERT_EQ(fast.u, plain.u) << "round " << round;
        ASSERT_EQ(fast.v, plain.v) << "round " << round;
    }
}

// The fast edge filters (eight positions at once) against their plain twins: random planes with
// steps of every size and noise, every quantiser, edges anywhere including where the plain form
// stops at the plane's end; the whole plane is compared.
TEST(Wmv2LoopFilter, FastEdgesMatchPlainTwins) {
    std::mt19937 rng(505);
    for (int round = 0; round < 20000; ++round) {
        const size_t stride = 4 + rng() % 28, rows = 4 + rng() % 20;
        std::vector<uint8_t> base(stride * rows);
        const int level = static_cast<int>(rng() % 256), step = static_cast<int>(rng() % 60) - 30;
        for (size_t i = 0; i < base.size(); ++i) {
            // Alternating samples differ by step, with noise of 0 to 6 on top. An even stride
            // turns this into vertical stripes, an odd one into a checkerboard, so steps occur
            // across both kinds of edge.
            const int v = level + (i % 2 ? step : 0) + static_cast<int>(rng() % 7);
            base[i] = rng() % 40 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
        const int q = static_cast<int>(rng() % 40);
        // The edge may fall anywhere, also where too few samples lie before it or fewer than eight
        // positions follow.
        const size_t at = rng() % base.size();
        const bool vertical = rng() % 2;
        std::vector<uint8_t> fast = base, plain = base;
        if (vertical) {
            wmv2_loop_filter::filter_vertical_edge(fast, at, stride, q);
            wmv2_loop_filter::filter_vertical_edge_plain(plain, at, stride, q);
        } else {
            wmv2_loop_filter::filter_horizontal_edge(fast, at, stride, q);
            wmv2_loop_filter::filter_horizontal_edge_plain(plain, at, stride, q);
        }
        ASSERT_EQ(fast, plain) << "round " << round << (vertical ? " vertical" : " horizontal") << " at " << at << " stride "
                               << stride << " q " << q;
    }
}

TEST(Wmv2LoopFilter, SmoothsSmallStepsAndKeepsLargeOnes) {
    struct Case {
        int left, right, q;
        int p0, p1, p2, p3;  // the two samples on each side of the edge afterwards
    };
    // In the first case the inner samples move by 3 and the outer ones by 1, so the step at the
    // edge falls from 8 to 2. In the second they move by 4 and 2, and it falls from 12 to 4. A
    // step of 100, or a quantiser of 0, changes nothing.
    const Case cases[] = {
        {100, 108, 8, 101, 103, 105, 107},  // strength 4: a small step is halved
        {100, 112, 8, 102, 104, 108, 110},  // on the ramp down: the correction shrinks again
        {100, 200, 8, 100, 100, 200, 200},  // an edge of the picture: untouched
        {100, 200, 0, 100, 100, 200, 200},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plane(16 * 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) plane[y * 16 + x] = static_cast<uint8_t>(x < 8 ? c.left : c.right);
        auto vertical = plane;
        // The position is the first sample after the edge: index 8 in a row of 16 lies just right
        // of it.
        wmv2_loop_filter::filter_vertical_edge(vertical, 8, 16, c.q);
        for (int y = 0; y < 8; ++y) {
            EXPECT_EQ(vertical[y * 16 + 6], c.p0);
            EXPECT_EQ(vertical[y * 16 + 7], c.p1);
            EXPECT_EQ(vertical[y * 16 + 8], c.p2);
            EXPECT_EQ(vertical[y * 16 + 9], c.p3);
            // The third sample from the edge must stay as it was, since the filter reaches two
            // samples to each side.
            EXPECT_EQ(vertical[y * 16 + 5], c.left);
        }
        // The same step across a horizontal edge.
        std::vector<uint8_t> column(8 * 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x) column[y * 8 + x] = static_cast<uint8_t>(y < 8 ? c.left : c.right);
        // Here the first sample after the edge is the start of row 8, with a stride of 8.
        wmv2_loop_filter::filter_horizontal_edge(column, 8 * 8, 8, c.q);
        EXPECT_EQ(column[6 * 8 + 3], c.p0);
        EXPECT_EQ(column[9 * 8 + 3], c.p3);
    }
}

// Arbitrary bytes never crash the decoder, whatever the stream settings.
TEST(Wmv2Robustness, RandomObjectsGiveValuesOnly) {
    std::mt19937 rng(1234);
    // The settings are all flags with 1 slice, no flags with a slice count of 0, and all but the
    // loop filter with 7 slices. At 40 lines there are 3 macroblock rows, so 7 slices give 0 rows
    // per slice.
    for (const auto& extradata : {bytes({0, 0, 0xFC, 0x80}), bytes({0, 0, 0, 0}), bytes({0, 0, 0xBF, 0xC0})}) {
        // One decoder takes all 300 objects, so whatever an object leaves behind, even a failed
        // one, is what the next starts from.
        auto d = Wmv2Decoder::create(48, 40, extradata);
        ASSERT_TRUE(d.ok());
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> obj(rng() % 200);
            for (auto& b : obj) b = static_cast<uint8_t>(rng());
            auto r = d.value().decode_frame(obj, i % 7 == 0);
            // Errors and null frames are both accepted; a returned frame must have the requested
            // size, not one rounded up to whole macroblocks.
            if (r.ok() && r.value()) {
                ASSERT_EQ(r.value()->y.size(), 48u * 40);
                ASSERT_EQ(r.value()->u.size(), 48u * 40 / 4);
            }
        }
    }
}

}  // namespace

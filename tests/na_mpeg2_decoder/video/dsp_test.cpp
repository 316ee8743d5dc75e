// The pixel arithmetic: IDCT, block prediction, RGBA conversion, and the code tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "na_mpeg2_decoder/convert.h"
#include "na_mpeg2_decoder/mpeg_tables.h"
#include "na_mpeg2_decoder/video/idct.h"
#include "na_mpeg2_decoder/video/videodsp.h"
#include "na_mpeg2_decoder/video/vlctables.h"

using namespace na_mpeg2_decoder;
using namespace na_mpeg2_decoder::video;

namespace {

// The transform written out plainly, every product computed in 64 bits and the sums taken modulo
// 2^32 as a 32-bit machine does: the twin of the optimised IDCT.
void reference_idct(int16_t b[64]) {
    // Cosine factors scaled by 2^14 and indexed by frequency. W[0] is not read, because
    // coefficient 0 uses W[4]. W[4] is 16383, one below the exact 16384, and that must stay: a
    // changed factor shifts rounding and breaks the bit-exact comparison with idct.
    const int64_t W[8] = {0, 22725, 21407, 19266, 16383, 12873, 8867, 4520};
    // One 8-point transform, in place, over values that lie step apart: 1 walks along a row, 8
    // down a column. The inputs are copied to r first because every output depends on several of
    // them.
    auto pass = [&](int16_t* v, int step, int64_t round, int shift) {
        int64_t r[8];
        for (int i = 0; i < 8; ++i) r[i] = v[i * step];
        const int64_t a0 = W[4] * r[0] + W[2] * r[2] + W[4] * r[4] + W[6] * r[6] + round;
        const int64_t a1 = W[4] * r[0] + W[6] * r[2] - W[4] * r[4] - W[2] * r[6] + round;
        const int64_t a2 = W[4] * r[0] - W[6] * r[2] - W[4] * r[4] + W[2] * r[6] + round;
        const int64_t a3 = W[4] * r[0] - W[2] * r[2] + W[4] * r[4] - W[6] * r[6] + round;
        const int64_t b0 = W[1] * r[1] + W[3] * r[3] + W[5] * r[5] + W[7] * r[7];
        const int64_t b1 = W[3] * r[1] - W[7] * r[3] - W[1] * r[5] - W[5] * r[7];
        const int64_t b2 = W[5] * r[1] - W[1] * r[3] + W[7] * r[5] + W[3] * r[7];
        const int64_t b3 = W[7] * r[1] - W[5] * r[3] + W[3] * r[5] - W[1] * r[7];
        // The even coefficients give a0 to a3 and the odd ones b0 to b3. Outputs n and 7 - n share
        // the same pair, once added and once subtracted, so the second half mirrors the first.
        const int64_t out[8] = {a0 + b0, a1 + b1, a2 + b2, a3 + b3, a3 - b3, a2 - b2, a1 - b1, a0 - b0};
        // The 64-bit sum is cut to 32 bits before the shift, so an overflow wraps as it would in
        // 32-bit registers. Shifting first would keep the high bits and give other results for
        // extreme input. The cast to int16_t then wraps once more.
        for (int i = 0; i < 8; ++i) v[i * step] = static_cast<int16_t>(static_cast<int32_t>(out[i]) >> shift);
    };
    // Rows go first, then columns, and the order matters because each pass rounds. 1024 is half of
    // 2^11, but 524256 is 32 less than half of 2^20 and equals 32 * 16383, so it acts like adding
    // 32 to the first coefficient of the column.
    for (int r = 0; r < 8; ++r) pass(b + 8 * r, 1, 1024, 11);
    for (int c = 0; c < 8; ++c) pass(b + c, 8, 524256, 20);
}

TEST(Idct, DcOnlyBlockOfEightPutsOnes) {
    // Only the first coefficient is set. By the plain arithmetic above, the row pass gives (16383
    // * 8 + 1024) >> 11 = 64 across row 0, and the column pass (16383 * 64 + 524256) >> 20 = 1
    // everywhere.
    int16_t block[64] = {8};
    uint8_t out[8 * 10];
    std::fill(std::begin(out), std::end(out), 77);
    // Output starts one row in, so the block covers bytes 8 to 71 and an overrun by a row in
    // either direction lands in the 77s.
    idct_put(out + 8, 8, block);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 77) << "guard row";
    for (int i = 8; i < 72; ++i) EXPECT_EQ(out[i], 1);
    for (int i = 72; i < 80; ++i) EXPECT_EQ(out[i], 77) << "guard row";
}

TEST(Idct, MatchesThePlainTransformOnRandomBlocks) {
    // A fixed seed makes the sequence repeat from run to run, so a failing iteration number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        int16_t a[64] = {}, b[64];
        // Density 0 leaves the block all zero, 1 fills about a quarter of the coefficients, 2
        // about half and 3 all of them, with values from -2048 to 2047.
        const int density = iter % 4;  // sparse rows exercise the skipped products
        for (int i = 0; i < 64; ++i)
            if (density == 3 || rng() % 4 < static_cast<unsigned>(density)) a[i] = static_cast<int16_t>(int(rng() % 4096) - 2048);
        // The comma keeps both actions under the if. At most the first four coefficients of row 0
        // survive, plus one at row 1, column 1, so row 0 has an empty right half and six rows are
        // entirely zero.
        if (iter % 5 == 0) std::fill(a + 4, a + 64, 0), a[9] = 40;
        std::copy(a, a + 64, b);
        idct(a);
        reference_idct(b);
        ASSERT_TRUE(std::equal(a, a + 64, b)) << "iteration " << iter;
    }
}

// The vector transform against its plain twin over the whole 16-bit range (damaged streams reach
// values a valid one never does), sparse and dense, in place, written and added, with guard samples.
TEST(Idct, VectorFormsMatchTheirPlainTwins) {
    std::mt19937 rng(23);
    for (int iter = 0; iter < 3000; ++iter) {
        int16_t a[64] = {};
        const int kind = iter % 4;  // 0 DC only, 1 sparse, 2 dense in the coded range, 3 dense extreme
        for (int i = 0; i < 64; ++i) {
            if (kind == 0 && i > 0) break;
            if (kind == 1 && rng() % 8) continue;
            // The extreme kind keeps the low 16 bits of the generator, which can be any int16_t
            // value. The other kinds stay within -2048 to 2047.
            a[i] = kind == 3 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(int(rng() % 4096) - 2048);
        }
        int16_t fast[64], plain[64];
        std::copy(a, a + 64, fast);
        std::copy(a, a + 64, plain);
        idct(fast);
        idct_plain(plain);
        ASSERT_TRUE(std::equal(fast, fast + 64, plain)) << "iteration " << iter;

        constexpr int kStride = 12;  // 8 samples and 4 guard samples per line, a guard line above and below
        std::vector<uint8_t> put_fast(kStride * 10), put_plain;
        for (auto& v : put_fast) v = static_cast<uint8_t>(rng());
        put_plain = put_fast;
        // Copied before any transform writes, so all four buffers start with the same bytes.
        std::vector<uint8_t> add_fast = put_fast, add_plain = put_fast;
        // The in-place calls have overwritten both blocks, so the coefficients are restored here,
        // and again before the add calls. Each form thus starts from the same input whatever the
        // previous call did to its block.
        std::copy(a, a + 64, fast);
        std::copy(a, a + 64, plain);
        idct_put(put_fast.data() + kStride + 2, kStride, fast);
        idct_put_plain(put_plain.data() + kStride + 2, kStride, plain);
        ASSERT_EQ(put_fast, put_plain) << "put, iteration " << iter;
        std::copy(a, a + 64, fast);
        std::copy(a, a + 64, plain);
        idct_add(add_fast.data() + kStride + 2, kStride, fast);
        idct_add_plain(add_plain.data() + kStride + 2, kStride, plain);
        ASSERT_EQ(add_fast, add_plain) << "add, iteration " << iter;
    }
}

// The one-value forms for blocks with only a first coefficient (and with the last one 1, as
// mismatch control leaves it) against the whole transform, over the whole 16-bit range, written and
// added, with guard samples.
TEST(Idct, DcFormsMatchTheWholeTransform) {
    std::mt19937 rng(31);
    constexpr int kStride = 12;
    // The first 4096 iterations step through -2048 to 2047 in order, and the remaining 1904 draw
    // from the full 16-bit range.
    for (int iter = 0; iter < 6000; ++iter) {
        // Every coefficient a stream can hold, then values only a damaged one would.
        const int16_t value = iter < 4096 ? static_cast<int16_t>(iter - 2048) : static_cast<int16_t>(rng());
        std::vector<uint8_t> before(kStride * 10);
        for (auto& v : before) v = static_cast<uint8_t>(rng());
        for (const bool add : {false, true}) {
            for (const bool mismatch : {false, true}) {
                std::vector<uint8_t> fast = before, plain = before;
                // The fast forms receive just the value, while the plain twin needs the whole
                // block that the value stands for. It is rebuilt for each combination, so nothing
                // a previous call left in it carries over.
                int16_t block[64] = {value};
                block[63] = mismatch ? 1 : 0;
                uint8_t* f = fast.data() + kStride + 2;
                if (add) {
                    mismatch ? idct_dc_mismatch_add(f, kStride, value) : idct_dc_add(f, kStride, value);
                    idct_add_plain(plain.data() + kStride + 2, kStride, block);
                } else {
                    mismatch ? idct_dc_mismatch_put(f, kStride, value) : idct_dc_put(f, kStride, value);
                    idct_put_plain(plain.data() + kStride + 2, kStride, block);
                }
                ASSERT_EQ(fast, plain) << (add ? "add" : "put") << (mismatch ? " with the last 1" : "") << " of " << value;
            }
        }
    }
}

TEST(Idct, AddOfZerosKeepsThePredictionAndClamps) {
    int16_t zeros[64] = {};
    uint8_t plane[64];
    for (int i = 0; i < 64; ++i) plane[i] = static_cast<uint8_t>(i * 4);
    uint8_t copy[64];
    std::copy(plane, plane + 64, copy);
    // Zero coefficients must add exactly nothing: both rounding terms shift down to 0, as 1024 >>
    // 11 and 524256 >> 20.
    idct_add(plane, 8, zeros);
    EXPECT_TRUE(std::equal(plane, plane + 64, copy));
    // In the plain arithmetic 2047 becomes 16375 after the rows and 256 after the columns, so even
    // the sample that was 0 exceeds 255 and must clamp rather than wrap to 0.
    int16_t dc[64] = {2047};
    idct_add(plane, 8, dc);
    for (uint8_t v : plane) EXPECT_EQ(v, 255);
    // -2048 becomes -16383 and then -256, which must clamp to 0 when written without a prediction.
    int16_t neg[64] = {-2048};
    idct_put(plane, 8, neg);
    for (uint8_t v : plane) EXPECT_EQ(v, 0);
}

TEST(BlockPrediction, HalfSampleRulesAndAveraging) {
    // The reference is a 2x2 plane: a at the position itself, b to its right, c below and d
    // diagonal. Bit 0 of half asks for the horizontal half sample and bit 1 for the vertical one.
    // The 9s mark samples that must not influence the result, and dst is what the destination
    // holds beforehand, which counts only when average is set.
    struct Case {
        uint8_t a, b, c, d;
        unsigned half;
        bool average;
        uint8_t dst;
        uint8_t expected;
    };
    const Case cases[] = {
        {1, 2, 9, 9, 1, false, 0, 2},  // (1 + 2 + 1) >> 1
        {1, 2, 2, 2, 3, false, 0, 2},  // (1 + 2 + 2 + 2 + 2) >> 2
        {1, 9, 4, 9, 2, false, 0, 3},  // (1 + 4 + 1) >> 1
        {3, 9, 9, 9, 0, true, 4, 4},   // (3 + 4 + 1) >> 1
        {5, 9, 9, 9, 0, false, 200, 5},
    };
    for (const auto& c : cases) {
        const uint8_t ref[4] = {c.a, c.b, c.c, c.d};
        PlaneView view{ref, 2, 2, 2};
        uint8_t scratch[kScratchSize];
        uint8_t dst = c.dst;
        predict_block(&dst, 1, view, 0, 0, 1, 1, c.half, c.average, scratch);
        EXPECT_EQ(dst, c.expected) << int(c.a) << " " << int(c.b) << " half " << c.half;
    }
}

TEST(BlockPrediction, VectorsOutsideThePictureRepeatItsEdges) {
    // The value tells the column by x and the row's parity by the 100, so a wrong column or a row
    // off by one shows up. The largest value is 131, which fits a byte.
    std::vector<uint8_t> ref(32 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ref[y * 32 + x] = static_cast<uint8_t>(x + 100 * (y & 1));
    PlaneView view{ref.data(), 32, 32, 32};
    uint8_t scratch[kScratchSize];
    std::vector<uint8_t> dst(16 * 16 + 16, 0xEE);
    // Columns -20 to -5 all lie left of the picture, so each output row repeats column 0 of its
    // source row. Output row 0 reads row 3 and is 100 throughout, row 1 reads row 4 and is 0.
    predict_block(dst.data(), 16, view, -20, 3, 16, 16, 0, false, scratch);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(dst[y * 16 + x], ref[(y + 3) * 32]) << x << "," << y;
    for (int i = 256; i < 272; ++i) EXPECT_EQ(dst[i], 0xEE) << "guard";
    // Below and right of the picture: the last row and column.
    predict_block(dst.data(), 16, view, 40, 40, 16, 16, 3, false, scratch);
    // With both half-sample bits set, all four inputs are the corner sample 131, and (4 * 131 + 2)
    // >> 2 is 131 again, so interpolation must not alter a repeated edge.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(dst[i], ref[31 * 32 + 31]);
}

// The in-place prediction against its plain twin: random planes and frame or field views, vectors
// inside, across and outside the edges, every block size and half-sample case, written and averaged,
// with guard samples around the destination block.
TEST(BlockPrediction, FastPathMatchesThePlainTwin) {
    std::mt19937 rng(11);
    constexpr int kGuard = 4;
    for (int iter = 0; iter < 4000; ++iter) {
        const int pw = 16 + static_cast<int>(rng() % 4) * 16, ph = 16 + static_cast<int>(rng() % 3) * 16;
        std::vector<uint8_t> plane(static_cast<size_t>(pw * ph));
        for (auto& v : plane) v = static_cast<uint8_t>(rng());
        const int field = static_cast<int>(rng() % 3) - 1;  // -1 frame, 0 top, 1 bottom
        PlaneView view{plane.data() + (field > 0 ? pw : 0), field < 0 ? pw : 2 * pw, pw, field < 0 ? ph : ph / 2};
        const int w = rng() % 2 ? 16 : 8;
        const int h = (rng() % 3 == 0) ? 4 : (rng() % 2 ? 8 : 16);
        // The start ranges from -6 to pw + 1, and likewise vertically, so blocks begin before the
        // edge, inside, or just beyond the far side.
        const int sx = static_cast<int>(rng() % static_cast<unsigned>(pw + 8)) - 6;
        const int sy = static_cast<int>(rng() % static_cast<unsigned>(view.height + 8)) - 6;
        const unsigned half = rng() % 4;
        const bool average = rng() % 2;
        const int ds = w + 2 * kGuard;
        std::vector<uint8_t> fast(static_cast<size_t>(ds * (h + 2 * kGuard)));
        for (auto& v : fast) v = static_cast<uint8_t>(rng());
        // The destination is duplicated after the random fill, because averaging reads it and both
        // versions must see the same old samples.
        std::vector<uint8_t> plain = fast;
        uint8_t scratch[kScratchSize];
        const size_t at = static_cast<size_t>(kGuard * ds + kGuard);
        predict_block(fast.data() + at, ds, view, sx, sy, w, h, half, average, scratch);
        predict_block_plain(plain.data() + at, ds, view, sx, sy, w, h, half, average, scratch);
        ASSERT_EQ(fast, plain) << "iteration " << iter << ": " << w << "x" << h << " at " << sx << "," << sy << " half "
                               << half << " average " << average << " field " << field;
    }
}

TEST(RgbaConversion, LimitedRangeLevels) {
    struct Case {
        uint8_t y, u, v;
        uint8_t r, g, b;
    };
    // With luma term 298 * y - 4640, which is 298 * (y - 16) + 128, 16 gives 128 >> 8 = 0 and 235
    // gives 65390 >> 8 = 255. Luma 0 and 255 fall outside that range and must clamp. For the red
    // case, 19498 + 409 * 112 = 65306, and 65306 >> 8 is 255.
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},
        {81, 90, 240, 255, 0, 0},  // BT.601 red
        {255, 128, 128, 255, 255, 255},
    };
    for (const auto& c : cases) {
        MpegPicture p = MpegPicture::alloc(16, 16, 0);
        std::fill(p.y.begin(), p.y.end(), c.y);
        std::fill(p.u.begin(), p.u.end(), c.u);
        std::fill(p.v.begin(), p.v.end(), c.v);
        std::vector<uint8_t> rgba(16 * 16 * 4);
        ASSERT_TRUE(convert::picture_to_rgba(p, rgba));
        EXPECT_EQ(rgba[0], c.r) << int(c.y);
        EXPECT_EQ(rgba[1], c.g) << int(c.y);
        EXPECT_EQ(rgba[2], c.b) << int(c.y);
        EXPECT_EQ(rgba[3], 255);
    }
}

TEST(RgbaConversion, ChromaRowsFollowTheFormat) {
    for (uint8_t chroma : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        MpegPicture p = MpegPicture::alloc(16, 16, chroma);
        std::fill(p.y.begin(), p.y.end(), 128);
        // The row count comes from the allocated plane, so the ramp of 8 per row fits whichever
        // chroma height the format has.
        const size_t rows = p.u.size() / p.u_stride;
        for (size_t r = 0; r < rows; ++r)
            std::fill(p.v.begin() + r * p.v_stride, p.v.begin() + (r + 1) * p.v_stride, static_cast<uint8_t>(r * 8));
        std::vector<uint8_t> rgba(16 * 16 * 4);
        ASSERT_TRUE(convert::picture_to_rgba(p, rgba));
        // Format 0 shares one chroma row between two luma rows, the others have one for each.
        const size_t per_row = chroma == 0 ? 2 : 1;
        for (size_t y = 0; y < 16; ++y) {
            // Row 14 shows the difference: in format 0 it uses chroma row 7, so v is -72 and red
            // is (33504 - 29448) >> 8 = 15. In the other formats it uses row 14, so v is -16 and
            // red is 105. Red does not depend on u, which is why that plane is not filled.
            const int c = 298 * 128 - 4640, v = static_cast<int>((y / per_row) * 8) - 128;
            const int expected_r = std::clamp((c + 409 * v) >> 8, 0, 255);
            EXPECT_EQ(rgba[y * 64], expected_r) << "chroma " << int(chroma) << " row " << y;
        }
    }
    MpegPicture p = MpegPicture::alloc(16, 16, 0);
    // One byte too few must be refused, and the first byte must still hold its 9 afterwards.
    std::vector<uint8_t> short_buffer(16 * 16 * 4 - 1, 9);
    EXPECT_FALSE(convert::picture_to_rgba(p, short_buffer));
    EXPECT_EQ(short_buffer[0], 9);
}

// Every code of every table decodes to its own symbol and length, whatever bits follow it.
// The one-look DCT read against its twin (read, then read_bit for the sign of a run/level code) over
// random bit strings, sparse ones included so that invalid codes and sub-tables come up, to the
// end of the data and past it.
TEST(VlcTables, SignedDctReadMatchesReadThenSignBit) {
    const VlcTables& t = vlc_tables();
    std::mt19937 rng(5);
    for (int iter = 0; iter < 2000; ++iter) {
        std::vector<uint8_t> bytes(1 + rng() % 24);
        const unsigned sparse = rng() % 4;
        // Sparse 0 keeps evenly random bits, 1 leaves about a quarter of them set, and 2 or 3
        // about an eighth. Long runs of zeros lead to the longer codes and to bit patterns that
        // are no code.
        for (auto& b : bytes) b = static_cast<uint8_t>(sparse ? rng() & rng() & (sparse > 1 ? rng() : 0xFF) : rng());
        for (const DctVlc* dct : {&t.dct_zero, &t.dct_one}) {
            BitReader fast = reader_over(bytes), plain = reader_over(bytes);
            // Reading goes on until 32 bits past the end, so behaviour beyond the data is compared
            // too. The step limit bounds the loop.
            for (int step = 0; step < 200 && plain.bits_left_signed() > -32; ++step) {
                bool negative = false;
                const DctEntry a = dct->read_signed(fast, negative);
                const DctEntry b = dct->read(plain);
                ASSERT_EQ(a.level, b.level) << iter << "/" << step;
                ASSERT_EQ(a.run1, b.run1) << iter << "/" << step;
                // A sign bit follows run/level codes but not the escape, whose run1 is 65, nor the
                // end of block. Reading one there would put the plain reader a bit ahead. The bits
                // after an escape are not parsed as its payload but simply decoded as the next
                // code.
                if (b.run1 != 65 && b.level != kDctEob) {
                    ASSERT_EQ(negative, plain.read_bit() != 0) << iter << "/" << step;
                }
                ASSERT_EQ(fast.position(), plain.position()) << iter << "/" << step;
                // An invalid code leaves the position where it was, so going on would compare the
                // same bits until the step limit.
                if (b.level == kDctInvalid) break;  // nothing was skipped
            }
        }
    }
}

// The common-code read against read_signed over random bit strings (sparse ones bring long codes,
// escapes and invalid codes): either it reads the same code, sign and bits, or it reads nothing and
// says so, and read_signed takes the code.
TEST(VlcTables, ShortDctReadMatchesTheSignedRead) {
    const VlcTables& t = vlc_tables();
    std::mt19937 rng(9);
    int short_codes = 0, long_codes = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        std::vector<uint8_t> bytes(1 + rng() % 24);
        const unsigned sparse = rng() % 4;
        for (auto& b : bytes) b = static_cast<uint8_t>(sparse ? rng() & rng() & (sparse > 1 ? rng() : 0xFF) : rng());
        for (const DctVlc* dct : {&t.dct_zero, &t.dct_one}) {
            BitReader fast = reader_over(bytes), plain = reader_over(bytes);
            for (int step = 0; step < 200 && plain.bits_left_signed() > -32; ++step) {
                bool negative = false;
                const DctEntry b = dct->read_signed(plain, negative);
                // 7 is neither of the two valid results, 0 and -1, so it reveals whether
                // read_short wrote the sign when it should have left it alone.
                int32_t sign = 7;
                const size_t before = fast.position();
                DctEntry a = dct->read_short(fast, sign);
                // The unsigned subtraction checks for 1 to 64 in one comparison: 0 wraps to a huge
                // number and 65 gives 64, so both count as not read.
                if (static_cast<unsigned>(a.run1) - 1u < 64u) {
                    ++short_codes;
                    ASSERT_EQ(sign, negative ? -1 : 0) << iter << "/" << step;
                } else {
                    ++long_codes;
                    ASSERT_EQ(fast.position(), before) << iter << "/" << step;
                    ASSERT_EQ(sign, 7) << iter << "/" << step;
                    // The fallback works only because read_short consumed nothing, so the reader
                    // still stands at the start of the code.
                    a = dct->read_signed(fast, negative);
                }
                ASSERT_EQ(a.level, b.level) << iter << "/" << step;
                ASSERT_EQ(a.run1, b.run1) << iter << "/" << step;
                ASSERT_EQ(fast.position(), plain.position()) << iter << "/" << step;
                if (b.level == kDctInvalid) break;  // nothing was skipped
            }
        }
    }
    // Both branches must have been taken often. Otherwise a read_short that always declined, or
    // inputs without long codes, would pass unnoticed.
    EXPECT_GT(short_codes, 1000);
    EXPECT_GT(long_codes, 1000);
}

TEST(VlcTables, EveryCodeDecodesToItsSymbol) {
    const VlcTables& t = vlc_tables();
    struct Table {
        const char* name;
        const Vlc* vlc;
        std::span<const tables::VlcCode> codes;
    };
    const Table list[] = {
        {"dc luma", &t.dc_luma, tables::kDcSizeLuma},
        {"dc chroma", &t.dc_chroma, tables::kDcSizeChroma},
        {"motion", &t.motion_code, tables::kMotionCode},
        {"mb address", &t.mb_address_increment, tables::kMbAddressIncrement},
        {"cbp", &t.coded_block_pattern, tables::kCodedBlockPattern},
        {"mb type P", &t.mb_type_p, tables::kMbTypeP},
        {"mb type B", &t.mb_type_b, tables::kMbTypeB},
    };
    for (const auto& table : list) {
        for (const auto& c : table.codes) {
            // All-zero and all-one tails show that lookup ignores what follows the code. For code
            // 101 with the second tail, the 64 bits are 101, then 32 ones, then 29 zeros. The
            // length must be at least 1, as shifting by 64 is undefined.
            for (uint32_t tail : {0u, 0xFFFFFFFFu}) {
                // The code left-aligned in 32 bits, followed by the tail bits.
                const uint64_t bits = (uint64_t{c.code} << (64 - c.length)) | ((uint64_t{tail} << 32) >> c.length);
                uint8_t bytes[8];
                // The most significant byte goes first, so the first bit of the code is the first
                // one read.
                for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
                BitReader br = reader_over(bytes);
                EXPECT_EQ(table.vlc->read(br), c.symbol) << table.name;
                EXPECT_EQ(br.position(), c.length) << table.name;
            }
        }
    }
    for (const auto* dct : {&t.dct_zero, &t.dct_one}) {
        const auto& codes = dct == &t.dct_zero ? tables::kDctTableZero : tables::kDctTableOne;
        // Entries 0 to 110 are run/level codes, 111 is the escape and 112 the end of block. The
        // level and run tables are indexed only for the first group.
        for (size_t i = 0; i < 113; ++i) {
            const auto& c = codes[i];
            uint8_t bytes[8] = {};
            const uint64_t bits = uint64_t{c.code} << (64 - c.length);
            for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
            BitReader br = reader_over(bytes);
            const DctEntry e = dct->read(br);
            // An entry of length 0 counts as position 0, which cannot equal the length of a real
            // code, so a failed lookup is reported here.
            EXPECT_EQ(static_cast<size_t>(e.length > 0 ? br.position() : 0), c.length) << i;
            if (i < 111) {
                EXPECT_EQ(e.level, tables::kDctLevel[i]) << i;
                // run1 is the run plus one, which leaves 0 free for the end of block and 65 for
                // the escape. The level is compared as a magnitude, because read leaves the sign
                // bit unread.
                EXPECT_EQ(e.run1, tables::kDctRun[i] + 1) << i;
            } else if (i == 111) {
                EXPECT_EQ(e.run1, 65) << "escape";
                EXPECT_EQ(e.level, 0) << "escape";
            } else {
                EXPECT_EQ(e.level, kDctEob);
                EXPECT_EQ(e.run1, 0);
            }
        }
        // Twelve zero bits are no code.
        const uint8_t zeros[4] = {};
        BitReader br = reader_over(zeros);
        EXPECT_EQ(dct->read(br).level, kDctInvalid);
        // A reader that stays put on an invalid code is what lets the random tests above stop at
        // one with both positions still equal.
        EXPECT_EQ(br.position(), 0u);
    }
}

}  // namespace

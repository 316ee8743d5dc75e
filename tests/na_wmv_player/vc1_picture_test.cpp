/*
 * Exercises the picture-level decoding of DecoderContext on bitstreams built by hand. Small
 * writers append table codes and raw fields to an MsbBits; the result goes to decode_mquant
 * through a bit reader, or to decode_vc1_picture together with a header built field by field.
 * Where the exact end matters, ending_exactly gives bytes whose last bit is the last one written,
 * plus the bit offset where reading must start, so one bit too few or too many shows up. The last
 * test instead keeps one context across several pictures, and its steps depend on the state left
 * by the earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "na_wmv_player/vc1_picture.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"
#include "tests/support/msb_bits_tail.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::ending_exactly;
using lumo::testing::MsbBits;

namespace {

void put_code(MsbBits& w, const Code& c) { w.put(c.code, c.length); }

SequenceHeader simple() {
    SequenceHeader s;
    s.profile = Profile::Simple;
    return s;
}

// header_bits keeps its default here, so a test whose macroblock layer starts at a bit offset must
// set it before decoding.
PictureHeader intra_header(uint8_t pquant, PictureType type = PictureType::I) {
    PictureHeader h;
    h.ptype = type;
    h.pqindex = pquant;
    h.pquant = pquant;
    h.pquantizer = true;
    return h;
}

// The macroblock layer of a Simple/Main I picture of `count` macroblocks with nothing coded: CBPCY 0,
// ACPRED 0 and a DC differential per block (`dc` for block 0 of the first macroblock, 0 elsewhere).
MsbBits flat_intra_layer(uint32_t count, uint32_t dc = 0) {
    MsbBits w;
    for (uint32_t m = 0; m < count; ++m) {
        put_code(w, kCbpcyI[0]);
        w.put(0, 1);
        for (int n = 0; n < 6; ++n) {
            const uint32_t symbol = m == 0 && n == 0 ? dc : 0;
            // Luma blocks 0 to 3 take their DC code from table 0, chroma blocks 4 and 5 from table
            // 1.
            put_code(w, kDc[n < 4 ? 0 : 1][symbol]);
            // A zero differential has no sign bit, so writing one would shift all the bits after
            // it. The 0 makes the differential positive. This layout suits the tests' quantiser of
            // 4; at quantisers 1 and 2 VC-1 adds further bits to a nonzero differential.
            if (symbol != 0) w.put(0, 1);
        }
    }
    return w;
}

}  // namespace

// The picture is 3x3 macroblocks, so only column 1, row 1 touches no edge. A negative result marks
// a quantiser that came from the alternative or from the macroblock's own bits; the picture
// quantiser and the fallback 1 stay positive.
TEST(Vc1Picture, MacroblockQuantiser) {
    struct Case {
        const char* name;
        VopDquant dq;
        uint8_t pquant;
        uint32_t col, row;
        // Pairs of value and bit length, in the order they are written.
        std::vector<std::pair<uint32_t, unsigned>> bits;
        int32_t expected;
    };
    auto dq = [](DqProfile profile, uint8_t edge, bool bilevel) {
        VopDquant d;
        d.dquantfrm = true;
        d.dqprofile = profile;
        d.dq_edge = edge;
        d.dqbilevel = bilevel;
        // Differs from the picture quantisers used below, so the result tells which of the two was
        // chosen.
        d.altpquant = 17;
        return d;
    };
    // MQDIFF 3 gives 9 + 3 = 12, while MQDIFF 7 is an escape followed by a 5-bit absolute value.
    // 28 + 6 = 34 exceeds 31 and becomes 1, as does an absolute value of 0. The edge profiles read
    // no bits: position alone picks 17 or 9.
    const Case cases[] = {
        {"no VOPDQUANT", VopDquant{}, 9, 1, 1, {}, 9},
        {"bilevel alternative", dq(DqProfile::AllMacroblocks, 0, true), 9, 1, 1, {{1, 1}}, -17},
        {"bilevel picture", dq(DqProfile::AllMacroblocks, 0, true), 9, 1, 1, {{0, 1}}, 9},
        {"MQDIFF", dq(DqProfile::AllMacroblocks, 0, false), 9, 1, 1, {{3, 3}}, -12},
        {"ABSMQ", dq(DqProfile::AllMacroblocks, 0, false), 9, 1, 1, {{7, 3}, {12, 5}}, -12},
        {"MQDIFF past 31", dq(DqProfile::AllMacroblocks, 0, false), 28, 1, 1, {{6, 3}}, 1},
        {"ABSMQ zero", dq(DqProfile::AllMacroblocks, 0, false), 9, 1, 1, {{7, 3}, {0, 5}}, 1},
        {"double edge 3: left", dq(DqProfile::DoubleEdges, 3, false), 9, 0, 1, {}, -17},
        {"double edge 3: bottom", dq(DqProfile::DoubleEdges, 3, false), 9, 1, 2, {}, -17},
        {"double edge 3: top", dq(DqProfile::DoubleEdges, 3, false), 9, 1, 0, {}, 9},
        {"double edge 3: right", dq(DqProfile::DoubleEdges, 3, false), 9, 2, 1, {}, 9},
        {"double edge 0: left and top", dq(DqProfile::DoubleEdges, 0, false), 9, 1, 0, {}, -17},
        {"single edge 1: top", dq(DqProfile::SingleEdge, 1, false), 9, 1, 0, {}, -17},
        {"single edge 2: right", dq(DqProfile::SingleEdge, 2, false), 9, 2, 1, {}, -17},
        {"single edge 2: left", dq(DqProfile::SingleEdge, 2, false), 9, 0, 1, {}, 9},
        {"four edges: inside", dq(DqProfile::FourEdges, 0, false), 9, 1, 1, {}, 9},
        {"four edges: bottom", dq(DqProfile::FourEdges, 0, false), 9, 1, 2, {}, -17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsbBits w;
        for (auto [v, n] : c.bits) w.put(v, n);
        auto [bytes, offset] = ending_exactly(w);
        vlc::BitReader r = vlc::reader_at(bytes, offset);
        auto q = DecoderContext::decode_mquant(r, c.dq, c.pquant, c.col, c.row, 3, 3);
        ASSERT_TRUE(q.ok()) << q.error().to_string();
        EXPECT_EQ(q.value(), c.expected);
        // Shows that the coded cases consume exactly their bits.
        EXPECT_TRUE(r.at_end());
    }
}

// Each case stops one bit short of the field it names: 0 of 1, 2 of 3, and 4 of 5 after a complete
// escape.
TEST(Vc1Picture, MacroblockQuantiserTruncated) {
    VopDquant d;
    d.dquantfrm = true;
    d.dqprofile = DqProfile::AllMacroblocks;
    struct Case {
        bool bilevel;
        std::vector<std::pair<uint32_t, unsigned>> bits;
        const char* message;
    };
    const Case cases[] = {{true, {}, "truncated WMV3 DQBILEVEL macroblock bit"},
                          {false, {{1, 2}}, "truncated WMV3 MQDIFF"},
                          {false, {{7, 3}, {1, 4}}, "truncated WMV3 MQUANT"}};
    for (const Case& c : cases) {
        d.dqbilevel = c.bilevel;
        MsbBits w;
        for (auto [v, n] : c.bits) w.put(v, n);
        auto [bytes, offset] = ending_exactly(w);
        vlc::BitReader r = vlc::reader_at(bytes, offset);
        auto q = DecoderContext::decode_mquant(r, d, 9, 0, 0, 1, 1);
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error().message(), c.message);
    }
}

// The luma coded flags are CBPCY bits XORed with a prediction from the left, above-left and above
// blocks; only blocks whose flag ends up set read coefficients.
TEST(Vc1Picture, IntraCodedBlockPrediction) {
    DecoderContext ctx(16, 16);
    YuvFrame frame = YuvFrame::make(16, 16);
    MsbBits w;
    // With neighbours outside the picture counting as 0, the four set luma bits resolve in turn.
    // Block 0 is 1^0 = 1; blocks 1 and 2 are both predicted 1 from block 0 and become 0; block 3
    // sees above-left 1 but above 0, so it is predicted 0 and becomes 1.
    put_code(w, kCbpcyI[0b111100]);
    w.put(0, 1);  // ACPRED
    // PQINDEX 4: luma coding set 6; one coefficient (run 0, level 1, last) in blocks 0 and 3.
    const RunLevelSource& set = *kAcCodingSets[6];
    uint32_t one_last = 0;
    // Entries from last_start on end their block, so a single code is enough for each coded block.
    // The table's final entry is left out of the search.
    for (uint32_t i = set.last_start; i + 1 < set.count; ++i)
        if (set.runs[i] == 0 && set.levels[i] == 1) one_last = i;
    for (int n = 0; n < 6; ++n) {
        // The DC code is present even in blocks without coefficients.
        put_code(w, kDc[n < 4 ? 0 : 1][0]);
        if (n == 0 || n == 3) {
            put_code(w, set.codes[one_last]);
            w.put(0, 1);
        }
    }
    PictureHeader h = intra_header(4);
    auto [bytes, offset] = ending_exactly(w);
    h.header_bits = offset;
    auto r = ctx.decode_vc1_picture(bytes, h, simple(), frame);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(ctx.coded_block, (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(Vc1Picture, IntraLayerFailures) {
    struct Case {
        const char* message;
        bool cbpcy;
    };
    for (const Case c : {Case{"invalid WMV3 I CBPCY", false}, Case{"truncated WMV3 ACPRED", true}}) {
        DecoderContext ctx(16, 16);
        YuvFrame frame = YuvFrame::make(16, 16);
        MsbBits w;
        // Either the CBPCY code is whole and the data ends before ACPRED, or the code lacks its
        // final bit. A prefix code cut short cannot match another entry, hence "invalid" rather
        // than "truncated".
        if (c.cbpcy)
            put_code(w, kCbpcyI[0]);
        else
            w.put(kCbpcyI[63].code >> 1, kCbpcyI[63].length - 1);
        auto [bytes, offset] = ending_exactly(w);
        PictureHeader h = intra_header(4);
        h.header_bits = offset;
        auto r = ctx.decode_vc1_picture(bytes, h, simple(), frame);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        // A picture that fails must not become a reference.
        EXPECT_FALSE(ctx.last_frame().has_value());
    }
}

// A range-reduced Simple/Main I picture without overlap smoothing doubles every sample around 128.
TEST(Vc1Picture, RangeReducedIntraPicture) {
    auto decode = [](bool reduced) {
        DecoderContext ctx(32, 16);
        YuvFrame frame = YuvFrame::make(32, 16);
        const MsbBits w = flat_intra_layer(2, 40);
        PictureHeader h = intra_header(4);
        h.rangeredfrm = reduced;
        EXPECT_TRUE(ctx.decode_vc1_picture(w.bytes, h, simple(), frame).ok());
        return frame;
    };
    const YuvFrame plain = decode(false), reduced = decode(true);
    // 128 maps to itself (2 * 128 - 128), so a flat grey picture would pass the comparison below
    // even if nothing were scaled.
    EXPECT_NE(plain.y[0], 128);
    for (size_t i = 0; i < plain.y.size(); ++i)
        EXPECT_EQ(reduced.y[i], std::clamp(2 * plain.y[i] - 128, 0, 255)) << i;
    for (size_t i = 0; i < plain.u.size(); ++i) EXPECT_EQ(reduced.u[i], std::clamp(2 * plain.u[i] - 128, 0, 255));
}

// Rounding control and the reference slots over a sequence of picture types.
TEST(Vc1Picture, ReferencesAndRounding) {
    DecoderContext ctx(16, 16);
    YuvFrame frame = YuvFrame::make(16, 16);
    const SequenceHeader seq = simple();

    // A stream that starts with a skipped picture keeps the initial frame as its reference.
    PictureHeader skipped;
    skipped.ptype = PictureType::Skipped;
    ASSERT_TRUE(ctx.decode_vc1_picture({}, skipped, seq, frame).ok());
    ASSERT_TRUE(ctx.last_frame());
    EXPECT_FALSE(ctx.past_frame);
    EXPECT_EQ(ctx.last_frame()->y, YuvFrame::make(16, 16).y);
    EXPECT_EQ(ctx.rounding, 0);

    const MsbBits layer = flat_intra_layer(1, 40);
    ASSERT_TRUE(ctx.decode_vc1_picture(layer.bytes, intra_header(4), seq, frame).ok());
    EXPECT_EQ(ctx.rounding, 1);
    const YuvFrame intra = frame;
    EXPECT_EQ(ctx.last_frame()->y, intra.y);
    // The new anchor pushes the earlier one, the repeated initial frame, into the past slot.
    EXPECT_EQ(ctx.past_frame->y, YuvFrame::make(16, 16).y);

    // A BI picture decodes like an I picture and changes no reference.
    const MsbBits flat = flat_intra_layer(1, 0);
    ASSERT_TRUE(ctx.decode_vc1_picture(flat.bytes, intra_header(4, PictureType::BI), seq, frame).ok());
    EXPECT_NE(frame.y, intra.y);
    EXPECT_EQ(ctx.last_frame()->y, intra.y);
    EXPECT_EQ(ctx.future_frame->y, intra.y);
    EXPECT_EQ(ctx.past_frame->y, YuvFrame::make(16, 16).y);

    // A skipped picture repeats the last reference, not the BI picture. With two anchors before it,
    // the picture is handed out in the reference slot it took.
    auto repeated = ctx.decode_vc1_picture({}, skipped, seq, frame);
    ASSERT_TRUE(repeated.ok());
    // The result points into the context's own slot instead of at the caller's frame.
    EXPECT_EQ(repeated.value(), &*ctx.future_frame);
    EXPECT_EQ(repeated.value()->y, intra.y);
    EXPECT_EQ(ctx.past_frame->y, intra.y);
    EXPECT_EQ(ctx.rounding, 1);

    // Advanced pictures carry their rounding control.
    SequenceHeader adv;
    adv.profile = Profile::Advanced;
    // Rounding stands at 1 here, so the 0 expected below can only come from this field.
    skipped.rndctrl = 0;
    ASSERT_TRUE(ctx.decode_vc1_picture({}, skipped, adv, frame).ok());
    EXPECT_EQ(ctx.rounding, 0);
}

/*
 * Pins down small decisions of the VC-1 macroblock layer with tables of worked cases: halving a
 * luma vector for chroma, reading the B prediction type and deciding whether an AC prediction flag
 * is present. The last test drives a DecoderContext through B, P and B pictures in that order. Its
 * steps share the one context, so each expectation depends on the pictures decoded before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "na_wmv_player/vc1_mb.h"
#include "na_wmv_player/vc1_picture.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;

TEST(Vc1Mb, OneMvChromaVector) {
    struct Case {
        int32_t luma, chroma;
    };
    // A fraction of three quarters rounds up, the others down (floor, also for negative values).
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {7, 4}, {-1, 0}, {-2, -1}, {-3, -2}, {-5, -2}};
    // Modulo 4, -5 has the fraction 3 and rounds up: (-5 + 1) >> 1 = -2. -3 has the fraction 1 and
    // floors to the same -2.
    for (const Case& c : cases) {
        EXPECT_EQ(one_mv_chroma({c.luma, 0}).x, c.chroma) << c.luma;
        EXPECT_EQ(one_mv_chroma({0, c.luma}).y, c.chroma) << c.luma;
    }
}

TEST(Vc1Mb, BPredictionTypeByFraction) {
    struct Case {
        unsigned code;
        Fraction f;
        BPredictionType type;
    };
    // Codes 0 and 1 swap meaning with the fraction: at 1/3 code 0 is forward, at 1/2 and 3/4 it is
    // backward. Code 2 is interpolated at both fractions tried.
    const Case cases[] = {
        {0, {1, 2}, BPredictionType::Backward},     {1, {1, 2}, BPredictionType::Forward},
        {0, {1, 3}, BPredictionType::Forward},      {1, {1, 3}, BPredictionType::Backward},
        {0, {3, 4}, BPredictionType::Backward},     {2, {1, 3}, BPredictionType::Interpolated},
        {2, {1, 2}, BPredictionType::Interpolated},
    };
    for (const Case& c : cases)
        EXPECT_EQ(b_prediction_type(c.code, c.f), c.type) << c.code << " " << c.f.num << "/" << c.f.den;
}

TEST(Vc1Mb, FourMvAcPredictionNeedsAnIntraNeighbour) {
    using Flags = std::array<uint8_t, 6>;
    const Flags none{}, all{1, 1, 1, 1, 1, 1};
    struct Case {
        const char* name;
        Flags intra;
        const Flags* above;
        const Flags* left;
        bool reads;
    };
    // Flags run Y0 to Y3, then the two chroma blocks. Y0 looks up to Y2 of the macroblock above
    // and left to Y1 of the left one; a null pointer stands for an absent neighbour.
    const Flags y2_above{0, 0, 1, 0, 0, 0}, y1_left{0, 1, 0, 0, 0, 0}, y3_left{0, 0, 0, 1, 0, 0};
    const Case cases[] = {
        {"lone intra block", {1, 0, 0, 0, 0, 0}, nullptr, nullptr, false},
        {"Y0 under an intra Y2", {1, 0, 0, 0, 0, 0}, &y2_above, nullptr, true},
        {"Y0 right of an intra Y1", {1, 0, 0, 0, 0, 0}, nullptr, &y1_left, true},
        {"Y1 right of its own Y0", {1, 1, 0, 0, 0, 0}, nullptr, nullptr, true},
        {"Y2 right of an intra Y3", {0, 0, 1, 0, 0, 0}, nullptr, &y3_left, true},
        {"Y3 under its own Y1", {0, 1, 0, 1, 0, 0}, nullptr, nullptr, true},
        {"Y3 beside nothing", {0, 0, 0, 1, 0, 0}, &none, &none, false},
        {"chroma under intra chroma", {1, 1, 1, 0, 1, 1}, &all, nullptr, true},
        {"inter blocks only", {0, 0, 0, 0, 0, 0}, &all, &all, false},
    };
    for (const Case& c : cases) EXPECT_EQ(four_mv_reads_acpred(c.intra, c.above, c.left), c.reads) << c.name;
}

// Pictures that lack their references decode nothing: a leading P picture keeps the frame and makes
// it the reference; a B picture before two anchors leaves everything as it was.
TEST(Vc1Mb, PicturesWithoutReferences) {
    DecoderContext ctx(32, 32);
    YuvFrame frame = YuvFrame::make(32, 32);
    // A mark unlike the 16 that make() puts in luma, so a repainted frame would show.
    frame.y[5] = 77;
    SequenceHeader seq;
    seq.profile = Profile::Main;
    PictureHeader b;
    b.ptype = PictureType::B;
    b.pquant = 4;
    const std::vector<uint8_t> garbage(16, 0xff);
    ASSERT_TRUE(ctx.decode_vc1_picture(garbage, b, seq, frame).ok());
    EXPECT_FALSE(ctx.last_frame().has_value());
    EXPECT_EQ(frame.y[5], 77);

    // Copies b, so only the picture type differs between the two calls.
    PictureHeader p = b;
    p.ptype = PictureType::P;
    ASSERT_TRUE(ctx.decode_vc1_picture(garbage, p, seq, frame).ok());
    ASSERT_TRUE(ctx.last_frame().has_value());
    EXPECT_EQ(ctx.last_frame()->y, frame.y);
    EXPECT_EQ(frame.y[5], 77);
    EXPECT_EQ(ctx.rounding, 1);  // a P picture toggles it, even without a reference

    // With one anchor a B picture still has no past reference.
    ASSERT_TRUE(ctx.decode_vc1_picture(garbage, b, seq, frame).ok());
    EXPECT_FALSE(ctx.past_frame.has_value());
}

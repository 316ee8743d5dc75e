/*
 * Checks what a caller of the WMV decoder sees: the exact wording of its errors, the contents of a
 * fresh YUV frame, and the stream on which a movie opens. The movies are ASF files built in
 * memory, to which these tests add streams but no packets, so decoding ends at the first request
 * for a frame. Error texts are compared whole, so a change of wording fails here.
 */
#include "na_wmv_player/api.h"

#include "na_wmv_player/asf.h"

#include "tests/support/asf_builder.h"

#include <gtest/gtest.h>

namespace {

using namespace wmv_decoder;

TEST(DecoderErrorText, DisplayAndDebugForms) {
    EXPECT_EQ(DecoderError::invalid_data("ASF packet truncated").to_string(), "Invalid data: ASF packet truncated");
    EXPECT_EQ(DecoderError::unsupported("x").to_string(), "Unsupported feature: x");
    EXPECT_EQ(DecoderError::io(IoError{"disk gone"}).to_string(), "I/O error: disk gone");
    EXPECT_EQ(DecoderError::end_of_stream().to_string(), "End of stream");
    EXPECT_EQ(DecoderError::end_of_stream().debug_string(), "EndOfStream");
    // The debug form must escape the quotes, the backslash and the newline of the message; the
    // newline comes out as a backslash and an n.
    EXPECT_EQ(DecoderError::invalid_data("a \"b\"\\\n").debug_string(), "InvalidData(\"a \\\"b\\\"\\\\\\n\")");
    EXPECT_EQ(DecoderError::unsupported("m").debug_string(true), "Unsupported(\n    \"m\",\n)");
    EXPECT_EQ(DecoderError::wvc1_height_overflow().to_string(), "Invalid data: WVC1 height overflow");
}

TEST(YuvFrameMake, IsBlackWithQuarterChroma) {
    auto f = YuvFrame::make(16, 16);
    EXPECT_EQ(f.y, std::vector<uint8_t>(256, 16));
    EXPECT_EQ(f.u, std::vector<uint8_t>(64, 128));
    EXPECT_EQ(f.v, std::vector<uint8_t>(64, 128));
    // Chroma sides are halved rounding down: a width of 1 gives 1 / 2 = 0 columns, so u is empty
    // while luma keeps 1 * 3 samples.
    auto thin = YuvFrame::make(1, 3);
    EXPECT_EQ(thin.y.size(), 3u);
    EXPECT_TRUE(thin.u.empty());
    EXPECT_TRUE(YuvFrame::make(0, 9).y.empty());
}

DecodeResult<AsfWmv2Decoder> open_movie(const lumo::testing::AsfBuilder& b) {
    return AsfWmv2Decoder::open(std::make_unique<lumo::utils::MemorySource>(b.build()));
}

TEST(AsfWmv2Decoder, ChoosesTheFirstSupportedVideoStream) {
    lumo::testing::AsfBuilder only_mp43;
    only_mp43.add_video(1, 32, 32, "MP43");
    auto none = open_movie(only_mp43);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Unsupported feature: No supported WMV1/WMV2/WMV3/WVC1 video stream found");

    // The copy keeps stream 1 as MP43, so opening has to pass over it to reach stream 2, whose
    // four letters are in lower case.
    lumo::testing::AsfBuilder both = only_mp43;
    both.add_video(2, 32, 32, "wmv2");
    auto movie = open_movie(both);
    ASSERT_TRUE(movie.ok()) << movie.error().to_string();
    EXPECT_EQ(movie.value().stream_number(), 2);
    auto end = movie.value().next_frame();
    ASSERT_TRUE(end.ok());
    // The end of the movie is a success without a frame, not an error.
    EXPECT_FALSE(end.value().has_value());

    lumo::testing::AsfBuilder huge;
    huge.add_video(1, 8192, 8192, "WMV2");
    auto refused = open_movie(huge);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Invalid data: video size 8192x8192 exceeds decoder limit");
}

}  // namespace

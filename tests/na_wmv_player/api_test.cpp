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
    EXPECT_EQ(DecoderError::invalid_data("a \"b\"\\\n").debug_string(), "InvalidData(\"a \\\"b\\\"\\\\\\n\")");
    EXPECT_EQ(DecoderError::unsupported("m").debug_string(true), "Unsupported(\n    \"m\",\n)");
    EXPECT_EQ(DecoderError::wvc1_height_overflow().to_string(), "Invalid data: WVC1 height overflow");
}

TEST(YuvFrameMake, IsBlackWithQuarterChroma) {
    auto f = YuvFrame::make(16, 16);
    EXPECT_EQ(f.y, std::vector<uint8_t>(256, 16));
    EXPECT_EQ(f.u, std::vector<uint8_t>(64, 128));
    EXPECT_EQ(f.v, std::vector<uint8_t>(64, 128));
    auto thin = YuvFrame::make(1, 3);
    EXPECT_EQ(thin.y.size(), 3u);
    EXPECT_TRUE(thin.u.empty());
    EXPECT_TRUE(YuvFrame::make(0, 9).y.empty());
}

AsfPayload fragment(uint32_t object, uint32_t offset, uint32_t size, std::vector<uint8_t> data, bool key = false,
                    uint32_t time = 0) {
    AsfPayload p;
    p.data = std::move(data);
    p.media_object_number = object;
    p.offset_into_media_object = offset;
    p.media_object_size = size;
    p.presentation_time = time;
    p.key_frame = key;
    p.stream_number = 2;
    return p;
}

TEST(MediaObjectAssembler, WholePayloadsPassAndEmptyOnesDrop) {
    MediaObjectAssembler a;
    EXPECT_FALSE(a.push(fragment(1, 0, 0, {})).has_value());
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_FALSE(a.push(fragment(1, 0, 10, std::vector<uint8_t>(4, 1))).has_value());
    auto whole = a.push(fragment(1, 0, 3, {7, 8, 9}, true, 40));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->data, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(whole->presentation_time, 40u);
    EXPECT_EQ(a.pending(), 1u);
}

TEST(MediaObjectAssembler, CompletesWhenEveryByteIsCovered) {
    struct Piece {
        uint32_t start, end;
        uint8_t fill;
    };
    struct Case {
        std::vector<Piece> pieces;
        size_t completes_at;  // index of the piece that completes, or pieces.size()
    };
    const Case cases[] = {
        {{{0, 100, 1}, {50, 150, 2}}, 1},
        {{{0, 50, 1}, {60, 150, 2}, {50, 60, 3}}, 2},
        {{{0, 50, 1}, {150, 160, 2}, {60, 150, 3}}, 3},  // beyond the size: ignored
        {{{0, 50, 1}, {50, 170, 2}}, 1},                 // cut at the size
    };
    for (const auto& c : cases) {
        MediaObjectAssembler a;
        std::vector<uint8_t> expect(150, 0);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const auto& p = c.pieces[i];
            for (uint32_t k = p.start; k < std::min<uint32_t>(p.end, 150); ++k) expect[k] = p.fill;
            auto got = a.push(fragment(9, p.start, i == 0 ? 150 : 999, std::vector<uint8_t>(p.end - p.start, p.fill),
                                       i == 1, 100 + static_cast<uint32_t>(i)));
            if (i == c.completes_at) {
                ASSERT_TRUE(got.has_value()) << i;
                EXPECT_EQ(got->data, expect);
                EXPECT_EQ(got->presentation_time, 100u);
                EXPECT_TRUE(got->key_frame);
                EXPECT_EQ(a.pending(), 0u);
            } else {
                EXPECT_FALSE(got.has_value()) << i;
            }
        }
    }
}

TEST(MediaObjectAssembler, PendingObjectsAreBounded) {
    MediaObjectAssembler a;
    for (uint32_t i = 0; i < 1000; ++i) (void)a.push(fragment(i, 0, 1000, std::vector<uint8_t>(10, 1)));
    EXPECT_LE(a.pending(), MediaObjectAssembler::kMaxPending);
    EXPECT_FALSE(a.push(fragment(5000, 0, 0xFFFFFFFF, std::vector<uint8_t>(10, 1))).has_value());
}

DecodeResult<AsfWmv2Decoder> open_movie(const lumo::testing::AsfBuilder& b) {
    return AsfWmv2Decoder::open(std::make_unique<asf::MemorySource>(b.build()));
}

TEST(AsfWmv2Decoder, ChoosesTheFirstSupportedVideoStream) {
    lumo::testing::AsfBuilder only_mp43;
    only_mp43.add_video(1, 32, 32, "MP43");
    auto none = open_movie(only_mp43);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Unsupported feature: No supported WMV1/WMV2/WMV3/WVC1 video stream found");

    lumo::testing::AsfBuilder both = only_mp43;
    both.add_video(2, 32, 32, "wmv2");
    auto movie = open_movie(both);
    ASSERT_TRUE(movie.ok()) << movie.error().to_string();
    EXPECT_EQ(movie.value().stream_number(), 2);
    auto end = movie.value().next_frame();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value().has_value());

    lumo::testing::AsfBuilder huge;
    huge.add_video(1, 8192, 8192, "WMV2");
    auto refused = open_movie(huge);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Invalid data: video size 8192x8192 exceeds decoder limit");
}

}  // namespace

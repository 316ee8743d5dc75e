#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"
#include "tests/support/temp_dir.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::MsbBits;

namespace {

// The STRUCT_C of a Simple profile stream: no B pictures, no range reduction, implicit quantiser,
// overlap smoothing on, RES_FASTTX set.
const std::vector<uint8_t> kSimpleStructC = {0x0e, 0x31, 0x8a, 0x01};

void put_code(MsbBits& w, const Code& c) { w.put(c.code, c.length); }

// A Simple I picture (PQINDEX 9, so PQUANT 6) whose macroblocks code nothing but a zero DC
// differential per block.
std::vector<uint8_t> flat_i_picture(uint32_t mb_count) {
    MsbBits w;
    w.put("00 0 0000000 01001 0 0 0");
    for (uint32_t m = 0; m < mb_count; ++m) {
        put_code(w, kCbpcyI[0]);
        w.put(0, 1);
        for (int n = 0; n < 6; ++n) put_code(w, kDc[n < 4 ? 0 : 1][0]);
    }
    return w.bytes;
}

std::vector<uint8_t> unit(uint8_t suffix, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out = {0, 0, 1, suffix};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Pictures are decoded at the macroblock grid's size and handed out at the stream's size.
TEST(Vc1Decoder, Wmv3CropsToTheStreamSize) {
    auto dec = Wmv3Decoder::open(328, 246, kSimpleStructC);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    ASSERT_FALSE(dec.value().sequence().finterp_flag);
    ASSERT_FALSE(dec.value().sequence().range_red);
    EXPECT_EQ(dec.value().context().width, 336u);
    EXPECT_EQ(dec.value().context().height, 256u);

    auto none = dec.value().decode_frame({}, true, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    EXPECT_FALSE(dec.value().context().last_frame().has_value());

    auto frame = dec.value().decode_frame(flat_i_picture(21 * 16), true, 40);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    ASSERT_TRUE(frame.value().has_value());
    const YuvFrame& f = *frame.value();
    EXPECT_EQ(f.width, 328u);
    EXPECT_EQ(f.height, 246u);
    ASSERT_EQ(f.y.size(), 328u * 246);
    ASSERT_EQ(f.u.size(), 164u * 123);
    // DC default of PQUANT 6 (114) times its DC step (9) = 1026, through the integer 8x8 transform
    // that RES_FASTTX selects: (12 * ((12 * 1026 + 4) >> 3) + 64) >> 7 = 144, in every block.
    for (uint8_t s : f.y) ASSERT_EQ(s, 144);
    for (uint8_t s : f.v) ASSERT_EQ(s, 144);
}

TEST(Vc1Decoder, Wmv3OpeningLimits) {
    EXPECT_EQ(Wmv3Decoder::open(0xFFFFFFF1u, 16, kSimpleStructC).error().message(), "WMV3 width overflow");
    EXPECT_EQ(Wmv3Decoder::open(16, 0xFFFFFFF1u, kSimpleStructC).error().message(), "WMV3 height overflow");
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 16u}, std::pair{16u, 0u}})
        EXPECT_EQ(Wmv3Decoder::open(w, h, kSimpleStructC).error().message(),
                  fmt::format("WMV3 picture size {}x{} is empty", w, h));
    // Sizes the front end cannot hold are refused before anything is allocated.
    EXPECT_TRUE(Wmv3Decoder::open(0xFFFFFFF0u, 0xFFFFFFF0u, kSimpleStructC).is_error());
}

// Encoders repeat the sequence header at key pictures: the codec data's own header is accepted in the
// stream and changes nothing; a different one is still refused.
TEST(Vc1Decoder, Wvc1AcceptsTheCodecDataSequenceHeaderInTheStream) {
    const auto file = lumo::testing::shared_dir() / "media-samples" / "wvc1_ap_480x480_wmav2_silverlightsplash.wmv";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "missing " << file;
    auto source = lumo::utils::FileSource::open(file.string());
    ASSERT_TRUE(source.ok());
    auto demuxer = asf::AsfDemuxer::open(source.value());
    ASSERT_TRUE(demuxer.ok());
    const auto& stream = demuxer.value().video_streams.at(0);
    auto object = demuxer.value().next_object(source.value(), stream.stream_number);
    ASSERT_TRUE(object.ok() && object.value());
    const std::vector<uint8_t>& key = object.value()->data;
    // The sequence header unit of the codec data, start code included, up to the next start code.
    const auto& extra = stream.codec_private_data;
    const auto at = find_start_code(extra, 0);
    ASSERT_TRUE(at && extra[*at + 3] == 0x0F);
    const auto end = find_start_code(extra, *at + 4);
    ASSERT_TRUE(end);
    const std::vector<uint8_t> header(extra.begin() + static_cast<ptrdiff_t>(*at), extra.begin() + static_cast<ptrdiff_t>(*end));

    auto plain = Wvc1Decoder::open(0, 0, extra);
    auto repeated = Wvc1Decoder::open(0, 0, extra);
    ASSERT_TRUE(plain.ok() && repeated.ok());
    auto a = plain.value().decode_access_unit(key, true, 0);
    ASSERT_TRUE(a.ok() && a.value()) << a.error().to_string();
    // An object that is a bare frame gets its frame start code, as an object after a header has.
    const bool bare = !(key.size() > 3 && key[0] == 0 && key[1] == 0 && key[2] == 1);
    const std::vector<uint8_t> frame = bare ? unit(0x0D, key) : key;
    auto b = repeated.value().decode_access_unit(cat({header, frame}), true, 0);
    ASSERT_TRUE(b.ok() && b.value()) << b.error().to_string();
    EXPECT_EQ(a.value()->y, b.value()->y);
    EXPECT_EQ(a.value()->u, b.value()->u);

    std::vector<uint8_t> other = header;
    other[5] ^= 0x10;
    auto c = repeated.value().decode_access_unit(cat({other, frame}), true, 0);
    ASSERT_TRUE(c.is_error());
    EXPECT_EQ(c.error().message(), "in-band VC-1 Advanced sequence changes are not supported");
}

// Start-code units of a WVC1 media object, with the codec private data of the Advanced sample.
TEST(Vc1Decoder, Wvc1AccessUnits) {
    const auto file = lumo::testing::shared_dir() / "media-samples" / "wvc1_ap_480x480_wmav2_silverlightsplash.wmv";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "missing " << file;
    auto source = lumo::utils::FileSource::open(file.string());
    ASSERT_TRUE(source.ok());
    auto demuxer = asf::AsfDemuxer::open(source.value());
    ASSERT_TRUE(demuxer.ok());
    const auto& stream = demuxer.value().video_streams.at(0);

    auto wide = Wvc1Decoder::open(stream.width + 16, 0, stream.codec_private_data);
    ASSERT_TRUE(wide.is_error());
    EXPECT_EQ(wide.error().message(), "WVC1 ASF width 496 exceeds coded width 480");

    auto dec = Wvc1Decoder::open(0, 0, stream.codec_private_data);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    EXPECT_EQ(dec.value().sequence().display_width, 480u);

    const std::vector<uint8_t> frame = unit(0x0D, {0x12, 0x34});
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* message;
    };
    const Case cases[] = {
        {"user data only", unit(0x1B, {1, 2, 3}), "WVC1 access unit has no VC-1 frame start code"},
        {"slice after a frame", cat({frame, unit(0x0B, {0x80})}),
         "VC-1 Advanced slice start codes are not implemented by the native decoder"},
        {"field", cat({frame, unit(0x0C, {0x80})}), "VC-1 Advanced field start codes require interlaced decoding"},
        {"sequence header", cat({unit(0x0F, {0x80}), frame}),
         "in-band VC-1 Advanced sequence changes are not supported"},
    };
    for (const Case& c : cases) {
        auto r = dec.value().decode_access_unit(c.data, false, 0);
        ASSERT_TRUE(r.is_error()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    auto empty = dec.value().decode_access_unit({}, false, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value().has_value());

    // An object holding only the end of the sequence (with zero stuffing, or beside user data) is
    // the end of the stream: no picture and no error. An end-of-sequence unit with other bytes in it
    // is no such object.
    const std::vector<uint8_t> end = unit(0x0A, {});
    const std::vector<std::vector<uint8_t>> ends = {end, unit(0x0A, {0, 0, 0, 0}), cat({unit(0x1B, {7}), end})};
    for (const auto& data : ends) {
        auto r = dec.value().decode_access_unit(data, false, 0);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_FALSE(r.value().has_value());
    }
    auto not_end = dec.value().decode_access_unit(unit(0x0A, {0, 5}), false, 0);
    ASSERT_TRUE(not_end.is_error());
    EXPECT_EQ(not_end.error().message(), "WVC1 access unit has no VC-1 frame start code");
    // Bytes before the first start code are a frame when no frame unit follows: they are decoded
    // (and these two are no picture), not dropped.
    auto leading = dec.value().decode_access_unit(cat({{0x12, 0x34}, end}), false, 0);
    ASSERT_TRUE(leading.is_error());
    EXPECT_NE(leading.error().message(), "WVC1 access unit has no VC-1 frame start code");
}

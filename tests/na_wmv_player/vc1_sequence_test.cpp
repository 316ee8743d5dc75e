/*
 * Checks the parsing of VC-1 sequence-level headers: the four-byte WMV3 form, and the WVC1 form,
 * where a sequence header and an entry point sit in separate start-code units. The helpers write
 * header fields bit by bit, most significant first, and wrap WVC1 payloads in start codes, so a
 * test can change one field and follow it to the parsed SequenceHeader or to the exact error text.
 * Further tests cover the pieces under the parsers: removing emulation prevention bytes, finding
 * start codes and named bit reads. The last test runs both parsers on codec private data demuxed
 * from sample files, and skips when a sample is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_sequence.h"
#include "tests/support/msb_bits.h"
#include "tests/support/temp_dir.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;

namespace {

using Bits = lumo::testing::MsbBits;

// STRUCT_C without sprites: profile, RES_SPRITE, FRMRTQ, RES_FASTTX and the rest all clear.
Bits struct_c(uint32_t profile, bool sprite, uint32_t frmrtq, bool fasttx) {
    // The puts must stay in bitstream order, since fields have no tags and one wrong width shifts
    // everything after it. The first row is 12 bits, the second 10 and the third 9, so 31 bits are
    // written and one bit of the fourth byte is left over.
    Bits b;
    b.put(profile, 2).put(0, 1).put(sprite, 1).put(frmrtq, 3).put(0, 5);
    // The set bits here are the loop filter, fast_uvmc and the variable-size transform, with a
    // dquant of 2. fasttx is the last bit of the second byte.
    b.put(1, 1).put(0, 1).put(0, 1).put(fasttx, 1).put(1, 1).put(0, 1).put(2, 2).put(1, 1).put(0, 1);
    // Overlap is on, followed by max_b_frames 3 and quantizer 2.
    b.put(1, 1).put(0, 1).put(0, 1).put(3, 3).put(2, 2).put(0, 1);
    return b;
}

// An Advanced sequence header unit; display/frame-rate extension supplied by the caller.
Bits adv_seq(uint32_t profile, uint32_t level, uint32_t chroma, uint32_t w, uint32_t h) {
    Bits b;
    // Sizes are coded in units of two pixels, minus one: a w of 319 means (319 + 1) * 2 = 640.
    b.put(profile, 2).put(level, 3).put(chroma, 2).put(0, 3).put(0, 5).put(0, 1).put(w, 12).put(h, 12);
    // The header stops after 46 bits, just before the display extension flag. Callers must append
    // that flag and the HRD flag, or the sequence header is incomplete.
    b.put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(1, 1).put(0, 1);
    return b;
}

// Prepends the start code 00 00 01 and the unit's type byte. The payload is copied as it is, with
// no emulation prevention bytes inserted, so it must not itself contain a start code.
std::vector<uint8_t> unit(uint8_t suffix, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out = {0, 0, 1, suffix};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> entry_point(bool coded_size, uint32_t w = 0, uint32_t h = 0) {
    Bits b;
    // These 13 bits run from BROKEN_LINK to the two-bit quantizer. The coded-size flag can follow
    // directly only because the sequence headers used here signal no HRD; with HRD, buffer
    // fullness values would come in between.
    b.put(0, 1).put(1, 1).put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 1).put(1, 2).put(1, 1).put(1, 1).put(2, 2);
    b.put(coded_size, 1);
    // Same coding as in the sequence header: 159 by 119 stands for 320 by 240.
    if (coded_size) b.put(w, 12).put(h, 12);
    // The range map flag for luma with value 5, then a clear flag for chroma.
    b.put(1, 1).put(5, 3).put(0, 1);
    return b.bytes;
}

// Puts the sequence header unit (0x0F) ahead of the entry point unit (0x0E).
std::vector<uint8_t> extradata(const Bits& seq, const std::vector<uint8_t>& ep) {
    auto out = unit(0x0F, seq.bytes);
    auto e = unit(0x0E, ep);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

}  // namespace

TEST(Vc1Sequence, StructCFieldsAndFrameRates) {
    // Codes 5 and 6 select the two film rates; the other codes tried, 0 and 7, both give 30/1.
    const struct { uint32_t frmrtq, num, den; } rates[] = {{5, 24000, 1001}, {6, 24, 1}, {0, 30, 1}, {7, 30, 1}};
    for (const auto& c : rates) {
        auto s = parse_struct_c(struct_c(1, false, c.frmrtq, true).bytes);
        ASSERT_FALSE(s.is_error()) << s.error().message();
        EXPECT_EQ(s.value().frame_rate_num, c.num);
        EXPECT_EQ(s.value().frame_rate_den, c.den);
    }
    auto b = struct_c(1, false, 0, true);
    // The 31 bits written round up to four bytes, the shortest length the parser accepts;
    // StructCRefusals shows three bytes being refused.
    ASSERT_EQ(b.bytes.size(), 4u);
    const SequenceHeader s = parse_struct_c(b.bytes).value();
    EXPECT_EQ(s.profile, Profile::Main);
    EXPECT_TRUE(s.loop_filter);
    EXPECT_TRUE(s.fast_uvmc);
    EXPECT_EQ(s.dquant, 2);
    EXPECT_TRUE(s.vs_transform);
    EXPECT_TRUE(s.overlap);
    EXPECT_EQ(s.max_b_frames, 3);
    EXPECT_EQ(s.quantizer, 2);
    EXPECT_FALSE(s.res_rtm_flag);
    // This header form carries no picture size, so the parser leaves it at zero.
    EXPECT_EQ(s.coded_width, 0u);
}

TEST(Vc1Sequence, StructCRefusals) {
    // With fasttx clear the parser wants an additional payload, which these four bytes cannot
    // hold, so the expected error is a truncation.
    const auto fasttx_clear = struct_c(0, false, 0, false).bytes;
    auto sprite = struct_c(0, true, 0, true);
    // Copied before the sprite fields are appended, so that the two streams differ only in the DC
    // coding bit, the one before the final three bits.
    Bits sprite_dc = sprite;
    sprite.put(0, 11).put(0, 11).put(0, 5).put(0, 1).put(0, 1).put(0, 3);
    sprite_dc.put(0, 11).put(0, 11).put(0, 5).put(0, 1).put(1, 1).put(0, 3);
    auto transtab = struct_c(0, false, 0, true);
    // The flag is bit 21 of the stream, counting from 0. That is bit 5 from the top of byte 2,
    // hence the mask 0x04.
    transtab.bytes[2] |= 0x04;  // the bit after VSTRANSFORM
    const struct { std::vector<uint8_t> data; DecoderError::Kind kind; std::string message; } cases[] = {
        {{0x80, 0, 0, 0}, DecoderError::Kind::Unsupported, "WMV3 Complex profile is not supported by the native decoder"},
        {{0xC0, 0, 0, 0}, DecoderError::Kind::Unsupported, "VC-1 Advanced profile is not WMV3 Simple/Main syntax"},
        {{0x20, 0, 0, 0}, DecoderError::Kind::Unsupported, "VC-1 old interlaced Y411 mode is unsupported"},
        {{0x00, 0, 0}, DecoderError::Kind::InvalidData, "VC-1 sequence header too short"},
        {fasttx_clear, DecoderError::Kind::InvalidData, "truncated VC-1 RES_FASTTX_PAYLOAD"},
        {transtab.bytes, DecoderError::Kind::InvalidData, "VC-1 reserved RES_TRANSTAB bit is set"},
        {sprite_dc.bytes, DecoderError::Kind::Unsupported, "VC-1 sprite DC coding is unsupported"},
    };
    for (const auto& c : cases) {
        auto r = parse_struct_c(c.data);
        ASSERT_TRUE(r.is_error()) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto ok = parse_struct_c(sprite.bytes);
    ASSERT_FALSE(ok.is_error()) << ok.error().message();
    EXPECT_TRUE(ok.value().res_sprite);
    EXPECT_FALSE(ok.value().res_rtm_flag);
}

TEST(Vc1Sequence, AdvancedSizesAndEntryPoint) {
    auto seq = adv_seq(3, 2, 1, 319, 239);
    seq.put(0, 1).put(0, 1);  // no DISPLAY_EXT, no HRD
    auto s = parse_advanced_extradata(extradata(seq, entry_point(false)));
    ASSERT_FALSE(s.is_error()) << s.error().message();
    // 640 comes from (319 + 1) * 2. With no display extension, the display size takes the coded
    // size, and the frame rate stays at 0/1, meaning not given.
    EXPECT_EQ(s.value().coded_width, 640u);
    EXPECT_EQ(s.value().display_height, 480u);
    EXPECT_EQ(s.value().frame_rate_num, 0u);
    EXPECT_EQ(s.value().frame_rate_den, 1u);
    EXPECT_EQ(s.value().max_b_frames, 7);
    EXPECT_TRUE(s.value().res_rtm_flag);
    EXPECT_TRUE(s.value().closed_entry);
    EXPECT_EQ(s.value().quantizer, 2);
    EXPECT_TRUE(s.value().range_mapy_flag);
    EXPECT_EQ(s.value().range_mapy, 5);

    // A second entry point replaces the first; its coded size leaves the display size alone.
    auto data = extradata(seq, entry_point(false));
    // Appended after a complete sequence and entry point pair, so the parser has to go on past the
    // first 0x0E unit.
    auto e2 = unit(0x0E, entry_point(true, 159, 119));
    data.insert(data.end(), e2.begin(), e2.end());
    s = parse_advanced_extradata(data);
    ASSERT_FALSE(s.is_error()) << s.error().message();
    EXPECT_EQ(s.value().coded_width, 320u);
    EXPECT_EQ(s.value().coded_height, 240u);
    EXPECT_EQ(s.value().display_width, 640u);
    EXPECT_EQ(s.value().display_height, 480u);
}

TEST(Vc1Sequence, AdvancedDisplayAndFrameRate) {
    struct Case { bool ind; uint32_t a, b, num, den; };
    // ind picks the coding. When clear, a and b are table indices: 2 and 2 give 25000/1001, while
    // index 0 for the numerator leaves the rate at 0/1. When set, a alone is used, in steps of
    // 1/32 minus one: 959 gives 960/32, or 30 frames per second.
    const Case cases[] = {{false, 2, 2, 25000, 1001}, {false, 0, 1, 0, 1}, {true, 959, 0, 960, 32}};
    for (const auto& c : cases) {
        auto seq = adv_seq(3, 0, 1, 639, 359);
        // Display sizes are 14-bit values minus one, without the doubling used for coded sizes:
        // 1279 means 1280. The next two bits are a clear aspect ratio flag and a set frame rate
        // flag.
        seq.put(1, 1).put(1279, 14).put(719, 14).put(0, 1).put(1, 1).put(c.ind, 1);
        if (c.ind) seq.put(c.a, 16);
        else seq.put(c.a, 8).put(c.b, 4);
        // Closes the display extension with no colour description, then signals no HRD.
        seq.put(0, 1).put(0, 1);
        auto s = parse_advanced_extradata(extradata(seq, entry_point(false)));
        ASSERT_FALSE(s.is_error()) << s.error().message();
        EXPECT_EQ(s.value().display_width, 1280u);
        EXPECT_EQ(s.value().display_height, 720u);
        EXPECT_EQ(s.value().frame_rate_num, c.num);
        EXPECT_EQ(s.value().frame_rate_den, c.den);
    }
}

TEST(Vc1Sequence, AdvancedRefusals) {
    // Adds the clear display and HRD flags. The lambda takes its argument by value and its auto
    // return type drops the reference, so the caller gets its own copy.
    auto with_tail = [](Bits b) { return b.put(0, 1).put(0, 1); };
    // The byte 0xC2 is 11 000 01 0: Advanced, level 0, chroma format 1, and one bit left where
    // FRMRTQ_POSTPROC needs three. The same short header alone reports the missing entry point
    // instead, so that check wins over truncation. Suffix 0x1E does not count as an entry point.
    const struct { std::vector<uint8_t> data; std::string message; } cases[] = {
        {extradata(with_tail(adv_seq(3, 5, 1, 1, 1)), entry_point(false)), "VC-1 Advanced reserved LEVEL 5"},
        {extradata(with_tail(adv_seq(3, 0, 2, 1, 1)), entry_point(false)),
         "VC-1 Advanced chroma format 2 (only 4:2:0 is supported)"},
        {extradata(with_tail(adv_seq(1, 0, 1, 1, 1)), entry_point(false)), "WVC1 sequence header is not Advanced Profile: Main"},
        {extradata(with_tail(adv_seq(2, 0, 1, 1, 1)), entry_point(false)), "WVC1 Complex profile is unsupported"},
        {unit(0x0F, {0xC2}), "WVC1 extradata has no VC-1 entry point"},
        {[] { auto d = unit(0x0F, {0xC2}); auto e = unit(0x0E, {0x00}); d.insert(d.end(), e.begin(), e.end()); return d; }(),
         "truncated VC-1 FRMRTQ_POSTPROC"},
        {[] { auto d = unit(0x0F, {0xC2}); auto e = unit(0x1E, {0x11}); d.insert(d.end(), e.begin(), e.end()); return d; }(),
         "WVC1 extradata has no VC-1 entry point"},
        {unit(0x0E, {0xC2}), "WVC1 extradata has no VC-1 sequence header"},
        {{}, "WVC1 extradata has no VC-1 sequence header"},
    };
    for (const auto& c : cases) {
        auto r = parse_advanced_extradata(c.data);
        ASSERT_TRUE(r.is_error()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    SequenceHeader s;
    // An empty payload fails on the first field read, so the error names BROKEN_LINK.
    auto r = parse_entry_point(s, {});
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "truncated VC-1 BROKEN_LINK");
}

TEST(Vc1Sequence, EmulationPreventionAndStartCodes) {
    using V = std::vector<uint8_t>;
    // A 3 after two zeros is dropped only if a byte of 3 or less follows. Before a 4, or as the
    // last byte, it is kept. In the fourth case the zero count restarts after the first removal,
    // so the second 3 goes as well.
    const struct { V in, out; } cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 4}, {0, 0, 3, 4}},
        {{9, 0, 0, 3}, {9, 0, 0, 3}},
        {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
        {{0, 0, 3}, {0, 0, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_emulation_prevention(c.in), c.out);
    // A start code counts only when its type byte is present too, so a bare 00 00 01 at the end of
    // the data is not found.
    EXPECT_FALSE(find_start_code(V{0, 0, 1}, 0).has_value());
    EXPECT_EQ(find_start_code(V{0, 0, 1, 0x0F}, 0), 0u);
    // Searching from offset 1 skips the code at 0 and returns the absolute position 4, not an
    // offset from the search start.
    EXPECT_EQ(find_start_code(V{0, 0, 1, 0x0F, 0, 0, 1, 0x0E}, 1), 4u);
    EXPECT_FALSE(find_start_code(V{0, 0, 1, 0x0F, 0, 0, 1}, 1).has_value());
}

TEST(Vc1Sequence, NamedReadConsumesTheRestBeforeFailing) {
    const uint8_t data[] = {0xAB, 0xCD};
    // Only 4 of the 16 bits remain, so reading 8 fails, and the failed read still moves the reader
    // to the end.
    vlc::BitReader r = vlc::reader_at(data, 12);
    auto v = HeaderReader::read_bits(r, 8, "LEVEL");
    ASSERT_TRUE(v.is_error());
    EXPECT_EQ(v.error().message(), "truncated VC-1 LEVEL");
    EXPECT_TRUE(r.at_end());
    // One bit is left, the lowest of 0xCD, which is 1. The first read returns it and the second
    // has nothing to read.
    vlc::BitReader last = vlc::reader_at(data, 15);
    EXPECT_EQ(HeaderReader::read_flag(last, "X").value(), true);
    EXPECT_TRUE(HeaderReader::read_flag(last, "X").is_error());
}

// The headers of the real WMV3 and WVC1 samples give the fields the reference decoder prints for them.
// (For WVC1 the loop filter comes from the entry point: bit 4 of its first byte, 5A for ladybug.)
TEST(Vc1Sequence, SampleHeadersMatchTheReference) {
    struct Expect {
        const char* file;
        Profile profile;
        bool loop_filter, fast_uvmc, extended_mv, vs_transform, overlap;
        uint8_t dquant;
        uint32_t display_width, display_height;  // 0: set by the front end
        bool closed_entry, refdist;
    };
    const Expect cases[] = {
        {"wmv3_main_160x120_wmav2-8k_sampledriver.wmv", Profile::Main, true, false, false, true, true, 1, 0, 0, false, false},
        {"wmv3_main_320x240_wmav2-32k_ball_1s.wmv", Profile::Main, true, false, false, true, true, 1, 0, 0, false, false},
        {"wmv3_main_640x480_wmav2-44k_red2green.wmv", Profile::Main, false, false, false, false, false, 0, 0, 0, false, false},
        {"wmv3_simple_320x192_wmav2-44k_silverlightdemo.wmv", Profile::Simple, false, true, false, true, true, 0, 0, 0, false, false},
        {"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", Profile::Advanced, true, false, true, true, true, 0, 512, 288, true, true},
        {"wvc1_ap_480x480_wmav2_silverlightsplash.wmv", Profile::Advanced, false, false, false, true, false, 0, 480, 480, false, true},
    };
    for (const auto& c : cases) {
        const auto path = lumo::testing::shared_dir() / "media-samples" / c.file;
        // GTEST_SKIP returns from the whole test, so a missing sample also leaves the later cases
        // unchecked.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing sample " << path;
        auto file = lumo::utils::FileSource::open(path.string());
        ASSERT_TRUE(file.ok()) << c.file;
        auto demuxer = asf::AsfDemuxer::open(file.value());
        ASSERT_TRUE(demuxer.ok()) << c.file;
        ASSERT_FALSE(demuxer.value().video_streams.empty()) << c.file;
        // A reference into the demuxer's result, which has to stay alive until parsing is done.
        const auto& priv = demuxer.value().video_streams[0].codec_private_data;
        // The expected profile also chooses the parser, because the two header forms are laid out
        // differently.
        auto s = c.profile == Profile::Advanced ? parse_advanced_extradata(priv) : parse_struct_c(priv);
        ASSERT_FALSE(s.is_error()) << c.file << ": " << s.error().message();
        const SequenceHeader& h = s.value();
        EXPECT_EQ(h.profile, c.profile) << c.file;
        EXPECT_EQ(h.loop_filter, c.loop_filter) << c.file;
        EXPECT_EQ(h.fast_uvmc, c.fast_uvmc) << c.file;
        EXPECT_EQ(h.extended_mv, c.extended_mv) << c.file;
        EXPECT_EQ(h.vs_transform, c.vs_transform) << c.file;
        EXPECT_EQ(h.overlap, c.overlap) << c.file;
        EXPECT_EQ(h.dquant, c.dquant) << c.file;
        EXPECT_EQ(h.quantizer, 0) << c.file;
        EXPECT_FALSE(h.range_red) << c.file;
        EXPECT_FALSE(h.multires) << c.file;
        EXPECT_EQ(h.display_width, c.display_width) << c.file;
        EXPECT_EQ(h.display_height, c.display_height) << c.file;
        EXPECT_EQ(h.closed_entry, c.closed_entry) << c.file;
        EXPECT_EQ(h.refdist_flag, c.refdist) << c.file;
        // Level, pulldown and interlace are compared only for Advanced samples; the WMV3 ones are
        // checked for having no B-frames instead.
        if (c.profile == Profile::Advanced) {
            EXPECT_EQ(h.level, 1) << c.file;
            EXPECT_TRUE(h.pulldown) << c.file;
            EXPECT_FALSE(h.interlace) << c.file;
        } else {
            EXPECT_EQ(h.max_b_frames, 0) << c.file;
        }
    }
}

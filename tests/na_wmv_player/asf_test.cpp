/*
 * Exercises the ASF demuxer on files built byte by byte in memory, from the header objects down to
 * single payload fields. A test fills an AsfBuilder, opens the demuxer on a source over the built
 * bytes, and then passes that same source to each read_packet or next_object call, since the
 * reading position lives in the source. The demuxer itself carries half-assembled objects from one
 * packet to the next, so packets must be read in file order. Damage inside a packet mostly costs
 * payloads and not the stream, and the tests pin down where that line runs.
 */
#include "na_wmv_player/asf.h"

#include "tests/support/asf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace wmv_decoder;
using namespace wmv_decoder::asf;
using lumo::testing::AsfBuilder;
using lumo::utils::MemorySource;
using lumo::testing::asf_single_payload_packet;

// Keeps the source beside the demuxer opened on it, so that a test can still ask where opening
// left the reading position.
struct Opened {
    MemorySource source;
    AsfDemuxer demuxer;
};

Opened open_ok(const AsfBuilder& b) {
    MemorySource source(b.build());
    auto d = AsfDemuxer::open(source);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
    // EXPECT_TRUE does not leave the function, so a failed open still has to return something: an
    // empty demuxer, on which the caller's own checks then fail.
    return Opened{std::move(source), d.ok() ? std::move(d.value()) : AsfDemuxer{}};
}

// Returns the error text, or "opened" on success, so that an unexpected success shows up as a
// readable mismatch instead of an access to a missing error.
std::string open_error(std::vector<uint8_t> bytes) {
    MemorySource source(std::move(bytes));
    auto d = AsfDemuxer::open(source);
    return d.ok() ? "opened" : d.error().to_string();
}

TEST(AsfOpen, RefusesWhatIsNotAnAsfHeader) {
    AsfBuilder b;
    auto bytes = b.build();
    auto bad_guid = bytes;
    // One changed bit in the first GUID byte is enough for the file to be refused.
    bad_guid[0] ^= 1;
    EXPECT_EQ(open_error(bad_guid), "Invalid data: Not an ASF file");
    auto small = bytes;
    // Bytes 16 to 23 hold the header object's size, low byte first. Setting them to 16 states less
    // than the 24 bytes that the GUID and the size field take themselves.
    small[16] = 16;
    for (int i = 17; i < 24; ++i) small[i] = 0;
    EXPECT_EQ(open_error(small), "Invalid data: ASF object size < 24");
    EXPECT_EQ(open_error({}), "I/O error: failed to fill whole buffer");
    // Here GUID and size are intact, but the file stops before the header does, so the failure is
    // one of reading and not of invalid data.
    bytes.resize(60);
    EXPECT_TRUE(open_error(bytes).starts_with("I/O error"));
}

TEST(AsfOpen, NeedsFilePropertiesAndADataObject) {
    AsfBuilder b;
    b.with_file_properties = false;
    // Without file properties nothing sets the packet size, so it stays 0, which could never
    // advance through the data.
    EXPECT_EQ(open_error(b.build()), "Invalid data: ASF max packet size is 0");
    // A header of exactly 30 bytes goes straight to the data object check.
    auto bytes = b.build();
    auto data = std::vector<uint8_t>(bytes.begin() + 30, bytes.end());
    // Damages the GUID of the data object. The file properties are still missing too, so the
    // expected text also shows that the data object is checked before the packet size.
    data[0] ^= 0xff;
    bytes.resize(30);
    bytes.insert(bytes.end(), data.begin(), data.end());
    EXPECT_EQ(open_error(bytes), "Invalid data: Expected ASF Data Object after header");
    AsfBuilder huge;
    // One byte above the limit, the smallest size that has to be refused.
    huge.packet_size = AsfDemuxer::kMaxPacketSize + 1;
    EXPECT_TRUE(open_error(huge.build()).starts_with("Invalid data: ASF max packet size"));
}

TEST(AsfOpen, ListsStreamsWithTheirSetUpData) {
    AsfBuilder b;
    b.preroll = 3000;
    b.play_duration = 50000000;  // 5 s
    // A negative height is how bitmap headers mark rows stored top down; the demuxer must report
    // its magnitude, 240.
    b.add_video(2, 176, -240, "WMV2", {});
    // Only the low seven bits are the stream number: 0x83 & 0x7F = 3. The high bit is a flag.
    b.add_video(0x83, 64, 48, "WMV3", {1, 2, 3, 4});
    b.add_audio(1, 0x161, {9, 8, 7});
    auto o = open_ok(b);
    ASSERT_EQ(o.demuxer.video_streams.size(), 2u);
    const auto& v = o.demuxer.video_streams[0];
    EXPECT_EQ(v.width, 176u);
    EXPECT_EQ(v.height, 240u);
    EXPECT_TRUE(v.codec_private_data.empty());
    EXPECT_EQ(std::string(v.fourcc.begin(), v.fourcc.end()), "WMV2");
    EXPECT_EQ(v.stream_number, 2);
    EXPECT_EQ(o.demuxer.video_streams[1].stream_number, 3);
    EXPECT_EQ(o.demuxer.video_streams[1].codec_private_data, (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_EQ(o.demuxer.audio_streams.size(), 1u);
    const auto& a = o.demuxer.audio_streams[0];
    EXPECT_EQ(a.format_tag, 0x161);
    EXPECT_EQ(a.extradata, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(a.bit_rate, 128000u);
    EXPECT_EQ(a.spread_span, 0);
    // The play duration counts units of 100 ns and includes the preroll: 50000000 / 10000 = 5000
    // ms, less 3000 ms, leaves 2000 ms.
    EXPECT_EQ(o.demuxer.duration, std::optional<uint64_t>(2000));
    EXPECT_EQ(o.demuxer.preroll, 3000u);
    // Opening must leave the source at the first packet, because read_packet goes on from the
    // current position.
    EXPECT_EQ(o.source.position(), o.demuxer.data_start);
}

// The error correction bytes are the span, then packet length and chunk length as 16-bit values
// with the low byte first. The span is kept only if the packet holds a whole number of chunks and
// more than one; otherwise it becomes 0, which turns descrambling off, while the two lengths are
// still reported.
TEST(AsfOpen, KeepsOnlyUsableSpreadParameters) {
    struct Case {
        std::vector<uint8_t> ec;
        uint8_t span;
        uint16_t packet, chunk;
    };
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{2, 4, 0, 2, 0, 1}, 0, 0, 0},                   // fewer than 8 bytes
        {{4, 100, 0, 30, 0, 1, 0, 0}, 0, 100, 30},       // 100 is not a multiple of 30
        {{2, 60, 0, 60, 0, 1, 0, 0}, 0, 60, 60},         // one chunk per packet
        {{2, 4, 0, 2, 0, 1, 0, 0}, 2, 4, 2},
    };
    for (const auto& c : cases) {
        AsfBuilder b;
        b.add_audio(5, 0x161, {}, c.ec);
        auto o = open_ok(b);
        ASSERT_EQ(o.demuxer.audio_streams.size(), 1u);
        const auto& a = o.demuxer.audio_streams[0];
        EXPECT_EQ(a.spread_span, c.span);
        EXPECT_EQ(a.spread_virtual_packet_length, c.packet);
        EXPECT_EQ(a.spread_virtual_chunk_length, c.chunk);
    }
}

TEST(AsfDescramble, ReordersChunksOfWholeSpreadObjects) {
    AsfBuilder b;
    b.add_audio(5, 0x161, {}, {2, 4, 0, 2, 0, 1, 0, 0});
    auto o = open_ok(b);
    std::vector<uint8_t> abcd = {'A', 'a', 'B', 'b', 'C', 'c', 'D', 'd'};
    // Span 2 times packet length 4 makes spread blocks of 8 bytes, holding four chunks of 2. They
    // form a grid of 2 by 2 that is read along the other axis, so chunks 0, 1, 2, 3 come out as 0,
    // 2, 1, 3.
    EXPECT_EQ(o.demuxer.descramble_audio_object(5, abcd), (std::vector<uint8_t>{'A', 'a', 'C', 'c', 'B', 'b', 'D', 'd'}));
    std::vector<uint8_t> other = {1, 2, 3, 4, 5, 6};
    // Six bytes are not a whole number of 8-byte blocks, so the object comes back unchanged.
    EXPECT_EQ(o.demuxer.descramble_audio_object(5, other), other);
    // No audio stream 6 was declared, so there are no spread parameters to apply and the bytes
    // pass through.
    EXPECT_EQ(o.demuxer.descramble_audio_object(6, abcd), abcd);
}

// Takes ints so that a test can put a variable such as a payload length between the literals; a
// braced list of bytes would refuse it as a narrowing conversion. Values must fit in 8 bits, as
// the cast drops the rest.
std::vector<uint8_t> header(std::initializer_list<int> bytes) {
    std::vector<uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// Opens the built file and reads one packet. The source ends with this function, so the result can
// be used for its payloads but not to read further.
DecodeResult<std::vector<AsfPayload>> first_packet(AsfBuilder b) {
    MemorySource source(b.build());
    auto d = AsfDemuxer::open(source);
    EXPECT_TRUE(d.ok());
    return d.value().read_packet(source);
}

TEST(AsfPacket, ReadsErrorCorrectionOnlyWhenFlagged) {
    AsfBuilder b;
    b.packet_size = 40;
    b.min_packet_size = 40;
    // Error correction data 0x82 0 0, then length type flags 0 and property flags 0x5D.
    auto p = header({0x82, 0, 0, 0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 0, 0, 0, 0});
    // The header above takes 18 bytes, so 22 bytes of payload fill the packet of 40 exactly, with
    // no padding to cut off.
    auto payload = std::vector<uint8_t>(22, 0x11);
    append(p, payload);
    b.packets.push_back(p);
    auto r = first_packet(b);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].data, payload);
    EXPECT_TRUE(r.value()[0].key_frame);
    EXPECT_EQ(r.value()[0].stream_number, 1);

    // A first byte 0x5D carries no error correction: it is the length type flags byte (multiple
    // payloads, 2-byte packet length, 2-byte sequence, 4-byte padding).
    AsfBuilder c = b;
    auto q = header({0x5D, 0x5D, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x01, 0, 0, 0, 0, 0, 0, 15});
    // The header takes 25 bytes and its last one states a payload of 15, which again ends exactly
    // at 40.
    append(q, std::vector<uint8_t>(15, 0x22));
    c.packets = {q};
    r = first_packet(c);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].data, std::vector<uint8_t>(15, 0x22));
}

// Fields that can be read but contradict each other yield an empty list with success, so that a
// caller goes on to the next packet. A replicated length of 5 is neither 0, nor the 1 that marks
// compressed payloads, nor enough for the 8 bytes of object size and time.
TEST(AsfPacket, StopsQuietlyOnInconsistentHeaders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    };
    const Case cases[] = {
        // LT 0x48: 1-byte packet length, 1-byte padding; padding equal to the packet length.
        {"padding equals packet length", header({0x82, 0, 0, 0x28, 0x5D, 30, 30, 0, 0, 0, 0, 0, 0})},
        {"packet length 0", header({0x82, 0, 0, 0x28, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0})},
        // replicated data length 5
        {"replicated length 5", header({0x82, 0, 0, 0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 5})},
    };
    for (const auto& c : cases) {
        AsfBuilder b;
        b.packets = {c.packet};
        auto r = first_packet(b);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_TRUE(r.value().empty()) << c.what;
    }
}

// Unlike a contradictory header, a field that runs past the packet is an error. The length field
// would need bytes 5 to 8, but only 5 to 7 exist.
TEST(AsfPacket, TruncatedFieldsAreInvalidData) {
    AsfBuilder b;
    b.packet_size = 8;
    b.min_packet_size = 8;
    // LT 0x60: 4-byte packet length at offset 5 runs past the 8-byte packet.
    b.packets = {header({0x82, 0, 0, 0x60, 0x5D, 0, 0, 0})};
    auto r = first_packet(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid data: ASF packet truncated");
}

TEST(AsfPacket, SinglePayloadWithoutReplicatedDataTakesTheRest) {
    AsfBuilder b;
    b.packet_size = 32;
    b.min_packet_size = 32;
    b.preroll = 100;
    // Property flags 0x50: a 1-byte media object number, no offset, no replicated data.
    auto p = header({0x00, 0x50, 0, 0, 0, 0, 0, 0, 0x05, 7});
    // Ten header bytes are taken, so 32 - 10 = 22 remain, and a single payload without a stated
    // length gets them all.
    append(p, std::vector<uint8_t>(22, 0x33));
    b.packets = {p};
    auto r = first_packet(b);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), 1u);
    const auto& pl = r.value()[0];
    EXPECT_EQ(pl.data.size(), 22u);
    // No time is carried in the packet's payload header, and the preroll of 100 must not pull the
    // result below zero, where an unsigned value would wrap.
    EXPECT_EQ(pl.presentation_time, 0u);
    // Without replicated data no object size is stated either, so the payload counts as a whole
    // object of its own length.
    EXPECT_EQ(pl.media_object_size, 22u);
    EXPECT_EQ(pl.media_object_number, 7u);
    EXPECT_FALSE(pl.key_frame);
}

// With a replicated length of 1, the offset field carries a time instead, and the payload is a run
// of small objects, each behind a length byte. Here 9 bytes hold three times 1 + 2 bytes, and each
// object is 40 ms after the one before.
TEST(AsfPacket, CompressedPayloadSplitsIntoTimedSubPayloads) {
    AsfBuilder b;
    b.packet_size = 64;
    b.min_packet_size = 64;
    b.preroll = 500;
    // Multiple payloads (LT 0x01), PF 0x5D; payload flags 0x42: two payloads, 1-byte lengths.
    auto p = header({0x01, 0x5D, 0, 0, 0, 0, 0, 0, 0x42});
    // Compressed payload: stream 2, object 1, offset = time 1000, replicated length 1, delta 40.
    append(p, header({0x02, 1, 0xE8, 0x03, 0, 0, 1, 40, 9, 2, 'a', 'b', 2, 'c', 'd', 2, 'e', 'f'}));
    // A normal payload right after the sub-payload area: stream 3, object 2, replicated 8 bytes.
    append(p, header({0x83, 2, 0, 0, 0, 0, 8, 3, 0, 0, 0, 0x10, 0x27, 0, 0, 3, 'x', 'y', 'z'}));
    b.packets = {p};
    auto r = first_packet(b);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r.value().size(), 4u);
    // The first time is 1000 - 500 of preroll = 500, and the delta of 40 is added for each further
    // object.
    const uint32_t times[] = {500, 540, 580};
    const char* data[] = {"ab", "cd", "ef"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.value()[i].presentation_time, times[i]);
        // The stream byte 0x02 has no key bit, yet objects from a compressed payload are reported
        // as key frames.
        EXPECT_TRUE(r.value()[i].key_frame);
        EXPECT_EQ(std::string(r.value()[i].data.begin(), r.value()[i].data.end()), data[i]);
    }
    EXPECT_EQ(r.value()[3].stream_number, 3);
    // The replicated data states the time 0x2710 = 10000, less 500 of preroll. Reaching it also
    // proves that the parser resumed right behind the 9-byte area.
    EXPECT_EQ(r.value()[3].presentation_time, 9500u);
    EXPECT_EQ(std::string(r.value()[3].data.begin(), r.value()[3].data.end()), "xyz");
}

// A payload of a multiple-payload packet stated longer than the packet's payload area may reach into
// the padding, as far as the padding goes; beyond it, reading stops.
TEST(AsfPacket, APayloadMayTakeThePaddingButNoMore) {
    // The headers take 10 + 8 = 18 of 48 bytes, leaving 20 of payload area and 10 of padding. So
    // 20 fits, 21 and 30 reach into the padding, and 31 would pass the end of the packet.
    const struct {
        int length;
        size_t payloads;
    } cases[] = {{20, 1}, {21, 1}, {30, 1}, {31, 0}};
    for (const auto& c : cases) {
        AsfBuilder b;
        b.packet_size = 48;
        b.min_packet_size = 48;
        // LT 0x09: multiple payloads, 1-byte padding (10); payload flags 0x41: one payload, 1-byte length.
        auto p = header({0x09, 0x5D, 10, 0, 0, 0, 0, 0, 0, 0x41});
        // Stream 1 (key), object 4, offset 0, no replicated data: 20 bytes of area are left
        // after it, and 10 of padding.
        append(p, header({0x81, 4, 0, 0, 0, 0, 0, c.length}));
        // Fills the packet to its full 48 bytes, so that even the longest accepted payload has
        // real bytes behind it.
        append(p, std::vector<uint8_t>(48 - p.size(), 0x44));
        b.packets = {p};
        auto r = first_packet(b);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_EQ(r.value().size(), c.payloads) << c.length;
        if (c.payloads) {
            EXPECT_EQ(r.value()[0].data.size(), static_cast<size_t>(c.length));
        }
    }
}

// An object of 30 bytes arrives as 20 at offset 0 and 10 at offset 20. Nothing is handed out until
// the last byte is there, and then time and key flag are those of the first fragment, not the 240
// and the missing key bit of the second.
TEST(AsfPacket, AssemblesObjectsAcrossPacketsAndEndsCleanly) {
    AsfBuilder b;
    b.packet_size = 48;
    b.min_packet_size = 48;
    std::vector<uint8_t> first(20, 1), second(10, 2);
    b.packets.push_back(asf_single_payload_packet(0x81, 4, 0, 30, 200, first, 48));
    b.packets.push_back(asf_single_payload_packet(0x01, 4, 20, 30, 240, second, 48));
    // A second fragment that arrives while the slot is idle is dropped.
    b.packets.push_back(asf_single_payload_packet(0x01, 6, 20, 30, 280, second, 48));
    MemorySource source(b.build());
    auto d = AsfDemuxer::open(source);
    ASSERT_TRUE(d.ok());
    auto r1 = d.value().read_packet(source);
    ASSERT_TRUE(r1.ok());
    // Success with an empty list means that the object is still incomplete; it must not be taken
    // for the end.
    EXPECT_TRUE(r1.value().empty());
    auto r2 = d.value().read_packet(source);
    ASSERT_TRUE(r2.ok());
    ASSERT_EQ(r2.value().size(), 1u);
    const auto& obj = r2.value()[0];
    EXPECT_EQ(obj.media_object_number, 4u);
    EXPECT_EQ(obj.presentation_time, 200u);
    EXPECT_TRUE(obj.key_frame);
    std::vector<uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    EXPECT_EQ(obj.data, whole);
    auto r3 = d.value().read_packet(source);
    ASSERT_TRUE(r3.ok());
    EXPECT_TRUE(r3.value().empty());
    // Asked twice, because the end has to stay the end and not turn into another error on a
    // repeated call.
    for (int i = 0; i < 2; ++i) {
        auto end = d.value().read_packet(source);
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().kind(), DecoderError::Kind::EndOfStream);
    }
}

TEST(AsfPacket, FileEndingInsideAPacketIsTheEndOfStream) {
    AsfBuilder b;
    b.packet_size = 48;
    b.min_packet_size = 48;
    b.packets.push_back(asf_single_payload_packet(0x81, 1, 0, 0, 0, std::vector<uint8_t>(10, 1), 48));
    auto bytes = b.build();
    // Leaves 47 of the packet's 48 bytes. A file cut short is treated as ending before that
    // packet, not as a read failure.
    bytes.resize(bytes.size() - 1);
    MemorySource source(bytes);
    auto d = AsfDemuxer::open(source);
    ASSERT_TRUE(d.ok());
    auto r = d.value().read_packet(source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DecoderError::Kind::EndOfStream);
}

// Fragments of stream 1, one per packet, and the objects handed out: an object that loses or damages
// a fragment is dropped whole, never merged with the next one, and the stream goes on.
TEST(AsfPacket, DropsObjectsThatCannotCompleteAndGoesOn) {
    // One packet's worth of an object: its number, the stated offset and total size, and the
    // content as length bytes of value fill. Distinct fill values show which fragment each byte of
    // the result came from.
    struct Fragment {
        uint8_t object;
        uint32_t offset, size;
        uint8_t fill;
        uint32_t length;
    };
    struct Case {
        const char* what;
        std::vector<Fragment> fragments;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> objects;  // number, bytes
    };
    // Builds the expected content from runs of value and count: {1, 10}, {2, 10} gives ten ones
    // followed by ten twos.
    auto bytes = [](std::initializer_list<std::pair<uint8_t, size_t>> runs) {
        std::vector<uint8_t> out;
        for (auto [fill, n] : runs) out.insert(out.end(), n, fill);
        return out;
    };
    // An object survives only if its fragments join without a gap, agree on the size and end
    // exactly at it. In the gap case 10 bytes are held when offset 20 arrives; in the overlong
    // case 10 + 10 = 20 passes the stated 15. An offset of 0 always starts afresh, which is why a
    // repeated first fragment does no harm while a repeated later one does.
    const Case cases[] = {
        {"whole objects in two fragments", {{1, 0, 20, 1, 10}, {1, 10, 20, 2, 10}, {2, 0, 20, 3, 10}, {2, 10, 20, 4, 10}},
         {{1, bytes({{1, 10}, {2, 10}})}, {2, bytes({{3, 10}, {4, 10}})}}},
        {"the next object of the same size after a lost fragment",
         {{1, 0, 20, 1, 10}, {2, 0, 20, 3, 10}, {2, 10, 20, 4, 10}}, {{2, bytes({{3, 10}, {4, 10}})}}},
        {"a lost fragment in the middle", {{1, 0, 30, 1, 10}, {1, 20, 30, 2, 10}, {2, 0, 10, 5, 10}},
         {{2, bytes({{5, 10}})}}},
        {"a flipped size on the first fragment",
         {{1, 0, 0x40000014, 1, 10}, {1, 10, 20, 2, 10}, {2, 0, 20, 3, 10}, {2, 10, 20, 4, 10}},
         {{2, bytes({{3, 10}, {4, 10}})}}},
        {"a flipped size on a later fragment",
         {{1, 0, 20, 1, 10}, {1, 10, 0x80000014, 2, 10}, {2, 0, 20, 3, 10}, {2, 10, 20, 4, 10}},
         {{2, bytes({{3, 10}, {4, 10}})}}},
        {"fragments longer than the object", {{1, 0, 15, 1, 10}, {1, 10, 15, 2, 10}, {2, 0, 10, 3, 10}},
         {{2, bytes({{3, 10}})}}},
        {"a first fragment received again restarts its object",
         {{1, 0, 20, 1, 10}, {1, 0, 20, 1, 10}, {1, 10, 20, 2, 10}, {2, 0, 10, 3, 10}},
         {{1, bytes({{1, 10}, {2, 10}})}, {2, bytes({{3, 10}})}}},
        {"a later fragment received again", {{1, 0, 30, 1, 10}, {1, 10, 30, 2, 10}, {1, 10, 30, 2, 10}, {2, 0, 10, 3, 10}},
         {{2, bytes({{3, 10}})}}},
    };
    for (const Case& c : cases) {
        AsfBuilder b;
        b.packet_size = 48;
        b.min_packet_size = 48;
        // The time is derived from the object number, so the check below notices an object that
        // was given another one's time.
        for (const Fragment& f : c.fragments)
            b.packets.push_back(asf_single_payload_packet(0x01, f.object, f.offset, f.size, 100u * f.object,
                                                          std::vector<uint8_t>(f.length, f.fill), 48));
        MemorySource source(b.build());
        auto d = AsfDemuxer::open(source);
        ASSERT_TRUE(d.ok());
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;
        for (;;) {
            auto r = d.value().read_packet(source);
            // Only the end of the stream may stop the loop. A damaged fragment that surfaced as an
            // error would fail here, even if the objects read so far were right.
            if (r.is_error()) {
                EXPECT_EQ(r.error().kind(), DecoderError::Kind::EndOfStream) << c.what << ": " << r.error().to_string();
                break;
            }
            for (AsfPayload& p : r.value()) {
                EXPECT_EQ(p.presentation_time, 100u * p.media_object_number) << c.what;
                got.emplace_back(p.media_object_number, std::move(p.data));
            }
        }
        // Compares numbers, bytes and order at once, so an extra, missing or merged object shows
        // up as well.
        EXPECT_EQ(got, c.objects) << c.what;
    }
}

// Two objects of stream 1 (the second in two fragments) with one of stream 2 between them.
AsfBuilder two_streams_interleaved() {
    AsfBuilder b;
    b.packet_size = 48;
    b.min_packet_size = 48;
    b.packets.push_back(asf_single_payload_packet(0x81, 1, 0, 10, 40, std::vector<uint8_t>(10, 1), 48));
    b.packets.push_back(asf_single_payload_packet(0x02, 1, 0, 10, 50, std::vector<uint8_t>(10, 9), 48));
    b.packets.push_back(asf_single_payload_packet(0x01, 2, 0, 20, 80, std::vector<uint8_t>(10, 2), 48));
    b.packets.push_back(asf_single_payload_packet(0x01, 2, 10, 20, 80, std::vector<uint8_t>(10, 3), 48));
    return b;
}

// The object of stream 2 is skipped, and the two fragments of object 2 are gathered inside one
// call. Unlike read_packet, which reports the end as an error, next_object returns success without
// a value there, and does so on each further call.
TEST(AsfPacket, NextObjectKeepsOneStreamInFileOrder) {
    MemorySource source(two_streams_interleaved().build());
    auto d = AsfDemuxer::open(source);
    ASSERT_TRUE(d.ok());
    auto first = d.value().next_object(source, 1);
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(first.value()->data, std::vector<uint8_t>(10, 1));
    EXPECT_EQ(first.value()->presentation_time, 40u);
    EXPECT_TRUE(first.value()->key_frame);
    auto second = d.value().next_object(source, 1);
    ASSERT_TRUE(second.ok() && second.value());
    std::vector<uint8_t> expect(10, 2);
    // Ten twos from the first fragment, then ten threes from the second.
    expect.resize(20, 3);
    EXPECT_EQ(second.value()->data, expect);
    EXPECT_FALSE(second.value()->key_frame);
    for (int i = 0; i < 2; ++i) {
        auto end = d.value().next_object(source, 1);
        ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end.value().has_value());
    }
}

// A source that hands out at most three bytes per read, as a stream from a pack or a pipe may: the
// reader gathers whole fields and packets across short reads, and reads the same objects as from
// bytes in memory.
class TrickleSource final : public lumo::utils::ByteSource {
public:
    explicit TrickleSource(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
    lumo::Result<size_t> read(std::span<uint8_t> buffer) override {
        // The limit applies to the buffer handed on, so the inner position advances by what was
        // really delivered and the next read continues there.
        return inner_.read(buffer.first(std::min<size_t>(buffer.size(), 3)));
    }
    uint64_t seek(uint64_t pos) override { return inner_.seek(pos); }
    uint64_t size() const override { return inner_.size(); }
    uint64_t position() const override { return inner_.position(); }

private:
    MemorySource inner_;
};

TEST(AsfPacket, ShortReadsGiveTheSameObjects) {
    const std::vector<uint8_t> bytes = two_streams_interleaved().build();
    // Reads all objects of stream 1. It returns a value, where the ASSERT macros cannot be used,
    // so a failure is noted with EXPECT and followed by an explicit return or break.
    const auto objects = [](ByteSource& source) {
        std::vector<std::vector<uint8_t>> out;
        auto d = AsfDemuxer::open(source);
        EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
        if (!d.ok()) return out;
        while (true) {
            auto next = d.value().next_object(source, 1);
            EXPECT_TRUE(next.ok());
            if (!next.ok() || !next.value()) break;
            out.push_back(next.value()->data);
        }
        return out;
    };
    MemorySource whole(bytes);
    TrickleSource trickle(bytes);
    const auto expected = objects(whole);
    // Makes sure there is something to compare; two empty lists would be equal too.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(objects(trickle), expected);

    // Cut inside the last packet: the stream ends after the whole packets, however the bytes come.
    std::vector<uint8_t> cut = bytes;
    cut.resize(cut.size() - 1);
    TrickleSource short_trickle(cut);
    auto d = AsfDemuxer::open(short_trickle);
    ASSERT_TRUE(d.ok());
    // The first three packets are whole and must read normally; the fourth has 47 of its 48 bytes
    // and must report the end, not an error about short data.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.value().read_packet(short_trickle).ok()) << i;
    auto end = d.value().read_packet(short_trickle);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), DecoderError::Kind::EndOfStream);
}

}  // namespace

/*
 * Feeds hand-built byte streams to MpegDemuxer and checks the payloads, time stamps and kinds that
 * come out, for raw, program and transport streams. The helpers nest: a time-stamp field goes into
 * a PES packet, which is joined with pack headers or wrapped in 188-byte transport packets. The
 * container is settled by the first push and kept, so a test must open with bytes that identify
 * the format it wants. Header and time-stamp parsing are also called directly, without a demuxer.
 */
#include "na_mpeg2_decoder/demux.h"

#include <gtest/gtest.h>

#include <vector>

using namespace na_mpeg2_decoder::demux;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 5-byte PTS field with prefix nibble `prefix`.
Bytes pts_field(int64_t pts, uint8_t prefix) {
    // The 33 bits are split 3, 15 and 15, with a marker bit of 1 after each group. For 90000 with
    // prefix 2 the bytes are 21 00 05 BF 21 in hex: the top group is 0, the middle one is 2 (2 * 2
    // + 1 = 5), and the low one is 0x5F90, shifted left with its marker to 0xBF21.
    return {static_cast<uint8_t>((prefix << 4) | ((pts >> 29) & 0x0E) | 1), static_cast<uint8_t>(pts >> 22),
            static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>((pts << 1) | 1)};
}

// A complete 14-byte MPEG-2 pack header; the low three bits of the last byte are the stuffing
// count, zero here.
const Bytes kPack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};

// MPEG-2 PES packet with a PTS.
Bytes pes2(uint8_t id, const Bytes& payload, std::optional<int64_t> pts) {
    // Marker bits, then the flags (0x80 announces a PTS without a DTS), then the number of
    // optional header bytes, 5 for the PTS.
    Bytes header = {0x80, static_cast<uint8_t>(pts ? 0x80 : 0), static_cast<uint8_t>(pts ? 5 : 0)};
    if (pts) header = cat({header, pts_field(*pts, 2)});
    // The length field counts what follows it: three payload bytes with a PTS give 3 + 5 + 3 = 11.
    const size_t len = header.size() + payload.size();
    return cat({{0, 0, 1, id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, header, payload});
}

// Builds one 188-byte transport packet. A negative `adaptation` pads short payloads automatically;
// otherwise it is the exact length of the adaptation field. `pid` must fit in 13 bits, since
// higher bits would spill into the flags of byte 1.
Bytes ts_packet(uint16_t pid, bool pusi, const Bytes& payload, int adaptation = -1) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    size_t at = 4;
    if (adaptation >= 0) {
        p[3] = 0x30;
        p[4] = static_cast<uint8_t>(adaptation);
        // The payload starts after the four header bytes, the length byte and the field: 182 puts
        // it at 187, leaving one byte, and 183 puts it at 188, leaving none.
        at = 5 + static_cast<size_t>(adaptation);
    } else {
        p[3] = 0x10;
        // Stuff with an adaptation field so the payload ends the packet exactly.
        if (payload.size() < 184) {
            p[3] = 0x30;
            // One byte of the 184 goes to the length byte itself. A one-byte payload gives a field
            // of 182 and lands at offset 187; a 183-byte payload gives a field of 0.
            const size_t af = 184 - payload.size() - 1;
            p[4] = static_cast<uint8_t>(af);
            at = 5 + af;
        }
    }
    // Payload beyond the end of the packet is dropped silently, which the transport test uses with
    // a 182-byte field.
    for (size_t i = 0; i < payload.size() && at + i < 188; ++i) p[at + i] = payload[i];
    return p;
}

std::vector<DemuxPacket> push_all(MpegDemuxer& d, const Bytes& bytes) {
    std::vector<DemuxPacket> out;
    d.push(bytes, std::nullopt, out);
    return out;
}

TEST(MpegDemuxer, ContainerIsDecidedOnceFromTheFirstPush) {
    struct Case {
        const char* what;
        Bytes first;
        MpegContainer expected;
    };
    // Exactly three packets long, with a sync byte at the start of each.
    Bytes ts3(564, 0);
    ts3[0] = ts3[188] = ts3[376] = 0x47;
    // The zero fill supplies the first two bytes of the pack code at `at`, and leaves offset 376
    // without a sync byte, so the transport check sees two in a row and not three.
    const auto with_pack_at = [](size_t at) {
        Bytes b(4200, 0);
        b[0] = b[188] = 0x47;
        b[at + 2] = 1;
        b[at + 3] = 0xBA;
        return b;
    };
    // These two differ by one byte in where the pack code starts, pinning the last offset at which
    // it still counts.
    const Bytes ts2_pack = with_pack_at(4095);
    const Bytes ts2_late = with_pack_at(4096);
    const Case cases[] = {
        {"empty push", {}, MpegContainer::RawElementaryStream},
        {"three bytes of a pack code", {0, 0, 1}, MpegContainer::RawElementaryStream},
        {"pack code at 0", kPack, MpegContainer::ProgramStream},
        {"three sync bytes", ts3, MpegContainer::TransportStream},
        {"two sync bytes, pack code at 4095", ts2_pack, MpegContainer::ProgramStream},
        {"two sync bytes, pack code at 4096", ts2_late, MpegContainer::RawElementaryStream},
        {"video start codes only", {0, 0, 1, 0xB3, 1, 2, 3}, MpegContainer::RawElementaryStream},
    };
    for (const auto& c : cases) {
        MpegDemuxer d;
        auto out = push_all(d, c.first);
        EXPECT_EQ(d.container(), c.expected) << c.what;
        // A clear program stream follows, which must not change a decision already made, not even
        // one made on an empty push.
        push_all(d, cat({kPack, pes2(0xE0, {1, 2, 3}, 90)}));
        EXPECT_EQ(d.container(), c.expected) << c.what << " (after a second push)";
    }
}

TEST(MpegDemuxer, RawStreamPassesEveryPushWithItsTimeStamp) {
    MpegDemuxer d;
    std::vector<DemuxPacket> out;
    d.push(Bytes{0, 0, 1, 0xB3, 9}, 1234, out);
    // An empty push yields no packet, and its stamp must not leak into the next one.
    d.push(Bytes{}, 5, out);
    d.push(Bytes{7}, std::nullopt, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pts, 1234);
    EXPECT_EQ(out[0].payload, (Bytes{0, 0, 1, 0xB3, 9}));
    EXPECT_EQ(out[0].kind, kVideo);
    EXPECT_EQ(out[1].pts, std::nullopt);
}

TEST(MpegDemuxer, ProgramStreamGivesPayloadsWithTimeStampsWhateverTheBlockSize) {
    const Bytes video1 = {0, 0, 1, 0xB3, 1, 2, 3, 4};
    const Bytes audio1 = {0xFF, 0xFD, 0x10, 0x20};
    const Bytes video2 = {0, 0, 1, 0x00, 5, 6};
    // The system header (0xBB) of length zero and the repeated packs must be skipped without
    // producing packets.
    const Bytes file = cat({kPack, pes2(0xE0, video1, 3600), {0, 0, 1, 0xBB, 0, 0}, pes2(0xC0, audio1, 7200), kPack,
                            pes2(0xE1, video2, std::nullopt), kPack});
    // Small blocks split start codes, length fields and time stamps at many different places; the
    // result must not depend on that.
    for (size_t block : {size_t{1}, size_t{3}, size_t{7}, file.size()}) {
        MpegDemuxer d;
        std::vector<DemuxPacket> out;
        // The first push holds the pack header (a push of fewer than 4 bytes would make it raw).
        d.push(std::span(file).first(4), std::nullopt, out);
        ASSERT_EQ(d.container(), MpegContainer::ProgramStream);
        for (size_t at = 4; at < file.size(); at += block)
            d.push(std::span(file).subspan(at, std::min(block, file.size() - at)), std::nullopt, out);
        ASSERT_EQ(out.size(), 3u) << "block " << block;
        EXPECT_EQ(out[0].payload, video1);
        EXPECT_EQ(out[0].pts, 3600);
        EXPECT_EQ(out[0].kind, kVideo);
        EXPECT_EQ(out[1].payload, audio1);
        EXPECT_EQ(out[1].pts, 7200);
        EXPECT_EQ(out[1].kind, kAudio);
        EXPECT_EQ(out[2].payload, video2);
        EXPECT_EQ(out[2].pts, std::nullopt);
    }
}

TEST(MpegDemuxer, UnboundedVideoPacketEndsAtTheNextSystemStartCode) {
    // The start codes inside, 0xB3, 0x00 and 0xB8, belong to the video layer and lie below the
    // system codes, so they must not end the packet.
    const Bytes es = {0, 0, 1, 0xB3, 1, 2, 0, 0, 1, 0x00, 3, 4, 0, 0, 1, 0xB8, 9};
    // A length field of zero means the packet has no stated end.
    Bytes pes = cat({{0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0}, es});
    MpegDemuxer d;
    std::vector<DemuxPacket> out;
    d.push(cat({kPack, pes}), std::nullopt, out);
    // Nothing comes out yet, because the end is known just when a system start code follows.
    EXPECT_TRUE(out.empty());
    // More of the same packet, arriving a byte at a time, does not end it either.
    for (uint8_t b : Bytes{0, 0, 1, 0x01, 7}) d.push(Bytes{b}, std::nullopt, out);
    EXPECT_TRUE(out.empty());
    d.push(kPack, std::nullopt, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, cat({es, {0, 0, 1, 0x01, 7}}));
}

TEST(MpegDemuxer, BytesWithoutStartCodeWaitButStayBounded) {
    MpegDemuxer d;
    std::vector<DemuxPacket> out;
    d.push(kPack, std::nullopt, out);
    const Bytes junk(65536, 0x55);
    d.push(junk, std::nullopt, out);
    EXPECT_GT(d.pending_size(), 60000u);
    // Together with the first block this offers over 5 million bytes; the bound allows the limit
    // plus one block.
    for (int i = 0; i < 80; ++i) d.push(junk, std::nullopt, out);
    EXPECT_LE(d.pending_size(), MpegDemuxer::kMaxPending + junk.size());
    // A packet after the junk still comes out.
    d.push(pes2(0xE0, {1, 2, 3}, 1), std::nullopt, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, (Bytes{1, 2, 3}));
}

TEST(MpegDemuxer, Mpeg1PesHeaders) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<int64_t> pts;
        size_t header_len;
    };
    // The stated length of 20 does not match the bytes that follow; the header is parsed without
    // needing the whole packet.
    const Bytes prefix = {0, 0, 1, 0xE0, 0, 20};
    // Header lengths count from the start code. The first case is 6 + 2 stuffing + 2 buffer + 5
    // PTS = 15; the second is 6 + 5 + 5 = 16 and reports the PTS, not the DTS. A cut PTS is left
    // in the payload, so just its stuffing byte counts: 6 + 1 = 7.
    const Case cases[] = {
        {"stuffing, STD buffer, PTS", cat({prefix, {0xFF, 0xFF, 0x40, 0x10}, pts_field(90000, 2), {1}}), 90000, 15},
        {"PTS and DTS", cat({prefix, pts_field(5, 3), pts_field(4, 1), {1}}), 5, 16},
        {"no time stamps (0x0F)", cat({prefix, {0x0F, 1, 2}}), std::nullopt, 7},
        {"PTS cut short", cat({prefix, {0xFF, 0x21, 0, 1}}), std::nullopt, 7},
        {"other byte is payload", cat({prefix, {0x05, 1, 2}}), std::nullopt, 6},
    };
    for (const auto& c : cases) {
        auto h = parse_pes_header(c.bytes);
        ASSERT_TRUE(h.has_value()) << c.what;
        EXPECT_EQ(h->pts, c.pts) << c.what;
        EXPECT_EQ(h->header_len, c.header_len) << c.what;
    }
    // Headers that cannot be finished are refused: the first two run out in the stuffing, the
    // third announces 9 optional bytes but holds one.
    EXPECT_FALSE(parse_pes_header(Bytes{0, 0, 1, 0xE0, 0, 0, 0xFF, 0xFF}).has_value());
    EXPECT_FALSE(parse_pes_header(Bytes{0, 0, 1, 0xE0, 0, 0, 0xFF, 0xFF, 0xFF}).has_value());
    EXPECT_FALSE(parse_pes_header(Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 9, 0}).has_value());
}

TEST(MpegDemuxer, TimeStampCoding) {
    // The last value sets all 33 bits, so a bit lost in any group would show.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{90000}, (int64_t{1} << 33) - 1}) {
        const Bytes f = pts_field(v, 2);
        EXPECT_EQ(read_timestamp(std::span<const uint8_t, 5>(f.data(), 5)), v);
    }
}

TEST(MpegDemuxer, TransportStreamFollowsTheFirstVideoAndAudioPids) {
    const Bytes vpes = pes2(0xE0, {0xAA, 0xBB}, 900);
    const Bytes apes = pes2(0xC0, {0xCC}, 1800);
    // PID 0x102 also carries video but comes after 0x100 was chosen, so it is ignored. The last
    // packet has no room for payload and yields nothing, which leaves four results from six
    // packets.
    const Bytes file = cat({ts_packet(0x100, true, vpes), ts_packet(0x101, true, apes), ts_packet(0x102, true, pes2(0xE0, {1}, 1)),
                            ts_packet(0x100, false, {0xDD}), ts_packet(0x100, true, {0x47, 0x47}, 182),
                            ts_packet(0x100, true, {0x47}, 183)});
    MpegDemuxer d;
    auto out = push_all(d, file);
    EXPECT_EQ(d.video_pid(), 0x100);
    EXPECT_EQ(d.audio_pid(), 0x101);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].payload, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(out[0].pts, 900);
    EXPECT_EQ(out[1].payload, (Bytes{0xCC}));
    EXPECT_EQ(out[1].kind, kAudio);
    EXPECT_EQ(out[2].payload, (Bytes{0xDD}));
    // A continuation packet has no PES header, hence no time stamp of its own.
    EXPECT_EQ(out[2].pts, std::nullopt);
    EXPECT_EQ(out[3].payload.size(), 1u) << "adaptation field of 182 bytes leaves a one-byte payload";
}

TEST(MpegDemuxer, TransportPidCarryingAudioMakesItsVideoAudio) {
    // 0x200 is taken for audio first, so the audio on 0x300 is ignored. When 0x200 later carries a
    // video PES it becomes the video PID too, yet its data keeps coming out as audio.
    const Bytes file = cat({ts_packet(0x200, true, pes2(0xC0, {1}, 1)), ts_packet(0x300, true, pes2(0xD0, {9}, 1)),
                            ts_packet(0x200, true, pes2(0xE0, {2}, 2)), ts_packet(0x300, false, {3})});
    MpegDemuxer d;
    auto out = push_all(d, file);
    EXPECT_EQ(d.audio_pid(), 0x200);
    EXPECT_EQ(d.video_pid(), 0x200);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& p : out) EXPECT_EQ(p.kind, kAudio);
}

TEST(MpegDemuxer, TransportPesHeaderContinuingIntoTheNextPacketPassesTheWholePayload) {
    // The header announces five optional bytes and two are present. It cannot be parsed, so the
    // payload passes through uncut, header bytes included, and without a stamp.
    Bytes header_only = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0};  // PTS cut by the packet end
    Bytes p = ts_packet(0x100, true, header_only);
    MpegDemuxer d;
    // The packet that teaches the PID comes first.
    auto out = push_all(d, cat({ts_packet(0x100, true, pes2(0xE0, {1}, 1)), p, ts_packet(0x100, false, {2})}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].payload, header_only);
    EXPECT_EQ(out[1].pts, std::nullopt);
}

TEST(MpegDemuxer, TransportResynchronisesAfterJunk) {
    const Bytes file = cat({{1, 2, 3}, ts_packet(0x100, true, pes2(0xE0, {7}, 3)), ts_packet(0x100, false, {8}),
                            ts_packet(0x100, false, {9})});
    // Skips the three junk bytes so that the first push is exactly three aligned packets, enough
    // to be recognised as a transport stream.
    Bytes first(file.begin() + 3, file.begin() + 3 + 564);
    MpegDemuxer d;
    std::vector<DemuxPacket> out;
    d.push(first, std::nullopt, out);  // decides on the clean packets
    // Two stray bytes shift the next packet out of step; the demuxer has to search for its sync
    // byte and must not emit the strays.
    d.push(Bytes{0x12, 0x34}, std::nullopt, out);
    d.push(ts_packet(0x100, false, {10}), std::nullopt, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].payload, (Bytes{10}));
}

}  // namespace

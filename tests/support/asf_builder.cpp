/*
 * Writes ASF structures field by field and, going the other way, finds demuxed objects back in a
 * finished file. Each add call serialises a whole Stream Properties Object into streams; build
 * wraps those and the packets in a Header Object and a Data Object, so fields and packets must be
 * set before it runs. Packets may come from asf_single_payload_packet, whose packet_size has to
 * match the builder's for its padding length to be true.
 */
#include "tests/support/asf_builder.h"

#include "engine/utils/byte_reader.h"
#include "na_wmv_player/asf.h"

#include <algorithm>
#include <array>

namespace lumo::testing {

namespace {

using Writer = utils::ByteWriterT<std::vector<uint8_t>>;

// Emits 16 bytes, which the size sums below count on: three integers in the writer's byte order,
// then eight bytes exactly as listed.
void guid(Writer& w, uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
    w.u32(a);
    w.u16(b);
    w.u16(c);
    w.bytes(std::span<const uint8_t>(d.data(), d.size()));
}

void header_guid(Writer& w) { guid(w, 0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}); }
void data_guid(Writer& w) { guid(w, 0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}); }

std::vector<uint8_t> stream_object(bool audio, uint8_t stream, const std::vector<uint8_t>& type_data,
                                   const std::vector<uint8_t>& ec_data) {
    std::vector<uint8_t> out;
    Writer w(out);
    guid(w, 0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
    // The fixed part is 78 bytes, counting this object's own GUID and size. A video stream without
    // private data has 51 type-specific bytes, so it gets 78 + 51 = 129.
    w.u64(24 + 16 + 16 + 8 + 4 + 4 + 2 + 4 + type_data.size() + ec_data.size());
    if (audio) guid(w, 0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
    else guid(w, 0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
    for (int i = 0; i < 16; ++i) w.u8(0);  // error correction type
    w.u64(0);
    w.u32(static_cast<uint32_t>(type_data.size()));
    w.u32(static_cast<uint32_t>(ec_data.size()));
    // This is a flags word with the stream number in its low seven bits, so stream must stay below
    // 128.
    w.u16(stream);
    w.u32(0);
    w.bytes(type_data);
    w.bytes(ec_data);
    return out;
}

}  // namespace

void AsfBuilder::add_video(uint8_t stream, int32_t width, int32_t height, const std::string& fourcc,
                           const std::vector<uint8_t>& private_data) {
    std::vector<uint8_t> t;
    Writer w(t);
    w.u32(static_cast<uint32_t>(width));
    w.u32(static_cast<uint32_t>(height));
    w.u8(2);
    // Private data counts as part of the bitmap header, both here and in the header's own size
    // field. This copy has 16 bits, which limits private data to 65495 bytes.
    w.u16(static_cast<uint16_t>(40 + private_data.size()));
    w.u32(static_cast<uint32_t>(40 + private_data.size()));
    w.i32(width);
    w.i32(height);
    w.u16(1);
    w.u16(24);
    // substr only trims, so fourcc needs at least four characters; a shorter one would shift the
    // fields after it and break the 40-byte size.
    w.bytes(fourcc.substr(0, 4));
    for (int i = 0; i < 20; ++i) w.u8(0);
    w.bytes(private_data);
    streams.push_back(stream_object(false, stream, t, {}));
}

void AsfBuilder::add_audio(uint8_t stream, uint16_t format_tag, const std::vector<uint8_t>& extradata,
                           const std::vector<uint8_t>& spread) {
    std::vector<uint8_t> t;
    Writer w(t);
    w.u16(format_tag);
    w.u16(2);
    w.u32(44100);
    w.u32(16000);
    w.u16(2048);
    w.u16(16);
    w.u16(static_cast<uint16_t>(extradata.size()));
    w.bytes(extradata);
    streams.push_back(stream_object(true, stream, t, spread));
}

std::vector<uint8_t> AsfBuilder::build() const {
    std::vector<uint8_t> children;
    Writer c(children);
    uint32_t count = 0;
    if (with_file_properties) {
        guid(c, 0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
        // 24 bytes of GUID and size, 32 zeros, three 64-bit fields and six 32-bit ones make 104;
        // adding a field means changing this number.
        c.u64(104);
        for (int i = 0; i < 32; ++i) c.u8(0);
        c.u64(packets.size());
        c.u64(play_duration);
        c.u64(play_duration);
        c.u32(preroll);
        c.u32(0);
        c.u32(2);
        c.u32(min_packet_size);
        c.u32(packet_size);
        c.u32(1000000);
        ++count;
    }
    for (const auto& s : streams) {
        c.bytes(s);
        ++count;
    }
    std::vector<uint8_t> out;
    Writer w(out);
    header_guid(w);
    // The size covers the 30 header bytes and the children, but not the Data Object that follows.
    w.u64(30 + children.size());
    w.u32(count);
    w.u8(1);
    w.u8(2);
    w.bytes(children);
    data_guid(w);
    // 50 bytes precede the packets, so two packets of 64 give 178.
    w.u64(50 + uint64_t{packet_size} * packets.size());
    for (int i = 0; i < 16; ++i) w.u8(0);
    w.u64(packets.size());
    w.u16(0x0101);
    // Taken by value, so padding leaves the builder's packets as they were and build can run
    // again. A packet longer than packet_size is cut to it.
    for (auto p : packets) {
        p.resize(packet_size, 0);
        w.bytes(p);
    }
    return out;
}

std::vector<uint8_t> asf_single_payload_packet(uint8_t stream_byte, uint8_t object, uint32_t offset,
                                               uint32_t object_size, uint32_t time,
                                               const std::vector<uint8_t>& payload, uint32_t packet_size) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.u8(0x82);
    w.u8(0);
    w.u8(0);
    w.u8(0x08);  // padding length: 1 byte; packet length: absent (the packet size)
    w.u8(0x5D);
    const size_t padding_pos = out.size();
    w.u8(0);
    w.u32(0);  // send time
    w.u16(0);  // duration
    w.u8(stream_byte);
    w.u8(object);
    w.u32(offset);
    w.u8(8);
    w.u32(object_size);
    w.u32(time);
    w.bytes(payload);
    // The size already includes the padding field: 27 header bytes and a 20-byte payload in a
    // 64-byte packet leave 17. The field is one byte, so the gap must not exceed 255. The padding
    // itself is not appended here; build adds the zeros.
    if (out.size() < packet_size) out[padding_pos] = static_cast<uint8_t>(packet_size - out.size());
    return out;
}

std::vector<AsfObjectSpan> asf_video_object_spans(const std::vector<uint8_t>& file) {
    std::vector<AsfObjectSpan> spans;
    lumo::utils::MemorySource source(file);
    auto demuxer = wmv_decoder::asf::AsfDemuxer::open(source);
    if (demuxer.is_error() || demuxer.value().video_streams.empty()) return spans;
    const uint8_t stream = demuxer.value().video_streams.front().stream_number;
    // Opening has already read from the source, so reading restarts explicitly at the first
    // packet.
    if (source.seek(demuxer.value().data_start) != demuxer.value().data_start) return spans;
    size_t from = 0;
    for (;;) {
        auto object = demuxer.value().next_object(source, stream);
        if (object.is_error() || !object.value()) break;
        const auto& data = object.value()->data;
        // Searching from the end of the previous match keeps stream order and lets identical
        // objects get separate offsets. A miss leaves from where it was.
        const auto at = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), data.begin(), data.end());
        AsfObjectSpan span{std::string::npos, data.size(), object.value()->key_frame};
        if (at != file.end()) {
            span.offset = static_cast<size_t>(at - file.begin());
            from = span.offset + data.size();
        }
        spans.push_back(span);
    }
    return spans;
}

}  // namespace lumo::testing

#include "na_wmv_player/asf.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::asf {

namespace {

IoError eof_error() { return IoError{"failed to fill whole buffer", true}; }

constexpr Guid guid_of(uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
    Guid g;
    for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(b >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(c >> (8 * i));
    for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d[i];
    return g;
}

constexpr Guid kHeaderObject = guid_of(0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
constexpr Guid kFileProperties = guid_of(0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
constexpr Guid kStreamProperties = guid_of(0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
constexpr Guid kAudioMedia = guid_of(0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
constexpr Guid kVideoMedia = guid_of(0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
constexpr Guid kDataObject = guid_of(0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});

DecoderError truncated() { return DecoderError::invalid_data("ASF packet truncated"); }

}  // namespace

// Field reads over a byte source with a sticky error: after the first failure every read yields
// zeros, and the parser checks once per object.
class SourceReader {
public:
    explicit SourceReader(ByteSource& source) : source_(source) {}

    template <typename T>
    T read() {
        uint8_t buf[sizeof(T)] = {};
        fill(buf);
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{buf[i]} << (8 * i);
        return static_cast<T>(v);
    }
    void fill(std::span<uint8_t> out) {
        if (error_) { std::fill(out.begin(), out.end(), 0); return; }
        auto r = asf::read_exact(source_, out);
        if (r.is_error()) { error_ = r.release_error(); std::fill(out.begin(), out.end(), 0); }
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n);
        fill(out);
        return out;
    }
    void seek_by(int64_t delta) {
        if (error_) return;
        auto r = asf::seek_by(source_, delta);
        if (r.is_error()) error_ = r.release_error();
    }
    void seek_to(uint64_t pos) {
        if (error_) return;
        asf::seek_to(source_, pos);
    }
    uint64_t position() const { return source_.position(); }
    VoidDecodeResult check() const {
        if (error_) return DecoderError::io(*error_);
        return {};
    }

private:
    ByteSource& source_;
    std::optional<IoError> error_;
};

lumo::Result<void, IoError> read_exact(ByteSource& source, std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        lumo::Result<size_t> n = source.read(out.subspan(got));
        if (n.is_error()) return IoError{n.error().to_string()};
        if (n.value() == 0) return eof_error();
        got += n.value();
    }
    return {};
}

void seek_to(ByteSource& source, uint64_t pos) { source.seek(pos); }

lumo::Result<void, IoError> seek_by(ByteSource& source, int64_t delta) {
    const uint64_t pos = source.position();
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) + 1 > pos) return IoError{"invalid seek to a negative position"};
    source.seek(pos + static_cast<uint64_t>(delta));
    return {};
}

DecodeResult<ObjectHeader> read_object_header(ByteSource& source) {
    SourceReader in(source);
    ObjectHeader h;
    in.fill(h.guid.bytes);
    h.size = in.read<uint64_t>();
    TRY(in.check());
    if (h.size < 24) return DecoderError::invalid_data("ASF object size < 24");
    return h;
}

void AsfDemuxer::read_stream_properties(SourceReader& in, uint64_t object_end) {
    Guid type;
    in.fill(type.bytes);
    Guid error_correction;
    in.fill(error_correction.bytes);
    (void)in.read<uint64_t>();  // time offset
    const uint32_t type_len = in.read<uint32_t>();
    (void)in.read<uint32_t>();  // error correction data length
    const uint8_t stream = static_cast<uint8_t>(in.read<uint16_t>() & 0x7f);
    (void)in.read<uint32_t>();  // reserved

    if (type == kAudioMedia) {
        audio_[stream] = true;
        AsfAudioStream a;
        a.stream_number = stream;
        a.format_tag = in.read<uint16_t>();
        a.channels = in.read<uint16_t>();
        a.sample_rate = in.read<uint32_t>();
        a.bit_rate = in.read<uint32_t>() * 8u;
        a.block_align = in.read<uint16_t>();
        a.bits_per_sample = in.read<uint16_t>();
        uint64_t structure = 16;
        uint16_t cb_size = 0;
        if (type_len >= 18) {
            cb_size = in.read<uint16_t>();
            structure = 18;
        }
        a.extradata = in.bytes(cb_size);
        if (type_len > structure + cb_size) in.seek_by(static_cast<int64_t>(type_len - structure - cb_size));
        const uint64_t here = in.position();
        if (here < object_end && object_end - here >= 8) {
            uint8_t span = in.read<uint8_t>();
            const uint16_t packet_len = in.read<uint16_t>();
            const uint16_t chunk_len = in.read<uint16_t>();
            (void)in.read<uint16_t>();  // silence data length
            (void)in.read<uint8_t>();   // silence data
            if (span >= 2 && (chunk_len == 0 || packet_len / chunk_len < 2 || packet_len % chunk_len != 0)) span = 0;
            a.spread_span = span;
            a.spread_virtual_packet_length = packet_len;
            a.spread_virtual_chunk_length = chunk_len;
        }
        spread_[stream] = SpreadEntry{a.spread_virtual_packet_length, a.spread_virtual_chunk_length, a.spread_span};
        audio_streams.push_back(std::move(a));
    } else if (type == kVideoMedia) {
        AsfVideoStream v;
        v.stream_number = stream;
        (void)in.read<uint32_t>();  // encoded image width
        (void)in.read<uint32_t>();  // encoded image height
        (void)in.read<uint8_t>();   // reserved flags
        const uint16_t format_size = in.read<uint16_t>();
        (void)in.read<uint32_t>();  // biSize
        v.width = in.read<uint32_t>();
        const int32_t height = static_cast<int32_t>(in.read<uint32_t>());
        v.height = height < 0 ? static_cast<uint32_t>(0u - static_cast<uint32_t>(height)) : static_cast<uint32_t>(height);
        (void)in.read<uint16_t>();  // biPlanes
        (void)in.read<uint16_t>();  // biBitCount
        in.fill(v.fourcc);
        in.seek_by(20);
        if (format_size > 40) v.codec_private_data = in.bytes(format_size - 40u);
        video_streams.push_back(std::move(v));
    } else {
        in.seek_by(type_len);
    }
}

DecodeResult<AsfDemuxer> AsfDemuxer::open(ByteSource& source) {
    const ObjectHeader header = TRY(read_object_header(source));
    if (header.guid != kHeaderObject) return DecoderError::invalid_data("Not an ASF file");
    AsfDemuxer d;
    SourceReader in(source);
    (void)in.read<uint32_t>();  // number of header objects
    (void)in.read<uint16_t>();  // two reserved bytes
    TRY(in.check());
    uint64_t play_duration = 0;
    uint64_t pos = 30;
    while (pos < header.size) {
        const ObjectHeader child = TRY(read_object_header(source));
        const uint64_t start = pos;
        pos = child.size > UINT64_MAX - pos ? UINT64_MAX : pos + child.size;
        if (child.guid == kFileProperties) {
            in.seek_by(32);
            d.data_packet_count = in.read<uint64_t>();
            play_duration = in.read<uint64_t>();
            (void)in.read<uint64_t>();  // send duration
            d.preroll = in.read<uint32_t>();
            (void)in.read<uint32_t>();  // preroll, high half
            (void)in.read<uint32_t>();  // flags
            d.min_packet_size = in.read<uint32_t>();
            d.max_packet_size = in.read<uint32_t>();
            (void)in.read<uint32_t>();  // maximum bitrate
        } else if (child.guid == kStreamProperties) {
            d.read_stream_properties(in, pos);
        }
        (void)start;
        in.seek_to(pos);
        TRY(in.check());
    }
    const ObjectHeader data = TRY(read_object_header(source));
    if (data.guid != kDataObject) return DecoderError::invalid_data("Expected ASF Data Object after header");
    in.seek_by(26);
    TRY(in.check());
    d.data_start = source.position();
    if (d.max_packet_size == 0) return DecoderError::invalid_data("ASF max packet size is 0");
    if (d.max_packet_size > kMaxPacketSize)
        return DecoderError::invalid_data(fmt::format("ASF max packet size {} exceeds limit", d.max_packet_size));
    if (play_duration != 0) {
        const uint64_t ms = play_duration / 10000;
        d.duration = ms > d.preroll ? ms - d.preroll : 0;
    }
    return d;
}

std::vector<uint8_t> AsfDemuxer::descramble_audio_object(uint8_t stream, std::vector<uint8_t> data) const {
    const SpreadEntry& e = spread(stream);
    const uint64_t s = e.span, v = e.virtual_packet_length, c = e.virtual_chunk_length, n = data.size();
    if (s < 2 || c == 0 || n != v * s || v % c != 0 || v / c < 2) return data;
    const uint64_t k = v / c;
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i * c < n; ++i) {
        const uint64_t j = (i % s) * k + i / s;
        if (j * c + c > n || i * c + c > n) return data;
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(j * c), c, out.begin() + static_cast<ptrdiff_t>(i * c));
    }
    return out;
}

void AsfDemuxer::assemble(std::vector<AsfPayload>& out, uint8_t stream, uint32_t object, uint32_t offset,
                          std::span<const uint8_t> data, uint32_t size, uint32_t time, bool key) {
    AsfAssemblySlot& slot = slots_[stream];
    const bool continues = slot.collecting && slot.media_object_number == object && slot.size == size &&
                           offset == slot.buffer.size();
    if (!continues) {
        // The object in progress cannot complete any more (a fragment of it was lost or damaged): it
        // is dropped. This fragment starts the next object, or is dropped too.
        slot.collecting = false;
        slot.buffer.clear();
        if (offset != 0 || size > kMaxMediaObjectSize) return;
        slot.collecting = true;
        slot.media_object_number = object;
        slot.size = size;
        slot.presentation_time = time;
        slot.key_frame = key || audio_[stream];
    }
    if (data.size() > size - slot.buffer.size()) {
        slot.collecting = false;
        slot.buffer.clear();
        return;
    }
    slot.buffer.insert(slot.buffer.end(), data.begin(), data.end());
    if (slot.buffer.size() < size) return;
    std::vector<uint8_t> whole = std::move(slot.buffer);
    slot.buffer.clear();
    slot.collecting = false;
    if (audio_[stream]) whole = descramble_audio_object(stream, std::move(whole));
    AsfPayload p;
    p.media_object_size = static_cast<uint32_t>(whole.size());
    p.data = std::move(whole);
    p.media_object_number = slot.media_object_number;
    p.presentation_time = slot.presentation_time;
    p.key_frame = slot.key_frame;
    p.stream_number = stream;
    out.push_back(std::move(p));
}

DecodeResult<std::optional<MediaObject>> AsfDemuxer::next_object(ByteSource& source, uint8_t stream) {
    while (waiting_.empty()) {
        auto packet = read_packet(source);
        if (packet.is_error()) {
            if (packet.error().kind() == DecoderError::Kind::EndOfStream) return std::optional<MediaObject>();
            return packet.release_error();
        }
        for (AsfPayload& p : packet.value())
            if (p.stream_number == stream && !p.data.empty()) waiting_.push_back(std::move(p));
    }
    AsfPayload p = std::move(waiting_.front());
    waiting_.pop_front();
    return std::optional<MediaObject>(MediaObject{p.presentation_time, p.key_frame, std::move(p.data)});
}

namespace {

// What a data packet's parsing information says about it.
struct PacketHeader {
    uint64_t payload_count = 1;        // 1 for a packet of a single payload
    unsigned payload_length_type = 0;  // with multiple payloads: the type of each one's length field
    bool multiple = false;
    unsigned replicated_length_type = 0, offset_type = 0, object_number_type = 0;
};

// What a payload's header says about it.
struct PayloadHeader {
    uint8_t stream = 0;
    bool key = false;
    uint64_t object_number = 0;
    uint64_t offset = 0;        // into the media object; for a compressed payload, its first sub-payload's time
    uint32_t object_size = 0;   // 0 when the replicated data does not give it
    bool compressed = false;    // sub-payloads of one byte of length each, `time_delta` apart
    uint8_t time_delta = 0;
    uint64_t length = 0;        // the payload's bytes
};

// A reader of one data packet's bytes. Besides the position it keeps what the packet's payload area
// has left (its length less padding and what was read; negative once a payload overran it), the
// padding a payload's stated length may still grow into, and the presentation time of the payload
// being read (replicated data sets it; a payload without any keeps the one before).
class PacketCursor {
public:
    explicit PacketCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // The parsing information; none when the packet holds no payload to read, an error when a field
    // runs past its end.
    DecodeResult<std::optional<PacketHeader>> read_packet_header(uint32_t min_packet_size) {
        const uint64_t size = bytes_.size();
        if (bytes_[0] & 0x80) {  // error correction data first
            const uint64_t correction = 1 + (bytes_[0] & 0x0f);
            if (size < correction) return std::optional<PacketHeader>{};
            at_ = correction;
        }
        if (size - at_ < 2) return std::optional<PacketHeader>{};
        const uint8_t length_types = bytes_[at_++];
        const uint8_t property_types = bytes_[at_++];
        uint64_t packet_length = size;
        if ((length_types >> 5) & 3) {
            const auto stated = field((length_types >> 5) & 3);
            if (!stated) return truncated();
            packet_length = *stated;
        }
        if (!field((length_types >> 1) & 3)) return truncated();  // the sequence, unused
        const auto padding = field((length_types >> 3) & 3);
        if (!padding) return truncated();
        if (packet_length == 0 || packet_length >= 0x20000000 || *padding >= packet_length)
            return std::optional<PacketHeader>{};
        if (size - at_ < 6) return std::optional<PacketHeader>{};
        at_ += 6;  // send time and duration
        PacketHeader h;
        h.multiple = length_types & 1;
        if (h.multiple) {
            if (at_ >= size) return std::optional<PacketHeader>{};
            const uint8_t flags = bytes_[at_++];
            h.payload_count = flags & 0x3f;
            h.payload_length_type = flags >> 6;
        }
        if (packet_length - *padding < at_) return std::optional<PacketHeader>{};
        area_left_ = static_cast<int64_t>(packet_length - *padding - at_);
        spare_padding_ = *padding;
        if (packet_length < min_packet_size)
            spare_padding_ = std::min<uint64_t>(*padding + (min_packet_size - packet_length), 0xFFFFFFFFu);
        if (!room_for_payload()) return std::optional<PacketHeader>{};
        h.replicated_length_type = property_types & 3;
        h.offset_type = (property_types >> 2) & 3;
        h.object_number_type = (property_types >> 4) & 3;
        return std::optional<PacketHeader>{h};
    }

    // The next payload's header; none when the packet cannot hold it (reading stops), an error when
    // a field runs past the packet's end.
    DecodeResult<std::optional<PayloadHeader>> read_payload_header(const PacketHeader& packet) {
        const uint64_t size = bytes_.size();
        if (at_ >= size) return std::optional<PayloadHeader>{};
        PayloadHeader h;
        const uint8_t stream_byte = bytes_[at_++];
        h.key = stream_byte & 0x80;
        h.stream = stream_byte & 0x7f;
        area_left_ -= 1;
        const auto object_number = field(packet.object_number_type);
        if (!object_number) return truncated();
        const auto offset = field(packet.offset_type);
        if (!offset) return truncated();
        area_left_ -= field_size(packet.object_number_type) + field_size(packet.offset_type);
        const auto replicated_length = field(packet.replicated_length_type);
        if (!replicated_length) return truncated();
        area_left_ -= field_size(packet.replicated_length_type);
        h.object_number = *object_number;
        h.offset = *offset;
        if (area_left_ - static_cast<int64_t>(*replicated_length) < 0) return std::optional<PayloadHeader>{};
        if (*replicated_length >= 8) {  // the object's size and presentation time, then what else the writer kept
            if (size - at_ < *replicated_length) return std::optional<PayloadHeader>{};
            h.object_size = le32(at_);
            time_ = le32(at_ + 4);
            at_ += *replicated_length;
            area_left_ -= static_cast<int64_t>(*replicated_length);
        } else if (*replicated_length == 1) {  // compressed: the time delta of its sub-payloads
            if (at_ >= size) return std::optional<PayloadHeader>{};
            h.time_delta = bytes_[at_++];
            area_left_ -= 1;
            h.compressed = true;
        } else if (*replicated_length != 0) {
            return std::optional<PayloadHeader>{};
        }
        if (!packet.multiple) {
            h.length = area_left_ < 0 ? 0 : static_cast<uint64_t>(area_left_);
            return std::optional<PayloadHeader>{h};
        }
        if (packet.payload_length_type == 0) return std::optional<PayloadHeader>{};
        const auto length = field(packet.payload_length_type);
        if (!length) return truncated();
        area_left_ -= field_size(packet.payload_length_type);
        if (*length == 0) return std::optional<PayloadHeader>{};
        h.length = *length;
        // A payload stated longer than the area left may take that much of the padding.
        const int64_t wanted = static_cast<int64_t>(*length);
        if (wanted > area_left_) {
            if (wanted > area_left_ + static_cast<int64_t>(spare_padding_)) return std::optional<PayloadHeader>{};
            spare_padding_ -= static_cast<uint64_t>(wanted - area_left_);
            area_left_ = wanted;
        }
        return std::optional<PayloadHeader>{h};
    }

    // The next n bytes of payload data; none when n is 0 or they run past the payload area or the
    // packet (reading stops).
    std::optional<std::span<const uint8_t>> take(uint64_t n) {
        if (n == 0) return std::nullopt;
        area_left_ -= static_cast<int64_t>(n);
        if (area_left_ < 0 || n > bytes_.size() - at_) return std::nullopt;
        const std::span<const uint8_t> out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    // The length byte of a compressed payload's next sub-payload; none at the packet's end.
    std::optional<uint8_t> take_sub_payload_length() {
        if (at_ >= bytes_.size()) return std::nullopt;
        area_left_ -= 1;
        return bytes_[at_++];
    }
    // Moves past n bytes; false when the packet ends first.
    bool skip(uint64_t n) {
        if (n > bytes_.size() - at_) return false;
        at_ += n;
        return true;
    }

    // Whether the payload area still has room for a payload header.
    bool room_for_payload() const { return area_left_ >= 6; }
    // Whether the area holds n more bytes.
    bool area_holds(uint64_t n) const { return area_left_ >= 0 && n <= static_cast<uint64_t>(area_left_); }
    uint64_t time() const { return time_; }
    void set_time(uint64_t t) { time_ = t; }

private:
    // A field of length type 0 to 3 (0, 1, 2 or 4 bytes, little-endian); none past the packet's end.
    std::optional<uint64_t> field(unsigned type) {
        const uint64_t n = static_cast<uint64_t>(field_size(type));
        if (bytes_.size() - at_ < n) return std::nullopt;
        uint64_t value = 0;
        for (uint64_t i = 0; i < n; ++i) value |= uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += n;
        return value;
    }
    static int64_t field_size(unsigned type) {
        static constexpr int64_t kSizes[4] = {0, 1, 2, 4};
        return kSizes[type & 3];
    }
    uint32_t le32(uint64_t at) const {
        return static_cast<uint32_t>(bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 |
                                     uint32_t{bytes_[at + 3]} << 24);
    }

    std::span<const uint8_t> bytes_;
    uint64_t at_ = 0;
    int64_t area_left_ = 0;
    uint64_t spare_padding_ = 0;
    uint64_t time_ = 0;  // milliseconds, preroll included
};

}  // namespace

DecodeResult<std::vector<AsfPayload>> AsfDemuxer::read_packet(ByteSource& source) {
    const uint64_t packet_size = max_packet_size;
    if (packet_size == 0) return DecoderError::invalid_data("ASF packet size is 0");
    if (const uint64_t len = source.size(); source.position() > len || len - source.position() < packet_size)
        return DecoderError::end_of_stream();
    std::vector<uint8_t> bytes(packet_size);
    if (auto r = read_exact(source, bytes); r.is_error()) {
        if (r.error().end_of_file) return DecoderError::end_of_stream();
        return DecoderError::io(r.release_error());
    }

    std::vector<AsfPayload> out;
    PacketCursor cursor(bytes);
    const std::optional<PacketHeader> packet = TRY(cursor.read_packet_header(min_packet_size));
    if (!packet) return out;
    // One payload, or one sub-payload of a compressed payload: a whole object of its own when its
    // object's size is not given, else a fragment of the object its stream is putting together.
    // False when reading stops.
    const auto hand_out = [&](uint64_t n, const PayloadHeader& h, uint32_t offset, uint32_t object_size,
                              bool key) -> bool {
        const std::optional<std::span<const uint8_t>> data = cursor.take(n);
        if (!data) return false;
        const uint32_t time = cursor.time() > preroll ? static_cast<uint32_t>(cursor.time() - preroll) : 0;
        const auto object = static_cast<uint32_t>(h.object_number);
        if (object_size == 0) {
            AsfPayload whole;
            whole.data.assign(data->begin(), data->end());
            whole.media_object_number = object;
            whole.media_object_size = static_cast<uint32_t>(n);
            whole.presentation_time = time;
            whole.key_frame = key;
            whole.stream_number = h.stream;
            out.push_back(std::move(whole));
        } else {
            assemble(out, h.stream, object, offset, *data, object_size, time, key);
        }
        return cursor.room_for_payload();
    };
    // The sub-payloads of a compressed payload: each a length byte and that many bytes, the first at
    // the time its offset field gives, each next one `time_delta` later. A length past the payload's
    // end skips the rest. False when reading stops.
    const auto hand_out_compressed = [&](const PayloadHeader& h) -> bool {
        if (!cursor.area_holds(h.length)) return false;
        uint64_t remaining = h.length;
        uint64_t time = h.offset;
        while (remaining > 0) {
            const std::optional<uint8_t> sub_length = cursor.take_sub_payload_length();
            if (!sub_length) return false;
            remaining -= 1;
            if (*sub_length > remaining) return cursor.skip(remaining);
            cursor.set_time(time);
            if (!hand_out(*sub_length, h, 0, 0, true)) return false;
            remaining -= *sub_length;
            time = static_cast<uint32_t>(time + h.time_delta);
        }
        return true;
    };

    for (uint64_t count = packet->payload_count; count > 0; --count) {
        const std::optional<PayloadHeader> payload = TRY(cursor.read_payload_header(*packet));
        if (!payload) break;
        const bool go_on = payload->compressed
                               ? hand_out_compressed(*payload)
                               : hand_out(payload->length, *payload, static_cast<uint32_t>(payload->offset),
                                          payload->object_size, payload->key);
        if (!go_on) break;
    }
    return out;
}

}  // namespace wmv_decoder::asf

#include "na_wmv_player/asf.h"

#include <algorithm>
#include <cerrno>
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
        auto r = source_.read_exact(out);
        if (r.is_error()) { error_ = r.release_error(); std::fill(out.begin(), out.end(), 0); }
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n);
        fill(out);
        return out;
    }
    void seek_by(int64_t delta) {
        if (error_) return;
        auto r = source_.seek_by(delta);
        if (r.is_error()) error_ = r.release_error();
    }
    void seek_to(uint64_t pos) {
        if (error_) return;
        auto r = source_.seek_to(pos);
        if (r.is_error()) error_ = r.release_error();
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

lumo::Result<void, IoError> MemorySource::read_exact(std::span<uint8_t> out) {
    if (pos_ > data_.size() || data_.size() - pos_ < out.size()) {
        pos_ = std::max<uint64_t>(pos_, data_.size());
        return eof_error();
    }
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    return {};
}

lumo::Result<void, IoError> MemorySource::seek_to(uint64_t pos) {
    pos_ = pos;
    return {};
}

lumo::Result<void, IoError> MemorySource::seek_by(int64_t delta) {
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) + 1 > pos_) return IoError{"invalid seek to a negative position"};
    pos_ += static_cast<uint64_t>(delta);
    return {};
}

lumo::Result<FileSource, IoError> FileSource::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return IoError{fmt::format("{}: {}", path, std::strerror(errno))};
    if (fseeko(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        return IoError{fmt::format("{}: cannot seek", path)};
    }
    const off_t end = ftello(f);
    fseeko(f, 0, SEEK_SET);
    return FileSource(f, end < 0 ? 0 : static_cast<uint64_t>(end));
}

FileSource::FileSource(FileSource&& other) noexcept : file_(other.file_), length_(other.length_), pos_(other.pos_) {
    other.file_ = nullptr;
}

FileSource::~FileSource() {
    if (file_) std::fclose(file_);
}

lumo::Result<void, IoError> FileSource::read_exact(std::span<uint8_t> out) {
    if (out.empty()) return {};
    const size_t got = std::fread(out.data(), 1, out.size(), file_);
    pos_ += got;
    if (got == out.size()) return {};
    if (std::ferror(file_)) return IoError{std::strerror(errno)};
    return eof_error();
}

lumo::Result<void, IoError> FileSource::seek_to(uint64_t pos) {
    if (pos > static_cast<uint64_t>(INT64_MAX) || fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
        return IoError{"invalid seek"};
    pos_ = pos;
    return {};
}

lumo::Result<void, IoError> FileSource::seek_by(int64_t delta) {
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) + 1 > pos_) return IoError{"invalid seek to a negative position"};
    return seek_to(pos_ + static_cast<uint64_t>(delta));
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

DecodeResult<std::vector<AsfPayload>> AsfDemuxer::read_packet(ByteSource& source) {
    const uint64_t S = max_packet_size;
    if (S == 0) return DecoderError::invalid_data("ASF packet size is 0");
    if (auto len = source.length(); len && (source.position() > *len || *len - source.position() < S))
        return DecoderError::end_of_stream();
    std::vector<uint8_t> B(S);
    if (auto r = source.read_exact(B); r.is_error()) {
        if (r.error().end_of_file) return DecoderError::end_of_stream();
        return DecoderError::io(r.release_error());
    }

    std::vector<AsfPayload> out;
    uint64_t p = 0;
    // A field of length type 0 to 3 (0, 1, 2 or 4 bytes); past the end of the packet is an error.
    auto field = [&](unsigned type, uint64_t& value) -> bool {
        static constexpr uint64_t kSizes[4] = {0, 1, 2, 4};
        const uint64_t size = kSizes[type & 3];
        if (S - p < size) return false;
        value = 0;
        for (uint64_t i = 0; i < size; ++i) value |= uint64_t{B[p + i]} << (8 * i);
        p += size;
        return true;
    };
    auto field_size = [](unsigned type) -> int64_t { return type == 3 ? 4 : type; };

    if (B[0] & 0x80) {
        const uint64_t ec = 1 + (B[0] & 0x0f);
        if (S < ec) return out;
        p = ec;
    }
    if (S - p < 2) return out;
    const uint8_t lt = B[p++];
    const uint8_t pf = B[p++];
    uint64_t packet_length = S, sequence = 0, padding = 0;
    if (((lt >> 5) & 3) && !field((lt >> 5) & 3, packet_length)) return truncated();
    if (!field((lt >> 1) & 3, sequence)) return truncated();
    if (!field((lt >> 3) & 3, padding)) return truncated();
    if (packet_length == 0 || packet_length >= 0x20000000 || padding >= packet_length) return out;
    if (S - p < 6) return out;
    p += 6;  // send time and duration
    uint64_t count = 1;
    unsigned length_type = 0;
    const bool multiple = lt & 1;
    if (multiple) {
        if (p >= S) return out;
        const uint8_t flags = B[p++];
        count = flags & 0x3f;
        length_type = flags >> 6;
    }
    if (packet_length - padding < p) return out;
    int64_t R = static_cast<int64_t>(packet_length - padding - p);
    uint64_t E = padding;
    if (packet_length < min_packet_size) E = std::min<uint64_t>(padding + (min_packet_size - packet_length), 0xFFFFFFFFu);
    if (R < 6) return out;
    const unsigned rep_type = pf & 3, off_type = (pf >> 2) & 3, mon_type = (pf >> 4) & 3;
    uint64_t Q = 0;

    // Hands out one payload or sub-payload of n bytes at p; false means stop.
    auto emit = [&](uint64_t n, uint8_t stream, uint32_t object, uint32_t offset, uint32_t size, bool key) -> bool {
        if (n == 0) return false;
        R -= static_cast<int64_t>(n);
        if (R < 0) return false;
        if (n > S - p) return false;
        const uint32_t time = Q > preroll ? static_cast<uint32_t>(Q - preroll) : 0;
        std::span<const uint8_t> bytes(B.data() + p, n);
        if (size == 0) {
            AsfPayload pl;
            pl.data.assign(bytes.begin(), bytes.end());
            pl.media_object_number = object;
            pl.media_object_size = static_cast<uint32_t>(n);
            pl.presentation_time = time;
            pl.key_frame = key;
            pl.stream_number = stream;
            out.push_back(std::move(pl));
        } else {
            assemble(out, stream, object, offset, bytes, size, time, key);
        }
        p += n;
        return R >= 6;
    };

    while (count > 0) {
        if (p >= S) break;
        const uint8_t sb = B[p++];
        const bool key = sb & 0x80;
        const uint8_t stream = sb & 0x7f;
        R -= 1;
        uint64_t object = 0, offset = 0, rep_len = 0;
        if (!field(mon_type, object)) return truncated();
        if (!field(off_type, offset)) return truncated();
        R -= field_size(mon_type) + field_size(off_type);
        if (!field(rep_type, rep_len)) return truncated();
        R -= field_size(rep_type);
        if (R - static_cast<int64_t>(rep_len) < 0) break;
        uint32_t size = 0;
        bool compressed = false;
        uint8_t delta = 0;
        if (rep_len >= 8) {
            if (S - p < rep_len) break;
            size = static_cast<uint32_t>(B[p] | B[p + 1] << 8 | B[p + 2] << 16 | uint32_t{B[p + 3]} << 24);
            Q = static_cast<uint32_t>(B[p + 4] | B[p + 5] << 8 | B[p + 6] << 16 | uint32_t{B[p + 7]} << 24);
            p += rep_len;
            R -= static_cast<int64_t>(rep_len);
        } else if (rep_len == 1) {
            if (p >= S) break;
            delta = B[p++];
            R -= 1;
            compressed = true;
        } else if (rep_len != 0) {
            break;
        }
        uint64_t length = 0;
        if (!multiple) {
            length = R < 0 ? 0 : static_cast<uint64_t>(R);
        } else {
            if (length_type == 0) break;
            if (!field(length_type, length)) return truncated();
            R -= field_size(length_type);
            if (length == 0) break;
            const int64_t wanted = static_cast<int64_t>(length);
            if (wanted > R) {
                if (wanted > R + static_cast<int64_t>(E)) break;
                E -= static_cast<uint64_t>(wanted - R);
                R = wanted;
            }
        }
        --count;
        if (compressed) {
            if (R < 0 || length > static_cast<uint64_t>(R)) break;
            uint64_t remaining = length;
            uint64_t sub_time = offset;
            bool stop = false;
            while (remaining > 0) {
                if (p >= S) { stop = true; break; }
                const uint64_t sub_len = B[p++];
                R -= 1;
                remaining -= 1;
                if (sub_len > remaining) {
                    if (remaining > S - p) { stop = true; break; }
                    p += remaining;
                    remaining = 0;
                    break;
                }
                Q = sub_time;
                if (!emit(sub_len, stream, static_cast<uint32_t>(object), 0, 0, true)) { stop = true; break; }
                remaining -= sub_len;
                sub_time = static_cast<uint32_t>(sub_time + delta);
            }
            if (stop) break;
            continue;
        }
        if (!emit(length, stream, static_cast<uint32_t>(object), static_cast<uint32_t>(offset), size, key)) break;
    }
    return out;
}

}  // namespace wmv_decoder::asf

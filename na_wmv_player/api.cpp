#include "na_wmv_player/api.h"

#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/wmv2.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace wmv_decoder {

DecoderError DecoderError::wmv3_width_overflow() { return invalid_data("WMV3 width overflow"); }
DecoderError DecoderError::wmv3_height_overflow() { return invalid_data("WMV3 height overflow"); }
DecoderError DecoderError::wvc1_width_overflow() { return invalid_data("WVC1 width overflow"); }
DecoderError DecoderError::wvc1_height_overflow() { return invalid_data("WVC1 height overflow"); }

std::string DecoderError::to_string() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", message_);
    case Kind::InvalidData: return fmt::format("Invalid data: {}", message_);
    case Kind::Unsupported: return fmt::format("Unsupported feature: {}", message_);
    case Kind::EndOfStream: break;
    }
    return "End of stream";
}

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string DecoderError::debug_string(bool alternate) const {
    const char* name = "EndOfStream";
    std::string payload;
    switch (kind_) {
    case Kind::Io: name = "Io"; payload = fmt::format("Custom {{ message: {} }}", quoted(message_)); break;
    case Kind::InvalidData: name = "InvalidData"; payload = quoted(message_); break;
    case Kind::Unsupported: name = "Unsupported"; payload = quoted(message_); break;
    case Kind::EndOfStream: return name;
    }
    if (alternate) return fmt::format("{}(\n    {},\n)", name, payload);
    return fmt::format("{}({})", name, payload);
}

YuvFrame YuvFrame::make(uint32_t width, uint32_t height) {
    YuvFrame f;
    f.width = width;
    f.height = height;
    const uint32_t luma = width * height;
    f.y.assign(luma, 16);
    f.u.assign(luma / 4, 128);
    f.v.assign(luma / 4, 128);
    return f;
}

void MediaObjectAssembler::make_room(uint64_t incoming) {
    while (!partial_.empty() && (partial_.size() >= kMaxPending || pending_bytes_ + incoming > kMaxPendingBytes)) {
        auto oldest = std::min_element(partial_.begin(), partial_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        pending_bytes_ -= oldest->second.size;
        partial_.erase(oldest);
    }
}

std::optional<MediaObject> MediaObjectAssembler::push(AsfPayload payload) {
    const uint64_t n = payload.data.size();
    const uint64_t o = payload.offset_into_media_object;
    const uint64_t z = payload.media_object_size;
    if (n == 0) return std::nullopt;
    if ((o == 0 && (z == 0 || z == n)) || (o != 0 && z == 0)) {
        return MediaObject{payload.presentation_time, payload.key_frame, std::move(payload.data)};
    }
    // A single object larger than every pending object together may hold is refused outright.
    if (z > kMaxPendingBytes) return std::nullopt;

    const uint64_t key = key_of(payload.stream_number, payload.media_object_number);
    auto it = partial_.find(key);
    if (it == partial_.end()) {
        make_room(z);
        Partial p;
        p.media_object_number = payload.media_object_number;
        p.stream_number = payload.stream_number;
        p.buffer.assign(z, 0);
        p.size = z;
        p.presentation_time = payload.presentation_time;
        p.key_frame = payload.key_frame;
        p.order = next_order_++;
        pending_bytes_ += z;
        it = partial_.emplace(key, std::move(p)).first;
    } else {
        it->second.key_frame = it->second.key_frame || payload.key_frame;
    }
    Partial& p = it->second;
    if (o < p.size) {
        const uint64_t copied = std::min(n, p.size - o);
        std::copy_n(payload.data.begin(), copied, p.buffer.begin() + static_cast<ptrdiff_t>(o));
        p.ranges.emplace_back(o, o + copied);
        std::sort(p.ranges.begin(), p.ranges.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& r : p.ranges) {
            if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
            else merged.push_back(r);
        }
        p.ranges = std::move(merged);
    }
    if (p.size > 0 && p.ranges.size() == 1 && p.ranges[0].first == 0 && p.ranges[0].second == p.size) {
        MediaObject out{p.presentation_time, p.key_frame, std::move(p.buffer)};
        pending_bytes_ -= p.size;
        partial_.erase(it);
        return out;
    }
    return std::nullopt;
}

struct AsfWmv2Decoder::State {
    std::unique_ptr<asf::ByteSource> source;
    asf::AsfDemuxer demuxer;
    uint8_t stream_number = 0;
    std::optional<wmv2::Wmv2Decoder> wmv2;
    std::optional<vc1::Wmv3Decoder> wmv3;
    std::optional<vc1::Wvc1Decoder> wvc1;
    MediaObjectAssembler assembler;
    std::deque<AsfPayload> pending;
};

AsfWmv2Decoder::AsfWmv2Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AsfWmv2Decoder::AsfWmv2Decoder(AsfWmv2Decoder&&) noexcept = default;
AsfWmv2Decoder& AsfWmv2Decoder::operator=(AsfWmv2Decoder&&) noexcept = default;
AsfWmv2Decoder::~AsfWmv2Decoder() = default;

const asf::AsfDemuxer& AsfWmv2Decoder::demuxer() const { return state_->demuxer; }
uint8_t AsfWmv2Decoder::stream_number() const { return state_->stream_number; }

DecodeResult<AsfWmv2Decoder> AsfWmv2Decoder::open(const std::string& path) {
    auto file = asf::FileSource::open(path);
    if (file.is_error()) return DecoderError::io(file.release_error());
    return open(std::make_unique<asf::FileSource>(file.release_value()));
}

DecodeResult<AsfWmv2Decoder> AsfWmv2Decoder::open(std::unique_ptr<asf::ByteSource> source) {
    auto state = std::make_unique<State>();
    state->demuxer = TRY(asf::AsfDemuxer::open(*source));
    const asf::AsfVideoStream* chosen = nullptr;
    std::string fourcc;
    for (const auto& v : state->demuxer.video_streams) {
        std::string upper;
        for (uint8_t c : v.fourcc) upper += static_cast<char>(c < 0x80 ? std::toupper(c) : c);
        if (upper == "WMV3" || upper == "WMV2" || upper == "WMV1" || upper == "WVC1") {
            chosen = &v;
            fourcc = upper;
            break;
        }
    }
    if (!chosen) return DecoderError::unsupported("No supported WMV1/WMV2/WMV3/WVC1 video stream found");
    if (auto r = source->seek_to(state->demuxer.data_start); r.is_error()) return DecoderError::io(r.release_error());
    state->stream_number = chosen->stream_number;
    if (fourcc == "WMV3" || fourcc == "WVC1") {
        if (fourcc == "WMV3")
            state->wmv3.emplace(TRY(vc1::Wmv3Decoder::open(chosen->width, chosen->height, chosen->codec_private_data)));
        else
            state->wvc1.emplace(TRY(vc1::Wvc1Decoder::open(chosen->width, chosen->height, chosen->codec_private_data)));
        state->source = std::move(source);
        return AsfWmv2Decoder(std::move(state));
    }
    // WMV1 pictures have a picture layer of their own; read with the WMV2 syntax they would decode
    // to garbage, so they are refused.
    if (fourcc == "WMV1") return DecoderError::unsupported("WMV1 video is not implemented by the native decoder");
    state->wmv2.emplace(TRY(wmv2::Wmv2Decoder::create(chosen->width, chosen->height, chosen->codec_private_data)));
    state->source = std::move(source);
    return AsfWmv2Decoder(std::move(state));
}

DecodeResult<std::optional<AsfVideoFrame>> AsfWmv2Decoder::next_frame() {
    State& s = *state_;
    while (true) {
        if (s.pending.empty()) {
            auto packet = s.demuxer.read_packet(*s.source);
            if (packet.is_error()) {
                if (packet.error().kind() == DecoderError::Kind::EndOfStream) return std::optional<AsfVideoFrame>();
                return packet.release_error();
            }
            for (auto& p : packet.value())
                if (p.stream_number == s.stream_number) s.pending.push_back(std::move(p));
            continue;
        }
        AsfPayload payload = std::move(s.pending.front());
        s.pending.pop_front();
        auto object = s.assembler.push(std::move(payload));
        if (!object) continue;
        if (s.wmv3 || s.wvc1) {
            std::optional<YuvFrame> picture =
                s.wmv3 ? TRY(s.wmv3->decode_frame(object->data, object->key_frame, object->presentation_time))
                       : TRY(s.wvc1->decode_access_unit(object->data, object->key_frame, object->presentation_time));
            if (!picture) continue;
            const auto type = s.wmv3 ? s.wmv3->last_picture_type() : s.wvc1->last_picture_type();
            const bool reference = type != vc1::PictureType::B && type != vc1::PictureType::BI;
            return std::optional<AsfVideoFrame>(
                AsfVideoFrame{std::move(*picture), object->presentation_time, object->key_frame, reference});
        }
        const YuvFrame* frame = TRY(s.wmv2->decode_frame(object->data, object->key_frame));
        if (!frame) continue;
        return std::optional<AsfVideoFrame>(AsfVideoFrame{frame->clone(), object->presentation_time, object->key_frame});
    }
}

}  // namespace wmv_decoder

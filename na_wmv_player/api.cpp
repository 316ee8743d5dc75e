/*
 * Opens an ASF movie, picks the codec for its video stream and turns the stream's media objects
 * into decoded pictures, one per call. Opening parses the header, chooses the stream, sets up one
 * codec and leaves the byte source at the first data packet. Each later call pulls whole objects
 * from the demuxer and feeds them to that codec until a picture, an error or the end comes out.
 * Source, demuxer, codec and the two recovery flags share one heap-allocated state, so calls on
 * one decoder depend on the calls before them. The error texts and the blank frame constructor are
 * here too.
 */
#include "na_wmv_player/api.h"

#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/wmv2.h"
#include "engine/utils/ascii.h"
#include "engine/utils/debug_text.h"

#include <algorithm>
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

// EndOfStream carries no payload, so it returns its bare name whatever `alternate` says. The
// doubled braces in the Io case are fmt escapes for single ones, giving Io(Custom { message: "..."
// }).
std::string DecoderError::debug_string(bool alternate) const {
    const char* name = "EndOfStream";
    std::string payload;
    switch (kind_) {
    case Kind::Io: name = "Io"; payload = fmt::format("Custom {{ message: {} }}", lumo::utils::debug_quoted(message_)); break;
    case Kind::InvalidData: name = "InvalidData"; payload = lumo::utils::debug_quoted(message_); break;
    case Kind::Unsupported: name = "Unsupported"; payload = lumo::utils::debug_quoted(message_); break;
    case Kind::EndOfStream: return name;
    }
    if (alternate) return fmt::format("{}(\n    {},\n)", name, payload);
    return fmt::format("{}({})", name, payload);
}

YuvFrame YuvFrame::make(uint32_t width, uint32_t height) {
    YuvFrame f;
    f.width = width;
    f.height = height;
    // The product is taken in 32 bits and wraps: 65536 × 65536 would give 0, hence the size checks
    // expected of callers. The larger chroma count wins below: 4×3 gives max(12 / 4, 2 × 2) = 4,
    // while 5×4 gives max(20 / 4, 2 × 2) = 5.
    const uint32_t luma = width * height;
    // An odd height keeps its last chroma row (the decoder has it; the planes would end half-way
    // through it otherwise).
    const size_t chroma = std::max<size_t>(luma / 4, size_t{width / 2} * ((height + 1) / 2));
    f.y.assign(luma, 16);
    f.u.assign(chroma, 128);
    f.v.assign(chroma, 128);
    return f;
}

// After a successful open exactly one of the three codecs is engaged, and next_frame picks its
// path by testing them. The demuxer is handed the source on every call, so the two must stay
// paired.
struct AsfWmv2Decoder::State {
    std::unique_ptr<asf::ByteSource> source;
    asf::AsfDemuxer demuxer;
    uint8_t stream_number = 0;
    std::optional<wmv2::Wmv2Decoder> wmv2;
    std::optional<vc1::Wmv3Decoder> wmv3;
    std::optional<vc1::Wvc1Decoder> wvc1;
    bool picture_damaged = false;  // the last error was a picture's
    bool skip_to_key = false;      // objects up to the next key object are passed over
};

// The special members are defined here because unique_ptr needs the complete State to destroy it,
// and the header only declares that type. A moved-from decoder has a null state, so it may only be
// assigned to or destroyed.
AsfWmv2Decoder::AsfWmv2Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AsfWmv2Decoder::AsfWmv2Decoder(AsfWmv2Decoder&&) noexcept = default;
AsfWmv2Decoder& AsfWmv2Decoder::operator=(AsfWmv2Decoder&&) noexcept = default;
AsfWmv2Decoder::~AsfWmv2Decoder() = default;

const asf::AsfDemuxer& AsfWmv2Decoder::demuxer() const { return state_->demuxer; }
uint8_t AsfWmv2Decoder::stream_number() const { return state_->stream_number; }

DecodeResult<AsfWmv2Decoder> AsfWmv2Decoder::open(const std::string& path) {
    auto file = lumo::utils::FileSource::open(path);
    if (file.is_error()) return DecoderError::io(file.error());
    return open(std::make_unique<lumo::utils::FileSource>(file.release_value()));
}

DecodeResult<AsfWmv2Decoder> AsfWmv2Decoder::open(std::unique_ptr<asf::ByteSource> source) {
    auto state = std::make_unique<State>();
    state->demuxer = TRY(asf::AsfDemuxer::open(*source));
    // Points into the demuxer's stream list, which must not change while `chosen` is in use.
    const asf::AsfVideoStream* chosen = nullptr;
    std::string fourcc;
    for (const auto& v : state->demuxer.video_streams) {
        std::string upper;
        for (uint8_t c : v.fourcc) upper += lumo::utils::ascii_upper(static_cast<char>(c));
        // The first match in header order wins, compared in upper case so that "wmv3" counts as
        // well. WMV1 is matched too, which gives it its own refusal below instead of the message
        // for no stream.
        if (upper == "WMV3" || upper == "WMV2" || upper == "WMV1" || upper == "WVC1") {
            chosen = &v;
            fourcc = upper;
            break;
        }
    }
    if (!chosen) return DecoderError::unsupported("No supported WMV1/WMV2/WMV3/WVC1 video stream found");
    // Packets are read from wherever the source stands, so it has to be at the first one before
    // next_object is called.
    asf::seek_to(*source, state->demuxer.data_start);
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

bool AsfWmv2Decoder::picture_damaged() const { return state_->picture_damaged; }

DecodeResult<std::optional<AsfVideoFrame>> AsfWmv2Decoder::next_frame() {
    State& s = *state_;
    // Cleared on entry, so an error from reading the file leaves it false and the caller can tell
    // the two kinds apart.
    s.picture_damaged = false;
    // One object's picture, if it makes one.
    auto decode = [&s](MediaObject& object) -> DecodeResult<std::optional<AsfVideoFrame>> {
        if (s.wmv3 || s.wvc1) {
            std::optional<YuvFrame> picture =
                s.wmv3 ? TRY(s.wmv3->decode_frame(object.data, object.key_frame, object.presentation_time))
                       : TRY(s.wvc1->decode_access_unit(object.data, object.key_frame, object.presentation_time));
            if (!picture) return std::optional<AsfVideoFrame>();
            // Asked only after the decode call, since it describes the picture last decoded.
            const auto type = s.wmv3 ? s.wmv3->last_picture_type() : s.wvc1->last_picture_type();
            const bool reference = type != vc1::PictureType::B && type != vc1::PictureType::BI;
            return std::optional<AsfVideoFrame>(
                AsfVideoFrame{std::move(*picture), object.presentation_time, object.key_frame, reference});
        }
        // The codec hands back a pointer to a frame it keeps, so the caller gets a copy.
        // `reference` stays at its default of true on this path.
        const YuvFrame* frame = TRY(s.wmv2->decode_frame(object.data, object.key_frame));
        if (!frame) return std::optional<AsfVideoFrame>();
        return std::optional<AsfVideoFrame>(AsfVideoFrame{frame->clone(), object.presentation_time, object.key_frame});
    };
    while (true) {
        std::optional<MediaObject> object = TRY(s.demuxer.next_object(*s.source, s.stream_number));
        if (!object) return std::optional<AsfVideoFrame>();
        // With objects key, P, P, P, key and a failure on the third, the next call drops the
        // fourth and decodes the fifth. The flag outlives the call, unlike picture_damaged.
        if (s.skip_to_key && !object->key_frame) continue;
        // Cleared before decoding: if this key object fails as well, the error branch sets it
        // again and the search moves on to the following key.
        s.skip_to_key = false;
        auto picture = decode(*object);
        if (picture.is_error()) {
            s.picture_damaged = true;
            s.skip_to_key = true;
            return picture.release_error();
        }
        // An object that makes no picture sends the loop on to the next one, because an empty
        // result tells the caller that the file has ended.
        if (picture.value()) return picture;
    }
}

}  // namespace wmv_decoder

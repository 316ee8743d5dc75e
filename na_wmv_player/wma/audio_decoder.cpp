#include "na_wmv_player/wma/audio_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

DecodeResult<WmaAudioDecoder> WmaAudioDecoder::create(const asf::AsfAudioStream& stream) {
    WmaAudioDecoder d;
    if (stream.format_tag == 0x0162) {
        auto pro = TRY(WmaProDecoder::create(stream));
        d.sample_rate_ = pro.sample_rate();
        d.channels_ = static_cast<uint16_t>(pro.channels());
        d.decoder_ = std::make_unique<WmaProDecoder>(std::move(pro));
    } else {
        auto v = TRY(WmaDecoder::create(stream));
        d.sample_rate_ = v.sample_rate();
        d.channels_ = static_cast<uint16_t>(v.channels());
        d.decoder_ = std::make_unique<WmaDecoder>(std::move(v));
    }
    return d;
}

DecodeResult<const asf::AsfAudioStream*> WmaAudioDecoder::choose_stream(const asf::AsfDemuxer& demuxer) {
    for (const auto& s : demuxer.audio_streams)
        if (s.format_tag == 0x0160 || s.format_tag == 0x0161 || s.format_tag == 0x0162) return &s;
    return DecoderError::unsupported("No supported WMA (0x0160/0x0161/0x0162) audio stream found");
}

DecodeResult<std::optional<PcmPacket>> WmaAudioDecoder::decode_packet(std::span<const uint8_t> data, uint32_t pts_ms) {
    if (auto* v = std::get_if<std::unique_ptr<WmaDecoder>>(&decoder_)) return (*v)->decode_superframe(data, pts_ms);
    return std::get<std::unique_ptr<WmaProDecoder>>(decoder_)->decode_packet(data, pts_ms);
}

DecodeResult<DecodedAudio> decode_wma_file(asf::ByteSource& source, size_t max_samples) {
    auto demuxer = TRY(asf::AsfDemuxer::open(source));
    const asf::AsfAudioStream* stream = TRY(WmaAudioDecoder::choose_stream(demuxer));
    const uint8_t number = stream->stream_number;
    auto decoder = TRY(WmaAudioDecoder::create(*stream));
    DecodedAudio out;
    out.sample_rate = decoder.sample_rate();
    out.channels = decoder.channels();
    // Room for the declared duration (the samples may be fewer or more; the cap still applies).
    if (demuxer.duration) {
        const uint64_t expected = *demuxer.duration * out.sample_rate / 1000 * out.channels + 65536;
        out.samples.reserve(static_cast<size_t>(std::min<uint64_t>({expected, max_samples, uint64_t{1} << 26})));
    }
    std::optional<DecoderError> first_error;
    MediaObjectAssembler assembler;
    uint32_t last_time = 0;
    auto take = [&](DecodeResult<std::optional<PcmPacket>> r) -> VoidDecodeResult {
        if (r.is_error()) {
            if (!first_error) first_error = r.error();
            ++out.skipped_objects;
            return {};
        }
        if (!r.value()) return {};
        const auto& s = r.value()->samples;
        if (s.size() > max_samples - out.samples.size())
            return DecoderError::invalid_data(fmt::format("decoded WMA audio exceeds {} samples", max_samples));
        out.samples.insert(out.samples.end(), s.begin(), s.end());
        return {};
    };
    for (;;) {
        auto packet = demuxer.read_packet(source);
        if (packet.is_error()) {
            if (packet.error().kind() == DecoderError::Kind::EndOfStream) break;
            return packet.release_error();
        }
        for (auto& payload : packet.value()) {
            if (payload.stream_number != number) continue;
            auto object = assembler.push(std::move(payload));
            if (!object) continue;
            last_time = object->presentation_time;
            TRY(take(decoder.decode_packet(object->data, object->presentation_time)));
        }
    }
    TRY(take(decoder.decode_packet({}, last_time)));
    if (out.samples.empty() && first_error) return *first_error;
    return out;
}

std::vector<int16_t> to_pcm16(std::span<const float> samples) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        float v = samples[i] * 32768.0f;
        if (v != v) v = 0.0f;
        v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
        out[i] = static_cast<int16_t>(std::lrint(v));
    }
    return out;
}

}  // namespace wmv_decoder::wma

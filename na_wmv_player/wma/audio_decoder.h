// The one audio decoder object the players hold for an ASF file's WMA track: WMA v1/v2 or WMA Pro,
// fed one whole media object at a time and handing back interleaved float samples. Also the whole-file
// decode the sound loader uses for WMA sound files.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/decoder.h"
#include "na_wmv_player/wma/pcm_packet.h"
#include "na_wmv_player/wma/pro.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace wmv_decoder::wma {

class WmaAudioDecoder {
public:
    enum class Kind : uint8_t { V1V2, Pro };

    // A decoder for the stream record (format tags 0x0160/0x0161 or 0x0162).
    static DecodeResult<WmaAudioDecoder> create(const asf::AsfAudioStream& stream);
    // The first audio stream of the file with a WMA format tag, in header order.
    static DecodeResult<const asf::AsfAudioStream*> choose_stream(const asf::AsfDemuxer& demuxer);

    // One whole media object of the chosen stream; empty data flushes. No packet is normal.
    DecodeResult<std::optional<PcmPacket>> decode_packet(std::span<const uint8_t> data, uint32_t pts_ms);

    Kind kind() const { return std::holds_alternative<std::unique_ptr<WmaDecoder>>(decoder_) ? Kind::V1V2 : Kind::Pro; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }

private:
    std::variant<std::unique_ptr<WmaDecoder>, std::unique_ptr<WmaProDecoder>> decoder_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
};

// A whole sound, decoded.
struct DecodedAudio {
    std::vector<float> samples;  // interleaved
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint32_t skipped_objects = 0;  // media objects the decoder refused (their samples are missing)
};

// Decodes the first WMA stream (0x0160/0x0161/0x0162) of an ASF file whole. A media object the decoder
// refuses is skipped; the decode fails only when the file cannot be read, holds no WMA stream, or
// yields nothing but errors. More than `max_samples` samples (all channels counted) is refused.
DecodeResult<DecodedAudio> decode_wma_file(asf::ByteSource& source, size_t max_samples);

// Float samples to 16-bit PCM, clipped and rounded to nearest.
std::vector<int16_t> to_pcm16(std::span<const float> samples);

}  // namespace wmv_decoder::wma

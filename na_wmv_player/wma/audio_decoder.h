// The one audio decoder object the players hold for an ASF file's WMA track: WMA v1/v2 or WMA Pro,
// fed one whole media object at a time and handing back interleaved float samples. Also the one
// whole-track loop that the sound loader, the movie audio thread and the tools run over it.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/decoder.h"
#include "na_wmv_player/wma/pcm_packet.h"
#include "na_wmv_player/wma/pro.h"

#include <cstdint>
#include <functional>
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

    // Gives the samples of a packet the caller is done with back for the next packets.
    void recycle(std::vector<float>&& samples) {
        if (auto* v = std::get_if<std::unique_ptr<WmaDecoder>>(&decoder_)) (*v)->recycle(std::move(samples));
        else std::get<std::unique_ptr<WmaProDecoder>>(decoder_)->recycle(std::move(samples));
    }

    Kind kind() const { return std::holds_alternative<std::unique_ptr<WmaDecoder>>(decoder_) ? Kind::V1V2 : Kind::Pro; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }
    // Sample frames of one decoder frame: the unit every decoded packet comes in.
    uint32_t frame_length() const;

private:
    std::variant<std::unique_ptr<WmaDecoder>, std::unique_ptr<WmaProDecoder>> decoder_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
};

// An ASF file's WMA track ready for `decode_wma_track`: the file's demuxer, its first WMA stream
// (`WmaAudioDecoder::choose_stream`) and a decoder for it.
struct WmaTrack {
    asf::AsfDemuxer demuxer;
    asf::AsfAudioStream stream;
    WmaAudioDecoder decoder;
};

// Opening a WMA track, the one way every WMA user does it: reads the ASF header from `source`,
// chooses the stream, leaves `source` at the data start and makes the decoder. Fails with the
// demuxer's, the choice's, the seek's (an I/O error) or the decoder's error.
DecodeResult<WmaTrack> open_track(asf::ByteSource& source);

// A media object the decoder refused, with where it came from.
struct ObjectFault {
    DecoderError error;
    size_t object_len = 0;
    uint32_t pts_ms = 0;
};

// What a whole-track decode met on the way.
struct TrackReport {
    uint32_t refused_objects = 0;            // media objects the decoder refused; silence stands in for them
    uint64_t sample_frames = 0;              // sample frames handed to the sink, silence included
    std::optional<ObjectFault> first_fault;  // the first refusal
};

// Receives each run of interleaved samples in order; an error ends the decode with it.
using SampleSink = std::function<VoidDecodeResult(std::span<const float>)>;

// The one whole-track loop every WMA user runs: decodes every media object of `stream` from where
// `source` stands (the demuxer's data start) to the end of the data, then drains the decoder once.
// The track keeps its timing: an object the decoder refuses becomes silence of an object's play (the
// mean of the objects decoded so far in whole decoder frames; before any, its length at the stream's
// bit rate, none when the bit rate is unknown), and in a stream whose objects come at a steady pace
// each object the file lost (a step of the objects' times a whole multiple of the pace) becomes the
// same silence; at most kMaxSilenceSeconds each time. The track goes on. Fails on a packet reader
// error, on the sink's error, or when every object was refused (the first refusal,
// `with_object_details`).
DecodeResult<TrackReport> decode_wma_track(asf::AsfDemuxer& demuxer, asf::ByteSource& source,
                                           const asf::AsfAudioStream& stream, WmaAudioDecoder& decoder,
                                           const SampleSink& sink);

// The refused object's details ahead of the decoder's message: "WMA tag=0x{:04x} block_align={}
// media_object_len={} pts_ms={}: {}" (I/O and end-of-stream errors stay as they are).
DecoderError with_object_details(const ObjectFault& fault, const asf::AsfAudioStream& stream);

// Sample frames of silence standing in for a refused object of `object_len` bytes: its play time at
// the stream's bit rate, at most kMaxSilenceSeconds (a damaged bit rate cannot make it endless).
inline constexpr uint32_t kMaxSilenceSeconds = 4;
uint64_t silence_frames(const asf::AsfAudioStream& stream, size_t object_len);

// A whole sound, decoded.
struct DecodedAudio {
    std::vector<float> samples;  // interleaved
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t format_tag = 0;
    TrackReport report;
};

// Opens an ASF file, chooses its first WMA stream (0x0160/0x0161/0x0162) and decodes it whole with
// `decode_wma_track`. More than `max_samples` samples (all channels counted) is refused.
DecodeResult<DecodedAudio> decode_wma_file(asf::ByteSource& source, size_t max_samples);

}  // namespace wmv_decoder::wma

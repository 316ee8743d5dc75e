// The general sound decoder: FFmpeg's demuxers and decoders read a sound file through our own byte
// source (a game file's stream or bytes in memory), recognised from its content, and libswresample
// turns what they decode into interleaved stereo f32 at the mixer's rate. Only the containers and
// codecs that games ship are accepted (Ogg, MP3, MP4/M4A, FLAC, WAV, Matroska; Vorbis, MPEG audio,
// AAC, FLAC, PCM, ADPCM); mono and stereo only. A corrupt file is an error at open, or an early end
// while it plays; never a crash.
#pragma once

#include "engine/utils/byte_source.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumo::audio_player {

using utils::ByteSource;

// Bytes in memory, shared with whoever else holds them.
std::unique_ptr<ByteSource> memory_source(std::shared_ptr<const std::vector<uint8_t>> bytes);

class SoundDecoder {
public:
    // The most channels a sound may have.
    static constexpr int kMaxChannels = 2;

    // Probes the content, opens its audio stream's decoder and prepares resampling to `output_rate`.
    // Errors: "unrecognised sound format", "no audio stream", "unsupported sound codec {}",
    // "unsupported channel count {}", "unsupported sample rate {}", and FFmpeg's own texts.
    static Result<std::unique_ptr<SoundDecoder>> open(std::unique_ptr<ByteSource> source, uint32_t output_rate);
    ~SoundDecoder();
    SoundDecoder(const SoundDecoder&) = delete;
    SoundDecoder& operator=(const SoundDecoder&) = delete;

    // Writes up to out.size() / 2 stereo frames (interleaved left, right) and returns how many. Fewer
    // than asked only at the end of the sound (0 once it has ended). With `looping`, the end of the
    // file goes on at its start; a file that gives no sound in a whole pass still ends.
    size_t read(std::span<float> out, bool looping);
    bool ended() const;

    int source_channels() const;
    uint32_t source_rate() const;

private:
    struct State;
    explicit SoundDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The most samples (all channels counted) a WMA sound may decode to: about eleven and a half minutes of
// 48 kHz stereo (128 MiB as 16-bit PCM held in memory), room for long background music and well below
// what a WAV header's 32-bit sizes can describe.
inline constexpr size_t kMaxWmaSoundSamples = size_t{1} << 26;

// Decodes the first WMA v1/v2/Pro audio stream of an ASF file read from `source` (from byte 0) whole
// and returns it as an in-memory 16-bit PCM WAV. `path` names the file in messages.
// Errors: "open WMA audio {path}: {cause}" (header, stream choice, data seek, decoder set-up) and
// "decode WMA audio {path}: {cause}" (packet reading; every media object refused, the cause starting
// "WMA tag=0x{tag} block_align={} media_object_len={} pts_ms={}"; more than kMaxWmaSoundSamples). A
// refused object among decodable ones becomes silence (the one whole-track loop of the WMA decoder).
Result<std::shared_ptr<const std::vector<uint8_t>>> decode_wma_to_wav(ByteSource& source, const std::string& path);

}  // namespace lumo::audio_player

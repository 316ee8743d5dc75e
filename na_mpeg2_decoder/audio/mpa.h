// MPEG audio (Layers I, II and III; MPEG-1, MPEG-2 and MPEG-2.5) cut into whole frames. The frames
// are decoded by the platform's audio decoding facility, which the caller hands in as an
// `MpaFacility`: this library does not decode MPEG audio itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/utils/error.h"
#include "na_mpeg2_decoder/video/errors.h"

namespace na_mpeg2_decoder::audio {

inline constexpr uint32_t kCodecLayer1 = 0x1001;
inline constexpr uint32_t kCodecLayer2 = 0x1002;
inline constexpr uint32_t kCodecLayer3 = 0x1003;

struct MpaFrameHeader {
    size_t frame_len = 0;  // whole frame, header included; at least 4
    uint32_t codec = 0;    // kCodecLayer1/2/3
};

// Reads the 4-byte frame header at the start of `bytes`; nothing when it is not a usable one (no
// sync, reserved version or layer, free-format or forbidden bit rate, reserved sample rate).
std::optional<MpaFrameHeader> parse_frame_header(std::span<const uint8_t> bytes);

// What the audio decoding facility made of one frame.
struct MpaDecodedFrame {
    uint32_t sample_rate = 0;
    uint32_t channel_mask = 0;
    size_t frames = 0;          // samples per channel
    std::vector<float> samples;  // interleaved, frames × channels
};

enum class MpaDecodeStatus : uint8_t { Decoded, Recoverable, Failed };

struct MpaDecodeResult {
    MpaDecodeStatus status = MpaDecodeStatus::Failed;
    MpaDecodedFrame frame;  // when Decoded
    std::string message;    // the facility's message when Failed
};

// One decoder of the facility, made for the codec of the first frame.
class MpaFrameDecoder {
public:
    virtual ~MpaFrameDecoder() = default;
    virtual MpaDecodeResult decode(std::span<const uint8_t> frame) = 0;
};

// The general audio decoding facility (the engine's FFmpeg-backed one, or a test's).
class MpaFacility {
public:
    virtual ~MpaFacility() = default;
    virtual lumo::utils::Result<std::unique_ptr<MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) = 0;
};

struct MpaAudioChunk {
    std::vector<float> samples;  // interleaved
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    int64_t time_ms = 0;
};

class MpaDecoder {
public:
    explicit MpaDecoder(std::shared_ptr<MpaFacility> facility) : facility_(std::move(facility)) {}

    // Appends the payload and decodes every whole frame now buffered, one chunk per decoded frame.
    // Chunks appended before an error stay in `out`.
    lumo::utils::Result<void, video::MpegStreamError> push(std::span<const uint8_t> payload, std::optional<int64_t> pts,
                                                          std::vector<MpaAudioChunk>& out);

    std::optional<int64_t> time_ms() const { return time_ms_; }
    size_t buffered() const { return buffer_.size(); }

private:
    std::shared_ptr<MpaFacility> facility_;
    std::vector<uint8_t> buffer_;
    std::optional<int64_t> time_ms_;
    std::unique_ptr<MpaFrameDecoder> decoder_;
};

}  // namespace na_mpeg2_decoder::audio

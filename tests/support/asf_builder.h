// Builds small ASF files in memory for tests: a Header Object with File Properties and Stream
// Properties children, and a Data Object of fixed-size packets given as raw packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo::testing {

struct AsfBuilder {
    uint32_t packet_size = 64;
    uint32_t min_packet_size = 64;
    uint32_t preroll = 0;
    uint64_t play_duration = 0;  // 100-ns units
    bool with_file_properties = true;
    std::vector<std::vector<uint8_t>> streams;  // Stream Properties Objects, whole
    std::vector<std::vector<uint8_t>> packets;  // each padded with zeros to packet_size

    // A video stream: biWidth, biHeight, FourCC and codec private data after the 40-byte header.
    void add_video(uint8_t stream, int32_t width, int32_t height, const std::string& fourcc,
                   const std::vector<uint8_t>& private_data = {});
    // An audio stream with WAVEFORMATEX (cbSize and extradata) and optional error correction bytes
    // after the type-specific data (`spread` is written as is: span, packet length, chunk length...).
    void add_audio(uint8_t stream, uint16_t format_tag, const std::vector<uint8_t>& extradata,
                   const std::vector<uint8_t>& spread = {});
    std::vector<uint8_t> build() const;
};

// A single-payload packet body: 0x82 0 0 error correction, length flags with a 1-byte padding field,
// property flags 0x5D (1-byte replicated length, 4-byte offset, 1-byte object number), then the
// payload header with 8 bytes of replicated data (object size, time) and the payload bytes.
std::vector<uint8_t> asf_single_payload_packet(uint8_t stream_byte, uint8_t object, uint32_t offset,
                                               uint32_t object_size, uint32_t time,
                                               const std::vector<uint8_t>& payload, uint32_t packet_size);

// Where each media object of an ASF file's first video stream lies in the file's bytes, in stream
// order, as the engine's demuxer reads them: for tests that change one picture in place. An object
// whose bytes are not contiguous in the file (split over packets) has the offset npos.
struct AsfObjectSpan {
    size_t offset = 0;
    size_t size = 0;
    bool key = false;
};
std::vector<AsfObjectSpan> asf_video_object_spans(const std::vector<uint8_t>& file);

}  // namespace lumo::testing

// ASF container reader: the Header Object's file and stream properties once at opening, then the Data
// Object one fixed-size data packet at a time, turned into whole media-object records per stream.
// Fragments are put together here, per stream and in order; an object that loses or damages a
// fragment is dropped whole and the stream goes on with its next object.
#pragma once

#include "engine/utils/byte_source.h"
#include "na_wmv_player/api.h"

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wmv_decoder::asf {

// The ASF reader reads through the engine's byte sources (memory, file, or whatever its caller opens).
using ByteSource = lumo::utils::ByteSource;

// Fills `out` completely, or fails: end_of_file set when the data ran out, and then the position is
// somewhere between where it was and the end.
lumo::Result<void, IoError> read_exact(ByteSource& source, std::span<uint8_t> out);
// Moves to `pos`; a position past the end is kept at the end, so the next read fails with end_of_file.
void seek_to(ByteSource& source, uint64_t pos);
// Moves by `delta` from the current position; fails before the start.
lumo::Result<void, IoError> seek_by(ByteSource& source, int64_t delta);

struct Guid {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const Guid&) const = default;
};

struct ObjectHeader {
    Guid guid;
    uint64_t size = 0;
};

struct AsfVideoStream {
    std::vector<uint8_t> codec_private_data;
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<uint8_t, 4> fourcc{};
    uint8_t stream_number = 0;
};

struct AsfAudioStream {
    std::vector<uint8_t> extradata;
    uint32_t sample_rate = 0;
    uint32_t bit_rate = 0;
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t spread_virtual_packet_length = 0;
    uint16_t spread_virtual_chunk_length = 0;
    uint8_t stream_number = 0;
    uint8_t spread_span = 0;
};

}  // namespace wmv_decoder::asf

namespace wmv_decoder {

// One whole media object (or one sub-payload of a compressed payload) as the reader hands it out.
struct AsfPayload {
    std::vector<uint8_t> data;
    uint32_t media_object_number = 0;
    uint32_t media_object_size = 0;
    uint32_t presentation_time = 0;  // milliseconds, preroll removed, never below 0
    bool key_frame = false;
    uint8_t stream_number = 0;
};

}  // namespace wmv_decoder

namespace wmv_decoder::asf {

// Reads a 16-byte GUID and a u64 size; sizes below 24 are refused.
DecodeResult<ObjectHeader> read_object_header(ByteSource& source);

// The media object a stream is putting together: its fragments arrive in order, each one starting
// where the bytes received so far end.
struct AsfAssemblySlot {
    std::vector<uint8_t> buffer;  // the bytes received so far
    uint32_t media_object_number = 0;
    uint32_t size = 0;  // declared size
    uint32_t presentation_time = 0;
    bool collecting = false;
    bool key_frame = false;
};

struct SpreadEntry {
    uint16_t virtual_packet_length = 0;
    uint16_t virtual_chunk_length = 0;
    uint8_t span = 0;
};

class AsfDemuxer {
public:
    // Largest data packet and media object the reader allocates; real files stay far below both. A
    // larger packet size refuses the file; a larger object is dropped like any damaged object.
    static constexpr uint32_t kMaxPacketSize = 1u << 20;
    static constexpr uint32_t kMaxMediaObjectSize = 32u << 20;

    // Reads the header from byte 0 and leaves the source at the first data packet.
    static DecodeResult<AsfDemuxer> open(ByteSource& source);

    // Reads the next data packet and returns the media objects complete after it (possibly none).
    // EndOfStream at the end of the file, also when it ends inside a packet.
    DecodeResult<std::vector<AsfPayload>> read_packet(ByteSource& source);

    // The next whole media object of `stream`, reading data packets as needed (the other streams'
    // objects are dropped); nothing at the end of the data, or the packet reader's error. The objects
    // of one packet wait inside the demuxer until taken. Not to be mixed with `read_packet`.
    DecodeResult<std::optional<MediaObject>> next_object(ByteSource& source, uint8_t stream);

    // The complete audio object of `stream` de-interleaved by its spread parameters, or unchanged.
    std::vector<uint8_t> descramble_audio_object(uint8_t stream, std::vector<uint8_t> data) const;

    std::optional<uint64_t> duration;  // milliseconds, preroll removed
    std::vector<AsfVideoStream> video_streams;
    std::vector<AsfAudioStream> audio_streams;
    uint64_t data_start = 0;
    uint64_t data_packet_count = 0;
    uint32_t max_packet_size = 0;
    uint32_t min_packet_size = 0;
    uint32_t preroll = 0;  // milliseconds

    const SpreadEntry& spread(uint8_t stream) const { return spread_[stream & 0x7f]; }

private:
    void read_stream_properties(class SourceReader& in, uint64_t object_end);
    void assemble(std::vector<AsfPayload>& out, uint8_t stream, uint32_t object, uint32_t offset,
                  std::span<const uint8_t> data, uint32_t size, uint32_t time, bool key);

    std::array<AsfAssemblySlot, 128> slots_{};
    std::deque<AsfPayload> waiting_;  // objects of one packet not yet taken by next_object
    std::array<bool, 128> audio_{};
    std::array<SpreadEntry, 128> spread_{};
};

}  // namespace wmv_decoder::asf

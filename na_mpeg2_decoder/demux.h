// Splits MPEG movie files into elementary-stream payloads: transport streams (188-byte packets),
// program/system streams (packs and PES packets) and raw video elementary streams. The container is
// decided once, on the first push; every later push appends the payloads the buffered bytes allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace na_mpeg2_decoder::demux {

// A piece of the video (kind 0) or audio (kind 1) elementary stream with its 90 kHz time stamp.
struct DemuxPacket {
    std::optional<int64_t> pts;
    std::vector<uint8_t> payload;
    uint8_t kind = 0;
};

inline constexpr uint8_t kVideo = 0;
inline constexpr uint8_t kAudio = 1;

enum class MpegContainer : uint8_t { Undecided, RawElementaryStream, TransportStream, ProgramStream };

struct PesHeader {
    std::optional<int64_t> pts;
    size_t header_len = 0;  // bytes from the 00 00 01 prefix to the first payload byte
};

// Reads the header of a PES packet that starts at the first byte; nothing when it is not one.
std::optional<PesHeader> parse_pes_header(std::span<const uint8_t> bytes);
// Decodes a 5-byte coded PTS/DTS field (markers and prefix unchecked).
int64_t read_timestamp(std::span<const uint8_t, 5> bytes);

class MpegDemuxer {
public:
    // Bytes kept while waiting for a start code or the end of an unbounded PES packet; beyond this
    // the waiting data is given up (or, for an unbounded packet, output as it stands) so a file
    // without structure cannot grow the buffer without limit.
    static constexpr size_t kMaxPending = 4u << 20;

    void push(std::span<const uint8_t> data, std::optional<int64_t> pts, std::vector<DemuxPacket>& out);

    MpegContainer container() const { return container_; }
    std::optional<uint16_t> video_pid() const { return video_pid_; }
    std::optional<uint16_t> audio_pid() const { return audio_pid_; }
    size_t pending_size() const { return pending_.size(); }

private:
    void decide();
    void push_transport(std::vector<DemuxPacket>& out);
    void push_program(std::vector<DemuxPacket>& out);

    std::vector<uint8_t> pending_;
    std::optional<uint16_t> video_pid_;
    std::optional<uint16_t> audio_pid_;
    uint8_t raw_kind_ = kVideo;
    MpegContainer container_ = MpegContainer::Undecided;
    // Program streams: how far the search for the end of the unbounded PES packet at the head of
    // `pending_` has already looked (0 when none is pending), so a long packet is not rescanned.
    size_t unbounded_scanned_ = 0;
};

}  // namespace na_mpeg2_decoder::demux

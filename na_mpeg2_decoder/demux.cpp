/*
 * Movie bytes are buffered in pending_ and turned into video and audio payload packets. The first
 * push settles the container through decide(), and each push then takes one path: raw data passes
 * straight through, transport packets are filtered by PID, and program streams are cut at start
 * codes. The last two share parse_pes_header to strip headers and read time stamps. Incomplete
 * data stays at the front of pending_ for the next push, so input has to come in order.
 */
#include "na_mpeg2_decoder/demux.h"

#include "na_mpeg2_decoder/start_code.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::demux {

namespace {

constexpr size_t kTsPacket = 188;

size_t find_start_code(const std::vector<uint8_t>& b, size_t from) {
    const size_t at = na_mpeg2_decoder::find_start_code(b.data(), b.size(), from);
    return at == kNoStartCode ? std::string::npos : at;
}

bool is_video_id(uint8_t id) { return (id & 0xF0) == 0xE0; }
bool is_audio_id(uint8_t id) { return (id & 0xE0) == 0xC0; }

}  // namespace

// The 33 bits are spread as 3, 8, 7, 8 and 7 with marker bits between them. The bytes 21 00 05 BF
// 21 give 65536 + 24448 + 16 = 90000, which is one second.
int64_t read_timestamp(std::span<const uint8_t, 5> b) {
    return (static_cast<int64_t>(b[0] & 0x0E) << 29) | (static_cast<int64_t>(b[1]) << 22) |
           (static_cast<int64_t>(b[2] & 0xFE) << 14) | (static_cast<int64_t>(b[3]) << 7) | (b[4] >> 1);
}

std::optional<PesHeader> parse_pes_header(std::span<const uint8_t> b) {
    const size_t n = b.size();
    if (n <= 8 || b[0] != 0 || b[1] != 0 || b[2] != 1) return std::nullopt;
    PesHeader h;
    // The bits 10 on top of byte 6 mark the MPEG-2 header, whose byte 8 counts the header bytes
    // after it. Otherwise the MPEG-1 layout below is read.
    if ((b[6] & 0xC0) == 0x80) {
        size_t hl = b[8];
        if (9 + hl > n) return std::nullopt;
        unsigned flags = b[7] >> 6;
        if ((flags == 2 || flags == 3) && hl >= 5) h.pts = read_timestamp(b.subspan(9).first<5>());
        h.header_len = 9 + hl;
        return h;
    }
    // An MPEG-1 header may begin with stuffing bytes of FF and a 2-byte buffer size field starting
    // with the bits 01. Both are stepped over before the time stamp nibble is looked at.
    size_t i = 6;
    while (i < n && b[i] == 0xFF) ++i;
    if (n - i >= 2 && (b[i] >> 6) == 1) i += 2;
    if (i >= n) return std::nullopt;
    uint8_t c = b[i];
    // Nibble 2 announces a PTS alone (5 bytes), nibble 3 a PTS and a DTS (10 bytes). Only the PTS
    // is kept.
    if ((c >> 4) == 2 || (c >> 4) == 3) {
        size_t len = (c >> 4) == 2 ? 5 : 10;
        if (i + len <= n) {
            h.pts = read_timestamp(b.subspan(i).first<5>());
            h.header_len = i + len;
        } else {
            h.header_len = i;
        }
    } else if (c == 0x0F) {
        h.header_len = i + 1;
    } else {
        h.header_len = i;
    }
    return h;
}

void MpegDemuxer::decide() {
    const auto& b = pending_;
    // Three sync bytes one packet apart are required, so the first push must bring at least 564
    // bytes for a transport stream to be recognised.
    if (b.size() >= 3 * kTsPacket && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) {
        container_ = MpegContainer::TransportStream;
        return;
    }
    if (b.size() < 4) {
        container_ = MpegContainer::RawElementaryStream;
        return;
    }
    // The last offset leaves room for the 4 bytes compared: 10 bytes give offsets 0 to 6.
    const size_t last = std::min<size_t>(4095, b.size() - 4);
    for (size_t i = 0; i <= last; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) {
            container_ = MpegContainer::ProgramStream;
            return;
        }
    }
    container_ = MpegContainer::RawElementaryStream;
}

void MpegDemuxer::push(std::span<const uint8_t> data, std::optional<int64_t> pts, std::vector<DemuxPacket>& out) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    if (container_ == MpegContainer::Undecided) decide();
    switch (container_) {
    case MpegContainer::RawElementaryStream:
        if (!pending_.empty()) {
            // Only raw data carries the caller's pts; the other containers take their stamps from
            // PES headers.
            out.push_back(DemuxPacket{pts, std::move(pending_), raw_kind_});
            pending_.clear();
        }
        break;
    case MpegContainer::TransportStream: push_transport(out); break;
    case MpegContainer::ProgramStream: push_program(out); break;
    case MpegContainer::Undecided: break;
    }
}

void MpegDemuxer::push_transport(std::vector<DemuxPacket>& out) {
    auto& b = pending_;
    size_t at = 0;  // consumed bytes, erased once at the end
    while (b.size() - at >= kTsPacket) {
        if (b[at] != 0x47) {
            const void* hit = std::memchr(b.data() + at + 1, 0x47, b.size() - at - 1);
            if (!hit) {
                at = b.size();
                break;
            }
            at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b.data());
            if (b.size() - at < kTsPacket) break;
        }
        const uint8_t* p = b.data() + at;
        const bool pusi = (p[1] & 0x40) != 0;
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool has_adaptation = (p[3] & 0x20) != 0;
        const bool has_payload = (p[3] & 0x10) != 0;
        // The packet is counted as consumed before it is examined, so each continue below drops
        // just this packet. The pointer p stays valid because nothing is erased until the loop
        // ends.
        at += kTsPacket;
        size_t start;
        if (has_adaptation) {
            // A length of 183 fills the packet (4 + 1 + 183 = 188) and leaves no payload. A length
            // of 7 puts the payload at byte 12.
            if (p[4] >= 183 || !has_payload) continue;
            start = 5 + size_t{p[4]};
        } else {
            if (!has_payload) continue;
            start = 4;
        }
        std::span<const uint8_t> payload(p + start, kTsPacket - start);
        // PIDs are learned from the first video and audio PES starts seen, not from program
        // tables. Packets of a PID that come before its first start are dropped.
        if (pusi && (!video_pid_ || !audio_pid_) && payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 &&
            payload[2] == 1) {
            if (is_video_id(payload[3]) && !video_pid_) video_pid_ = pid;
            if (is_audio_id(payload[3]) && !audio_pid_) audio_pid_ = pid;
        }
        uint8_t kind;
        if (video_pid_ && pid == *video_pid_)
            kind = (audio_pid_ && pid == *audio_pid_) ? kAudio : kVideo;
        else if (audio_pid_ && pid == *audio_pid_)
            kind = kAudio;
        else
            continue;
        if (!pusi) {
            out.push_back(DemuxPacket{std::nullopt, {payload.begin(), payload.end()}, kind});
            continue;
        }
        auto header = parse_pes_header(payload);
        if (!header) {
            out.push_back(DemuxPacket{std::nullopt, {payload.begin(), payload.end()}, kind});
        } else if (header->header_len < payload.size()) {
            auto rest = payload.subspan(header->header_len);
            out.push_back(DemuxPacket{header->pts, {rest.begin(), rest.end()}, kind});
        }
    }
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

void MpegDemuxer::push_program(std::vector<DemuxPacket>& out) {
    auto& b = pending_;
    size_t pos = 0;
    while (b.size() >= 4 && b.size() - pos >= 4) {
        const size_t p = find_start_code(b, pos);
        if (p == std::string::npos) {
            // Nothing to wait for but a start code: keep only the tail that may begin one once the
            // waiting bytes pass the bound.
            if (b.size() - pos > kMaxPending) pos = b.size() - 3;
            break;
        }
        const uint8_t id = b[p + 3];
        const bool video = is_video_id(id);
        // Packs, system headers and other streams are passed by stepping over their start code and
        // searching on through their contents.
        if (!video && !is_audio_id(id)) {
            pos = p + 4;
            continue;
        }
        if (p + 6 > b.size()) {
            pos = p;  // the search resumes at the prefix next time
            break;
        }
        const size_t length = (size_t{b[p + 4]} << 8) | b[p + 5];
        size_t end;
        if (length != 0) {
            end = p + 6 + length;
            if (end > b.size()) {
                pos = p;
                break;
            }
        } else {
            if (p + 10 > b.size()) {
                pos = p;
                break;
            }
            // The scan for the end resumes where the last call stopped (minus an overlap of 3 bytes
            // for a prefix split across calls); it is kept relative to the packet's start.
            size_t q = std::max(p + 6, p + unbounded_scanned_);
            end = std::string::npos;
            for (;;) {
                q = find_start_code(b, q);
                if (q == std::string::npos) break;
                // Values up to B8 are video codes such as slices and pictures, which belong to the
                // payload. Higher ones are system codes and end the packet.
                if (b[q + 3] > 0xB8) {
                    end = q;
                    break;
                }
                q += 4;
            }
            if (end == std::string::npos) {
                if (b.size() - p > kMaxPending) {
                    end = b.size();  // too long to wait for: output what has arrived
                } else {
                    // With 100 bytes waiting, 97 are noted as scanned, and the next search starts
                    // there.
                    unbounded_scanned_ = b.size() >= p + 9 ? b.size() - 3 - p : 6;
                    pos = p;
                    break;
                }
            }
        }
        // The packet is complete, so the next unbounded one must be scanned from its own start.
        unbounded_scanned_ = 0;
        std::span<const uint8_t> packet(b.data() + p, end - p);
        const uint8_t kind = video ? kVideo : kAudio;
        auto header = parse_pes_header(packet);
        if (!header) {
            out.push_back(DemuxPacket{std::nullopt, {packet.begin() + 4, packet.end()}, kind});
        } else if (header->header_len < packet.size()) {
            auto rest = packet.subspan(header->header_len);
            out.push_back(DemuxPacket{header->pts, {rest.begin(), rest.end()}, kind});
        }
        pos = end;
    }
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(pos, b.size())));
}

}  // namespace na_mpeg2_decoder::demux

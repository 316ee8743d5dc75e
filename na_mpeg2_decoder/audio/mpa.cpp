/*
 * Payload bytes are gathered in one buffer and cut into whole frames by their 4-byte headers. Each
 * frame goes to a decoder obtained from the facility, and each decoded frame becomes a chunk with
 * a time in milliseconds. The header parser keeps no state, while push carries the unfinished
 * tail, the running time and the decoder from call to call, so payloads must arrive in stream
 * order.
 */
#include "na_mpeg2_decoder/audio/mpa.h"

#include <bit>

#include "na_mpeg2_decoder/mpeg_tables.h"
#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::audio {

std::optional<MpaFrameHeader> parse_frame_header(std::span<const uint8_t> b) {
    if (b.size() < 4) return std::nullopt;
    if (b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
    const unsigned version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const unsigned layer = (b[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
    if (version == 1 || layer == 0) return std::nullopt;
    const unsigned bitrate_index = b[2] >> 4;
    const unsigned rate_index = (b[2] >> 2) & 3;
    const unsigned padding = (b[2] >> 1) & 1;
    if (bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
    static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: index 0 gives 44100, 22050 or 11025.
    const uint32_t rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const bool mpeg1 = version == 3;
    const unsigned row = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const uint32_t kbps = tables::kAudioBitrates[row][bitrate_index];
    size_t len;
    if (layer == 3)
        len = (12000 * kbps / rate + padding) * 4;
    else if (layer == 2 || mpeg1)
        len = 144000 * kbps / rate + padding;
    else
        len = 72000 * kbps / rate + padding;
    if (kbps == 0 || len < 4) return std::nullopt;
    return MpaFrameHeader{len, layer == 3 ? kCodecLayer1 : layer == 2 ? kCodecLayer2 : kCodecLayer3};
}

lumo::utils::Result<void, video::MpegStreamError> MpaDecoder::push(std::span<const uint8_t> payload,
                                                                  std::optional<int64_t> pts,
                                                                  std::vector<MpaAudioChunk>& out) {
    if (pts) time_ms_ = *pts * 1000 / 90000;
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    if (buffer_.size() < 4) return {};
    size_t p = 0;
    const size_t n = buffer_.size();
    while (n - p >= 4) {
        auto header = parse_frame_header(std::span(buffer_).subspan(p));
        if (!header) {
            // Without a usable header the search moves on by a single byte, which finds the next
            // frame after damage or foreign data.
            ++p;
            continue;
        }
        if (header->frame_len > n - p) break;  // the rest waits for more data
        std::span<const uint8_t> frame(buffer_.data() + p, header->frame_len);
        const int64_t frame_time = time_ms_.value_or(0);
        if (!decoder_) {
            auto made = facility_->make_decoder(header->codec);
            if (!made.ok()) return video::MpegStreamError::facility(made.release_error());
            decoder_ = made.release_value();
        }
        MpaDecodeResult result = decoder_->decode(frame);
        if (result.status == MpaDecodeStatus::Failed) return video::MpegStreamError::facility(std::move(result.message));
        if (result.status == MpaDecodeStatus::Decoded) {
            const auto& f = result.frame;
            out.push_back(MpaAudioChunk{f.samples, f.sample_rate, static_cast<uint16_t>(std::popcount(f.channel_mask)),
                                        frame_time});
            // The next frame's time follows from this one's length unless a new pts replaces it:
            // 1152 samples at 48000 Hz add 24 ms.
            if (f.sample_rate != 0 && f.frames > 0)
                time_ms_ = frame_time + static_cast<int64_t>(f.frames) * 1000 / f.sample_rate;
        }
        p += header->frame_len;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
    return {};
}

}  // namespace na_mpeg2_decoder::audio

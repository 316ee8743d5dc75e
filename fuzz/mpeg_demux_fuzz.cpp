// Feeds arbitrary bytes to the MPEG demuxer (in uneven blocks, as a reader would) and the audio
// frame splitter over its audio packets. Any input must end without a crash or unbounded growth.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "na_mpeg2_decoder/audio/mpa.h"
#include "na_mpeg2_decoder/demux.h"

using namespace na_mpeg2_decoder;

namespace {

// A stand-in for the audio facility: every frame decodes to silence of 1152 samples.
class SilentFacility : public audio::MpaFacility {
public:
    lumo::utils::Result<std::unique_ptr<audio::MpaFrameDecoder>, std::string> make_decoder(uint32_t) override {
        struct Dec : audio::MpaFrameDecoder {
            audio::MpaDecodeResult decode(std::span<const uint8_t> frame) override {
                audio::MpaDecodeResult r;
                if (frame.size() < 4) __builtin_trap();
                r.status = frame[3] & 1 ? audio::MpaDecodeStatus::Recoverable : audio::MpaDecodeStatus::Decoded;
                r.frame.sample_rate = 44100;
                r.frame.channel_mask = 3;
                r.frame.frames = 4;
                r.frame.samples.assign(8, 0.0f);
                return r;
            }
        };
        return std::unique_ptr<audio::MpaFrameDecoder>(std::make_unique<Dec>());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    demux::MpegDemuxer demuxer;
    audio::MpaDecoder mpa(std::make_shared<SilentFacility>());
    std::vector<audio::MpaAudioChunk> chunks;
    size_t block = size > 0 ? 1 + data[0] % 97 : 1;
    for (size_t at = 0; at < size; at += block) {
        std::vector<demux::DemuxPacket> packets;
        demuxer.push(bytes.subspan(at, std::min(block, size - at)), std::nullopt, packets);
        for (const auto& p : packets) {
            if (p.kind > 1 || p.payload.empty()) __builtin_trap();
            if (p.kind == demux::kAudio) (void)mpa.push(p.payload, p.pts, chunks);
        }
        if (demuxer.pending_size() > demux::MpegDemuxer::kMaxPending + 65536 + size) __builtin_trap();
    }
    (void)demux::parse_pes_header(bytes);
    (void)audio::parse_frame_header(bytes);
    return 0;
}

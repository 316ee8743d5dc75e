/*
 * Reads an MPEG file block by block, splits it into video and audio packets, and prints one
 * checksum line per decoded picture, appending the same bytes to a raw file when one is asked for.
 * Video payloads go to the video decoder, which is drained after each push; the other packets go
 * to the audio splitter, whose frames are counted but not decoded. The runner's lambdas share the
 * picture count and the error string, and a non-empty error stops the loops. After a clean end of
 * input the decoder must be told so and drained once more, or pictures it still holds are lost.
 */
#include "tools/lumo_media/mpeg_media.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "na_mpeg2_decoder/audio/mpa.h"
#include "na_mpeg2_decoder/demux.h"
#include "na_mpeg2_decoder/video/decoder.h"

namespace lumo_media {

namespace {

using namespace na_mpeg2_decoder;

// Audio frames are cut and counted here; decoding them is the platform facility's job.
class CountingFacility : public audio::MpaFacility {
public:
    // Keeps the codec value for the closing summary and returns a decoder that fills in nothing
    // but a Decoded status, so frames pass through without producing sound.
    lumo::utils::Result<std::unique_ptr<audio::MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) override {
        codec_ = codec;
        struct Counter : audio::MpaFrameDecoder {
            audio::MpaDecodeResult decode(std::span<const uint8_t>) override {
                audio::MpaDecodeResult r;
                r.status = audio::MpaDecodeStatus::Decoded;
                return r;
            }
        };
        return std::unique_ptr<audio::MpaFrameDecoder>(std::make_unique<Counter>());
    }
    uint32_t codec() const { return codec_; }

private:
    // Stays 0 until a decoder is requested, so the summary then prints codec 0x0.
    uint32_t codec_ = 0;
};

const char* container_name(demux::MpegContainer c) {
    switch (c) {
    case demux::MpegContainer::TransportStream: return "transport stream";
    case demux::MpegContainer::ProgramStream: return "program stream";
    case demux::MpegContainer::RawElementaryStream: return "raw video stream";
    case demux::MpegContainer::Undecided: break;
    }
    return "undecided";
}

// The picture's planes cropped to w × h, one after another.
std::vector<uint8_t> pack(const video::MpegPicture& p, size_t w, size_t h) {
    // Chroma 0 halves both directions, 1 halves the width only, and 2 keeps full size.
    const size_t hs = p.chroma == 2 ? 0 : 1, vs = p.chroma == 0 ? 1 : 0;
    // Odd sizes round up: a width of 175 with hs = 1 gives (175 + 1) >> 1 = 88.
    const size_t cw = (w + hs) >> hs, ch = (h + vs) >> vs;
    std::vector<uint8_t> out;
    out.reserve(w * h + 2 * cw * ch);
    // Copied row by row because the stride may exceed the visible width; w must not be larger than
    // the stride.
    for (size_t y = 0; y < h; ++y) out.insert(out.end(), p.y.begin() + y * p.y_stride, p.y.begin() + y * p.y_stride + w);
    for (const auto* plane : {&p.u, &p.v})
        for (size_t y = 0; y < ch; ++y)
            out.insert(out.end(), plane->begin() + y * p.u_stride, plane->begin() + y * p.u_stride + cw);
    return out;
}

}  // namespace

bool is_mpeg(std::span<const uint8_t> head) {
    if (!head.empty() && head[0] == 0x47) return true;
    // The size test comes first, so a head shorter than four bytes gives false instead of being
    // read past its end.
    return head.size() >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && (head[3] == 0xBA || head[3] == 0xB3);
}

int run_mpeg(const Options& options) {
    std::FILE* in = std::fopen(options.input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "lumo_media: cannot open %s\n", options.input.c_str());
        return 2;
    }
    std::FILE* raw = nullptr;
    if (!options.raw_output.empty()) {
        raw = std::fopen(options.raw_output.c_str(), "wb");
        if (!raw) {
            std::fclose(in);
            std::fprintf(stderr, "lumo_media: cannot write %s\n", options.raw_output.c_str());
            return 2;
        }
    }
    demux::MpegDemuxer demuxer;
    video::Mpeg2VideoDecoder decoder;
    // Shared with the audio decoder so that the codec value can still be read here after the loop.
    auto facility = std::make_shared<CountingFacility>();
    audio::MpaDecoder mpa(facility);
    std::vector<audio::MpaAudioChunk> chunks;
    size_t pictures = 0;
    std::string error;

    std::printf("#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/1000\n#media_type 0: video\n"
                "#codec_id 0: rawvideo\n");
    const auto show = [&](const video::MpegPicture& p) {
        // Cropped to the display size of its sequence.
        const size_t w = p.display_width, h = p.display_height;
        // The size is known only once a picture exists, so this part of the header waits for the
        // first one.
        if (pictures == 0)
            std::printf("#dimensions 0: %zux%zu\n#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n", w, h);
        const auto packed = pack(p, w, h);
        // Time stamps count at 90 kHz and are truncated to milliseconds: 3003 becomes 33. A
        // picture without one gets 0.
        const int64_t ms = p.pts.value_or(0) * 1000 / 90000;
        print_frame_line(stdout, 0, ms, ms, 0, packed.size(), md5_hex(packed));
        if (raw) std::fwrite(packed.data(), 1, packed.size(), raw);
        ++pictures;
    };
    // Shows the pictures the decoder has ready, one at a time.
    const auto drain = [&] {
        while (error.empty()) {
            auto next = decoder.next();
            if (!next.ok()) {
                error = next.error().debug();
                return;
            }
            // An empty result without an error means the decoder needs more input.
            if (!next.value()) return;
            show(*next.value());
        }
    };

    std::vector<uint8_t> block(64 * 1024);
    while (error.empty()) {
        const size_t got = std::fread(block.data(), 1, block.size(), in);
        if (got == 0) break;
        std::vector<demux::DemuxPacket> packets;
        demuxer.push(std::span(block).first(got), std::nullopt, packets);
        for (const auto& p : packets) {
            // Drops the rest of this block's packets once one has failed.
            if (!error.empty()) break;
            if (p.kind == demux::kVideo) {
                decoder.push(p.payload, p.pts);
                drain();
            } else if (auto r = mpa.push(p.payload, p.pts, chunks); !r.ok()) {
                error = r.error().debug();
            }
        }
    }
    std::fclose(in);
    if (error.empty()) {
        // The end of the file: the last unit and the held picture, as the movie player does.
        decoder.end_of_stream();
        drain();
    }
    if (raw) std::fclose(raw);
    // Printed after a failure too, with the counts reached until then.
    std::fprintf(stderr, "MPEG: %s, video %zux%zu %s, %zu pictures; %zu audio frames (codec 0x%x)\n",
                 container_name(demuxer.container()), decoder.width(), decoder.height(), decoder.mpeg2() ? "MPEG-2" : "MPEG-1",
                 pictures, chunks.size(), facility->codec());
    if (!error.empty()) {
        std::fprintf(stderr, "lumo_media: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace lumo_media

#include "tools/lumo_media/mpeg_media.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/utils/fnv1a.h"
#include "engine/utils/png_writer.h"
#include "na_mpeg2_decoder/audio/mpa.h"
#include "na_mpeg2_decoder/convert.h"
#include "na_mpeg2_decoder/demux.h"
#include "na_mpeg2_decoder/video/decoder.h"

namespace lumo::tools::media {

namespace {

using namespace na_mpeg2_decoder;

// Audio frames are only cut and counted here: decoding them is the platform facility's job.
class CountingFacility : public audio::MpaFacility {
public:
    utils::Result<std::unique_ptr<audio::MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) override {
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

}  // namespace

int run_mpeg(const MpegArgs& args, std::ostream& out) {
    std::ifstream in(args.input, std::ios::binary);
    if (!in) {
        out << fmt::format("error: cannot open {}\n", args.input);
        return 2;
    }
    demux::MpegDemuxer demuxer;
    video::Mpeg2VideoDecoder decoder;
    auto facility = std::make_shared<CountingFacility>();
    audio::MpaDecoder mpa(facility);
    std::vector<audio::MpaAudioChunk> chunks;
    size_t pictures = 0, written = 0;
    std::string error;

    const auto show = [&](const std::vector<video::SharedPicture>& list) {
        for (const auto& p : list) {
            // Cropped to the display size of the sequence.
            const size_t w = std::min(p->width, decoder.width()), h = std::min(p->height, decoder.height());
            std::vector<uint8_t> rgba(p->width * p->height * 4);
            convert::picture_to_rgba(*p, rgba);
            std::vector<uint8_t> cropped;
            cropped.reserve(w * h * 4);
            for (size_t y = 0; y < h; ++y)
                cropped.insert(cropped.end(), rgba.begin() + static_cast<std::ptrdiff_t>(y * p->width * 4),
                               rgba.begin() + static_cast<std::ptrdiff_t>(y * p->width * 4 + w * 4));
            const uint64_t hash = utils::fnv1a64(utils::FNV1A64_OFFSET, cropped);
            out << fmt::format("picture {} pts_ms={} {}x{} hash={:016x}\n", pictures, p->pts.value_or(0) * 1000 / 90000, w, h, hash);
            if (!args.out_dir.empty() && pictures % static_cast<size_t>(std::max(args.every, 1)) == 0) {
                std::filesystem::create_directories(args.out_dir);
                const std::string path = fmt::format("{}/picture_{:05}.png", args.out_dir, pictures);
                if (utils::write_png_rgba(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h), cropped).ok()) ++written;
            }
            ++pictures;
        }
    };
    const auto take = [&](auto&& result) {
        if (!result.ok()) {
            if (error.empty()) error = result.error().debug();
            return;
        }
        show(result.value());
    };

    std::vector<uint8_t> block(64 * 1024);
    while (error.empty() && in) {
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        std::vector<demux::DemuxPacket> packets;
        demuxer.push(std::span(block).first(got), std::nullopt, packets);
        for (const auto& p : packets) {
            if (!error.empty()) break;
            if (p.kind == demux::kVideo) {
                take(decoder.decode(p.payload, p.pts));
            } else if (auto r = mpa.push(p.payload, p.pts, chunks); !r.ok()) {
                error = r.error().debug();
            }
        }
    }
    if (error.empty()) {
        static const uint8_t kEnd[] = {0, 0, 1, 0xB7};
        take(decoder.decode(kEnd, std::nullopt));
    }
    take(decoder.flush());
    out << fmt::format("{}: {}, video {}x{} {}, {} pictures, {} audio frames (codec 0x{:x}), {} pictures written\n",
                       args.input, container_name(demuxer.container()), decoder.width(), decoder.height(),
                       decoder.mpeg2() ? "MPEG-2" : "MPEG-1", pictures, chunks.size(), facility->codec(), written);
    if (!error.empty()) {
        out << "error: " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace lumo::tools::media

// The ASF family of lumo_media: lists the streams and decodes the video through AsfWmv2Decoder.
#include "tools/lumo_media/media.h"

#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"

#include <cstdio>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumo_media {

// All 16 bytes must match, and a shorter head is refused before the comparison could run past its
// end.
bool is_asf(std::span<const uint8_t> head) {
    static constexpr uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    return head.size() >= 16 && std::equal(head.begin(), head.begin() + 16, kHeaderGuid);
}

namespace {

// Shows at most 32 bytes, so 40 bytes become 64 digits followed by "...". The buffer needs room
// for two digits and the terminator.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return bytes.size() > 32 ? out + "..." : out;
}

// Goes to standard error, which keeps the frame lines on standard output free of other text.
void list_streams(const wmv_decoder::asf::AsfDemuxer& d) {
    std::fprintf(stderr, "ASF: max packet size %u, preroll %u ms", d.max_packet_size, d.preroll);
    if (d.duration) std::fprintf(stderr, ", duration %llu ms", static_cast<unsigned long long>(*d.duration));
    std::fprintf(stderr, "\n");
    // The precision in %.4s limits the read to the four code bytes, so they need no terminating
    // zero.
    for (const auto& v : d.video_streams)
        std::fprintf(stderr, "  stream %u: video %.4s %ux%u, codec data [%s]\n", v.stream_number,
                     reinterpret_cast<const char*>(v.fourcc.data()), v.width, v.height, hex_of(v.codec_private_data).c_str());
    for (const auto& a : d.audio_streams)
        std::fprintf(stderr, "  stream %u: audio tag 0x%04x, %u Hz, %u channels, %u bit/s, block %u, codec data [%s]\n",
                     a.stream_number, a.format_tag, a.sample_rate, a.channels, a.bit_rate, a.block_align,
                     hex_of(a.extradata).c_str());
}

}  // namespace

// Reads the stream lists without opening a video decoder, so a stream whose codec cannot be
// decoded still counts as video. Open and header failures both come back as text.
lumo::Result<bool, std::string> asf_has_video(const std::string& path) {
    auto file = lumo::utils::FileSource::open(path);
    if (file.is_error()) return wmv_decoder::DecoderError::io(file.error()).to_string();
    auto d = wmv_decoder::asf::AsfDemuxer::open(file.value());
    if (d.is_error()) return d.error().to_string();
    return !d.value().video_streams.empty();
}

// Each decoded frame passes through the display order, then waits in held until its successor
// fixes its duration, and is then hashed and printed by emit. At the end both stages have to be
// emptied, in that order.
int run_asf(const Options& options) {
    auto decoder = wmv_decoder::AsfWmv2Decoder::open(options.input);
    if (decoder.is_error()) {
        // List what the file holds even when no decoder takes its video.
        if (auto file = lumo::utils::FileSource::open(options.input); file.ok()) {
            if (auto d = wmv_decoder::asf::AsfDemuxer::open(file.value()); d.ok()) list_streams(d.value());
        }
        std::fprintf(stderr, "lumo_media: %s\n", decoder.error().to_string().c_str());
        // The header read; the stream was refused when its codec was opened: an open error.
        return 2;
    }
    list_streams(decoder.value().demuxer());
    std::FILE* raw = nullptr;
    if (!options.raw_output.empty()) {
        raw = std::fopen(options.raw_output.c_str(), "wb");
        if (!raw) {
            std::fprintf(stderr, "lumo_media: cannot write %s\n", options.raw_output.c_str());
            return 2;
        }
    }
    std::printf("#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/1000\n#media_type 0: video\n"
                "#codec_id 0: rawvideo\n");
    // The dimensions line is printed once, with the size of the first frame emitted.
    bool header_done = false;
    // A frame line needs the next frame's time for its duration, so lines trail by one frame.
    std::optional<wmv_decoder::AsfVideoFrame> held;
    std::vector<uint8_t> packed;
    int status = 0;
    auto emit = [&](const wmv_decoder::AsfVideoFrame& f, int64_t duration) {
        const auto& y = f.frame;
        if (!header_done) {
            std::printf("#dimensions 0: %ux%u\n#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
                        y.width, y.height);
            header_done = true;
        }
        // Clearing keeps the capacity, so later frames of the same size reuse the allocation.
        packed.clear();
        packed.insert(packed.end(), y.y.begin(), y.y.end());
        packed.insert(packed.end(), y.u.begin(), y.u.end());
        packed.insert(packed.end(), y.v.begin(), y.v.end());
        print_frame_line(stdout, 0, f.presentation_time, f.presentation_time, duration, packed.size(), md5_hex(packed));
        if (raw) std::fwrite(packed.data(), 1, packed.size(), raw);
    };
    // Used as it stands for a lone frame, which has no neighbour to measure against.
    int64_t last_duration = 1;
    auto show = [&](wmv_decoder::AsfVideoFrame f) {
        if (held) {
            const int64_t d = int64_t{f.presentation_time} - held->presentation_time;
            // A step of zero or less keeps the previous duration. Times 0, 40, 40, 80 give 40 for
            // every line, the last one included.
            if (d > 0) last_duration = d;
            emit(*held, last_duration);
        }
        // The earlier frame must be emitted before this overwrites it.
        held = std::move(f);
    };
    // Display order with the times in increasing order, as the movie player shows them.
    lumo::subsystem::resources::videoplayer::threaded::WmvDisplayOrder order;
    while (true) {
        auto next = decoder.value().next_frame();
        // Leaves the loop rather than the function, so frames already waiting are still printed
        // below and the raw file is closed.
        if (next.is_error()) {
            std::fprintf(stderr, "lumo_media: %s\n", next.error().to_string().c_str());
            status = 1;
            break;
        }
        if (!next.value()) break;
        // Push may return nothing while the order still holds the frame back.
        if (auto due = order.push(std::move(*next.value()))) show(std::move(*due));
    }
    // Must run before held is emitted: a frame released here goes through show, which prints the
    // one held so far and takes its place.
    if (auto last = order.finish()) show(std::move(*last));
    if (held) emit(*held, last_duration);
    if (raw) std::fclose(raw);
    return status;
}

}  // namespace lumo_media

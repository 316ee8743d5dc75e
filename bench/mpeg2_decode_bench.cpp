// MPEG-1 and MPEG-2 video decode cost at 640 × 480 and 1280 × 720: our decoder (start-code split,
// slices, motion compensation, IDCT) against libavcodec's decoder (with its parser splitting the same
// elementary stream) on one thread, in one process, over the same clip (60 pictures made with the
// ffmpeg tool, I/P/B). Decode only: nothing is converted or hashed. Each run decodes the whole clip with
// a new decoder on each side, one side right after the other, in the thread's CPU time; after all runs
// the program prints, per clip, the ratio of the best runs (ours / libavcodec's) and the median of the
// paired runs' ratios (the goal is at most 1.3 at 1280 × 720). Skipped when the ffmpeg tool is absent.
#include "bench/paired_runs.h"
#include "engine/utils/ffmpeg_handles.h"
#include "na_mpeg2_decoder/video/decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    const char* codec;  // ffmpeg encoder, also the raw muxer
    int width, height;
    const char* bitrate;
    AVCodecID id;
};

constexpr Case kCases[] = {
    {"MPEG-1 640x480", "mpeg1video", 640, 480, "4M", AV_CODEC_ID_MPEG1VIDEO},
    {"MPEG-1 1280x720", "mpeg1video", 1280, 720, "8M", AV_CODEC_ID_MPEG1VIDEO},
    {"MPEG-2 640x480", "mpeg2video", 640, 480, "4M", AV_CODEC_ID_MPEG2VIDEO},
    {"MPEG-2 1280x720", "mpeg2video", 1280, 720, "8M", AV_CODEC_ID_MPEG2VIDEO},
};

// Per clip, the CPU seconds of each paired run.
std::map<std::string, lumo::bench::PairedRuns> g_runs;

const std::vector<uint8_t>& clip(const Case& c) {
    static std::map<std::string, std::vector<uint8_t>> clips;
    auto found = clips.find(c.name);
    if (found != clips.end()) return found->second;
    const std::string path = "/tmp/lumo_mpeg_bench_" + std::string(c.codec) + "_" + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + ".es";
    const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + ":rate=25 -frames:v 60 -c:v " + c.codec + " -g 12 -bf 2 -b:v " +
                            c.bitrate + " -f " + c.codec + " " + path + " > /dev/null 2>&1";
    std::vector<uint8_t> bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return clips.emplace(c.name, std::move(bytes)).first->second;
}

// The whole clip through a new decoder in 64 KiB pieces, each picture taken as soon as it is ready,
// then the end of the data; the number of pictures.
size_t decode_ours(const std::vector<uint8_t>& es) {
    na_mpeg2_decoder::video::Mpeg2VideoDecoder decoder;
    size_t pictures = 0;
    const auto drain = [&] {
        for (;;) {
            auto r = decoder.next();
            if (!r.ok() || !r.value()) return;
            ++pictures;
        }
    };
    for (size_t at = 0; at < es.size(); at += 65536) {
        decoder.push(std::span(es).subspan(at, std::min<size_t>(65536, es.size() - at)), std::nullopt);
        drain();
    }
    decoder.end_of_stream();
    drain();
    return pictures;
}

// The same through a new libavcodec context on one thread, split by its parser.
size_t decode_libavcodec(const std::vector<uint8_t>& es, AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    const lumo::utils::ffmpeg::CodecPtr owner(avcodec_alloc_context3(codec));
    AVCodecContext* ctx = owner.get();
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(id);
    // The parser hands out pointers into its own buffer: the packet never owns data, so it is freed
    // as an empty packet.
    const lumo::utils::ffmpeg::PacketPtr packet_owner(av_packet_alloc());
    AVPacket* packet = packet_owner.get();
    const lumo::utils::ffmpeg::FramePtr frame_owner(av_frame_alloc());
    AVFrame* frame = frame_owner.get();
    size_t pictures = 0;
    const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
    };
    const uint8_t* data = es.data();
    int left = static_cast<int>(es.size());
    while (left > 0) {
        const int used =
            av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (packet->size > 0 && avcodec_send_packet(ctx, packet) >= 0) drain();
    }
    av_parser_parse2(parser, ctx, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (packet->size > 0 && avcodec_send_packet(ctx, packet) >= 0) drain();
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_parser_close(parser);
    packet->data = nullptr;
    packet->size = 0;
    return pictures;
}

void BM_Decode(benchmark::State& state, const Case& c) {
    const auto& es = clip(c);
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    // One warm-up run each: code tables, the allocator. Each run's decoder makes its own pictures, as a
    // movie's does, and libavcodec's context its own.
    const size_t ours_pictures = decode_ours(es), their_pictures = decode_libavcodec(es, c.id);
    if (ours_pictures != their_pictures) {
        state.SkipWithError("the decoders show different numbers of pictures");
        return;
    }
    lumo::bench::PairedRuns& runs = g_runs[c.name];
    for (auto _ : state)
        runs.pair([&] { benchmark::DoNotOptimize(decode_ours(es)); },
                  [&] { benchmark::DoNotOptimize(decode_libavcodec(es, c.id)); });
    state.counters["pictures"] = static_cast<double>(ours_pictures);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases)
        benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { BM_Decode(state, c); })
            ->Iterations(9)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Case& c : kCases) {
        const auto found = g_runs.find(c.name);
        if (found == g_runs.end() || found->second.ours.empty()) continue;
        const lumo::bench::PairedRuns& r = found->second;
        std::printf("%s decode, ours / libavcodec (1 thread, CPU time): best %.2f, median %.2f (ours %.1f ms, "
                    "libavcodec %.1f ms best of %zu; goal <= 1.3)\n",
                    c.name, r.best_ratio(), r.median_ratio(), r.best_ours() * 1e3, r.best_theirs() * 1e3, r.ours.size());
    }
    return 0;
}

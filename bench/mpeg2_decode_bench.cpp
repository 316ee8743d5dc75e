// MPEG-2 decode cost at 640 × 480: our decoder (start-code split, slices, motion compensation, IDCT)
// against libavcodec's mpeg2video decoder on one thread, over the same elementary stream (50 frames
// made with the ffmpeg tool, I/P/B). Prints the ratio, our time / libavcodec's (the goal is at most
// 1.3), once for a new decoder per run (as a movie starts) and once for a decoder kept from run to
// run (the steady state of a long movie, where no picture memory is new). Skipped when the ffmpeg
// tool is not installed.
#include "na_mpeg2_decoder/video/decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
    double ours = 0, theirs = 0;
    uint64_t ours_runs = 0, theirs_runs = 0;
};
Totals g_totals;   // a new decoder per run
Totals g_reused;   // one decoder for all runs

const std::vector<uint8_t>& clip() {
    static const std::vector<uint8_t> bytes = [] {
        const std::string path = "/tmp/lumo_mpeg2_bench_640x480.m2v";
        const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 50 "
                                "-c:v mpeg2video -g 12 -bf 2 -b:v 4M -f mpeg2video " + path + " > /dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::vector<uint8_t>{};
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// The whole clip through the decoder, then an end code and a flush; the number of pictures.
size_t decode_clip(na_mpeg2_decoder::video::Mpeg2VideoDecoder& decoder, const std::vector<uint8_t>& es) {
    static const uint8_t kEnd[] = {0, 0, 1, 0xB7};
    size_t pictures = 0;
    for (size_t at = 0; at < es.size(); at += 65536) {
        auto r = decoder.decode(std::span(es).subspan(at, std::min<size_t>(65536, es.size() - at)), std::nullopt);
        if (r.ok()) pictures += r.value().size();
    }
    if (auto r = decoder.decode(kEnd, std::nullopt); r.ok()) pictures += r.value().size();
    if (auto r = decoder.flush(); r.ok()) pictures += r.value().size();
    return pictures;
}

void BM_Ours(benchmark::State& state) {
    const auto& es = clip();
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        na_mpeg2_decoder::video::Mpeg2VideoDecoder decoder;
        benchmark::DoNotOptimize(decode_clip(decoder, es));
        g_totals.ours += std::chrono::duration<double>(Clock::now() - start).count();
        ++g_totals.ours_runs;
    }
}

void BM_OursReused(benchmark::State& state) {
    const auto& es = clip();
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    na_mpeg2_decoder::video::Mpeg2VideoDecoder decoder;
    decode_clip(decoder, es);  // warms the picture pool
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(decode_clip(decoder, es));
        g_reused.ours += std::chrono::duration<double>(Clock::now() - start).count();
        ++g_reused.ours_runs;
    }
}

// libavcodec's side: a new context per run, or one context flushed between runs.
void run_libavcodec(benchmark::State& state, bool reuse, Totals& totals) {
    const auto& es = clip();
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto open = [&] {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        return ctx;
    };
    const auto decode_all = [&](AVCodecContext* ctx) {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
        size_t pictures = 0;
        const auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
        };
        const uint8_t* data = es.data();
        int left = static_cast<int>(es.size());
        while (left > 0) {
            const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            if (packet->size > 0 && avcodec_send_packet(ctx, packet) >= 0) drain();
        }
        av_parser_parse2(parser, ctx, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (packet->size > 0 && avcodec_send_packet(ctx, packet) >= 0) drain();
        avcodec_send_packet(ctx, nullptr);
        drain();
        av_parser_close(parser);
        return pictures;
    };
    AVCodecContext* kept = nullptr;
    if (reuse) {
        kept = open();
        decode_all(kept);
        avcodec_flush_buffers(kept);
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        AVCodecContext* ctx = reuse ? kept : open();
        benchmark::DoNotOptimize(decode_all(ctx));
        if (reuse)
            avcodec_flush_buffers(ctx);
        else
            avcodec_free_context(&ctx);
        totals.theirs += std::chrono::duration<double>(Clock::now() - start).count();
        ++totals.theirs_runs;
    }
    if (kept) avcodec_free_context(&kept);
    av_frame_free(&frame);
    // The parser hands out pointers into its own buffer; the packet does not own them.
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
}

void BM_Libavcodec(benchmark::State& state) { run_libavcodec(state, false, g_totals); }
void BM_LibavcodecReused(benchmark::State& state) { run_libavcodec(state, true, g_reused); }

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecReused)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_totals.ours_runs && g_totals.theirs_runs) {
        const double ratio = (g_totals.ours / double(g_totals.ours_runs)) / (g_totals.theirs / double(g_totals.theirs_runs));
        std::printf("MPEG-2 640x480 decode: ours / libavcodec (1 thread) = %.2f (goal <= 1.3)\n", ratio);
    }
    if (g_reused.ours_runs && g_reused.theirs_runs) {
        const double ratio = (g_reused.ours / double(g_reused.ours_runs)) / (g_reused.theirs / double(g_reused.theirs_runs));
        std::printf("MPEG-2 640x480 decode, decoders kept: ours / libavcodec (1 thread) = %.2f (goal <= 1.3)\n", ratio);
    }
    return 0;
}

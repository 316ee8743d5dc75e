// MPEG-2 decode cost at 640 × 480: our decoder (start-code split, slices, motion compensation, IDCT)
// against libavcodec's mpeg2video decoder on one thread, over the same elementary stream (50 frames
// made with the ffmpeg tool, I/P/B). Prints the ratio, our time / libavcodec's (the goal is at most
// 1.3), once for a new decoder per run (as a movie starts) and once for a decoder kept from run to
// run (the steady state of a long movie, where no picture memory is new); the new decoder is fed
// 64 KiB at a time (several pictures come out of one call and are held together) and, as a third
// case, 2 KiB at a time, the size of the program-stream packets the movie thread hands it. Each
// ratio is given in wall time and in the thread's CPU time (which includes the page faults of new
// picture memory but not the time a busy machine gives other processes). The counters show the
// pictures a new decoder allocates and the page faults of one run. Skipped when the ffmpeg tool is
// not installed.
#include "na_mpeg2_decoder/video/decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/resource.h>
#include <time.h>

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
    double ours = 0, theirs = 0;          // wall time
    double ours_cpu = 0, theirs_cpu = 0;  // the thread's CPU time
    uint64_t ours_runs = 0, theirs_runs = 0;
};
Totals g_totals;   // a new decoder per run
Totals g_reused;   // one decoder for all runs
Totals g_small;    // a new decoder per run fed 2 KiB at a time (libavcodec's side is g_totals')

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long thread_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Times one run into `ours` or `theirs` of `totals`; its page faults into `faults`.
template <typename F>
void timed(Totals& totals, bool ours, long& faults, F&& run) {
    const auto start = Clock::now();
    const double cpu = thread_cpu_seconds();
    const long faults_before = thread_page_faults();
    run();
    faults = thread_page_faults() - faults_before;
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count(), cpu_s = thread_cpu_seconds() - cpu;
    (ours ? totals.ours : totals.theirs) += wall_s;
    (ours ? totals.ours_cpu : totals.theirs_cpu) += cpu_s;
    ++(ours ? totals.ours_runs : totals.theirs_runs);
}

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

// The whole clip through the decoder in pieces of `piece` bytes, then an end code and a flush; the
// number of pictures.
size_t decode_clip(na_mpeg2_decoder::video::Mpeg2VideoDecoder& decoder, const std::vector<uint8_t>& es,
                   size_t piece = 65536) {
    static const uint8_t kEnd[] = {0, 0, 1, 0xB7};
    size_t pictures = 0;
    for (size_t at = 0; at < es.size(); at += piece) {
        auto r = decoder.decode(std::span(es).subspan(at, std::min<size_t>(piece, es.size() - at)), std::nullopt);
        if (r.ok()) pictures += r.value().size();
    }
    if (auto r = decoder.decode(kEnd, std::nullopt); r.ok()) pictures += r.value().size();
    if (auto r = decoder.flush(); r.ok()) pictures += r.value().size();
    return pictures;
}

// A new decoder per run, fed `piece` bytes at a time.
void run_ours(benchmark::State& state, size_t piece, Totals& totals) {
    const auto& es = clip();
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    size_t made = 0;
    long faults = 0;
    for (auto _ : state) {
        timed(totals, true, faults, [&] {
            na_mpeg2_decoder::video::Mpeg2VideoDecoder decoder;
            benchmark::DoNotOptimize(decode_clip(decoder, es, piece));
            made = decoder.pool().made();
        });
    }
    // Pictures allocated per run (each is memory touched for the first time) and the run's faults.
    state.counters["pictures"] = static_cast<double>(made);
    state.counters["faults"] = static_cast<double>(faults);
}

void BM_Ours(benchmark::State& state) { run_ours(state, 65536, g_totals); }
void BM_OursSmallPieces(benchmark::State& state) { run_ours(state, 2048, g_small); }

void BM_OursReused(benchmark::State& state) {
    const auto& es = clip();
    if (es.empty()) {
        state.SkipWithError("ffmpeg tool not available");
        return;
    }
    na_mpeg2_decoder::video::Mpeg2VideoDecoder decoder;
    decode_clip(decoder, es);  // warms the picture pool
    long faults = 0;
    for (auto _ : state) timed(g_reused, true, faults, [&] { benchmark::DoNotOptimize(decode_clip(decoder, es)); });
    state.counters["faults"] = static_cast<double>(faults);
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
    long faults = 0;
    for (auto _ : state) {
        timed(totals, false, faults, [&] {
            AVCodecContext* ctx = reuse ? kept : open();
            benchmark::DoNotOptimize(decode_all(ctx));
            if (reuse)
                avcodec_flush_buffers(ctx);
            else
                avcodec_free_context(&ctx);
        });
    }
    state.counters["faults"] = static_cast<double>(faults);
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
BENCHMARK(BM_OursSmallPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecReused)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Our mean over libavcodec's, in wall time and in thread CPU time.
    const auto report = [](const char* what, const Totals& ours, const Totals& theirs) {
        if (!ours.ours_runs || !theirs.theirs_runs) return;
        const auto ratio = [&](double a, double b) { return (a / double(ours.ours_runs)) / (b / double(theirs.theirs_runs)); };
        std::printf("MPEG-2 640x480 decode%s: ours / libavcodec (1 thread) = %.2f (goal <= 1.3); thread CPU time %.2f\n",
                    what, ratio(ours.ours, theirs.theirs), ratio(ours.ours_cpu, theirs.theirs_cpu));
    };
    report("", g_totals, g_totals);
    report(", 2 KiB pieces", g_small, g_totals);
    report(", decoders kept", g_reused, g_reused);
    return 0;
}

// Decode time of a 20 s 640×480 WMV2 clip (made with the ffmpeg tool's encoder on first use) through
// AsfWmv2Decoder, against the ffmpeg tool decoding the same file on one thread; the ratio is
// printed at the end (the goal is at most 1.3).
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path& clip_path() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "lumo_wmv2_bench_640x480_20s.wmv";
        if (!fs::exists(p)) {
            const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 20 -c:v wmv2 "
                                    "-b:v 2M -fps_mode passthrough '" + p.string() + "'";
            if (std::system(cmd.c_str()) != 0) return fs::path();
        }
        return p;
    }();
    return path;
}

const std::vector<uint8_t>& clip_bytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(clip_path(), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

int decode_ours() {
    auto d = wmv_decoder::AsfWmv2Decoder::open(std::make_unique<wmv_decoder::asf::MemorySource>(clip_bytes()));
    if (d.is_error()) return -1;
    int frames = 0;
    while (true) {
        auto f = d.value().next_frame();
        if (f.is_error()) return -1;
        if (!f.value()) break;
        benchmark::DoNotOptimize(f.value()->frame.y.data());
        ++frames;
    }
    return frames;
}

bool decode_ffmpeg() {
    const std::string cmd = "ffmpeg -v error -threads 1 -i '" + clip_path().string() + "' -map 0:v -f null -";
    return std::system(cmd.c_str()) == 0;
}

void BM_Wmv2DecodeOurs(benchmark::State& state) {
    if (clip_path().empty()) {
        state.SkipWithError("the ffmpeg tool is needed to make the clip");
        return;
    }
    for (auto _ : state) {
        const int frames = decode_ours();
        if (frames <= 0) state.SkipWithError("decoding failed");
        state.counters["frames"] = frames;
    }
}
BENCHMARK(BM_Wmv2DecodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Wmv2DecodeFfmpegTool(benchmark::State& state) {
    if (clip_path().empty()) {
        state.SkipWithError("the ffmpeg tool is needed to make the clip");
        return;
    }
    for (auto _ : state)
        if (!decode_ffmpeg()) state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_Wmv2DecodeFfmpegTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double best_of(int runs, const auto& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (clip_path().empty()) return 0;
    const double ours = best_of(3, [] { decode_ours(); });
    const double ffmpeg = best_of(3, [] { decode_ffmpeg(); });
    std::printf("WMV2 640x480 20 s: lumo %.3f s, ffmpeg -threads 1 %.3f s (process start included), ratio %.2f "
                "(goal <= 1.3)\n", ours, ffmpeg, ours / ffmpeg);
    return 0;
}

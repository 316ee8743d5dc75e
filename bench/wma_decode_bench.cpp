// WMA decode speed: our whole-file decode (ASF reading, v1/v2 or Pro decoding) against ffmpeg
// decoding the same stream to nothing, on the real samples beside the checkout (the ffmpeg tool is
// run once per file with -benchmark and its user plus system time is read, start-up included).
// Both sides are measured in CPU time, so other load on the machine does not count. Prints the ratio
// per file, our time / ffmpeg's (the goal is at most 1.3). Missing files or tool are skipped.
#include "bench/bench_samples.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
namespace fs = std::filesystem;

using lumo::bench::samples_dir;

struct File {
    const char* name;
    int audio_index;
    std::vector<uint8_t> bytes;
    double ours = 0;
    uint64_t runs = 0;
};

std::vector<File>& files() {
    static std::vector<File> f = {{"wmav2_44k_stereo_128k_ring01.wma", 0, {}},
                                  {"wmav2_16k_mono_house_duration-mismatch.wma", 0, {}},
                                  {"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", 0, {}},
                                  {"wvc1_ap_512x288_bframes_wmapro_fishes.wmv", 0, {}}};
    return f;
}

// ffmpeg's CPU time (user + system) in seconds for decoding the stream once, or a negative value.
double ffmpeg_seconds(const fs::path& path, int audio_index) {
    std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i '" + path.string() + "' -map 0:a:" +
                      std::to_string(audio_index) + " -f null - 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    double cpu = -1;
    while (std::fgets(line, sizeof line, p)) {
        const char* u = std::strstr(line, "bench: utime=");
        const char* s = u ? std::strstr(u, "stime=") : nullptr;
        if (u && s) cpu = std::atof(u + 13) + std::atof(s + 6);
    }
    ::pclose(p);
    return cpu;
}

void BM_WmaDecodeFile(benchmark::State& state) {
    File& f = files()[static_cast<size_t>(state.range(0))];
    if (f.bytes.empty()) {
        std::ifstream in(samples_dir() / f.name, std::ios::binary);
        f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (f.bytes.empty()) {
        state.SkipWithError("sample missing");
        return;
    }
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        wmv_decoder::asf::MemorySource source(f.bytes);
        auto r = wmv_decoder::wma::decode_wma_file(source, size_t{1} << 28);
        benchmark::DoNotOptimize(r);
        f.ours += cpu_seconds() - t0;
        ++f.runs;
        if (r.is_error()) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetLabel(f.name);
}
BENCHMARK(BM_WmaDecodeFile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const File& f : files()) {
        if (!f.runs) continue;
        const double theirs = ffmpeg_seconds(samples_dir() / f.name, f.audio_index);
        const double ours = f.ours / static_cast<double>(f.runs);
        if (theirs <= 0) {
            std::printf("%-48s ours %.2f ms, ffmpeg not measured\n", f.name, ours * 1e3);
            continue;
        }
        std::printf("%-48s ours %.2f ms, ffmpeg %.2f ms, ratio %.2f\n", f.name, ours * 1e3, theirs * 1e3, ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}

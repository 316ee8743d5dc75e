// PNG encoding of one host frame at backing scale 2 (1280 × 960): the demo's background scaled up
// twice with its sprites over it, encoded with the small effort (zlib's default level, adaptive row
// filters) and with the fast one the headless host writes its frames with. Prints the time per frame
// and the file size of each, measured interleaved.
#include "engine/utils/png_writer.h"
#include "tools/lib/demo_game.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using lumo::utils::PngEffort;

constexpr uint32_t kWidth = lumo::tools::kDemoWidth * 2;
constexpr uint32_t kHeight = lumo::tools::kDemoHeight * 2;

// The demo's colour pictures drawn at twice their size, each over the last from the top-left corner
// (the largest, the background, first), alpha blended and opaque at the end, as a frame is.
std::vector<uint8_t> demo_frame() {
    auto images = lumo::tools::demo_images();
    std::erase_if(images, [](const auto& i) { return i.pixels.size() != size_t{i.width} * i.height * 4; });
    std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.width * a.height > b.width * b.height; });
    std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 4, 0);
    for (const auto& img : images) {
        for (uint32_t y = 0; y < std::min<uint32_t>(kHeight, img.height * 2u); ++y) {
            for (uint32_t x = 0; x < std::min<uint32_t>(kWidth, img.width * 2u); ++x) {
                const uint8_t* s = &img.pixels[(size_t{y / 2} * img.width + x / 2) * 4];
                uint8_t* d = &frame[(size_t{y} * kWidth + x) * 4];
                for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * s[3] + d[c] * (255 - s[3])) / 255);
                d[3] = 255;
            }
        }
    }
    return frame;
}

const std::vector<uint8_t>& frame() {
    static const std::vector<uint8_t> f = demo_frame();
    return f;
}

void encode(benchmark::State& state, PngEffort effort) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto png = lumo::utils::encode_png_rgba(kWidth, kHeight, frame(), effort);
        if (png.is_error()) state.SkipWithError(png.error().to_string().c_str());
        bytes = png.ok() ? png->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["file_KB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_PngFrameSmall(benchmark::State& state) { encode(state, PngEffort::Small); }
void BM_PngFrameFast(benchmark::State& state) { encode(state, PngEffort::Fast); }
BENCHMARK(BM_PngFrameSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngFrameFast)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both efforts round by round, so that a change of the machine's load touches both alike.
void print_interleaved() {
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 7;
    std::vector<double> small_ms, fast_ms, ratio;
    size_t small_size = 0, fast_size = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto time = [](PngEffort effort, size_t& size) {
            const auto start = Clock::now();
            auto png = lumo::utils::encode_png_rgba(kWidth, kHeight, frame(), effort);
            size = png.ok() ? png->size() : 0;
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        small_ms.push_back(time(PngEffort::Small, small_size));
        fast_ms.push_back(time(PngEffort::Fast, fast_size));
        ratio.push_back(fast_ms.back() / small_ms.back());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("interleaved (%d rounds), one %ux%u frame: small effort %.1f ms, %zu KB; fast effort %.1f ms, %zu KB; "
                "time fast/small median %.2f, size fast/small %.2f\n",
                kRounds, kWidth, kHeight, median(small_ms), small_size / 1024, median(fast_ms), fast_size / 1024,
                median(ratio), static_cast<double>(fast_size) / static_cast<double>(std::max<size_t>(small_size, 1)));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_interleaved();
    return 0;
}

// hzc1 image decode cost at 1280 × 720, 32-bit: our graph decode (header checks, inflate, B, G, R, A
// to R, G, B, A) against a bare zlib uncompress of the same payload into a ready buffer. Two images
// made with our writer: a smooth one (gradients, which deflates very well) and a painted one (shapes,
// shading and grain, which deflates as real art does). Prints the ratio per image, our time / zlib's (the goal is at most 0.6).
// The allocator is told to keep freed memory (no mmap per picture, no trimming), so that both sides
// write into pages the process already has: otherwise the kernel's first-touch page faults of a
// fresh 3.6 MB buffer, which depend on the allocator's history, swamp the decode being measured.
#include "engine/subsystem/resources/texture.h"
#include "tools/lib/nvsg_writer.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
// The writer's NVSG header is 32 bytes: the payload starts at 12 + 32.
constexpr size_t kPayloadOffset = 44;

struct Timing {
    double seconds = 0;
    uint64_t runs = 0;
    double per_run() const { return runs ? seconds / static_cast<double>(runs) : 0.0; }
};

struct Picture {
    const char* name;
    std::vector<uint8_t> file;
    Timing ours, zlib;
};

std::vector<uint8_t> smooth_rgba() {
    std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &px[(size_t{y} * kWidth + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (kHeight - 1));
            p[2] = static_cast<uint8_t>((x + y) / 8);
            p[3] = static_cast<uint8_t>(128 + (x / 10 + y / 6) % 128);
        }
    }
    return px;
}

// Like painted art: flat-shaded shapes with soft edges over a slowly shaded background, with a grain
// of a few levels on every pixel, so that it deflates about as real character art does (to roughly a
// third of its size) rather than being stored (random bytes) or collapsing (pure gradients).
std::vector<uint8_t> painted_rgba() {
    std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
    struct Blob {
        float cx, cy, rx, ry;
        uint8_t r, g, b;
    };
    const Blob blobs[] = {{320, 300, 180, 260, 230, 190, 170}, {640, 420, 220, 300, 60, 70, 120},
                          {960, 260, 150, 150, 250, 240, 235}, {500, 600, 400, 90, 120, 40, 50},
                          {1100, 620, 160, 120, 30, 140, 90}};
    std::mt19937 rng(20260101);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            float r = 90.0f + 60.0f * std::sin(x * 0.004f) + 30.0f * std::cos(y * 0.007f);
            float g = 110.0f + 50.0f * std::sin((x + y) * 0.003f);
            float b = 150.0f + 40.0f * std::cos(x * 0.002f - y * 0.005f);
            float a = 255.0f;
            for (const Blob& o : blobs) {
                const float dx = (static_cast<float>(x) - o.cx) / o.rx, dy = (static_cast<float>(y) - o.cy) / o.ry;
                const float d = std::sqrt(dx * dx + dy * dy);
                const float cover = std::clamp((1.0f - d) * 40.0f, 0.0f, 1.0f);  // a soft edge a few pixels wide
                r += (o.r - r) * cover;
                g += (o.g - g) * cover;
                b += (o.b - b) * cover;
            }
            if (x < 40 || y < 24) a = static_cast<float>(std::min(x * 6, y * 10));  // a transparent border
            const int grain = static_cast<int>(rng() % 5) - 2;
            uint8_t* p = &px[(size_t{y} * kWidth + x) * 4];
            p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) + grain, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(g) + grain, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(b) + grain, 0, 255));
            p[3] = static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f));
        }
    }
    return px;
}

Picture& smooth() {
    static Picture p{"smooth", tools::write_nvsg(tools::NvsgImage::from_rgba(kWidth, kHeight, smooth_rgba())), {}, {}};
    return p;
}

Picture& painted() {
    static Picture p{"painted", tools::write_nvsg(tools::NvsgImage::from_rgba(kWidth, kHeight, painted_rgba())), {}, {}};
    return p;
}

void BM_Hzc1Decode(benchmark::State& state, Picture& (*picture)()) {
    Picture& p = picture();
    Timing t;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto decoded = subsystem::resources::decode_graph_file(p.file, subsystem::resources::GraphSourceKind::Graph);
        t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++t.runs;
        if (decoded.is_error()) {
            state.SkipWithError(decoded.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(decoded.value().image.pixels.data());
    }
    p.ours = t;
}

void BM_ZlibUncompress(benchmark::State& state, Picture& (*picture)()) {
    Picture& p = picture();
    std::vector<uint8_t> out(size_t{kWidth} * kHeight * 4);
    Timing t;
    for (auto _ : state) {
        const auto start = Clock::now();
        uLongf len = static_cast<uLongf>(out.size());
        const int ret = uncompress(out.data(), &len, p.file.data() + kPayloadOffset,
                                   static_cast<uLong>(p.file.size() - kPayloadOffset));
        t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++t.runs;
        if (ret != Z_OK || len != out.size()) {
            state.SkipWithError("uncompress failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    p.zlib = t;
}

BENCHMARK_CAPTURE(BM_Hzc1Decode, smooth, smooth)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_ZlibUncompress, smooth, smooth)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hzc1Decode, painted, painted)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_ZlibUncompress, painted, painted)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Picture* p : {&smooth(), &painted()}) {
        if (!p->ours.runs || !p->zlib.runs) continue;
        std::printf("hzc1 %ux%u 32-bit %s (%zu bytes, %.0f%% of the raw pixels): decode %.3f ms, zlib uncompress %.3f ms, ratio %.2f (goal <= 0.6)\n",
                    kWidth, kHeight, p->name, p->file.size(), 100.0 * p->file.size() / (size_t{kWidth} * kHeight * 4), p->ours.per_run() * 1000.0, p->zlib.per_run() * 1000.0,
                    p->ours.per_run() / p->zlib.per_run());
    }
    return 0;
}

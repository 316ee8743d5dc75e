// hzc1 image decode cost at 1280 × 720, 32-bit: our graph decode (header checks, inflate, B, G, R, A
// to R, G, B, A) against a bare zlib uncompress of the same payload into a ready buffer. Two images
// made with our writer: a smooth one (gradients, which deflates well) and a noisy one (random bytes,
// which hardly deflates). Prints the ratio per image, our time / zlib's (the goal is at most 0.6).
// The allocator is told to keep freed memory (no mmap per picture, no trimming), so that both sides
// write into pages the process already has: otherwise the kernel's first-touch page faults of a
// fresh 3.6 MB buffer, which depend on the allocator's history, swamp the decode being measured.
#include "engine/subsystem/resources/texture.h"
#include "tools/lib/nvsg_writer.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <chrono>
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

std::vector<uint8_t> noisy_rgba() {
    std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
    std::mt19937 rng(20260101);
    for (auto& b : px) b = static_cast<uint8_t>(rng());
    return px;
}

Picture& smooth() {
    static Picture p{"smooth", tools::write_nvsg(tools::NvsgImage::from_rgba(kWidth, kHeight, smooth_rgba())), {}, {}};
    return p;
}

Picture& noisy() {
    static Picture p{"noisy", tools::write_nvsg(tools::NvsgImage::from_rgba(kWidth, kHeight, noisy_rgba())), {}, {}};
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
BENCHMARK_CAPTURE(BM_Hzc1Decode, noisy, noisy)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_ZlibUncompress, noisy, noisy)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Picture* p : {&smooth(), &noisy()}) {
        if (!p->ours.runs || !p->zlib.runs) continue;
        std::printf("hzc1 %ux%u 32-bit %s (%zu bytes): decode %.3f ms, zlib uncompress %.3f ms, ratio %.2f (goal <= 0.6)\n",
                    kWidth, kHeight, p->name, p->file.size(), p->ours.per_run() * 1000.0, p->zlib.per_run() * 1000.0,
                    p->ours.per_run() / p->zlib.per_run());
    }
    return 0;
}

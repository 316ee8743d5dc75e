// The CPU side of the frame read-back at 1280 × 720: packing the mapped rows into the host's frame
// (copy, alpha forced to 255, FNV-1a hash of the rows) against a plain memcpy of the same bytes, and
// the byte-wise form of the packing for comparison. Prints packing time / memcpy time.
#include "engine/rendering/frame_readback.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kRowBytes = kWidth * 4;
constexpr uint32_t kPaddedRow = (kRowBytes + 255) & ~255u;

double g_pack = 0, g_plain = 0, g_copy = 0;

const std::vector<uint8_t>& mapped_frame() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(size_t{kPaddedRow} * kHeight);
        std::mt19937 rng(7);
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        return b;
    }();
    return bytes;
}

template <typename Body>
void timed(benchmark::State& state, double& per_frame, Body body) {
    double seconds = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++n;
    }
    per_frame = n ? seconds / static_cast<double>(n) : 0.0;
    state.SetBytesProcessed(static_cast<int64_t>(n) * kRowBytes * kHeight);
}

void BM_PackRowsOpaque(benchmark::State& state) {
    std::vector<uint8_t> frame(size_t{kRowBytes} * kHeight);
    timed(state, g_pack, [&] {
        benchmark::DoNotOptimize(rendering::pack_rows_opaque(mapped_frame(), kRowBytes, kPaddedRow, kHeight, frame));
        benchmark::ClobberMemory();
    });
}

void BM_PackRowsOpaquePlain(benchmark::State& state) {
    std::vector<uint8_t> frame(size_t{kRowBytes} * kHeight);
    timed(state, g_plain, [&] {
        benchmark::DoNotOptimize(rendering::pack_rows_opaque_plain(mapped_frame(), kRowBytes, kPaddedRow, kHeight, frame));
        benchmark::ClobberMemory();
    });
}

// The reference: one memcpy of the frame's packed size.
void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> frame(size_t{kRowBytes} * kHeight);
    timed(state, g_copy, [&] {
        std::memcpy(frame.data(), mapped_frame().data(), frame.size());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    });
}

BENCHMARK(BM_PackRowsOpaque)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PackRowsOpaquePlain)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_copy > 0) {
        std::printf("pack rows %.1f us, plain pack rows %.1f us, memcpy %.1f us: ratio %.2f (plain %.2f)\n", g_pack * 1e6,
                    g_plain * 1e6, g_copy * 1e6, g_pack / g_copy, g_plain / g_copy);
    }
    return 0;
}

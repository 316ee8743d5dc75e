// A movie picture's conversion from its decoder's 4:2:0 planes to RGBA at the game's size: our one pass
// (conversion and nearest-sample scale, the crop of a picture of whole macroblocks included) against
// libswscale doing the same conversion and scale (YUV420P to RGBA, point sampling; at the same size
// its unscaled converter) in the same process, into buffers made the same way. Each run converts the
// picture 20 times on one side right after the other, in the thread's CPU time, alternating which side
// goes first; after all runs the program prints, per case, the ratio of the best runs (ours /
// libswscale), the median of the paired ratios and our time per picture (the goals: at most 1.0 and at
// most 1 ms for a 720p picture), and the time of the plain twin (one sample at a time).
#include "bench/paired_runs.h"
#include "engine/utils/yuv_rgba.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    uint32_t width, height;          // shown
    uint32_t plane_width, plane_height;  // decoded (whole macroblocks)
    uint32_t target_width, target_height;
};

constexpr Case kCases[] = {
    {"720p at 720p", 1280, 720, 1280, 720, 1280, 720},
    {"640x480 at 720p", 640, 480, 640, 480, 1280, 720},
    {"1080p (1088 decoded) at 720p", 1920, 1080, 1920, 1088, 1280, 720},
    {"1080p (1088 decoded) at 1080p", 1920, 1080, 1920, 1088, 1920, 1080},
};

constexpr int kPicturesPerRun = 20;

struct Runs : lumo::bench::PairedRuns {
    int max_difference = 0;
    double plain = 0;  // the plain twin, one sample at a time (what the movie threads did before), per picture
};
std::map<std::string, Runs> g_runs;

struct AvFree {
    void operator()(uint8_t* p) const { av_free(p); }
};
using AvBuffer = std::unique_ptr<uint8_t, AvFree>;

AvBuffer av_buffer(size_t bytes) { return AvBuffer(static_cast<uint8_t*>(av_malloc(bytes))); }

struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void BM_Convert(benchmark::State& state, const Case& c) {
    // A picture of smooth gradients with noise, like decoded video.
    const size_t cw = c.plane_width / 2, ch = c.plane_height / 2;
    const size_t y_bytes = size_t{c.plane_width} * c.plane_height, c_bytes = cw * ch;
    AvBuffer y = av_buffer(y_bytes), u = av_buffer(c_bytes), v = av_buffer(c_bytes);
    std::mt19937 rng(5);
    for (size_t r = 0; r < c.plane_height; ++r)
        for (size_t x = 0; x < c.plane_width; ++x) y.get()[r * c.plane_width + x] = static_cast<uint8_t>(16 + (x + r) % 220 + rng() % 8);
    for (size_t i = 0; i < c_bytes; ++i) {
        u.get()[i] = static_cast<uint8_t>(64 + (i % 128) + rng() % 8);
        v.get()[i] = static_cast<uint8_t>(192 - (i % 128) + rng() % 8);
    }
    const size_t out_bytes = size_t{c.target_width} * c.target_height * 4;
    AvBuffer ours_out = av_buffer(out_bytes), their_out = av_buffer(out_bytes);

    lumo::utils::YuvImage image;
    image.y = {y.get(), y_bytes};
    image.u = {u.get(), c_bytes};
    image.v = {v.get(), c_bytes};
    image.y_stride = c.plane_width;
    image.u_stride = image.v_stride = cw;
    image.width = c.width;
    image.height = c.height;
    image.chroma_width = static_cast<uint32_t>(cw);
    image.chroma_height = static_cast<uint32_t>(ch);
    const std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(static_cast<int>(c.width), static_cast<int>(c.height),
                                                                   AV_PIX_FMT_YUV420P, static_cast<int>(c.target_width),
                                                                   static_cast<int>(c.target_height), AV_PIX_FMT_RGBA,
                                                                   SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    const uint8_t* const src[3] = {y.get(), u.get(), v.get()};
    const int src_stride[3] = {static_cast<int>(c.plane_width), static_cast<int>(cw), static_cast<int>(cw)};
    uint8_t* const dst[1] = {their_out.get()};
    const int dst_stride[1] = {static_cast<int>(c.target_width * 4)};
    const auto ours = [&] {
        return lumo::utils::yuv_image_to_rgba(lumo::utils::kBt601Limited, image, c.target_width, c.target_height,
                                              {ours_out.get(), out_bytes});
    };
    const auto theirs = [&] {
        return sws_scale(sws.get(), src, src_stride, 0, static_cast<int>(c.height), dst, dst_stride) ==
               static_cast<int>(c.target_height);
    };
    if (!ours() || !theirs()) {
        state.SkipWithError("a conversion failed");
        return;
    }
    Runs& runs = g_runs[c.name];
    // Both sides show the same picture: the rounding of the two conversions differs a little.
    for (size_t i = 0; i < out_bytes; ++i)
        runs.max_difference = std::max(runs.max_difference, std::abs(int{ours_out.get()[i]} - int{their_out.get()[i]}));
    const auto repeat = [](const auto& convert) {
        for (int i = 0; i < kPicturesPerRun; ++i) benchmark::DoNotOptimize(convert());
    };
    for (auto _ : state) runs.pair([&] { repeat(ours); }, [&] { repeat(theirs); }, kPicturesPerRun);
    const double start = lumo::bench::thread_cpu_seconds();
    for (int i = 0; i < 3; ++i)
        benchmark::DoNotOptimize(lumo::utils::yuv_image_to_rgba_plain(lumo::utils::kBt601Limited, image, c.target_width,
                                                                      c.target_height, {ours_out.get(), out_bytes}));
    runs.plain = (lumo::bench::thread_cpu_seconds() - start) / 3;
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases)
        benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { BM_Convert(state, c); })
            ->Iterations(15)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Case& c : kCases) {
        const auto found = g_runs.find(c.name);
        if (found == g_runs.end() || found->second.ours.empty()) continue;
        const Runs& r = found->second;
        std::printf("%s, ours / libswscale (CPU time per picture): best %.2f, median %.2f (ours %.3f ms, libswscale "
                    "%.3f ms best of %zu; goals <= 1.0 and <= 1 ms at 720p); largest channel difference %d; plain twin %.2f ms\n",
                    c.name, r.best_ratio(), r.median_ratio(), r.best_ours() * 1e3, r.best_theirs() * 1e3, r.ours.size(),
                    r.max_difference, r.plain * 1e3);
    }
    return 0;
}

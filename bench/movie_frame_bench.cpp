// Per-picture cost of movie playback: our YUV 4:2:0 to RGBA conversion at the sizes movies come in
// (the goal at 1280x720 is well under a millisecond, a small part of a 60 Hz frame), and one movie
// update moving a picture into graph 4063 (the bytes are moved, never copied; the fake stream's
// allocation of each 720p picture is part of the measure).
#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"
#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace lumo::subsystem::resources;
using videoplayer::h264::YuvMatrix;
using videoplayer::h264::YuvPlanes;

void BM_YuvToRgba(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0));
    const auto h = static_cast<uint32_t>(state.range(1));
    std::mt19937 rng(7);
    std::vector<uint8_t> y(size_t{w} * h), u(size_t{(w + 1) / 2} * ((h + 1) / 2)), v(u.size());
    for (auto* p : {&y, &u, &v})
        for (auto& b : *p) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(size_t{w} * h * 4);
    const YuvPlanes planes{y.data(), u.data(), v.data(), static_cast<ptrdiff_t>(w), static_cast<ptrdiff_t>((w + 1) / 2),
                           static_cast<ptrdiff_t>((w + 1) / 2)};
    for (auto _ : state) {
        videoplayer::h264::yuv420_to_rgba(planes, w, h, YuvMatrix::Bt601, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_YuvToRgba)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});

// A stream that hands out a fresh 1280x720 picture on every call.
class EndlessStream final : public videoplayer::VideoStream {
public:
    lumo::Result<std::optional<videoplayer::MovieFrame>> next_frame() override {
        return std::optional<videoplayer::MovieFrame>(
            videoplayer::MovieFrame{std::vector<uint8_t>(size_t{1280} * 720 * 4, 0x40), 1280, 720});
    }
    lumo::Result<bool> is_finished() override { return false; }
    void close() override {}
    void set_paused(bool) override {}
    const std::string& host_path() const override { return path_; }

private:
    std::string path_ = "/bench.mp4";
};

void BM_MovieUpdate720p(benchmark::State& state) {
    motion_manager::MotionManager mm;
    videoplayer::VideoPlayer player;
    player.set_opener(videoplayer::VideoStreamOpener{
        [](const videoplayer::VideoStreamConfig&) -> lumo::Result<std::unique_ptr<videoplayer::VideoStream>> {
            return std::unique_ptr<videoplayer::VideoStream>(std::make_unique<EndlessStream>());
        },
        {}});
    videoplayer::VideoStreamConfig config;
    config.width = 1280;
    config.height = 720;
    config.uses_prims = true;
    if (!player.start(std::move(config), mm).ok()) state.SkipWithError("start failed");
    for (auto _ : state) player.update(mm);
}
BENCHMARK(BM_MovieUpdate720p);

}  // namespace

BENCHMARK_MAIN();

// VC-1 decode cost on the WMV3 and WVC1 samples of the shared media folder: our Wmv3Decoder and
// Wvc1Decoder against libavcodec's wmv3 and vc1 decoders in the same process, both fed the same media
// objects (read from the file before timing). The ffmpeg tool has no VC-1 encoder, so the sizes are
// the samples' own (up to 640×480). Prints, per sample, our time over libavcodec's for the fastest
// and the median of the paired runs (the goal is at most 1.3). Missing samples are skipped.
#include "bench/asf_video_compare.h"
#include "bench/bench_samples.h"
#include "na_wmv_player/vc1_decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <vector>

namespace {

using namespace lumo::bench;
using namespace wmv_decoder;


struct Sample {
    const char* label;
    const char* file;
    bool wvc1;
};

const Sample kSamples[] = {
    {"WMV3 Simple 320x192 (silverlightdemo)", "wmv3_simple_320x192_wmav2-44k_silverlightdemo.wmv", false},
    {"WMV3 Main 320x240 (day7)", "wmv3_main_320x240_wmav2-16k_day7_31s.wmv", false},
    {"WMV3 Main 640x480 (red2green)", "wmv3_main_640x480_wmav2-44k_red2green.wmv", false},
    {"WVC1 512x288 B pictures (fishes)", "wvc1_ap_512x288_bframes_wmapro_fishes.wmv", true},
    {"WVC1 512x288 B pictures (ladybug)", "wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", true},
    {"WVC1 480x480 (silverlightsplash)", "wvc1_ap_480x480_wmav2_silverlightsplash.wmv", true},
};
constexpr size_t kSampleCount = sizeof kSamples / sizeof kSamples[0];

const AsfVideoClip& clip(size_t i) {
    static std::vector<AsfVideoClip> clips = [] {
        std::vector<AsfVideoClip> all;
        for (const Sample& s : kSamples) all.push_back(read_asf_video(samples_dir() / s.file, s.label));
        return all;
    }();
    return clips[i];
}

std::vector<PairedRuns> g_runs(kSampleCount);

// Our decoder over every object; the number of pictures, or -1 on an error.
template <typename Decoder, typename Decode>
int decode_all(const AsfVideoClip& c, Decode&& decode) {
    auto d = Decoder::open(c.stream.width, c.stream.height, c.stream.codec_private_data);
    if (d.is_error()) return -1;
    int pictures = 0;
    for (const MediaObject& o : c.objects) {
        auto f = decode(d.value(), o);
        if (f.is_error()) return -1;
        if (f.value()) {
            benchmark::DoNotOptimize(f.value()->y.data());
            ++pictures;
        }
    }
    return pictures;
}

int decode_ours(const AsfVideoClip& c, bool wvc1) {
    if (wvc1)
        return decode_all<vc1::Wvc1Decoder>(c, [](vc1::Wvc1Decoder& d, const MediaObject& o) {
            return d.decode_access_unit(o.data, o.key_frame, o.presentation_time);
        });
    return decode_all<vc1::Wmv3Decoder>(c, [](vc1::Wmv3Decoder& d, const MediaObject& o) {
        return d.decode_frame(o.data, o.key_frame, o.presentation_time);
    });
}

void BM_Vc1Decode(benchmark::State& state) {
    const size_t i = static_cast<size_t>(state.range(0));
    const AsfVideoClip& c = clip(i);
    state.SetLabel(c.label);
    if (c.objects.empty()) {
        state.SkipWithError("sample missing");
        return;
    }
    LibavcodecDecode theirs(c, kSamples[i].wvc1 ? AV_CODEC_ID_VC1 : AV_CODEC_ID_WMV3);
    g_runs[i].label = c.label;
    run_pair(state, g_runs[i], [&] { return decode_ours(c, kSamples[i].wvc1); }, [&] { return theirs.run(); });
}
BENCHMARK(BM_Vc1Decode)->DenseRange(0, static_cast<int64_t>(kSampleCount) - 1)->Iterations(paired_run_count(7))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);  // a sample's header has a spare byte libavcodec warns about
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table("VC-1 decode", g_runs);
    return 0;
}

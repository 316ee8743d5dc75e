// WMV2 decode cost: our Wmv2Decoder against libavcodec's wmv2 decoder in the same process, both fed
// the same media objects (read from the file before timing), on clips the ffmpeg tool's encoder makes
// on first use at 640×480 and 1280×720 (a test pattern and a Mandelbrot zoom, kept in the temporary
// folder) and on the WMV2 sample of the shared media folder that the decoder takes (made by
// Microsoft's encoder, with its mspel, ABT and loop-filter tools; the other sample is made of J-type
// pictures). Prints, per clip, our time over libavcodec's for the fastest and the median of the
// paired runs (the goal is at most 1.3). Clips that cannot be made are skipped.
#include "bench/asf_video_compare.h"
#include "bench/bench_samples.h"
#include "na_wmv_player/wmv2.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace lumo::bench;


struct ClipRecipe {
    const char* label;
    const char* source;  // a lavfi source for the ffmpeg tool, or empty for a shared sample
    const char* options;
    const char* sample;  // the shared sample's file name
};

const ClipRecipe kClips[] = {
    {"640x480 testsrc2 2 Mbit/s", "testsrc2=size=640x480:rate=25", "-t 10 -b:v 2M", ""},
    {"640x480 mandelbrot 2 Mbit/s", "mandelbrot=size=640x480:rate=25", "-t 10 -b:v 2M", ""},
    {"1280x720 testsrc2 4 Mbit/s", "testsrc2=size=1280x720:rate=25", "-t 6 -b:v 4M", ""},
    {"1280x720 mandelbrot 4 Mbit/s", "mandelbrot=size=1280x720:rate=25", "-t 6 -b:v 4M", ""},
    {"160x112 sample (seattle)", "", "", "wmv2_160x112_wmavoice_seattle.wmv"},
};
constexpr size_t kClipCount = sizeof kClips / sizeof kClips[0];

// The clip's file: the shared sample, or the ffmpeg tool's encode (made once, kept by name).
fs::path clip_file(const ClipRecipe& recipe) {
    if (*recipe.sample) return samples_dir() / recipe.sample;
    std::string name = std::string("lumo_wmv2_bench_") + recipe.source + recipe.options;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    const fs::path path = fs::temp_directory_path() / (name + ".wmv");
    if (!fs::exists(path)) {
        const fs::path part = fs::path(path).replace_extension(".part.wmv");
        const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i ") + recipe.source + " " + recipe.options +
                                " -c:v wmv2 -fps_mode passthrough '" + part.string() + "' </dev/null";
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(part, path);
    }
    return path;
}

const AsfVideoClip& clip(size_t i) {
    static std::vector<AsfVideoClip> clips = [] {
        std::vector<AsfVideoClip> all;
        for (const ClipRecipe& recipe : kClips) {
            const fs::path file = clip_file(recipe);
            all.push_back(file.empty() ? AsfVideoClip{recipe.label, {}, {}} : read_asf_video(file, recipe.label));
        }
        return all;
    }();
    return clips[i];
}

std::vector<PairedRuns> g_runs(kClipCount);

// Our decoder over every object; the number of pictures, or -1 on an error.
int decode_ours(const AsfVideoClip& c) {
    auto d = wmv_decoder::wmv2::Wmv2Decoder::create(c.stream.width, c.stream.height, c.stream.codec_private_data);
    if (d.is_error()) return -1;
    int pictures = 0;
    for (const wmv_decoder::MediaObject& o : c.objects) {
        auto f = d.value().decode_frame(o.data, o.key_frame);
        if (f.is_error()) return -1;
        if (f.value()) {
            benchmark::DoNotOptimize(f.value()->y.data());
            ++pictures;
        }
    }
    return pictures;
}

void BM_Wmv2Decode(benchmark::State& state) {
    const size_t i = static_cast<size_t>(state.range(0));
    const AsfVideoClip& c = clip(i);
    state.SetLabel(c.label);
    if (c.objects.empty()) {
        state.SkipWithError("clip missing (the ffmpeg tool or the sample)");
        return;
    }
    LibavcodecDecode theirs(c, AV_CODEC_ID_WMV2);
    g_runs[i].label = c.label;
    run_pair(state, g_runs[i], [&] { return decode_ours(c); }, [&] { return theirs.run(); });
}
BENCHMARK(BM_Wmv2Decode)->DenseRange(0, static_cast<int64_t>(kClipCount) - 1)->Iterations(paired_run_count(7))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table("WMV2 decode", g_runs);
    return 0;
}

// Plug-in start-up at 1280 × 720: create → start → steps until the first frame is delivered, through
// the plug-in's C interface (the descriptor's slots, as the host calls them), for a game whose first
// screen is a full-screen opaque background and a character sprite with alpha. Prints the split of
// the time: the graphics context (EGL and the driver's set-up), shader compilation and program
// making (the GPU layer's counters), the first steps (start to the first delivered frame, less the
// shader work that falls in them) and the rest, which is ours; each as a share of the whole.
//
// The first start of the process is reported on its own (it also loads the driver and initialises
// the display); then starts with a fresh host cache folder (cold) and again with the cache folder of
// the previous start (warm), min and median.
#include "engine/gpu/setup_timings.h"
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr int kRuns = 5;

std::vector<uint8_t> picture(uint16_t w, uint16_t h, bool soft_edges) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const size_t at = (size_t{y} * w + x) * 4;
            px[at] = static_cast<uint8_t>(x * 255 / w);
            px[at + 1] = static_cast<uint8_t>(y * 255 / h);
            px[at + 2] = 96;
            px[at + 3] = soft_edges && (x < w / 8u || x >= w - w / 8u) ? 0 : 255;
        }
    }
    return px;
}

// Background (graph 1, prim 1) and a sprite (graph 2, prim 2); then thread 0 yields every slice.
std::vector<uint8_t> startup_script() {
    tools::ScriptBuilder b;
    b.title("Start-up").resolution(8).globals(0, 1).entry("main");
    b.func("main");
    b.syscall("GraphLoad", {1, "graph/bg.hzc"});
    b.syscall("GraphLoad", {2, "graph/chara.hzc"});
    b.syscall("PrimSetSprt", {1, 1, 0, 0});
    b.syscall("PrimGroupIn", {1, 0});
    b.syscall("PrimSetSprt", {2, 2, 320, 0});
    b.syscall("PrimGroupIn", {2, 0});
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

struct Split {
    double total = 0, context = 0, shaders = 0, first_steps = 0, ours = 0;
    uint64_t steps = 0, programs = 0, cached = 0;
};

bool run_once(const tools::GameFolder& game, const tools::GameFolder& host, const std::string& cache, Split& out) {
    const PluginDescriptor& d = *ndlumo::android_plugin::descriptor();
    const std::string game_path = game.root();
    const std::string save_path = (host.path() / "save").string();
    CreateParams params{};
    params.game_folder = game_path.c_str();
    params.save_folder = save_path.c_str();
    params.cache_folder = cache.c_str();
    const std::string fonts_path = (host.path() / "fonts").string();
    params.fonts_folder = fonts_path.c_str();
    params.options_json = R"({"encoding":3,"backing_scale":1})";
    HostCallbacks callbacks{};
    callbacks.log = [](void*, int32_t, const char*, const char*) {};  // a quiet host

    const gpu::SetupTimings before = gpu::setup_timings();
    const auto t0 = Clock::now();
    NdInstance* inst = d.create(&params, &callbacks);
    if (inst == nullptr) {
        std::fprintf(stderr, "create failed\n");
        return false;
    }
    if (d.start(inst) != 0) {
        std::fprintf(stderr, "start failed: %s\n", d.last_error(inst));
        d.destroy(inst);
        return false;
    }
    const auto t_started = Clock::now();
    const gpu::SetupTimings at_start = gpu::setup_timings() - before;
    SurfaceInfo info{};
    uint64_t steps = 0;
    do {
        if (d.step(inst, 0.016) != 1) break;
        ++steps;
        info = SurfaceInfo{};
        d.surface_info(inst, &info);
    } while (info.frame_flags != NDLUMO_FRAME_FLAG_DELIVERED && steps < 100);
    const auto t_frame = Clock::now();
    const gpu::SetupTimings all = gpu::setup_timings() - before;
    d.destroy(inst);
    if (info.frame_flags != NDLUMO_FRAME_FLAG_DELIVERED) {
        std::fprintf(stderr, "no frame after %llu steps\n", static_cast<unsigned long long>(steps));
        return false;
    }

    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    out.total = seconds(t0, t_frame);
    out.context = static_cast<double>(all.context_ns) / 1e9;
    out.shaders = static_cast<double>(all.shader_compile_ns + all.program_ns) / 1e9;
    const double shaders_in_steps = static_cast<double>((all.shader_compile_ns + all.program_ns) -
                                                        (at_start.shader_compile_ns + at_start.program_ns)) / 1e9;
    out.first_steps = seconds(t_started, t_frame) - shaders_in_steps;
    out.ours = out.total - out.context - out.shaders - out.first_steps;
    out.steps = steps;
    out.programs = all.programs;
    out.cached = all.programs_from_cache;
    return true;
}

void report(const char* name, std::vector<Split> runs) {
    if (runs.empty()) return;
    std::sort(runs.begin(), runs.end(), [](const Split& a, const Split& b) { return a.total < b.total; });
    const Split& med = runs[runs.size() / 2];
    const Split& min = runs.front();
    auto pct = [&](double part) { return med.total > 0 ? 100.0 * part / med.total : 0.0; };
    std::printf("start-up %s: create -> first frame min %.1f ms, median %.1f ms (%llu steps, %llu programs, %llu from the cache)\n",
                name, min.total * 1e3, med.total * 1e3, static_cast<unsigned long long>(med.steps),
                static_cast<unsigned long long>(med.programs), static_cast<unsigned long long>(med.cached));
    std::printf("  median split: EGL/driver set-up %.1f ms (%.0f%%), shader compilation %.1f ms (%.0f%%), "
                "first steps %.1f ms (%.0f%%), ours %.1f ms (%.0f%%; goal <= 10%%)\n",
                med.context * 1e3, pct(med.context), med.shaders * 1e3, pct(med.shaders), med.first_steps * 1e3,
                pct(med.first_steps), med.ours * 1e3, pct(med.ours));
}

}  // namespace

// Optional argument: the number of cold/warm start pairs (default 5).
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : kRuns;
    auto game = tools::GameFolder::temporary("lumo-startup-bench");
    auto host = tools::GameFolder::temporary("lumo-startup-host");
    if (game.is_error() || host.is_error()) return 1;
    tools::PackWriter pack(utils::Nls::ShiftJIS);
    pack.add("bg.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(kWidth, kHeight, picture(kWidth, kHeight, false))));
    pack.add("chara.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(640, 900, picture(640, 900, true))));
    if (game->write_pack("graph.bin", pack).is_error() || game->write("game.hcb", startup_script()).is_error()) return 1;

    // The host's fonts folder: one font of the Debian package fonts-konatu.
    std::error_code ec;
    fs::create_directories(host->path() / "fonts", ec);
    fs::create_symlink("/usr/share/fonts/truetype/konatu/Konatu.ttf", host->path() / "fonts" / "Konatu.ttf", ec);

    std::vector<Split> cold, warm;
    for (int i = 0; i < runs; ++i) {
        const std::string cache = (host->path() / ("cache" + std::to_string(i))).string();
        fs::create_directories(cache);
        Split s;
        if (!run_once(*game, *host, cache, s)) {
            std::fprintf(stderr, "start-up: no first frame (no GPU?)\n");
            return 0;
        }
        cold.push_back(s);
        if (run_once(*game, *host, cache, s)) warm.push_back(s);
    }
    // The first start of the process also initialises the EGL display and loads the driver.
    report("first in the process", {cold.front()});
    cold.erase(cold.begin());
    if (cold.empty()) return 0;
    report("cold cache", cold);
    report("warm cache", warm);
    return 0;
}

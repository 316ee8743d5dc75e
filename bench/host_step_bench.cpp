// Host step cost on a 1280 × 720 canvas: one App::host_step plus the host's double-buffered read-back, for a
// typical visual-novel screen (a full-screen background, three 640 × 900 character sprites with
// alpha, a 1200 × 250 text box with alpha), against the bare minimum on the same device: clear, one
// full-screen textured quad, read-back. The typical scene is measured standing still, with its text
// box changing every step (the screen while text is shown), and drawn whole every step (as when
// everything moves), also with the sprites' transparent margins drawn. Prints the ratios to the bare
// step (the goal is at most 1.6), measured interleaved round by round, and the single runs' figures,
// also against a bare step whose quad is sampled nearest. Each case runs at backing scale 1 and at the
// plug-in's default backing scale 2 (a 2560 × 1440 render target and output), against a bare step of
// the same output size; the interleaved run also prints scale 2 against scale 1 of the same scene (goal:
// at most 4, the pixel count, plus the read-back's share).
#include "engine/app.h"
#include "engine/app/headless_build.h"
#include "engine/lumo_render/render_target.h"
#include "engine/rendering/frame_readback.h"
#include "engine/utils/logger.h"
#include "tools/lib/script_builder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

struct Timing {
    double seconds = 0;
    uint64_t steps = 0;
    double per_step() const { return steps ? seconds / static_cast<double>(steps) : 0.0; }
};
Timing g_scene, g_text, g_whole, g_whole_uncut, g_empty, g_bare, g_bare_nearest;
Timing g_scene2, g_text2, g_whole2, g_bare2;

// Thread 0 yields every slice.
std::vector<uint8_t> idle_script() {
    tools::ScriptBuilder b;
    b.title("Bench").globals(0, 1).entry("main");
    b.func("main");
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

std::vector<uint8_t> image(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, bool soft_edges) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const size_t at = (size_t{y} * w + x) * 4;
            const bool edge = soft_edges && (x < w / 8 || x >= w - w / 8);
            px[at] = static_cast<uint8_t>(r ^ (x & 15));
            px[at + 1] = static_cast<uint8_t>(g ^ (y & 15));
            px[at + 2] = b;
            px[at + 3] = edge ? 0 : (soft_edges ? 200 : 255);
        }
    }
    return px;
}

void add_sprite(subsystem::World& w, int16_t prim, uint16_t graph, int16_t x, int16_t y) {
    auto& prims = w.motion_manager.prims;
    prims.set_type(prim, subsystem::resources::PrimTypeSprt);
    auto& p = prims.get_mut(prim);
    p.graph_id = static_cast<int16_t>(graph);
    p.alpha = 255;
    p.draw = true;
    p.x = x;
    p.y = y;
    prims.add_child(0, prim);
}

std::unique_ptr<app::App> build_scene_app(bool with_scene, double scale) {
    app::AppBuilder b = app::App::builder(app::AppConfig::make("Bench", kWidth, kHeight));
    auto parser = script::Parser::create(idle_script(), utils::Nls::ShiftJIS);
    if (parser.is_error()) return nullptr;
    b.parser = parser.release_value();
    b.canvas_size = {kWidth, kHeight};
    auto built = app::nodwell_host::build_headless_app(std::move(b), scale);
    if (built.is_error()) {
        std::fprintf(stderr, "no App: %s\n", built.error().to_string().c_str());
        return nullptr;
    }
    auto app = built.release_value();
    if (!with_scene) return app;
    auto w = app->world()->write();
    auto& mm = w->motion_manager;
    bool ok = mm.load_graph_from_buff(100, image(kWidth, kHeight, 40, 80, 120, false), kWidth, kHeight).ok();
    for (uint16_t i = 0; i < 3; ++i) {
        ok = ok && mm.load_graph_from_buff(101 + i, image(640, 900, 200, 150, static_cast<uint8_t>(60 * i), true), 640, 900).ok();
    }
    ok = ok && mm.load_graph_from_buff(110, image(1200, 250, 10, 10, 40, true), 1200, 250).ok();
    if (!ok) return nullptr;
    add_sprite(*w, 1, 100, 0, 0);
    add_sprite(*w, 2, 101, -100, 0);
    add_sprite(*w, 3, 102, 320, 20);
    add_sprite(*w, 4, 103, 740, 0);
    add_sprite(*w, 5, 110, 40, 450);
    return app;
}

enum class Change { None, TextBox, Everything, EverythingUncut };

// One scene ready to step: the App, its read-back and what changes each step.
struct HostRig {
    std::unique_ptr<app::App> app;
    rendering::FrameReadback readback;
    std::vector<uint8_t> frame;
    Change change = Change::None;
    uint64_t step_count = 0;

    bool make(bool with_scene, Change what, double scale) {
        app = build_scene_app(with_scene, scale);
        if (!app) return false;
        change = what;
        for (int i = 0; i < 3; ++i) (void)step();  // textures uploaded, read-back buffers made
        const bool whole = change == Change::Everything || change == Change::EverythingUncut;
        app->virtual_pass().set_incremental(!whole);
        app->prim_renderer().set_trim_invisible(change != Change::EverythingUncut);
        return true;
    }
    Result<bool> step() {
        if (change == Change::TextBox) {
            auto w = app->world()->write();
            w->motion_manager.prims.get_mut(5).alpha = static_cast<uint8_t>(255 - (++step_count & 1));
        }
        app->host_step(16);
        auto delivered = app->read_back_frame(readback, frame);
        benchmark::DoNotOptimize(frame.data());
        return delivered;
    }
};

void run_host_steps(benchmark::State& state, bool with_scene, Timing& out, Change change = Change::None, double scale = 1.0) {
    HostRig rig;
    if (!rig.make(with_scene, change, scale)) {
        state.SkipWithError("no App");
        return;
    }
    const auto uploaded_before = lumo_render::gpu_memory_counters().uploaded_bytes;
    Timing t;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto delivered = rig.step();
        t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++t.steps;
        if (delivered.is_error()) state.SkipWithError(delivered.error().to_string().c_str());
    }
    out = t;
    state.counters["uploaded_MB_per_step"] = static_cast<double>(lumo_render::gpu_memory_counters().uploaded_bytes - uploaded_before) /
                                           1e6 / static_cast<double>(std::max<uint64_t>(t.steps, 1));
}

void BM_HostStepTypicalScene(benchmark::State& state) { run_host_steps(state, true, g_scene); }
void BM_HostStepTypicalSceneTextChanging(benchmark::State& state) { run_host_steps(state, true, g_text, Change::TextBox); }
void BM_HostStepTypicalSceneDrawnWhole(benchmark::State& state) { run_host_steps(state, true, g_whole, Change::Everything); }
// The same with every quad drawn whole, transparent margins included.
void BM_HostStepTypicalSceneDrawnWholeUncut(benchmark::State& state) {
    run_host_steps(state, true, g_whole_uncut, Change::EverythingUncut);
}
// The same with an empty prim tree: the fixed cost of a step (VM slice, both passes, read-back).
void BM_HostStepEmptyScene(benchmark::State& state) { run_host_steps(state, false, g_empty); }
// The same scenes at backing scale 2.
void BM_HostStepTypicalSceneScale2(benchmark::State& state) { run_host_steps(state, true, g_scene2, Change::None, 2.0); }
void BM_HostStepTypicalSceneTextChangingScale2(benchmark::State& state) {
    run_host_steps(state, true, g_text2, Change::TextBox, 2.0);
}
void BM_HostStepTypicalSceneDrawnWholeScale2(benchmark::State& state) {
    run_host_steps(state, true, g_whole2, Change::Everything, 2.0);
}

// The bare minimum on the same device: clear, one full-screen textured quad, read-back, at the
// output size of a backing scale (the picture drawn scaled up, as the scene's is).
struct BareRig {
    std::shared_ptr<rendering::GpuContext> gpu;
    std::optional<lumo_render::GpuTexture> texture;
    std::optional<lumo_render::RenderTarget> target;
    rendering::FrameReadback readback;
    std::vector<uint8_t> frame;

    uint32_t width = kWidth, height = kHeight;

    bool make(bool nearest, uint32_t scale = 1) {
        width = kWidth * scale;
        height = kHeight * scale;
        auto headless = rendering::request_headless_gpu();
        if (headless.is_error()) return false;
        auto made = rendering::GpuContext::create(headless.release_value(), width, height);
        if (made.is_error()) return false;
        gpu = made.release_value();
        auto picture = image(kWidth, kHeight, 40, 80, 120, false);
        auto tex = lumo_render::GpuTexture::create(*gpu, {kWidth, kHeight, picture}, "bench picture",
                                                   gpu::TextureFormat::Rgba8UnormSrgb, nearest);
        auto tgt = lumo_render::RenderTarget::create(*gpu, kWidth, kHeight, width, height, "bench target");
        if (tex.is_error() || tgt.is_error()) return false;
        texture.emplace(tex.release_value());
        target.emplace(tgt.release_value());
        for (int i = 0; i < 3; ++i) (void)step();
        return true;
    }
    Result<bool> step() {
        auto& ctx = *gpu;
        const auto projection = rendering::canvas_projection(kWidth, kHeight);
        auto scope = ctx.device->enter_scope();
        auto encoder = ctx.device->create_command_encoder("bench frame");
        gpu::RenderPassDescriptor desc;
        desc.label = "bench pass";
        desc.color_attachments.push_back({target->view(), gpu::LoadOp::Clear, {0, 0, 0, 1}, gpu::StoreOp::Store});
        {
            auto pass = encoder.begin_render_pass(desc);
            ctx.pipelines.sprite.draw(pass, target->quad_mesh(), texture->bind_group(), projection, false);
            pass.end();
        }
        (void)ctx.queue->submit(std::move(encoder).finish());
        auto delivered = readback.step(*ctx.device, *ctx.queue, target->texture(), frame);
        benchmark::DoNotOptimize(frame.data());
        return delivered;
    }
};

void bare_quad_and_read_back(benchmark::State& state, bool nearest, Timing& out, uint32_t scale = 1) {
    BareRig rig;
    if (!rig.make(nearest, scale)) {
        state.SkipWithError("no GPU");
        return;
    }
    Timing t;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto delivered = rig.step();
        t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++t.steps;
        if (delivered.is_error()) state.SkipWithError(delivered.error().to_string().c_str());
    }
    out = t;
}

// The bare step as the issue measured it, with linear sampling, and with nearest sampling (what the
// engine uses where texels land one for one on pixels, as they do here).
void BM_BareQuadAndReadBack(benchmark::State& state) { bare_quad_and_read_back(state, false, g_bare); }
void BM_BareQuadNearestAndReadBack(benchmark::State& state) { bare_quad_and_read_back(state, true, g_bare_nearest); }
void BM_BareQuadAndReadBackScale2(benchmark::State& state) { bare_quad_and_read_back(state, false, g_bare2, 2); }

// The ratios to the bare step, measured interleaved: every round times a burst of steps of each case
// and of the bare step back to back, so a change of the machine's load touches both sides of a ratio
// alike. Each ratio is taken within one round; the minimum and median over the rounds are printed.
void print_interleaved_ratios() {
    constexpr int kRounds = 9;
    constexpr int kSteps = 40;
    BareRig bare[2];
    if (!bare[0].make(false, 1) || !bare[1].make(false, 2)) return;
    struct Case {
        const char* name;
        bool with_scene;
        Change change;
        uint32_t scale;
        HostRig rig;
        std::vector<double> ratios;
        std::vector<double> ms;
    };
    std::vector<Case> cases;
    for (uint32_t scale : {1u, 2u}) {
        cases.push_back({"typical scene standing still", true, Change::None, scale, {}, {}, {}});
        cases.push_back({"text box changing", true, Change::TextBox, scale, {}, {}, {}});
        cases.push_back({"drawn whole", true, Change::Everything, scale, {}, {}, {}});
        cases.push_back({"drawn whole, margins drawn", true, Change::EverythingUncut, scale, {}, {}, {}});
        cases.push_back({"empty scene", false, Change::None, scale, {}, {}, {}});
    }
    for (auto& c : cases)
        if (!c.rig.make(c.with_scene, c.change, c.scale)) return;
    const auto burst = [](auto& rig) {
        const auto start = Clock::now();
        for (int i = 0; i < kSteps; ++i) (void)rig.step();
        return std::chrono::duration<double>(Clock::now() - start).count() / kSteps;
    };
    std::vector<double> bare_ms[2];
    for (int round = 0; round < kRounds; ++round) {
        for (auto& c : cases) {
            BareRig& b = bare[c.scale - 1];
            const double before = burst(b);
            const double step = burst(c.rig);
            const double after = burst(b);
            const double base = (before + after) / 2;
            c.ratios.push_back(step / base);
            c.ms.push_back(step * 1000.0);
            bare_ms[c.scale - 1].push_back(base * 1000.0);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (uint32_t scale : {1u, 2u}) {
        std::printf("interleaved (%d rounds of %d steps, each case between two bare bursts), backing scale %u "
                    "(%ux%u): bare quad + read-back median %.3f ms\n",
                    kRounds, kSteps, scale, kWidth * scale, kHeight * scale, median(bare_ms[scale - 1]));
        for (const auto& c : cases) {
            if (c.scale != scale) continue;
            std::printf("  %-28s %.3f ms, ratio to the bare step: min %.2f, median %.2f (goal <= 1.6)\n", c.name,
                        median(c.ms), *std::min_element(c.ratios.begin(), c.ratios.end()), median(c.ratios));
        }
    }
    // Scale 2 against scale 1 of the same scene, round by round (the two runs of a round are a few
    // bursts apart), and the bare steps' own ratio: what the four times larger read-back costs.
    const size_t per_scale = cases.size() / 2;
    std::printf("backing scale 2 against 1 (goal <= 4 plus the read-back's share; bare steps: median %.2f):\n",
                median([&] {
                    std::vector<double> r;
                    for (size_t i = 0; i < bare_ms[0].size(); ++i) r.push_back(bare_ms[1][i] / bare_ms[0][i]);
                    return r;
                }()));
    for (size_t i = 0; i < per_scale; ++i) {
        std::vector<double> r;
        for (int round = 0; round < kRounds; ++round) r.push_back(cases[per_scale + i].ms[round] / cases[i].ms[round]);
        std::printf("  %-28s median %.2f\n", cases[i].name, median(r));
    }
}

BENCHMARK(BM_HostStepTypicalScene)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneTextChanging)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneDrawnWhole)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneDrawnWholeUncut)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepEmptyScene)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareQuadAndReadBack)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareQuadNearestAndReadBack)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneScale2)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneTextChangingScale2)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HostStepTypicalSceneDrawnWholeScale2)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareQuadAndReadBackScale2)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_interleaved_ratios();
    if (g_bare.steps) {
        const auto ms = [](const Timing& t) { return t.per_step() * 1000.0; };
        const auto ratio = [](const Timing& t) { return t.per_step() / g_bare.per_step(); };
        std::printf("each measured alone, minutes apart (the interleaved ratios above are the ones to compare):\n"
                    "bare quad + read-back %.3f ms; host step: typical scene %.3f ms (ratio %.2f), text changing %.3f ms "
                    "(ratio %.2f), drawn whole %.3f ms (ratio %.2f; with transparent margins drawn %.3f ms, ratio %.2f), "
                    "empty scene %.3f ms (goal <= 1.6)\n",
                    ms(g_bare), ms(g_scene), ratio(g_scene), ms(g_text), ratio(g_text), ms(g_whole), ratio(g_whole),
                    ms(g_whole_uncut), ratio(g_whole_uncut), ms(g_empty));
        if (g_bare_nearest.steps) {
            const auto to_nearest = [](const Timing& t) { return t.per_step() / g_bare_nearest.per_step(); };
            std::printf("against a nearest-sampled bare quad + read-back %.3f ms: text changing ratio %.2f, drawn whole "
                        "ratio %.2f\n",
                        ms(g_bare_nearest), to_nearest(g_text), to_nearest(g_whole));
        }
        if (g_bare2.steps) {
            const auto to_bare2 = [](const Timing& t) { return t.per_step() / g_bare2.per_step(); };
            std::printf("backing scale 2: bare quad + read-back %.3f ms; typical scene %.3f ms (ratio %.2f), text changing "
                        "%.3f ms (ratio %.2f), drawn whole %.3f ms (ratio %.2f)\n",
                        ms(g_bare2), ms(g_scene2), to_bare2(g_scene2), ms(g_text2), to_bare2(g_text2), ms(g_whole2),
                        to_bare2(g_whole2));
        }
    }
    return 0;
}

// Glyph rasterising for a full two-line message: 40 CJK glyphs at 28 px, measured and drawn. Warm:
// the face's glyph results are kept from the previous message; cold: every glyph is measured and drawn
// afresh (a size never asked before). Target: warm ≤ 1 ms per message.
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lumo::subsystem::resources::text_manager;

const char32_t kMessage[] = U"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。";

std::optional<FaceHandle> message_face() {
    for (const char* path : {"/usr/share/fonts/truetype/konatu/Konatu.ttf", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto face = load_font_from_vec(std::move(bytes))) return face;
    }
    return std::nullopt;
}

size_t draw_message(const FaceHandle& face, float size) {
    size_t pixels = 0;
    for (size_t i = 0; i < 40; ++i) {
        (void)rasterize_glyph(face, kMessage[i], false, size);  // the layout measures first
        pixels += rasterize_glyph(face, kMessage[i], true, size).coverage.size();
    }
    return pixels;
}

void BM_MessageGlyphsWarm(benchmark::State& state) {
    auto face = message_face();
    if (!face) {
        state.SkipWithError("no CJK test font installed");
        return;
    }
    draw_message(*face, 28.0f);
    for (auto _ : state) benchmark::DoNotOptimize(draw_message(*face, 28.0f));
    state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_MessageGlyphsWarm)->Unit(benchmark::kMicrosecond);

void BM_MessageGlyphsCold(benchmark::State& state) {
    auto face = message_face();
    if (!face) {
        state.SkipWithError("no CJK test font installed");
        return;
    }
    float size = 28.0f;
    for (auto _ : state) {
        size = std::nextafter(size, 29.0f);  // a size not asked before: nothing kept applies
        benchmark::DoNotOptimize(draw_message(*face, size));
    }
    state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_MessageGlyphsCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

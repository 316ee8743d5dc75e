// Laying out and rasterising a full two-line message into a text slot: 40 CJK characters at 28 px with
// an outline, shown at once (speed 0), with the faces' glyph cache warm (the same registry every time)
// and cold (a registry parsed anew before each message, outside the timing). Target: warm <= 0.5 ms.
// Needs the host's Konatu font (fonts-konatu); without it the benchmarks report an error.
//
// A translated two-line message laid out by the shaped path with a small custom font (Noto Sans,
// 0.5 MB) and with a large collection (Noto Sans CJK, about 20 MB; fonts-noto-core, fonts-noto-cjk):
// the large font may cost at most twice the small one, as its faces are parsed once, not per
// measurement.
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/text_manager/layout/layout.h"
#include "engine/subsystem/resources/text_manager/fonts/registry_glyphs.h"
#include "engine/subsystem/resources/text_manager/shaping/config.h"
#include "engine/subsystem/world.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

namespace {

using namespace lumo::subsystem::resources;
namespace tm = lumo::subsystem::resources::text_manager;

constexpr const char* kMessage = "春の夜の夢のごとし風の前の塵に同じ祇園精舎の鐘の声諸行無常の響きあり沙羅双樹の花";

std::optional<std::string> konatu() {
    for (const char* dir : {"/usr/share/fonts/truetype/konatu", "/usr/share/fonts/truetype"}) {
        const std::filesystem::path p = std::filesystem::path(dir) / "Konatu.ttf";
        if (std::filesystem::exists(p)) return p.string();
    }
    return std::nullopt;
}

std::optional<tm::FontRegistry> registry() {
    auto path = konatu();
    if (!path) return std::nullopt;
    tm::HostFontConfig config{*path, *path, *path, *path, {}};
    auto fonts = tm::read_builtin_fonts(config);
    if (!fonts) return std::nullopt;
    auto r = tm::FontRegistry::from_builtin_fonts(*fonts);
    if (!r) return std::nullopt;
    return r.release_value();
}

// Slot 0: a 600 x 80 message box, white text with a black outline, 20 characters a line.
TextManager message_manager() {
    TextManager m;
    m.init_slot(0, 600, 80);
    TextSlot& s = m.slots[0];
    s.font_size = 28;
    s.outline = 4;
    s.text_color = {255, 255, 255, 255};
    s.outline_color = {0, 0, 0, 255};
    s.set_text(kMessage);
    return m;
}

void lay_out(benchmark::State& state, TextManager& m, tm::FontRegistry& fonts) {
    m.slots[0].set_text(kMessage);
    tm::RegistryGlyphProvider glyphs(fonts);
    auto out = tm::rasterize_slot_if_needed(m, 0, &glyphs, {}, true);
    if (!std::holds_alternative<tm::RasterReady>(out)) state.SkipWithError("the message did not lay out");
    benchmark::DoNotOptimize(m.slots[0].shown_raster.data());
}

void BM_MessageWarmCache(benchmark::State& state) {
    auto fonts = registry();
    if (!fonts) return state.SkipWithError("Konatu.ttf is not installed");
    TextManager m = message_manager();
    lay_out(state, m, *fonts);  // fills the cache
    for (auto _ : state) lay_out(state, m, *fonts);
}
BENCHMARK(BM_MessageWarmCache)->Unit(benchmark::kMicrosecond);

void BM_MessageColdCache(benchmark::State& state) {
    if (!registry()) return state.SkipWithError("Konatu.ttf is not installed");
    TextManager m = message_manager();
    for (auto _ : state) {
        state.PauseTiming();
        auto fonts = registry();
        state.ResumeTiming();
        lay_out(state, m, *fonts);
    }
}
BENCHMARK(BM_MessageColdCache)->Unit(benchmark::kMicrosecond);

constexpr const char* kTranslation =
    "The spring night's dream does not last; the proud fall like dust before the wind, and the bell "
    "of the temple tolls that nothing stays.";

// Slot 0: a 600 x 120 message box at 28 px whose text has a translation shown with `font` as the
// custom font of shaped text; no other font joins the chain.
TextManager translated_manager(const std::string& font) {
    tm::set_fallback_system_font_files({});
    TextManager m = message_manager();
    m.init_slot(0, 600, 120);
    TextSlot& s = m.slots[0];
    s.font_size = 28;
    s.text_color = {255, 255, 255, 255};
    s.set_text(kMessage);
    m.translation.enabled = true;
    m.translation.shown = true;
    m.translation.mode = tm::TranslationMode::Translated;
    m.translation.live_dialogue[kMessage] = kTranslation;
    m.shaping_fonts.set_custom_font(font);
    return m;
}

void BM_TranslatedMessage(benchmark::State& state, const char* font) {
    if (!std::filesystem::exists(font)) return state.SkipWithError("the font is not installed");
    TextManager m = translated_manager(font);
    (void)tm::rasterize_slot_if_needed(m, 0, nullptr, {}, true);  // the faces are parsed once, before
    for (auto _ : state) {
        m.slots[0].set_text(kMessage);
        auto out = tm::rasterize_slot_if_needed(m, 0, nullptr, {}, true);
        if (!std::holds_alternative<tm::RasterReady>(out)) state.SkipWithError("the translation did not lay out");
        benchmark::DoNotOptimize(m.slots[0].shown_raster.data());
    }
}
BENCHMARK_CAPTURE(BM_TranslatedMessage, small_font, "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslatedMessage, large_collection, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")
    ->Unit(benchmark::kMillisecond);

// The per-frame refresh of all 32 text slots when nothing changed, with translations displayed (each
// slot's wrap width is looked up among the 4,096 prims) and with the original shown (no lookup): the
// lookup is one walk over the prims for all slots, so the two cost about the same.
void BM_TextFrameNothingChanged(benchmark::State& state, bool translations_shown) {
    lumo::subsystem::World world;
    auto& mm = world.motion_manager;
    TextManager& m = mm.text_manager;
    m.canvas_width = 800;
    m.translation.enabled = true;
    m.translation.shown = true;
    m.translation.mode = translations_shown ? tm::TranslationMode::Translated : tm::TranslationMode::Original;
    for (int16_t id = 1; id <= 32; ++id) {
        mm.prims.set_type(id, PrimTypeText);
        mm.prims.get_mut(id).text_index = id - 1;
        mm.prims.get_mut(id).x = static_cast<int16_t>(10 * id);
        mm.prims.add_child(kPrimRoot, id);
    }
    for (auto _ : state) {
        auto finished = tm::update_text_frame(mm, 16, 0, false, nullptr);
        benchmark::DoNotOptimize(finished.data());
    }
}
BENCHMARK_CAPTURE(BM_TextFrameNothingChanged, original_shown, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TextFrameNothingChanged, translations_shown, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

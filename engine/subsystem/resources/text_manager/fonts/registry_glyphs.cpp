/*
 * Answers layout's metric and glyph requests from a registry font chain. Each lookup first lets
 * the chain choose a face for the code point, so neighbouring characters may come from different
 * faces; without a face the result is a default value.
 */
#include "engine/subsystem/resources/text_manager/fonts/registry_glyphs.h"

#include "engine/subsystem/resources/text_manager/fonts/face_choice.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {

namespace {

class RegistryChain final : public GlyphChain {
public:
    explicit RegistryChain(FontChain chain) : chain_(std::move(chain)) {}

    FaceMetrics metrics(char32_t cp) override {
        const FontFaceRef& face = chain_.face_for(cp);
        if (!face) return {};
        const FaceUnitMetrics m = face_metrics(face->handle);
        FaceMetrics out;
        // A face without this value leaves the default of FaceMetrics in place.
        if (m.units_per_em) out.units_per_em = static_cast<float>(*m.units_per_em);
        out.ascent = static_cast<float>(m.ascent);
        out.descent = static_cast<float>(m.descent);
        return out;
    }

    // The faces take the pixel distance from ascent to descent as their size: an em size becomes
    // (ascent - descent) x em / units per em.
    GlyphBitmap glyph(char32_t cp, float em, bool with_coverage) override {
        const FontFaceRef& face = chain_.face_for(cp);
        if (!face) return {};
        const FaceUnitMetrics m = face_metrics(face->handle);
        const float h = static_cast<float>(m.ascent) - static_cast<float>(m.descent);
        // With ascent 1160, descent -288 and 1000 units per em, em 20 becomes 1448 x 20 / 1000 =
        // 28.96. If the units are absent or zero, or the height is not positive, em is used
        // unscaled, which also avoids dividing by zero.
        const float size = m.units_per_em && *m.units_per_em > 0 && h > 0 ? h * em / *m.units_per_em : em;
        GlyphRaster r = rasterize_glyph(face->handle, cp, with_coverage, size);
        constexpr uint64_t kMaxSide = std::numeric_limits<int32_t>::max();
        // Larger sides would not survive the casts to int32_t below.
        if (r.width > kMaxSide || r.height > kMaxSide) return {};
        GlyphBitmap g;
        g.width = static_cast<int32_t>(r.width);
        g.height = static_cast<int32_t>(r.height);
        g.left = r.xmin;
        g.bottom = r.ymin;
        g.advance = r.advance_width;
        g.coverage = std::move(r.coverage);
        return g;
    }

private:
    FontChain chain_;
};

}  // namespace

std::unique_ptr<GlyphChain> RegistryGlyphProvider::chain(int32_t font_id) {
    return std::make_unique<RegistryChain>(FontChain::build(registry_, font_id));
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

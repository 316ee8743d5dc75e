/*
 * Supplies predictable rectangles in place of font glyphs; the chains made by one provider share
 * its counter by reference, so the provider must outlive them.
 */
#include "tests/support/box_glyphs.h"

#include <cmath>

namespace lumo::testing {

namespace {

using subsystem::resources::text_manager::FaceMetrics;
using subsystem::resources::text_manager::GlyphBitmap;
using subsystem::resources::text_manager::GlyphChain;

class BoxChain final : public GlyphChain {
public:
    explicit BoxChain(std::atomic<uint64_t>& counter) : counter_(counter) {}
    FaceMetrics metrics(char32_t) override { return FaceMetrics{1000.0f, 800.0f, -200.0f}; }
    GlyphBitmap glyph(char32_t cp, float em, bool with_coverage) override {
        GlyphBitmap g;
        if (cp == 0xFFFF) return g;
        const bool half = cp < 0x80;
        g.advance = half ? em / 2 : em;
        if (cp == U' ' || cp == U'\t' || cp == U'\n' || cp == 0x3000) return g;
        // One pixel narrower than the advance, so that neighbours stay apart, but at least 1. For
        // 'A' at em 20 the advance is 10, the width 9 and the height 14.
        g.width = std::max(1, static_cast<int32_t>(std::lround(g.advance)) - 1);
        g.height = std::max(1, static_cast<int32_t>(std::lround(em * 0.7f)));
        g.left = 0;
        g.bottom = 0;
        if (with_coverage) {
            // Blank characters returned earlier, so they are not counted even when coverage is
            // requested.
            ++counter_;
            g.coverage.assign(static_cast<size_t>(g.width) * g.height, 255);
        }
        return g;
    }

private:
    std::atomic<uint64_t>& counter_;
};

}  // namespace

std::unique_ptr<GlyphChain> BoxGlyphProvider::chain(int32_t) { return std::make_unique<BoxChain>(rasterised); }

}  // namespace lumo::testing

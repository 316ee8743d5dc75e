// What layout needs of fonts: for a script font id, a chain of faces that picks a face per character,
// that face's vertical metrics, and the face's glyph at an em size (advance, bitmap placement and one
// coverage byte per pixel). The font registry fills it; tests use their own faces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

// Vertical metrics of a face, in font units.
struct FaceMetrics {
    std::optional<float> units_per_em;  // absent when the face does not say
    float ascent = 0.0f;
    float descent = 0.0f;  // negative below the baseline
};

struct GlyphBitmap {
    int32_t width = 0;
    int32_t height = 0;
    int32_t left = 0;    // bitmap's left edge from the pen
    int32_t bottom = 0;  // bitmap's bottom edge above the baseline
    float advance = 0.0f;
    std::vector<uint8_t> coverage;  // width x height, row-major; empty for metrics only
};

// The faces tried for one font id in one layout.
class GlyphChain {
public:
    virtual ~GlyphChain() = default;
    // Metrics of the face picked for the character (the primary face when none covers it).
    virtual FaceMetrics metrics(char32_t cp) = 0;
    // The character's glyph at em size `em` pixels, with coverage or as metrics only.
    virtual GlyphBitmap glyph(char32_t cp, float em, bool with_coverage) = 0;
};

class GlyphProvider {
public:
    virtual ~GlyphProvider() = default;
    // The chain for a script font id (-5..-1 host and custom fonts, 0.. game fonts); never null.
    virtual std::unique_ptr<GlyphChain> chain(int32_t font_id) = 0;
};

// A chain without faces: every glyph is empty with no advance.
class EmptyGlyphChain final : public GlyphChain {
public:
    FaceMetrics metrics(char32_t) override { return {}; }
    GlyphBitmap glyph(char32_t, float, bool) override { return {}; }
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

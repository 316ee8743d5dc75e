// A font double for text layout tests: every glyph is a filled rectangle, so positions, widths and
// reveal units are easy to predict. ASCII glyphs are half an em wide, others a whole em; a space (and U+3000) has
// an advance and no ink; U+FFFF has neither. Metrics: 1000 units per em, ascent 800, descent -200.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/glyphs.h"

#include <atomic>
#include <memory>

namespace lumo::testing {

class BoxGlyphProvider final : public subsystem::resources::text_manager::GlyphProvider {
public:
    std::unique_ptr<subsystem::resources::text_manager::GlyphChain> chain(int32_t font_id) override;
    // Glyphs asked for with coverage, over every chain made.
    std::atomic<uint64_t> rasterised{0};
};

}  // namespace lumo::testing

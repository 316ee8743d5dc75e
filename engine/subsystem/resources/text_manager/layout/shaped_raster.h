// The shaped-text raster of a slot: a translated text, or a plain text in a complex script, laid out
// with the shaping services (bidirectional runs, fallback fonts, wrapping by measured width) instead
// of the markup layout. The size is searched in eight steps, each line is shaped into one coverage
// image and placed (right-aligned in a wide box when it runs right to left), and the slot gets the
// same outputs as from the markup layout: the raster or typing state, glyph boxes and layout
// clusters, and its `rtl` flag for the text-layout export.
#pragma once

#include "engine/subsystem/resources/text_manager.h"
#include "engine/subsystem/resources/text_manager/shaping/config.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::subsystem::resources::text_manager::inline layout {

// The untranslated line drawn under the translation in bilingual mode keeps this share of the text
// colour's alpha (of 255).
inline constexpr uint32_t kUntranslatedAlpha = 215;

// Lays out and rasterises `display` into the slot (with `untranslated` under it when given);
// `language` is the translation's target language, `wrap_width` a narrower layout width in canvas
// pixels. Fails only when a raster cannot be addressed (the slot keeps its flags then).
VoidResult shape_slot_text(TextSlot& slot, const ShapingFontConfig& fonts, std::string_view display,
                           const std::optional<std::string>& untranslated, const std::optional<std::string>& language,
                           std::optional<uint32_t> wrap_width);

}  // namespace lumo::subsystem::resources::text_manager::inline layout

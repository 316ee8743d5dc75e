// Layout's faces from the font registry: the chain of a font id is the registry's font chain, glyphs
// are the registry faces' rasterised glyphs (kept per face, so a warm layout draws from the cache).
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"
#include "engine/subsystem/resources/text_manager/fonts/glyphs.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {

// Borrows the registry: it must outlive the provider and every chain made from it.
class RegistryGlyphProvider final : public GlyphProvider {
public:
    explicit RegistryGlyphProvider(const FontRegistry& registry) : registry_(registry) {}
    std::unique_ptr<GlyphChain> chain(int32_t font_id) override;

private:
    const FontRegistry& registry_;
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts

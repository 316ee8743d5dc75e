/*
 * Builds a font registry, or a single face, from font files looked up by name on the system. Both
 * functions give up with nothing at the first step that fails, so a caller can't tell a missing
 * font from one that did not load.
 */
#include "tests/support/host_font_registry.h"

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "tests/support/font_files.h"

namespace lumo::testing {

std::optional<subsystem::resources::text_manager::FontRegistry> host_font_registry() {
    using namespace subsystem::resources::text_manager;
    auto gothic = system_test_font("KonatuTohaba.ttf");
    auto mincho = system_test_font("ume-tmo3.ttf");
    auto pgothic = system_test_font("Konatu.ttf");
    auto pmincho = system_test_font("ume-pmo3.ttf");
    // All four faces are required; there is no partial registry.
    if (!gothic || !mincho || !pgothic || !pmincho) return std::nullopt;
    HostFontConfig config;
    config.ms_gothic = gothic->string();
    config.ms_mincho = mincho->string();
    config.ms_pgothic = pgothic->string();
    config.ms_pmincho = pmincho->string();
    auto fonts = read_builtin_fonts(config);
    if (!fonts) return std::nullopt;
    auto registry = FontRegistry::from_builtin_fonts(*fonts);
    if (!registry) return std::nullopt;
    return registry.release_value();
}

std::optional<subsystem::resources::text_manager::FaceHandle> host_gothic_face() {
    auto path = system_test_font("KonatuTohaba.ttf");
    if (!path) return std::nullopt;
    auto file = subsystem::resources::text_manager::load_font_file(path->string());
    // Two separate outcomes are checked: the load may report an error, or succeed and still hold
    // no font.
    if (!file.ok() || !file->has_value()) return std::nullopt;
    return (*file)->face;
}

}  // namespace lumo::testing

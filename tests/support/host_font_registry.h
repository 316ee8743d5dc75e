// The font registry the headless host gives a game: its four built-in faces from the Debian Konatu and
// Ume fonts. Tests that draw text with real faces skip when they are not installed.
#pragma once

#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"

#include <optional>

namespace lumo::testing {

// MS Gothic KonatuTohaba, MS Mincho ume-tmo3, MS PGothic Konatu, MS PMincho ume-pmo3; nothing when a
// file is missing or does not parse.
std::optional<subsystem::resources::text_manager::FontRegistry> host_font_registry();

// The face the headless host gives "MS Gothic" (KonatuTohaba); nothing when it is not installed.
std::optional<subsystem::resources::text_manager::FaceHandle> host_gothic_face();

}  // namespace lumo::testing

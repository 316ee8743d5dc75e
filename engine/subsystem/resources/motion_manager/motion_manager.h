// The scene container inside the World. For now only the members the VM and the syscalls already use
// (the text manager and the screen dissolve's type); the full component (prim tree, graph buffers,
// motions, parts, palette, snow, dissolves) comes with the scene work.
#pragma once

#include "engine/subsystem/resources/text_manager.h"

#include <cstdint>

namespace lumo::subsystem::resources::motion_manager {

// 0 none, 1 static, 2..6 a transition in progress.
enum class DissolveType : uint8_t {
    None = 0,
    Static = 1,
    ColoredFadeIn = 2,
    ColoredFadeOut = 3,
    MaskFadeIn = 4,
    MaskFadeInOut = 5,
    MaskFadeOut = 6,
};

// The script's screen dissolve.
struct Dissolve {
    DissolveType type = DissolveType::None;
};

struct MotionManager {
    TextManager text_manager;
    Dissolve dissolve;
};

}  // namespace lumo::subsystem::resources::motion_manager

// The player's input as the script sees it; the full component comes with the scene work.
#pragma once

namespace lumo::subsystem::resources {

struct InputManager {};

}  // namespace lumo::subsystem::resources

// The sound and music syscalls: sound effects (voices included) in 256 slots of the World's SePlayer,
// background music on 4 channels of its BgmPlayer, and the master volume of the shared audio engine.
// The handlers check their arguments (a bad one makes the call do nothing), keep the slot settings in
// the players and hand the resulting volume and pan to the backend; load and play errors are logged.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> sound_syscalls();

}  // namespace lumo::subsystem::components::syscalls

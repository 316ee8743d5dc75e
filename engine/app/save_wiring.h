// The VM step's side of the save subsystem: the operations through which it captures the state for a
// save and loads a slot, on the World's save manager and the save-state capture and apply
// (engine/subsystem/save_state.h). The frame loop writes the slot files through the save writer
// (engine/subsystem/resources/save_writer.h).
#pragma once

#include "engine/vm_runner.h"

#include <memory>

namespace lumo::app {

// Captures through `capture_save_state` and loads through the save manager and `apply_save_state`.
std::shared_ptr<vm_runner::SaveOps> save_state_ops();

}  // namespace lumo::app

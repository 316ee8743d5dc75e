// The application's save subsystem: the save writer through which a frame completes a pending save
// (slot files in the save manager's storage) and the operations through which the VM step captures
// the state for a save and loads a slot. Both work on the World's save manager and the save-state
// capture and apply (engine/subsystem/save_state.h).
#pragma once

#include "engine/legacy_save_load_ui.h"
#include "engine/vm_runner.h"

#include <memory>

namespace lumo::app {

// Writes slot files. A frame that would stage or write a save before the VM step captured its state
// waits for that state (the next slice captures it): a save is never written without its threads.
std::shared_ptr<legacy_save_load_ui::SaveWriter> slot_file_writer();

// Captures through `capture_save_state` and loads through the save manager and `apply_save_state`.
std::shared_ptr<vm_runner::SaveOps> save_state_ops();

}  // namespace lumo::app

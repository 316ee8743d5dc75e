// The VM step: one slice of script execution per frame. It applies the text resumes queued since the
// last slice, stages a state capture for a pending save, carries out a pending load, counts down the
// threads' waits and runs every runnable thread in id order until each one yields. Threads talk to the
// scheduler only through the World's request queue, which the step applies after every instruction.
//
// An unknown opcode is recorded as the process's first fault (engine/app/process.h), which the host
// plug-in turns into the instance's fault; recording a fault never ends the process.
#pragma once

#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::vm_runner {

using subsystem::World;
using subsystem::resources::ThreadManager;


// Calls and jumps one slice may execute across all its threads (about a second of a tight loop). A
// thread that reaches it fails with a context error at the jump it stopped on and goes on from there
// in the next slice, so a script caught in an endless loop cannot hang the frame loop.
inline constexpr uint64_t kSliceJumpBudget = uint64_t{1} << 24;

// ---- the save subsystem's side of the step

// What the step needs of the save subsystem to capture a pending save and to load a slot. The
// application passes its implementation down to the VM worker; without one, captures are skipped and a
// load fails to read its slot ("no storage for saves").
class SaveOps {
public:
    virtual ~SaveOps() = default;
    virtual Result<std::vector<uint8_t>> read_slot_file(World& world, uint32_t slot) = 0;
    virtual VoidResult apply_loaded_header(World& world, uint32_t slot, utils::Nls code_page,
                                           std::span<const uint8_t> file) = 0;
    // The decoded state chunk, nullopt when the file has none.
    virtual Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t> file) = 0;
    virtual VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1& snapshot, World& world,
                                        ThreadManager& threads) = 0;
    virtual void adopt_loaded_save(World& world, std::vector<uint8_t> file) = 0;
    // Clones the thread contexts and builds the complete snapshot of the World with them.
    virtual subsystem::SaveStateSnapshotV1 capture_save_state(World& world, const ThreadManager& threads) = 0;
};

// Runs one slice (see above) with the World write-locked by the caller. Returns the error of the first
// instruction that failed (the failing thread continues from its cursor in the next slice; the other
// threads do not run in this one). A repeat of the previous slice's error on the same thread and cursor
// is returned with the kind ErrorKind::RepeatedContextError and is not logged again.
// `save_ops` may be null (no save subsystem). `jump_budget` is the slice's budget of calls and jumps
// (smaller ones let the fuzzer run many slices of looping programs).
VoidResult step(ThreadManager& threads, World& world, const script::Parser& parser, uint64_t delta_ms,
                SaveOps* save_ops = nullptr, uint64_t jump_budget = kSliceJumpBudget);

}  // namespace lumo::vm_runner

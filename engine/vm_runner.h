// The VM step: one slice of script execution per frame. It applies the text resumes queued since the
// last slice, stages a state capture for a pending save, carries out a pending load, counts down the
// threads' waits and runs every runnable thread in id order until each one yields. Threads talk to the
// scheduler only through the World's request queue, which the step applies after every instruction.
//
// An unknown opcode is recorded as the process's first fault (engine/utils/process_state.h), which the host
// plug-in turns into the instance's fault; recording a fault never ends the process.
#pragma once

#include "engine/script/context.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"
#include "engine/utils/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::vm_runner {

using subsystem::World;
using subsystem::resources::ThreadManager;


// What a script thread may spend, so that a script caught in a loop cannot hang the frame loop. No
// bound here is the script's fault as such: time only pauses a thread, and only a loop that touches
// nothing outside itself is stopped.
// - Calls and jumps: a thread that runs this many calls and jumps of its own with no syscall and no
//   yield in between is stopped (its context becomes free, as if it had ended) with an error naming it
//   and its address. The count is the thread's own and goes on across the steps in which it is paused.
inline constexpr uint64_t kThreadJumpLimit = uint64_t{1} << 24;
// - Wall-clock time: the threads of a slice run for this long together; a thread still running then
//   is paused at its next call or jump (a syscall's return: see below) and goes on from there in the
//   next step, with all its state. A syscall in progress is not interrupted.
inline constexpr std::chrono::milliseconds kSliceTime{500};
// - A thread whose turn comes after the slice's time is used up still runs for this long, so that one
//   thread that never yields does not starve the others.
inline constexpr std::chrono::milliseconds kLateTurnTime{10};
// - A syscall's return is a point to pause at only past this much time: a straight run of syscalls
//   (a scene's set-up: load, play, then set the volume to 0 and fade it in) stays in one frame as the
//   script wrote it, unless it runs for seconds. Calls and jumps pause at the slice's time.
inline constexpr std::chrono::milliseconds kStraightRunTime{4000};

struct SliceLimits {
    uint64_t jumps = kThreadJumpLimit;
    std::chrono::milliseconds time = kSliceTime;  // 0: no time bound
    // Raised by the engine's stop: a running slice ends at its next call, jump or syscall, and no
    // slice runs a thread while it stays raised. May be null.
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds late_turn = kLateTurnTime;
    std::chrono::milliseconds straight_run = kStraightRunTime;
    // The clock of the time bound (tests move it).
    script::SliceBudget::Clock clock = &std::chrono::steady_clock::now;
};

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

// Runs one slice (see above) with the World write-locked by the caller. A thread whose instruction
// fails has its context error logged and continues from its cursor in the next slice; the other
// threads run on. Returns the first error logged in the slice; when every error of the slice repeats
// the previous slice's error of its thread at the same cursor (not logged again), the first of them
// with the kind ErrorKind::RepeatedContextError.
// A thread paused by the time bound is logged once at warn level, and again only after it has yielded
// and runs past the bound anew. A thread stopped by the jump limit is logged as an error and told to
// the host (utils::record_script_stop); when it is thread 0 or leaves no script thread, and the game
// has not exited, the script is faulted as below.
// An instruction that would take script memory past its budget (engine/script/memory_budget.h) faults
// the script: the fault is recorded as the process's first fault (engine/utils/process_state.h) and no later
// step runs a thread, as after an unknown opcode.
// `save_ops` may be null (no save subsystem). Smaller `limits` let the fuzzer and tests run many
// slices of looping programs.
VoidResult step(ThreadManager& threads, World& world, const script::Parser& parser, uint64_t delta_ms,
                SaveOps* save_ops = nullptr, const SliceLimits& limits = {});

}  // namespace lumo::vm_runner

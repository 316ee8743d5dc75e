// The VM worker: the one thread ("lumo-vm", 2 MiB stack) on which all script code runs. The application
// talks to it only through a command channel: every host frame asks for a slice and waits until the
// slice has run, so script execution and frame work never overlap. The handle joins the thread when it
// goes, so no script code runs once the handle's owner has been destroyed.
#pragma once

#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/error.h"
#include "engine/vm_runner.h"

#include <cstdint>
#include <future>
#include <memory>

#include <pthread.h>

namespace lumo::vm_worker {

using subsystem::World;
using subsystem::resources::ThreadManager;

// A message on the command channel. The worker answers on `reply` once the slice is over, and answers
// the commands it drops when it ends; a reply never set (a send after the worker has gone) reads as a
// broken promise, which the waiting side takes as the end too.
struct VmCommand {
    enum class Kind : uint8_t {
        Tick,          // one slice counting down `ms`
        DissolveDone,  // one slice of 0 ms right after a dissolve ended
    };
    Kind kind = Kind::Tick;
    uint64_t ms = 0;
    std::promise<void> reply;
};

class CommandChannel;

// The application's handle: the sending side of the command channel. Dropping it closes the channel
// and joins the worker, which ends after the commands already sent (a slice in progress ends at its
// stop flag or its time bound). The handle must not be dropped while its owner holds the World lock.
class VmWorker {
public:
    // Moves the parser and the thread manager into a new worker thread that shares the World; the
    // slices capture and load saves through `save_ops` (may be null: no save subsystem) and are bounded
    // by `limits` (without a stop flag of their own they end on the engine's stop,
    // utils::request_script_stop). Fails with "failed to spawn VM thread" when the thread
    // cannot be created.
    static Result<VmWorker> spawn(subsystem::SharedWorld world, script::Parser parser, ThreadManager threads,
                                  std::shared_ptr<vm_runner::SaveOps> save_ops = nullptr,
                                  vm_runner::SliceLimits limits = {});

    VmWorker(VmWorker&& other) noexcept;
    VmWorker& operator=(VmWorker&& other) noexcept;
    VmWorker(const VmWorker&) = delete;
    VmWorker& operator=(const VmWorker&) = delete;
    ~VmWorker();

    // Sends Tick and blocks until the slice is acknowledged or the worker has gone.
    void tick(uint64_t ms);
    // Sends DissolveDone and blocks the same way.
    void dissolve_done();

    // Whether the worker still takes commands (false after an unrecoverable error ended it).
    bool alive() const;

private:
    VmWorker(std::shared_ptr<CommandChannel> channel, pthread_t thread)
        : channel_(std::move(channel)), thread_(thread), joinable_(true) {}
    void send_and_wait(VmCommand::Kind kind, uint64_t ms);
    // Closes the channel and joins the worker thread.
    void close();

    std::shared_ptr<CommandChannel> channel_;
    pthread_t thread_{};
    bool joinable_ = false;
};

// Runs the VM step with the World write-locked by the caller and returns its result. An exception
// escaping the step is recorded as the engine's first fault ("VM worker failed: {cause}", "out of
// memory" for std::bad_alloc), reported ("lumo vm panic: ...") and returned as an error of kind
// ErrorKind::VmSliceFatal (the worker ends after it). Should the report itself run out of memory, its
// exception leaves (the worker's entry catches it without allocating).
VoidResult run_vm_slice(ThreadManager& threads, World& world, const script::Parser& parser, uint64_t ms,
                        vm_runner::SaveOps* save_ops = nullptr, const vm_runner::SliceLimits& limits = {});

}  // namespace lumo::vm_worker

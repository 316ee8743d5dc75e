#include "engine/vm_worker/vm_worker.h"

#include "engine/utils/logger.h"
#include "engine/utils/process_state.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::vm_worker {

namespace {
constexpr const char* kTarget = "lumo::vm_worker::native";
constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;
}  // namespace

namespace {

// Wakes the command's waiter. Answering allocates nothing, unlike dropping an unanswered command
// (whose broken promise makes an exception): the worker's last steps may run without memory.
void answer(VmCommand& command) noexcept {
    try {
        command.reply.set_value();
    } catch (...) {
        // answered already
    }
}

}  // namespace

// Unbounded first-in first-out channel with blocking receive; each side can see the other go.
class CommandChannel {
public:
    // False (and the command dropped, which breaks its reply) when the receiver has gone.
    bool send(VmCommand&& command) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(command));
        cv_.notify_one();
        return true;
    }

    // The next command; nullopt once every sender has gone and the queue is empty.
    std::optional<VmCommand> receive() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
        if (queue_.empty()) return std::nullopt;
        VmCommand c = std::move(queue_.front());
        queue_.pop_front();
        return c;
    }

    void close_senders() {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
        cv_.notify_all();
    }

    // The receiver goes: queued commands are answered without running (their waiters wake) and later
    // sends fail. Allocates nothing (the worker may be out of memory): the commands leave the queue one
    // at a time and are answered outside the lock.
    void close_receiver() noexcept {
        for (;;) {
            std::optional<VmCommand> dropped;
            {
                std::lock_guard lock(mutex_);
                receiver_gone_ = true;
                if (queue_.empty()) return;
                dropped.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            answer(*dropped);
        }
    }

    bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<VmCommand> queue_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

namespace {

// Everything the worker thread owns for its life.
struct WorkerState {
    std::shared_ptr<CommandChannel> channel;
    subsystem::SharedWorld world;
    script::Parser parser;
    ThreadManager threads;
    std::shared_ptr<vm_runner::SaveOps> save_ops;
    vm_runner::SliceLimits limits;
};

constexpr std::string_view kFaultPrefix = "VM worker failed: ";

// The log line of an unrecoverable error in a slice (it allocates; the fault is recorded before).
void report_panic(ThreadManager& threads, World& world) {
    threads.summarize(world.thread_summaries);
    std::string context =
        subsystem::resources::thread_context_text(world.thread_summaries.find(world.current_thread));
    LOG_ERROR(kTarget, "lumo vm panic: current_thread={} {} recent_ops=[{}]", world.current_thread, context,
              world.format_recent_ops(8));
}

// The cause of an exception, kept without allocating: a fixed text, or the exception's own text copied
// into `buffer`.
std::string_view exception_cause(const std::exception& e, char (&buffer)[256]) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
    const char* what = e.what();
    size_t n = 0;
    while (what != nullptr && what[n] != '\0' && n < sizeof(buffer)) ++n;
    if (n != 0) std::memcpy(buffer, what, n);
    return std::string_view(buffer, n);
}

// Runs one command's slice and answers it; true, with the command not answered yet, when the worker
// must end (an unrecoverable error, recorded as the engine's first fault). Nothing leaves it, and its
// handlers allocate nothing: out of memory in a slice ends here too.
bool run_command(WorkerState& st, VmCommand& command) noexcept {
    char buffer[256];
    try {
        auto world = st.world->write();
        if (!world->vm_halt) {
            uint64_t ms = command.kind == VmCommand::Kind::Tick ? command.ms : 0;
            VoidResult r = run_vm_slice(st.threads, *world, st.parser, ms, st.save_ops.get(), st.limits);
            if (r.is_error()) {
                const Error& e = r.error();
                if (e.kind() == ErrorKind::VmSliceFatal) return true;
                if (e.kind() != ErrorKind::RepeatedContextError) {
                    if (command.kind == VmCommand::Kind::Tick)
                        LOG_ERROR(kTarget, "VM thread tick error: {}", e.to_string());
                    else
                        LOG_ERROR(kTarget, "VM thread tick error (dissolve done): {}", e.to_string());
                }
            }
        }
        command.reply.set_value();  // before the World lock goes
        return false;
    } catch (const std::exception& e) {
        utils::record_fault(kFaultPrefix, exception_cause(e, buffer));
    } catch (...) {
        utils::record_fault(kFaultPrefix, "unknown exception");
    }
    return true;
}

// The worker loop; returns when the channel is closed or after an unrecoverable error.
void vm_thread_main(WorkerState& st) {
    for (;;) {
        std::optional<VmCommand> command = st.channel->receive();
        if (!command) return;
        if (run_command(st, *command)) {
            // Later commands find the channel closed and return at once; this one is answered last,
            // so that its waiter sees the worker gone.
            st.channel->close_receiver();
            answer(*command);
            return;
        }
    }
}

// No exception leaves the thread, and the handlers allocate nothing: when the heap is full, a handler
// that allocated would throw again and end the process.
void* worker_entry(void* arg) noexcept {
    std::unique_ptr<WorkerState> st(static_cast<WorkerState*>(arg));
    pthread_setname_np(pthread_self(), "lumo-vm");
    char buffer[256];
    try {
        vm_thread_main(*st);
    } catch (const std::exception& e) {
        utils::record_fault(kFaultPrefix, exception_cause(e, buffer));
    } catch (...) {
        utils::record_fault(kFaultPrefix, "unknown exception");
    }
    st->channel->close_receiver();
    return nullptr;  // the state (World reference, parser, threads) is released here
}

}  // namespace

VoidResult run_vm_slice(ThreadManager& threads, World& world, const script::Parser& parser, uint64_t ms,
                        vm_runner::SaveOps* save_ops, const vm_runner::SliceLimits& limits) {
    // The handlers only note the cause (they must not allocate: the error may be that memory ran out);
    // the fault is recorded first, so that it is kept whatever the report after it meets.
    char buffer[256];
    std::string_view cause;
    try {
        return vm_runner::step(threads, world, parser, ms, save_ops, limits);
    } catch (const std::exception& e) {
        cause = exception_cause(e, buffer);
    } catch (...) {
        cause = "unknown exception";
    }
    utils::record_fault(kFaultPrefix, cause);
    report_panic(threads, world);
    return Error(ErrorKind::VmSliceFatal, fmt::format("VM slice failed: {}", cause));
}

Result<VmWorker> VmWorker::spawn(subsystem::SharedWorld world, script::Parser parser, ThreadManager threads,
                                 std::shared_ptr<vm_runner::SaveOps> save_ops, vm_runner::SliceLimits limits) {
    if (!limits.stop) limits.stop = &utils::script_stop_flag();
    auto channel = std::make_shared<CommandChannel>();
    auto* st = new WorkerState{channel,           std::move(world), std::move(parser), std::move(threads),
                               std::move(save_ops), limits};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete st;
        return Error("failed to spawn VM thread");
    }
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_entry, st);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete st;
        return Error("failed to spawn VM thread");
    }
    return VmWorker(std::move(channel), thread);
}

VmWorker::VmWorker(VmWorker&& other) noexcept
    : channel_(std::move(other.channel_)), thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

VmWorker& VmWorker::operator=(VmWorker&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

VmWorker::~VmWorker() { close(); }

void VmWorker::close() {
    if (channel_) channel_->close_senders();
    channel_.reset();
    if (!joinable_) return;
    joinable_ = false;
    // The worker never owns its own handle; should it ever, joining itself would deadlock.
    if (pthread_equal(thread_, pthread_self()) != 0) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

void VmWorker::send_and_wait(VmCommand::Kind kind, uint64_t ms) {
    if (!channel_) return;
    VmCommand command;
    command.kind = kind;
    command.ms = ms;
    std::future<void> done = command.reply.get_future();
    if (!channel_->send(std::move(command))) return;
    done.wait();  // ready when answered, or broken when the worker dropped the command
}

void VmWorker::tick(uint64_t ms) { send_and_wait(VmCommand::Kind::Tick, ms); }
void VmWorker::dissolve_done() { send_and_wait(VmCommand::Kind::DissolveDone, 0); }

bool VmWorker::alive() const { return channel_ && !channel_->receiver_gone(); }

}  // namespace lumo::vm_worker

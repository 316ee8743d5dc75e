#include "engine/vm_worker/vm_worker.h"

#include "engine/app/process.h"
#include "engine/utils/logger.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "engine/utils/forbidden.h"

namespace lumo::vm_worker {

namespace {
constexpr const char* kTarget = "lumo::vm_worker::native";
constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;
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

    // The receiver goes: queued commands are dropped (their waiters wake) and later sends fail.
    void close_receiver() {
        std::deque<VmCommand> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(queue_);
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
};

void report_panic(ThreadManager& threads, World& world, std::string_view what) {
    threads.summarize(world.thread_summaries);
    std::string context =
        subsystem::resources::thread_context_text(world.thread_summaries.find(world.current_thread));
    LOG_ERROR(kTarget, "lumo vm panic: current_thread={} {} recent_ops=[{}]", world.current_thread, context,
              world.format_recent_ops(8));
    app::process::record_fault(fmt::format("VM worker failed: {}", what));
}

// The worker loop; returns when the channel is closed or after an unrecoverable error.
void vm_thread_main(WorkerState& st) {
    for (;;) {
        std::optional<VmCommand> command = st.channel->receive();
        if (!command) return;
        bool fatal = false;
        {
            auto world = st.world->write();
            if (!world->vm_halt) {
                uint64_t ms = command->kind == VmCommand::Kind::Tick ? command->ms : 0;
                VoidResult r = run_vm_slice(st.threads, *world, st.parser, ms, st.save_ops.get());
                if (r.is_error()) {
                    const Error& e = r.error();
                    if (e.kind() == ErrorKind::VmSliceFatal) {
                        fatal = true;
                    } else if (e.kind() != ErrorKind::RepeatedContextError) {
                        if (command->kind == VmCommand::Kind::Tick)
                            LOG_ERROR(kTarget, "VM thread tick error: {}", e.to_string());
                        else
                            LOG_ERROR(kTarget, "VM thread tick error (dissolve done): {}", e.to_string());
                    }
                }
            }
            if (fatal) {
                // Later commands find the channel closed and return at once.
                st.channel->close_receiver();
            } else {
                command->reply.set_value();
            }
        }
        if (fatal) return;  // the unanswered reply breaks when the command goes
    }
}

void* worker_entry(void* arg) {
    std::unique_ptr<WorkerState> st(static_cast<WorkerState*>(arg));
    pthread_setname_np(pthread_self(), "lumo-vm");
    try {
        vm_thread_main(*st);
    } catch (const std::exception& e) {
        app::process::record_fault(fmt::format("VM worker failed: {}", e.what()));
        st->channel->close_receiver();
    } catch (...) {
        app::process::record_fault("VM worker failed: unknown exception");
        st->channel->close_receiver();
    }
    st->channel->close_receiver();
    return nullptr;  // the state (World reference, parser, threads) is released here
}

}  // namespace

VoidResult run_vm_slice(ThreadManager& threads, World& world, const script::Parser& parser, uint64_t ms,
                        vm_runner::SaveOps* save_ops) {
    try {
        return vm_runner::step(threads, world, parser, ms, save_ops);
    } catch (const std::exception& e) {
        report_panic(threads, world, e.what());
        return Error(ErrorKind::VmSliceFatal, std::string("VM slice failed: ") + e.what());
    } catch (...) {
        report_panic(threads, world, "unknown exception");
        return Error(ErrorKind::VmSliceFatal, "VM slice failed: unknown exception");
    }
}

Result<VmWorker> VmWorker::spawn(subsystem::SharedWorld world, script::Parser parser, ThreadManager threads,
                                 std::shared_ptr<vm_runner::SaveOps> save_ops) {
    auto channel = std::make_shared<CommandChannel>();
    auto* st = new WorkerState{channel, std::move(world), std::move(parser), std::move(threads), std::move(save_ops)};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete st;
        return Error("failed to spawn VM thread");
    }
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_entry, st);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete st;
        return Error("failed to spawn VM thread");
    }
    return VmWorker(std::move(channel));
}

VmWorker& VmWorker::operator=(VmWorker&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

VmWorker::~VmWorker() { close(); }

void VmWorker::close() {
    if (channel_) channel_->close_senders();
    channel_.reset();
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

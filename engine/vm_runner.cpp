#include "engine/vm_runner.h"

#include "engine/perf.h"
#include "engine/script/context.h"
#include "engine/script/memory_budget.h"
#include "engine/utils/logger.h"
#include "engine/utils/process_state.h"

#include <algorithm>
#include <optional>

#include "engine/utils/forbidden.h"

namespace lumo::vm_runner {

using script::Context;
using script::ExecOutcome;
using script::ExecStop;
using script::SliceBudget;
using script::VmRequest;
using script::VmRequestKind;
using subsystem::resources::kThreadCount;

namespace {

constexpr const char* kTarget = "lumo::vm_runner";
constexpr const char* kContextTarget = "lumo::script::context";

// The World as the instruction set sees it.
class WorldHooks final : public script::ExecHooks {
public:
    explicit WorldHooks(World& world) : world_(world) {}
    void record_op(uint32_t thread, uint64_t cursor, uint8_t opcode, const std::string* name) override {
        world_.push_recent_op(thread, cursor, opcode, name ? std::optional<std::string>(*name) : std::nullopt);
    }
    Result<script::Variant> call_syscall(const std::string& name, std::vector<script::Variant> args) override {
        return world_.call_syscall(name, std::move(args));
    }

private:
    World& world_;
};

// ---- requests

void apply_text_resume(ThreadManager& tm, uint32_t t) {
    if (t >= kThreadCount) return;
    Context& c = tm.context(t);
    if (c.state & script::CONTEXT_STATUS_TEXT) {
        c.state &= ~script::CONTEXT_STATUS_TEXT;
        c.state |= script::CONTEXT_STATUS_RUNNING;
    }
}

// Drops the thread's queued text requests and frees the text slots it waits on (0: every one).
void thread_end_cleanup(World& world, uint32_t t) {
    subsystem::resources::drop_thread_requests(world.requests, t);
    for (auto& slot : world.motion_manager.text_manager.slots) {
        if (t == 0 || slot.notify_thread == t) {
            slot.notify_thread.reset();
            slot.notify_pending = false;
        }
    }
}

// Applies one request while thread n runs; returns whether it ends n's slice.
bool apply_request(ThreadManager& tm, World& world, uint32_t n, const VmRequest& r) {
    using namespace script;
    Context& cur = tm.context(n);
    switch (r.kind) {
        case VmRequestKind::Start:
            if (r.a < kThreadCount) {
                thread_end_cleanup(world, r.a);
                tm.thread_start(r.a, static_cast<uint32_t>(r.b));
            }
            return false;
        case VmRequestKind::Wait:
            cur.should_break = true;
            cur.wait_ms = r.a;
            cur.state = (cur.state & 0x1C) | CONTEXT_STATUS_WAIT;
            return true;
        case VmRequestKind::DissolveWait:
            cur.should_break = true;
            cur.state = (cur.state & 0x0E) | CONTEXT_STATUS_DISSOLVE_WAIT;
            return true;
        case VmRequestKind::Sleep:
            cur.should_break = true;
            cur.sleep_ms = r.a;
            cur.state = (cur.state & 0x1A) | CONTEXT_STATUS_SLEEP;
            return true;
        case VmRequestKind::Raise:
            // Compares the wait counter (not the sleep counter) of every sleeping thread.
            for (Context& c : tm.contexts) {
                if ((c.state & CONTEXT_STATUS_SLEEP) && c.wait_ms == r.a)
                    c.state = (c.state & 0x1A) | CONTEXT_STATUS_RUNNING;
            }
            return true;
        case VmRequestKind::Next:
            cur.should_break = true;
            return true;
        case VmRequestKind::TextWait:
            if (r.a < kThreadCount) {
                Context& c = tm.context(r.a);
                c.state = (c.state & ~CONTEXT_STATUS_RUNNING) | CONTEXT_STATUS_TEXT;
            }
            return true;
        case VmRequestKind::TextResume:
            apply_text_resume(tm, r.a);
            return false;
        case VmRequestKind::Exit: {
            uint32_t target = r.a != 0 ? static_cast<uint32_t>(r.b) : n;
            if (target < kThreadCount) {
                thread_end_cleanup(world, target);
                tm.thread_exit(target);
            }
            return true;
        }
        case VmRequestKind::Break:
            cur.should_break = true;
            tm.break_flag = 1;
            return true;
    }
    return false;
}

void apply_queue(ThreadManager& tm, World& world, uint32_t n) {
    bool ends_slice = false;
    while (!world.requests.empty()) {
        VmRequest r = world.requests.front();
        world.requests.pop_front();
        ends_slice |= apply_request(tm, world, n, r);
    }
    if (ends_slice) tm.context(n).should_break = true;
}

// ---- save capture and load

void capture_if_requested(ThreadManager& tm, World& world, SaveOps* ops) {
    auto& sm = world.save_manager;
    if (!sm.capture_wanted() || !ops) return;
    perf::PerfScope timed(perf::kSaveCaptureCounter);
    sm.prepared_snapshot = std::make_unique<subsystem::SaveStateSnapshotV1>(ops->capture_save_state(world, tm));
}

void load_slot(ThreadManager& tm, World& world, uint32_t slot, SaveOps* ops) {
    if (!ops) {
        LOG_ERROR(kTarget, "load: failed to read save slot {}: {}", slot, "no storage for saves");
        return;
    }
    auto file = ops->read_slot_file(world, slot);
    if (file.is_error()) {
        LOG_ERROR(kTarget, "load: failed to read save slot {}: {}", slot, file.error().to_string());
        return;
    }
    std::vector<uint8_t> bytes = file.release_value();
    // A header that does not parse is logged and the state loaded all the same, with the previous header
    // fields kept; a parsed header is applied with its state or not at all (a state refused changes
    // nothing).
    const bool header_ok = [&] {
        auto header = subsystem::resources::parse_save_header(bytes, world.code_page);
        if (header.ok()) return true;
        LOG_ERROR(kTarget, "load: failed to parse save header for slot {}: {}", slot, header.error().to_string());
        return false;
    }();
    auto snapshot = ops->deserialize_save_state_snapshot(bytes);
    if (snapshot.is_error()) {
        LOG_ERROR(kTarget, "load: failed to decode state chunk for slot {}: {}", slot, snapshot.error().to_string());
        return;
    }
    if (!snapshot.value()) {
        LOG_WARN(kTarget, "load: no state chunk found in slot {} (nothing loaded)", slot);
        return;
    }
    if (auto r = ops->apply_save_state(*snapshot.value(), world, tm); r.is_error()) {
        LOG_ERROR(kTarget, "load: apply SaveStateSnapshotV1 failed: {}", r.error().to_string());
        return;
    }
    tm.runs.fill({});
    if (header_ok) {
        if (auto r = ops->apply_loaded_header(world, slot, world.code_page, bytes); r.is_error())
            LOG_ERROR(kTarget, "load: failed to apply save header for slot {}: {}", slot, r.error().to_string());
    }
    ops->adopt_loaded_save(world, std::move(bytes));
}

// ---- reports

void report_unknown_opcode(const Context& c, World& world, uint8_t opcode) {
    std::string text = fmt::format(
        "lumo unknown opcode: opcode={:#x} current_thread={} cursor={:#08x} start_addr={:#08x} state={} "
        "cur_stack_pos={} cur_stack_base={} recent_ops=[{}]",
        opcode, c.id, c.cursor, c.start_addr, script::format_thread_state(c.state), c.cur_stack_pos,
        c.cur_stack_base, world.format_recent_ops(8));
    LOG_ERROR(kContextTarget, "{}", text);
    utils::record_fault(std::move(text));
}

// Logs the context error unless it repeats the last one reported for the thread; returns whether it
// was logged.
bool report_context_error(ThreadManager& tm, const Context& c, World& world, const Error& error) {
    std::string message = error.to_string();
    auto& last = tm.last_errors[c.id];
    if (last && last->cursor == c.cursor && last->message == message) {
        ++last->repeats;
        return false;
    }
    if (last && last->repeats > 0) {
        LOG_ERROR(kTarget, "lumo vm context error repeated {} more times: thread={} cursor={:#x} error={}",
                  last->repeats, last->thread, last->cursor, last->message);
    }
    LOG_ERROR(kTarget,
              "lumo vm context error: current_thread={} cursor={:#x} start_addr={:#x} state={} cur_stack_pos={} "
              "cur_stack_base={} recent_ops=[{}] error={}",
              world.current_thread, c.cursor, c.start_addr, script::format_thread_state(c.state), c.cur_stack_pos,
              c.cur_stack_base, world.format_recent_ops(8), message);
    last = ThreadManager::ReportedError{c.id, c.cursor, std::move(message), 0};
    return true;
}

// Ends the run of reported repeats of a thread whose slice went without error.
void close_repeats(ThreadManager& tm, uint32_t n) {
    auto& last = tm.last_errors[n];
    if (!last) return;
    if (last->repeats > 0) {
        LOG_ERROR(kTarget, "lumo vm context error repeated {} more times: thread={} cursor={:#x} error={}",
                  last->repeats, last->thread, last->cursor, last->message);
    }
    last.reset();
}

// A thread that ran its calls and jumps without a syscall or a yield is stopped, so that it does not
// take every later slice too: its context becomes free (state 0), its text requests and slot waits go.
// Unlike a thread's own end, a stopped thread 0 leaves the other threads running. The host hears of it:
// as the session's last error, or as the script's fault when thread 0 stopped or no script thread is
// left (the game cannot go on), unless the game is exiting. Returns whether the script was faulted.
bool stop_runaway_thread(ThreadManager& tm, World& world, uint32_t n, const Error& error) {
    const Context& c = tm.context(n);
    std::string text = fmt::format("script thread {} stopped at {:#x}: {}", n, c.cursor, error.to_string());
    LOG_ERROR(kTarget, "{} recent_ops=[{}]", text, world.format_recent_ops(8));
    std::erase_if(world.requests, [&](const VmRequest& r) { return r.is_text_request() && r.a == n; });
    for (auto& slot : world.motion_manager.text_manager.slots) {
        if (slot.notify_thread == n) {
            slot.notify_thread.reset();
            slot.notify_pending = false;
        }
    }
    tm.contexts[n] = Context(0, n);
    tm.contexts[n].should_break = true;
    tm.runs[n] = {};
    const bool none_left =
        std::all_of(tm.contexts.begin(), tm.contexts.end(), [](const Context& t) { return t.state == 0; });
    if ((n == 0 || none_left) && !world.exit_pending) {
        utils::record_fault(text);
        tm.stopped_by_fault = true;
        return true;
    }
    utils::record_script_stop(text);
    return false;
}

// A thread's turn ran past the time bound: it stays runnable and goes on from its cursor in the next
// step. Said once per run without yielding.
void report_pause(ThreadManager& tm, uint32_t n, std::chrono::steady_clock::duration ran) {
    auto& run = tm.runs[n];
    if (run.pause_logged) return;
    run.pause_logged = true;
    LOG_WARN(kTarget, "script thread {} paused at {:#x}: it ran for {} ms without yielding; it goes on in the next step",
             n, tm.context(n).cursor, std::chrono::duration_cast<std::chrono::milliseconds>(ran).count());
}

// An instruction would take script memory past its budget: the script is faulted (the session ends
// with the message, as after an unknown opcode).
void report_memory_fault(ThreadManager& tm, const Context& c, World& world, const Error& error) {
    std::string text = fmt::format("{} (script thread {} at {:#x})", error.to_string(), c.id, c.cursor);
    LOG_ERROR(kTarget, "lumo vm fault: {} recent_ops=[{}]", text, world.format_recent_ops(8));
    utils::record_fault(std::move(text));
    tm.stopped_by_fault = true;
}

// How a thread's run ended, for the pass over the threads.
enum class RunEnd : uint8_t {
    Done,     // yielded, waits, ended, paused or stopped
    Failed,   // an instruction failed (`error`); the thread goes on in the next slice
    EndPass,  // no further thread runs in this slice (the stop flag, a fault)
};

using TimePoint = std::chrono::steady_clock::time_point;

// Runs thread n until its turn ends. The turn lasts until the slice's deadline, and at least the late
// turn's time.
RunEnd run_thread(ThreadManager& tm, World& world, const script::Parser& parser, uint32_t n,
                  const SliceLimits& limits, TimePoint slice_deadline, Error& error) {
    tm.current_id = n;
    world.current_thread = n;
    tm.context(n).should_break = false;
    WorldHooks hooks(world);
    auto& run = tm.runs[n];
    SliceBudget budget;
    budget.jumps = limits.jumps;
    budget.stop = limits.stop;
    budget.clock = limits.clock;
    const TimePoint started = limits.clock();
    TimePoint syscall_deadline = TimePoint::max();
    if (limits.time.count() > 0) {
        budget.deadline = std::max(slice_deadline, started + limits.late_turn);
        syscall_deadline = std::max(slice_deadline - limits.time + std::max(limits.straight_run, limits.time),
                                    budget.deadline);
    }
    // Requests left in the queue (by a thread that ended) apply after this thread's first instruction.
    bool single_step = !world.requests.empty();
    while (!tm.context(n).should_break) {
        Context& c = tm.context(n);
        budget.jumps_left = limits.jumps - std::min(run.jumps, limits.jumps);
        ExecOutcome o = script::run_instructions(c, parser, hooks, single_step, &budget, tm.literals.get());
        run.jumps = limits.jumps - budget.jumps_left;
        single_step = false;
        switch (o.stop) {
            case ExecStop::Exit:
                thread_end_cleanup(world, n);
                tm.thread_exit(n);
                return RunEnd::Done;
            case ExecStop::UnknownOpcode:
                report_unknown_opcode(c, world, o.opcode);
                tm.stopped_by_fault = true;
                return RunEnd::EndPass;
            case ExecStop::MemoryBudget:
                report_memory_fault(tm, c, world, o.error);
                return RunEnd::EndPass;
            case ExecStop::Paused:
                report_pause(tm, n, limits.clock() - started);
                return RunEnd::Done;
            case ExecStop::JumpLimit:
                return stop_runaway_thread(tm, world, n, o.error) ? RunEnd::EndPass : RunEnd::Done;
            case ExecStop::Stopped: return RunEnd::EndPass;
            case ExecStop::Failed: {
                tm.summarize(world.thread_summaries);
                if (report_context_error(tm, c, world, o.error)) {
                    error = std::move(o.error);
                } else {
                    error = Error(ErrorKind::RepeatedContextError, o.error.to_string());
                }
                return RunEnd::Failed;
            }
            case ExecStop::Yield:
                if (o.syscall) run.jumps = 0;
                apply_queue(tm, world, n);
                // A syscall's return is a point to pause at once a straight run of syscalls has gone on
                // for long; calls and jumps pause at the slice's time.
                if (!tm.context(n).should_break && syscall_deadline != TimePoint::max()) {
                    const TimePoint now = limits.clock();
                    if (now >= syscall_deadline) {
                        report_pause(tm, n, now - started);
                        return RunEnd::Done;
                    }
                    // Past the slice's time the thread's next call or jump pauses it.
                    budget.look_first = now >= budget.deadline;
                }
                break;
        }
    }
    // The thread yielded (or was ended or restarted): its next run starts afresh.
    tm.runs[n] = {};
    return RunEnd::Done;
}

bool stop_raised(const SliceLimits& limits) { return limits.stop && limits.stop->load(std::memory_order_relaxed); }

}  // namespace

VoidResult step(ThreadManager& tm, World& world, const script::Parser& parser, uint64_t delta_ms, SaveOps* save_ops,
                const SliceLimits& limits) {
    using namespace script;
    if (tm.stopped_by_fault || stop_raised(limits)) return {};
    // The slice's charges of script memory go to the count's process-wide slot (no thread-local use).
    const ScriptMemorySlot memory_slot;

    // Text resumes queued since the last slice apply first; everything else stays queued in order.
    for (auto it = world.requests.begin(); it != world.requests.end();) {
        if (it->kind == VmRequestKind::TextResume) {
            apply_text_resume(tm, it->a);
            it = world.requests.erase(it);
        } else {
            ++it;
        }
    }

    // A save requested before the slice captures the state the frame saw.
    capture_if_requested(tm, world, save_ops);

    // A pending load replaces the state: no thread runs in a step that loads.
    if (world.save_manager.load_requested) {
        world.save_manager.load_requested = false;
        load_slot(tm, world, static_cast<uint32_t>(world.save_manager.load_slot), save_ops);
        tm.summarize(world.thread_summaries);
        return {};
    }

    // Every thread in id order: its waits count down, then it runs if it can.
    auto dissolve = world.motion_manager.dissolve.type;
    bool dissolve_idle = dissolve == subsystem::resources::motion_manager::DissolveType::None ||
                         dissolve == subsystem::resources::motion_manager::DissolveType::Static;
    const TimePoint deadline = limits.time.count() > 0 ? limits.clock() + limits.time : TimePoint::max();
    std::optional<Error> first_error;
    uint32_t ran = 0;     // a bit per thread that ran in this slice
    uint32_t failed = 0;  // and per thread whose instruction failed
    for (uint32_t n = 0; n < kThreadCount; ++n) {
        Context& c = tm.context(n);
        if (c.state & CONTEXT_STATUS_WAIT) {
            if (c.wait_ms > delta_ms) {
                c.wait_ms -= delta_ms;
            } else {
                c.wait_ms = 0;
                c.state = (c.state & ~CONTEXT_STATUS_WAIT) | CONTEXT_STATUS_RUNNING;
            }
        }
        if (c.state & CONTEXT_STATUS_SLEEP) {
            if (c.sleep_ms > delta_ms) {
                c.sleep_ms -= delta_ms;
            } else {
                c.sleep_ms = 0;
                c.state = (c.state & ~CONTEXT_STATUS_SLEEP) | CONTEXT_STATUS_RUNNING;
            }
        }
        if (dissolve_idle && (c.state & CONTEXT_STATUS_DISSOLVE_WAIT))
            c.state = (c.state & ~CONTEXT_STATUS_DISSOLVE_WAIT) | CONTEXT_STATUS_RUNNING;
        if (!c.runnable()) continue;
        Error error;
        ran |= uint32_t{1} << n;
        const RunEnd end = run_thread(tm, world, parser, n, limits, deadline, error);
        if (end == RunEnd::Failed) {
            failed |= uint32_t{1} << n;
            // The first error logged in the slice is the one returned; repeats only when all repeat.
            if (!first_error || (first_error->kind() == ErrorKind::RepeatedContextError &&
                                 error.kind() != ErrorKind::RepeatedContextError))
                first_error = std::move(error);
        }
        if (end == RunEnd::EndPass) break;
    }
    if (tm.stopped_by_fault || stop_raised(limits)) {
        tm.summarize(world.thread_summaries);
        return {};
    }

    // An exit request completes once its thread has ended.
    if (world.exit_pending && world.exit_thread < kThreadCount && tm.context(world.exit_thread).state == 0)
        world.exit_thread_done = true;

    // A save requested during the slice captures the state the slice left; the summaries follow.
    capture_if_requested(tm, world, save_ops);
    tm.summarize(world.thread_summaries);

    // A thread that ran without error ends its run of repeated errors.
    for (uint32_t n = 0; n < kThreadCount; ++n) {
        if ((ran & ~failed) & (uint32_t{1} << n)) close_repeats(tm, n);
    }
    if (first_error) return std::move(*first_error);
    return {};
}

}  // namespace lumo::vm_runner

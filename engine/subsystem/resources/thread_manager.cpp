/*
 * Keeps script threads in fixed slots whose index equals the thread id. Starting or ending a
 * thread overwrites its whole context and clears its run counters, and doing so to thread 0 resets
 * every slot. Summaries are built from the contexts alone, by copying registers and following the
 * saved call frames. Stored error reports, literals and the fault flag survive both starts and
 * exits.
 */
#include "engine/subsystem/resources/thread_manager.h"

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

using script::Context;

std::string thread_context_text(const ThreadSummary* s) {
    if (!s) return "context=unavailable";
    return fmt::format("cursor={:#x} start_addr={:#x} state={:#x} cur_stack_pos={} cur_stack_base={}", s->cursor,
                       s->start_addr, s->state, s->cur_stack_pos, s->cur_stack_base);
}

ThreadManager::ThreadManager() {
    contexts.reserve(kThreadCount);
    for (uint32_t i = 0; i < kThreadCount; ++i) contexts.emplace_back(0, i);
}

namespace {
Context stopped_context(uint32_t id) {
    Context c(0, id);
    c.should_break = true;
    return c;
}
}  // namespace

void ThreadManager::thread_start(uint32_t id, uint32_t start_addr) {
    if (id >= kThreadCount) return;
    // This reset must come first: it overwrites slot 0 too, which the lines below then set
    // running.
    if (id == 0) {
        break_flag = 0;
        for (uint32_t i = 0; i < kThreadCount; ++i) contexts[i] = stopped_context(i);
        runs.fill({});
    }
    contexts[id] = Context(start_addr, id);
    runs[id] = {};
    contexts[id].state = script::CONTEXT_STATUS_RUNNING;
}

void ThreadManager::thread_exit(uint32_t id) {
    if (id >= kThreadCount) return;
    if (id == 0) {
        for (uint32_t i = 0; i < kThreadCount; ++i) contexts[i] = stopped_context(i);
        runs.fill({});
        break_flag = 1;
        return;
    }
    contexts[id] = stopped_context(id);
    runs[id] = {};
}

ThreadSummary ThreadManager::summarize_context(const Context& ctx) {
    ThreadSummary s;
    s.wait_ms = ctx.wait_ms;
    s.sleep_ms = ctx.sleep_ms;
    s.cursor = ctx.cursor;
    s.cur_stack_pos = ctx.cur_stack_pos;
    s.cur_stack_base = ctx.cur_stack_base;
    s.index = ctx.id;
    s.state = ctx.state;
    s.start_addr = ctx.start_addr;
    s.should_exit = ctx.should_exit ? 1 : 0;
    s.should_break = ctx.should_break ? 1 : 0;
    if (ctx.state != 0) {
        // A base is one past the slot of its saved frame, and 0 ends the chain. With base 5,
        // stack[4] is read; if that frame's stack_base is 2, stack[1] comes next.
        uint64_t b = ctx.cur_stack_base;
        while (s.return_addrs.size() < kMaxSummaryReturnAddrs && b != 0 && b <= script::kStackSlots) {
            const script::SavedStackInfo* frame = ctx.stack[b - 1].as_frame();
            if (!frame || frame->return_addr == script::kEntryReturnAddr) break;
            s.return_addrs.push_back(frame->return_addr);
            // Bases must strictly fall, so a looping chain ends here, with this frame's address
            // already recorded.
            if (frame->stack_base >= b) break;
            b = frame->stack_base;
        }
    }
    return s;
}

void ThreadManager::summarize(ThreadSummaries& out) const {
    out.current_thread = current_id;
    out.threads.clear();
    out.threads.reserve(contexts.size());
    for (const auto& ctx : contexts) out.threads.push_back(summarize_context(ctx));
    ++out.refresh_count;
}

}  // namespace lumo::subsystem::resources

// The 32 script thread contexts, owned by the VM worker, and the summaries of their registers that
// the manager publishes into the World after every VM step.
#pragma once

#include "engine/script/context.h"
#include "engine/script/vm_request.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {

inline constexpr uint32_t kThreadCount = 32;
inline constexpr size_t kMaxSummaryReturnAddrs = 32;

// A plain copy of one thread's registers.
struct ThreadSummary {
    // Return addresses of the active calls, innermost first (at most 32; empty for state 0).
    std::vector<uint64_t> return_addrs;
    uint64_t wait_ms = 0;
    uint64_t sleep_ms = 0;
    uint64_t cursor = 0;
    uint64_t cur_stack_pos = 0;
    uint64_t cur_stack_base = 0;
    uint32_t index = 0;
    uint32_t state = 0;
    uint32_t start_addr = 0;
    uint8_t should_exit = 0;
    uint8_t should_break = 0;

    bool operator==(const ThreadSummary&) const = default;
};

// The summary block the World holds: one summary per thread in id order, a refresh counter and the
// thread manager's current id.
struct ThreadSummaries {
    std::vector<ThreadSummary> threads;
    uint64_t refresh_count = 0;
    uint32_t current_thread = 0;

    // The summary of thread `index`, or nullptr when there is none (before the first refresh).
    const ThreadSummary* find(uint32_t index) const {
        for (const auto& s : threads)
            if (s.index == index) return &s;
        return nullptr;
    }
};

// The context text of the VM reports: "cursor=0x10 start_addr=0x4 state=0x1 cur_stack_pos=2
// cur_stack_base=1", or "context=unavailable" for a null summary.
std::string thread_context_text(const ThreadSummary* summary);

class ThreadManager {
public:
    // 32 fresh contexts (start address 0, ids 0..31, state 0); current id 0; break flag clear.
    ThreadManager();

    std::vector<script::Context> contexts;
    uint32_t current_id = 0;
    uint8_t break_flag = 0;

    // ---- run-time state of the VM step, not saved with the contexts
    // Set when a fault (an unknown opcode, the script memory budget) stopped the script: no later step
    // runs a thread.
    bool stopped_by_fault = false;
    // The last context error reported per thread: a repeat on the same cursor with the same message is
    // counted instead of logged (a thread whose failing instruction does not move its cursor fails
    // every slice).
    struct ReportedError {
        uint32_t thread = 0;
        uint64_t cursor = 0;
        std::string message;
        uint64_t repeats = 0;
    };
    std::array<std::optional<ReportedError>, kThreadCount> last_errors;
    // How each thread's run since its last yield stands. A start or an end of the thread clears it, and
    // so does a load (a loaded thread starts its run afresh).
    struct Run {
        uint64_t jumps = 0;         // calls and jumps since its last syscall or yield
        bool pause_logged = false;  // paused by the time bound since its last yield, and logged
    };
    std::array<Run, kThreadCount> runs{};
    // The literals the threads' runs have decoded from the script.
    std::shared_ptr<script::LiteralCache> literals = script::make_literal_cache();

    script::Context& context(uint32_t id) { return contexts[id]; }
    const script::Context& context(uint32_t id) const { return contexts[id]; }

    // id > 0: that context restarts at the address, running. id 0: every thread is reset (state 0,
    // should_break set), the break flag cleared, then thread 0 starts at the address. Ids above 31 are
    // ignored.
    void thread_start(uint32_t id, uint32_t start_addr);
    // id > 0: that context becomes fresh, state 0, should_break set. id 0: every thread does, and the
    // break flag is set. Ids above 31 are ignored.
    void thread_exit(uint32_t id);

    // Refreshes the World's summary block from the contexts.
    void summarize(ThreadSummaries& out) const;
    static ThreadSummary summarize_context(const script::Context& ctx);
};

// Removes every TextWait/TextResume request naming `thread_id` (with 0, every one of those two kinds)
// from a request queue (any sequence container of VmRequest); the other requests keep their order.
template <typename Queue>
void drop_thread_requests(Queue& queue, uint32_t thread_id) {
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const script::VmRequest& r) {
                                   return r.is_text_request() && (thread_id == 0 || r.a == thread_id);
                               }),
                queue.end());
}

}  // namespace lumo::subsystem::resources

#include "engine/script/memory_budget.h"

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace memory_detail {
namespace {
// A thread's charges not yet posted to g_script_bytes; posted when the thread ends.
struct Unposted {
    int64_t bytes = 0;
    Unposted() noexcept = default;
    Unposted(const Unposted&) = delete;
    Unposted& operator=(const Unposted&) = delete;
    ~Unposted() {
        if (bytes != 0) g_script_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
};
thread_local Unposted t_unposted;
}  // namespace

void charge_thread_local(int64_t bytes) noexcept {
    int64_t& local = t_unposted.bytes;
    local += bytes;
    if (local > kLocalSlack || local < -kLocalSlack) [[unlikely]] {
        g_script_bytes.fetch_add(local, std::memory_order_relaxed);
        local = 0;
    }
}

int64_t thread_local_unposted() noexcept { return t_unposted.bytes; }
}  // namespace memory_detail

ScriptMemorySlot::ScriptMemorySlot() noexcept {
    using namespace memory_detail;
    const void* expected = nullptr;
    held_ = g_slot_owner.compare_exchange_strong(expected, this_thread_pointer(), std::memory_order_acquire,
                                                 std::memory_order_relaxed);
    if (!held_) return;
    g_slot_unposted = t_unposted.bytes;
    t_unposted.bytes = 0;
}

ScriptMemorySlot::~ScriptMemorySlot() {
    using namespace memory_detail;
    if (!held_) return;
    t_unposted.bytes = g_slot_unposted;
    g_slot_unposted = 0;
    g_slot_owner.store(nullptr, std::memory_order_release);
}

void set_script_memory_budget(uint64_t bytes) noexcept {
    memory_detail::g_script_budget.store(bytes == 0 ? kDefaultScriptMemoryBudget : bytes, std::memory_order_relaxed);
}

std::string memory_budget_message(uint64_t more) {
    const uint64_t budget = script_memory_budget();
    // Budgets below a mebibyte (tests) are given in bytes.
    const std::string size = budget % (uint64_t{1} << 20) == 0 ? fmt::format("{} MiB", budget >> 20)
                                                                : fmt::format("{} bytes", budget);
    return fmt::format("script memory budget of {} exceeded: the script holds {} bytes and needs {} more", size,
                       script_memory_in_use(), more);
}

}  // namespace lumo::script

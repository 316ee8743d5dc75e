#include "engine/script/memory_budget.h"

#include <fmt/format.h>

#include <new>

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace memory_detail {
namespace {
// Adds a thread's unposted charges to the posted count and takes them from the room.
void post(int64_t bytes) noexcept {
    g_count.posted.fetch_add(bytes, std::memory_order_relaxed);
    g_count.room.fetch_sub(bytes, std::memory_order_relaxed);
}

// A thread's charges not yet posted; posted when the thread ends.
struct Unposted {
    int64_t bytes = 0;
    Unposted() noexcept = default;
    Unposted(const Unposted&) = delete;
    Unposted& operator=(const Unposted&) = delete;
    ~Unposted() {
        if (bytes != 0) post(bytes);
    }
};
thread_local Unposted t_unposted;

// The budget's share of the room: budgets past any real memory count as a quarter of int64's range, so
// that the room never overflows.
int64_t room_of(uint64_t budget) noexcept {
    constexpr uint64_t kMost = uint64_t{INT64_MAX} / 4;
    return static_cast<int64_t>(budget < kMost ? budget : kMost);
}
}  // namespace

void post_slot() noexcept {
    post(g_count.slot_unposted);
    g_count.slot_unposted = 0;
}

void charge_thread_local(int64_t bytes) noexcept {
    int64_t& local = t_unposted.bytes;
    local += bytes;
    if (local > kLocalSlack || local < -kLocalSlack) [[unlikely]] {
        post(local);
        local = 0;
    }
}

int64_t thread_local_unposted() noexcept { return t_unposted.bytes; }
}  // namespace memory_detail

ScriptMemorySlot::ScriptMemorySlot() noexcept {
    using namespace memory_detail;
    const void* expected = nullptr;
    held_ = g_count.slot_owner.compare_exchange_strong(expected, this_thread_pointer(), std::memory_order_acquire,
                                                       std::memory_order_relaxed);
    if (!held_) return;
    g_count.slot_unposted = t_unposted.bytes;
    t_unposted.bytes = 0;
}

ScriptMemorySlot::~ScriptMemorySlot() {
    using namespace memory_detail;
    if (!held_) return;
    // The kept text records are freed, and their charge goes back with them.
    while (void* record = take_kept_text_record()) {
        ::operator delete(record, static_cast<size_t>(kTextRecordBytes));
        g_count.slot_unposted -= kTextRecordBytes;
    }
    t_unposted.bytes = g_count.slot_unposted;
    g_count.slot_unposted = 0;
    g_count.slot_owner.store(nullptr, std::memory_order_release);
}

void set_script_memory_budget(uint64_t bytes) noexcept {
    using namespace memory_detail;
    const uint64_t budget = bytes == 0 ? kDefaultScriptMemoryBudget : bytes;
    // Each change moves the room by its own difference, so that changes made at once add up.
    const uint64_t before = g_count.budget.exchange(budget, std::memory_order_relaxed);
    g_count.room.fetch_add(room_of(budget) - room_of(before), std::memory_order_relaxed);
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

// The script's memory budget: the bytes held by script values (the texts of strings and the
// structures of tables) are counted for the whole process, which runs one game at a time. Values
// charge what they allocate when they allocate it and give it back when they are freed, on whichever
// thread that happens; the interpreter asks `memory_fits` before an instruction allocates and fails
// the instruction when the allocation would take the count past the budget, so a script that keeps
// growing its tables or texts ends with a clear fault instead of taking the process's memory.
//
// The budget (default kDefaultScriptMemoryBudget) is a process setting; tests and the engine's
// configuration may lower it. Each thread adds what it charges and gives back to a count of its own and
// posts that to the shared count once it passes kLocalSlack either way (and when the thread ends), so
// a text made and freed in a loop costs no atomic operation; the shared count is off by at most
// kLocalSlack per thread, which a budget of hundreds of mebibytes does not notice. A thread reading the
// count sees its own unposted part too, so one thread's count is exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lumo::script {

// 384 MiB: a game's script holds a few megabytes at most (tables of flags and names, the texts of a
// few screens), while a phone that gives an app 512 MiB to 1 GiB still survives this much.
inline constexpr uint64_t kDefaultScriptMemoryBudget = uint64_t{384} << 20;

inline constexpr int64_t kLocalSlack = int64_t{64} << 10;

namespace memory_detail {
inline std::atomic<int64_t> g_script_bytes{0};
inline std::atomic<uint64_t> g_script_budget{kDefaultScriptMemoryBudget};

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
inline thread_local Unposted t_unposted;
}  // namespace memory_detail

// Adds `bytes` (negative: gives back) to the count of script memory.
inline void charge_script_memory(int64_t bytes) noexcept {
    int64_t& local = memory_detail::t_unposted.bytes;
    local += bytes;
    if (local > kLocalSlack || local < -kLocalSlack) [[unlikely]] {
        memory_detail::g_script_bytes.fetch_add(local, std::memory_order_relaxed);
        local = 0;
    }
}

// The bytes script values hold now: all threads' posted counts and this thread's unposted part.
inline uint64_t script_memory_in_use() noexcept {
    const int64_t n =
        memory_detail::g_script_bytes.load(std::memory_order_relaxed) + memory_detail::t_unposted.bytes;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

inline uint64_t script_memory_budget() noexcept {
    return memory_detail::g_script_budget.load(std::memory_order_relaxed);
}

// Sets the budget in bytes (0 restores the default).
void set_script_memory_budget(uint64_t bytes) noexcept;

// Whether `more` bytes fit in the budget beside what is held now.
inline bool memory_fits(uint64_t more) noexcept {
    const uint64_t budget = script_memory_budget();
    const uint64_t used = script_memory_in_use();
    return used <= budget && more <= budget - used;
}

// "script memory budget of 384 MiB exceeded: the script holds 402653184 bytes and needs 1048576 more"
std::string memory_budget_message(uint64_t more);

// Bytes a text of `length` bytes takes beyond its shared record: nothing while the characters fit
// the string object itself, else the characters and their terminator.
inline constexpr uint64_t kInlineTextBytes = 15;
inline uint64_t text_heap_bytes(uint64_t length) noexcept { return length > kInlineTextBytes ? length + 1 : 0; }

}  // namespace lumo::script

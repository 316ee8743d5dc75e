// The script's memory budget: the bytes held by script values (the texts of strings and the
// structures of tables) are counted for the whole process, which runs one game at a time. Values
// charge what they allocate when they allocate it and give it back when they are freed, on whichever
// thread that happens; the interpreter asks `memory_fits` before an instruction allocates and fails
// the instruction when the allocation would take the count past the budget, so a script that keeps
// growing its tables or texts ends with a clear fault instead of taking the process's memory. (The
// fused step that adds a literal to a text, at most a mebibyte, looks at the count right after making
// the text and gives it back at once when it does not fit.)
//
// The budget (default kDefaultScriptMemoryBudget) is a process setting; tests and the engine's
// configuration may lower it. Each thread adds what it charges and gives back to a count of its own and
// posts that to the shared count once it passes kLocalSlack either way (and when it lets the count go),
// so a text made and freed in a loop costs no atomic operation; the shared count is off by at most
// kLocalSlack per thread, which a budget of hundreds of mebibytes does not notice. A thread reading the
// count sees its own unposted part too, so one thread's count is exact.
//
// The thread that runs a VM slice holds its count in a process-wide slot for the slice
// (ScriptMemorySlot, taken by vm_runner::step): the interpreter's charges then cost a compare with the
// thread pointer and an add, where a thread-local variable of a shared library (the plug-in) costs a
// call into the dynamic linker at every use. Every other thread, and a second VM thread while one
// holds the slot, keeps its count in a thread-local variable that is posted when the thread ends.
// Beside the posted count the count keeps what the budget leaves of it (the room), moved by every
// post and every change of the budget, so that the interpreter, which knows once per run that it
// holds the slot, checks an allocation with an add and a compare, and charges the texts it makes
// itself without the look at the thread (add_slot_memory).
//
// The slot's holder also keeps the records of a few texts it frees (their memory only, still counted)
// to make its next texts in: a script that builds a text in a loop then frees and makes one record per
// pass without the allocator and without moving the count for it. Every reader of the slot's count
// takes the kept records off, so the count stays exact (another thread's view of the shared count may
// hold them, within the slack); the holder frees them when it lets the slot go.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace lumo::script {

// 384 MiB: a game's script holds a few megabytes at most (tables of flags and names, the texts of a
// few screens), while a phone that gives an app 512 MiB to 1 GiB still survives this much.
inline constexpr uint64_t kDefaultScriptMemoryBudget = uint64_t{384} << 20;

inline constexpr int64_t kLocalSlack = int64_t{64} << 10;

// The bytes of a text's record: its count of references, the note of its charge and the string object
// (the text's type checks it). The slot's holder keeps at most kMostKeptTextRecords freed ones.
inline constexpr int64_t kTextRecordBytes = 8 + sizeof(std::string);
inline constexpr int64_t kMostKeptTextRecords = 16;

namespace memory_detail {
// The shared state of the count, one object so that the plug-in reaches every field from one address.
struct Count {
    // The thread holding the slot (its thread pointer; null: none) and its unposted charges, touched
    // only by that thread.
    std::atomic<const void*> slot_owner{nullptr};
    int64_t slot_unposted = 0;
    // The records of freed texts the holder keeps (a list through their first word) and their bytes,
    // which stay in slot_unposted: the slot's part of the count is slot_unposted less slot_kept_bytes.
    void* slot_kept_texts = nullptr;
    int64_t slot_kept_bytes = 0;
    // What the threads have posted, and what the budget leaves beside it (the budget less the posted
    // count), moved by every post and every change of the budget: a check reads one number.
    std::atomic<int64_t> posted{0};
    std::atomic<int64_t> room{static_cast<int64_t>(kDefaultScriptMemoryBudget)};
    std::atomic<uint64_t> budget{kDefaultScriptMemoryBudget};
};
inline Count g_count;

inline const void* this_thread_pointer() noexcept { return __builtin_thread_pointer(); }
inline bool holds_slot() noexcept { return g_count.slot_owner.load(std::memory_order_relaxed) == this_thread_pointer(); }

// Posts the slot's unposted charges (memory_budget.cpp; out of line, as it is rare).
[[gnu::cold]] void post_slot() noexcept;
// The thread-local count of the threads without the slot (memory_budget.cpp).
[[gnu::cold]] void charge_thread_local(int64_t bytes) noexcept;
int64_t thread_local_unposted() noexcept;

// The slot's part of the count, for its holder: its unposted charges less its kept records.
inline int64_t slot_part() noexcept { return g_count.slot_unposted - g_count.slot_kept_bytes; }

// Whether `more` bytes fit beside the posted count and a thread's unposted part `mine`.
inline bool fits_beside(int64_t mine, uint64_t more) noexcept {
    const int64_t left = g_count.room.load(std::memory_order_relaxed) - mine;
    return left >= 0 && more <= static_cast<uint64_t>(left);
}
}  // namespace memory_detail

// add_script_memory for the thread known to hold the slot (the interpreter asks once per run), without
// the look at the thread.
inline void add_slot_memory(uint64_t bytes) noexcept {
    int64_t& local = memory_detail::g_count.slot_unposted;
    local += static_cast<int64_t>(bytes);
    if (local > kLocalSlack) [[unlikely]]
        memory_detail::post_slot();
}

// Adds `bytes` (at most INT64_MAX) to the count of script memory, or gives them back: the unposted
// count moves one way, so only that side of its slack needs a look.
inline void add_script_memory(uint64_t bytes) noexcept {
    if (!memory_detail::holds_slot()) [[unlikely]] {
        memory_detail::charge_thread_local(static_cast<int64_t>(bytes));
        return;
    }
    add_slot_memory(bytes);
}
// give_back_script_memory for the thread known to hold the slot.
inline void give_back_slot_memory(uint64_t bytes) noexcept {
    int64_t& local = memory_detail::g_count.slot_unposted;
    local -= static_cast<int64_t>(bytes);
    if (local < -kLocalSlack) [[unlikely]]
        memory_detail::post_slot();
}
inline void give_back_script_memory(uint64_t bytes) noexcept {
    if (!memory_detail::holds_slot()) [[unlikely]] {
        memory_detail::charge_thread_local(-static_cast<int64_t>(bytes));
        return;
    }
    give_back_slot_memory(bytes);
}

// For the slot's holder: whether it has room to keep one more freed text record.
inline bool room_for_kept_text_record() noexcept {
    return memory_detail::g_count.slot_kept_bytes < kMostKeptTextRecords * kTextRecordBytes;
}
// For the slot's holder with room_for_kept_text_record: keeps the memory of a freed text record (its
// string object destroyed), whose charge of kTextRecordBytes stays counted but off the slot's part.
inline void keep_text_record(void* record) noexcept {
    memory_detail::Count& c = memory_detail::g_count;
    std::memcpy(record, &c.slot_kept_texts, sizeof(void*));
    c.slot_kept_texts = record;
    c.slot_kept_bytes += kTextRecordBytes;
}
// For the slot's holder: the memory of a kept text record (kTextRecordBytes, already charged: it counts
// again from now), or null when it keeps none.
inline void* take_kept_text_record() noexcept {
    memory_detail::Count& c = memory_detail::g_count;
    void* record = c.slot_kept_texts;
    if (record != nullptr) {
        std::memcpy(&c.slot_kept_texts, record, sizeof(void*));
        c.slot_kept_bytes -= kTextRecordBytes;
    }
    return record;
}

// Adds `bytes` (negative: gives back) to the count of script memory.
inline void charge_script_memory(int64_t bytes) noexcept {
    if (bytes >= 0)
        add_script_memory(static_cast<uint64_t>(bytes));
    else
        give_back_script_memory(uint64_t{0} - static_cast<uint64_t>(bytes));
}

// The bytes script values hold now: all threads' posted counts and this thread's unposted part.
inline uint64_t script_memory_in_use() noexcept {
    const int64_t mine = memory_detail::holds_slot() ? memory_detail::slot_part() : memory_detail::thread_local_unposted();
    const int64_t n = memory_detail::g_count.posted.load(std::memory_order_relaxed) + mine;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The calling thread holds the slot while this lives, when no other thread holds it: its unposted
// charges so far go with it and come back into its own count when it lets the slot go.
class ScriptMemorySlot {
public:
    ScriptMemorySlot() noexcept;
    ~ScriptMemorySlot();
    ScriptMemorySlot(const ScriptMemorySlot&) = delete;
    ScriptMemorySlot& operator=(const ScriptMemorySlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// Whether the calling thread holds the slot now.
inline bool holds_script_memory_slot() noexcept { return memory_detail::holds_slot(); }

inline uint64_t script_memory_budget() noexcept {
    return memory_detail::g_count.budget.load(std::memory_order_relaxed);
}

// Sets the budget in bytes (0 restores the default).
void set_script_memory_budget(uint64_t bytes) noexcept;

// Whether `more` bytes fit in the budget beside what is held now.
inline bool memory_fits(uint64_t more) noexcept {
    using namespace memory_detail;
    return fits_beside(holds_slot() ? slot_part() : thread_local_unposted(), more);
}

// memory_fits for a thread known to hold the slot (the interpreter asks once per run), without the
// look at the thread, for an amount below 2^62 (the interpreter's quick check of what an instruction
// allocates, below 64 KiB): the slot's part and a compare.
inline bool slot_memory_fits_small(uint64_t more) noexcept {
    return memory_detail::slot_part() + static_cast<int64_t>(more) <=
           memory_detail::g_count.room.load(std::memory_order_relaxed);
}

// "script memory budget of 384 MiB exceeded: the script holds 402653184 bytes and needs 1048576 more"
std::string memory_budget_message(uint64_t more);

// Bytes a text of `length` bytes takes beyond its shared record: nothing while the characters fit
// the string object itself, else the characters and their terminator.
inline constexpr uint64_t kInlineTextBytes = 15;
inline uint64_t text_heap_bytes(uint64_t length) noexcept { return length > kInlineTextBytes ? length + 1 : 0; }

}  // namespace lumo::script

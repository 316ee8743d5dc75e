// One script thread: the operand stack (which also holds the call frames), the result register, the
// cursor, the frame registers, the wait counters and the state bits. A context is plain data: saving
// and resuming a thread is copying this record.
#pragma once

#include "engine/script/variant.h"
#include "engine/utils/error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo::script {

// ThreadState bits. A thread is runnable exactly when the low five bits hold the running bit alone.
inline constexpr uint32_t CONTEXT_STATUS_RUNNING = 0x1;
inline constexpr uint32_t CONTEXT_STATUS_WAIT = 0x2;           // timed wait, counter wait_ms
inline constexpr uint32_t CONTEXT_STATUS_SLEEP = 0x4;          // sleep, counter sleep_ms
inline constexpr uint32_t CONTEXT_STATUS_TEXT = 0x8;           // until a text slot has revealed its text
inline constexpr uint32_t CONTEXT_STATUS_DISSOLVE_WAIT = 0x10; // until the screen dissolve ends

inline constexpr bool thread_state_runnable(uint32_t state) { return (state & 0x1F) == CONTEXT_STATUS_RUNNING; }

// "ThreadState(CONTEXT_STATUS_RUNNING | CONTEXT_STATUS_WAIT)", "ThreadState(0x0)",
// "ThreadState(CONTEXT_STATUS_SLEEP | 0x40)".
std::string format_thread_state(uint32_t state);

inline constexpr int kStackSlots = 256;

class Context {
public:
    // A fresh thread: every slot Nil, the entry frame record in slot 0, base 1, position 0, cursor and
    // start address `start_addr`, state 0, counters 0, flags clear.
    Context(uint32_t start_addr, uint32_t id);
    Context(const Context&) = default;
    Context(Context&&) noexcept = default;
    Context& operator=(const Context&) = default;
    Context& operator=(Context&&) noexcept = default;

    uint32_t id = 0;
    std::array<Variant, kStackSlots> stack;
    uint64_t cursor = 0;
    uint64_t cur_stack_pos = 0;
    uint64_t cur_stack_base = 1;
    uint32_t start_addr = 0;
    Variant return_value;
    uint32_t state = 0;
    uint64_t wait_ms = 0;
    uint64_t sleep_ms = 0;
    bool should_exit = false;
    bool should_break = false;

    bool runnable() const { return thread_state_runnable(state); }

    // Stores the value in slot B+P and increments P; fails (dropping the value) when B+P >= 256.
    VoidResult push(Variant value) {
        uint64_t top = cur_stack_base + cur_stack_pos;
        if (top >= kStackSlots) [[unlikely]]
            return push_overflow(top);
        stack[top] = std::move(value);
        ++cur_stack_pos;
        return {};
    }
    // Takes the top value out (its slot is left Nil).
    Result<Variant> pop() {
        if (cur_stack_pos == 0) [[unlikely]]
            return no_top();
        uint64_t top = cur_stack_base + cur_stack_pos - 1;
        if (top >= kStackSlots) [[unlikely]]
            return pop_out_of_bounds(top);
        --cur_stack_pos;
        return std::move(stack[top]);
    }
    // A copy of slot B+offset.
    Result<Variant> get_stack(int8_t offset) const;
    // Stores into slot B+offset (P unchanged); the value is dropped on error.
    VoidResult set_stack(int8_t offset, Variant value);
    // The slot B+offset itself, with the errors of get_stack.
    Result<Variant*> slot(int8_t offset);

    // Frame set-up of init_stack: sets the frame record's argument count and pushes `locals` Nils.
    VoidResult init_stack(int8_t args, int8_t locals);
    // Frame push of call: the record {B, P, return address, 0}, then B += P, P = 0, cursor = target.
    VoidResult enter_frame(uint64_t target, uint64_t return_addr);
    // Leaving a frame; returning from the entry frame logs "Thread {} is exiting" and sets should_exit.
    VoidResult ret();
    VoidResult retv();

    // Three error lines: "thread id : {}", "pc: {}", "stack: [...]" (slots 0 through B+P).
    void dump() const;

    // Deep copy and overwrite from a copy (save capture and restore).
    Context clone() const { return *this; }
    void clone_from(const Context& other) { *this = other; }

    // Error constructors of the fast paths (kept out of line).
    static Error push_overflow(uint64_t pos);
    static Error no_top();
    static Error pop_out_of_bounds(uint64_t pos);

private:
    VoidResult leave_frame(bool with_value);
};

class Parser;

// What the instruction set needs beyond the thread, the script and the globals: the recent-operations
// ring and the syscall dispatcher (the VM step passes the World's).
class ExecHooks {
public:
    virtual ~ExecHooks() = default;
    // Called before every call, syscall, ret, retv, jmp, jz and unknown opcode; `name` is the syscall
    // name when the syscall's id is in the script's table, else nullptr.
    virtual void record_op(uint32_t thread, uint64_t cursor, uint8_t opcode, const std::string* name) = 0;
    // Dispatches a syscall by name with its arguments in source order.
    virtual Result<Variant> call_syscall(const std::string& name, std::vector<Variant> args) = 0;
};

enum class ExecStop : uint8_t {
    Yield,          // a syscall instruction ran (or the single step is done): apply the request queue
    Exit,           // the thread returned from its entry frame (should_exit is set)
    Failed,         // an instruction failed; `error` says why
    UnknownOpcode,  // the byte at the cursor is not an instruction; the cursor has not moved
    Paused,         // the turn's time is used up; the cursor has not moved (the thread goes on from it)
    JumpLimit,      // the thread's calls and jumps without a syscall are used up; `error` says so
    MemoryBudget,   // an instruction would take script memory past the budget; `error` says how much
    Stopped,        // the slice's stop flag was raised (the engine stops); the cursor has not moved
};

struct ExecOutcome {
    ExecStop stop = ExecStop::Yield;
    uint8_t opcode = 0;    // the byte of an unknown opcode
    bool syscall = false;  // Yield after a syscall instruction (not after a single step)
    Error error;           // for Failed, JumpLimit and MemoryBudget
};

// What one run of a thread may spend, so that a script stuck in a loop cannot hold the VM thread (and
// the frame loop waiting for it) for ever:
// - `jumps_left` of `jumps` calls, jumps and conditional jumps; once used up the next one fails,
//   before moving the cursor, with ExecStop::JumpLimit and "the script ran {jumps} calls and jumps
//   without a syscall or a yield";
// - the time until `deadline` on `clock`: past it the run ends before the next jump or call with
//   ExecStop::Paused, the cursor on that instruction;
// - while `stop` (may be null) is raised, the next jump, call or syscall ends the run with
//   ExecStop::Stopped.
// The clock and the flag are read once per kClockPeriod calls and jumps, and the flag at every
// syscall; the first look comes after at least one call or jump, so a run always moves on, unless
// `look_first` is set (a run that goes on after a syscall returned past the deadline: its next call
// or jump pauses it).
struct SliceBudget {
    using Clock = std::chrono::steady_clock::time_point (*)();

    uint64_t jumps = 0;
    uint64_t jumps_left = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    Clock clock = &std::chrono::steady_clock::now;
    const std::atomic<bool>* stop = nullptr;
    bool look_first = false;

    static constexpr uint64_t kClockPeriod = 1024;
};

// The literal texts decoded from one script, kept from run to run so that each literal is decoded
// once. A VM keeps one for its threads and passes it to every run (ThreadManager::literals): the run
// then reaches it through that pointer, where a thread-local cache of the plug-in would cost a call
// into the dynamic linker. A run given none uses a cache of its own thread's. One thread at a time.
class LiteralCache;
std::shared_ptr<LiteralCache> make_literal_cache();

// Executes the thread's instructions from its cursor until a syscall instruction has run, the thread
// has returned from its entry frame, an instruction failed, an unknown opcode is met or the budget
// ended the run; with `single_step`, stops after one instruction. Syscall trace lines follow the
// process trace switches. Without a budget nothing bounds the run.
//
// An instruction that would allocate script memory past the budget (memory_budget.h) fails before
// allocating with ExecStop::MemoryBudget.
ExecOutcome run_instructions(Context& ctx, const Parser& parser, ExecHooks& hooks, bool single_step,
                             SliceBudget* budget = nullptr, LiteralCache* literals = nullptr);

}  // namespace lumo::script

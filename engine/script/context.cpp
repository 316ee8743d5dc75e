#include "engine/script/context.h"

#include "engine/script/fusion.h"
#include "engine/script/global.h"
#include "engine/script/memory_budget.h"
#include "engine/script/opcode.h"
#include "engine/script/parser.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <bit>
#include <cstring>
#include <unordered_map>

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace {
constexpr const char* kTarget = "lumo::script::context";
}

std::string format_thread_state(uint32_t state) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } kBits[] = {
        {CONTEXT_STATUS_RUNNING, "CONTEXT_STATUS_RUNNING"},
        {CONTEXT_STATUS_WAIT, "CONTEXT_STATUS_WAIT"},
        {CONTEXT_STATUS_SLEEP, "CONTEXT_STATUS_SLEEP"},
        {CONTEXT_STATUS_TEXT, "CONTEXT_STATUS_TEXT"},
        {CONTEXT_STATUS_DISSOLVE_WAIT, "CONTEXT_STATUS_DISSOLVE_WAIT"},
    };
    if (state == 0) return "ThreadState(0x0)";
    std::string out = "ThreadState(";
    bool first = true;
    uint32_t rest = state;
    for (const auto& b : kBits) {
        if (state & b.bit) {
            if (!first) out += " | ";
            out += b.name;
            first = false;
            rest &= ~b.bit;
        }
    }
    if (rest != 0) {
        if (!first) out += " | ";
        out += fmt::format("{:#x}", rest);
    }
    out += ')';
    return out;
}

Context::Context(uint32_t start, uint32_t thread_id) : id(thread_id), cursor(start), start_addr(start) {
    stack[0] = Variant::from_frame(SavedStackInfo{0, 0, kEntryReturnAddr, 0});
}

Error Context::push_overflow(uint64_t pos) {
    return Error::format("push: stack is unable to grow to the position: {}", pos);
}

Error Context::no_top() { return Error("no top of the stack"); }

Error Context::pop_out_of_bounds(uint64_t pos) { return Error::format("pop: stack pointer out of bounds: {}", pos); }

namespace {
// The absolute slot of B + offset, or the error.
Result<size_t> slot_index(uint64_t base, int8_t offset) {
    int64_t idx = static_cast<int64_t>(base) + offset;
    if (base > static_cast<uint64_t>(INT64_MAX / 2)) idx = INT64_MAX;  // corrupt registers
    if (idx < 0) return Error("stack pointer is negative");
    if (idx >= kStackSlots) return Error("stack pointer out of bounds");
    return static_cast<size_t>(idx);
}
}  // namespace

Result<Variant> Context::get_stack(int8_t offset) const {
    size_t idx = TRY(slot_index(cur_stack_base, offset));
    return stack[idx];
}

VoidResult Context::set_stack(int8_t offset, Variant value) {
    size_t idx = TRY(slot_index(cur_stack_base, offset));
    stack[idx] = std::move(value);
    return {};
}

Result<Variant*> Context::slot(int8_t offset) {
    size_t idx = TRY(slot_index(cur_stack_base, offset));
    return &stack[idx];
}

VoidResult Context::init_stack(int8_t args, int8_t locals) {
    if (args < 0) return Error("args count is negative");
    if (locals < 0) return Error("locals count is negative");
    Variant* record = TRY(slot(-1));
    SavedStackInfo* frame = record->as_frame();
    if (!frame) {
        dump();
        return Error("init_stack: invalid stack frame");
    }
    frame->args = static_cast<uint64_t>(args);
    for (int i = 0; i < locals; ++i) TRY(push(Variant()));
    return {};
}

VoidResult Context::enter_frame(uint64_t target, uint64_t return_addr) {
    TRY(push(Variant::from_frame(SavedStackInfo{cur_stack_base, cur_stack_pos, return_addr, 0})));
    cur_stack_base += cur_stack_pos;
    cur_stack_pos = 0;
    cursor = target;
    return {};
}

VoidResult Context::leave_frame(bool with_value) {
    if (with_value) {
        return_value = TRY(pop());
    } else {
        return_value = Variant();
    }
    // Read in place: the slot may hold anything, a large table too, which a copy would duplicate.
    const Variant* record = TRY(slot(-1));
    if (!record->is_frame()) {
        dump();
        if (with_value) return Error("retv: invalid stack frame");
        return Error::format("ret: invalid stack frame: {}", record->debug());
    }
    const SavedStackInfo frame = *record->as_frame();
    cur_stack_pos = frame.stack_pos;
    cur_stack_base = frame.stack_base;
    cursor = frame.return_addr;
    if (frame.return_addr == kEntryReturnAddr) {
        LOG_INFO(kTarget, "Thread {} is exiting", id);
        should_exit = true;
        return {};
    }
    for (uint64_t i = 0; i < frame.args; ++i) TRY(pop());
    return {};
}

VoidResult Context::ret() { return leave_frame(false); }
VoidResult Context::retv() { return leave_frame(true); }

void Context::dump() const {
    LOG_ERROR(kTarget, "thread id : {}", id);
    LOG_ERROR(kTarget, "pc: {:x}", cursor);
    uint64_t end = cur_stack_base + cur_stack_pos;  // inclusive: up to one slot past the top
    size_t count = end >= kStackSlots ? kStackSlots : static_cast<size_t>(end) + 1;
    LOG_ERROR(kTarget, "stack: {}", debug_list(std::span<const Variant>(stack.data(), count)));
}

}  // namespace lumo::script

// ---------------------------------------------------------------------------------------------------
// The instruction set.
//
// The interpreter keeps the cursor and the frame registers of the running thread in locals of one run
// (the compiler holds them in registers) and writes them back to the Context whenever code outside the
// loop may look at them: around the Context's frame operations, before a syscall and on every exit.
// Control-flow operations are buffered in a small ring and handed to ExecHooks::record_op in order
// before a syscall and on exit, so the World's ring sees exactly the operations it would have seen.

namespace lumo::script {

namespace {

#define LUMO_INLINE [[gnu::always_inline]] inline

// Operands are little-endian and read with plain loads.
static_assert(std::endian::native == std::endian::little, "the interpreter reads operands as little-endian loads");

enum class Flow : uint8_t { Next, Fail, Exit, Yield };

struct Exec {
    Exec(Context& ctx, const Parser& p, ExecHooks& h, bool trace_syscalls)
        : c(ctx),
          parser(p),
          hooks(h),
          code(p.bytes().data()),
          map(p.dispatch_map().data()),
          len(p.bytes().size()),
          stack(ctx.stack.data()),
          trace(trace_syscalls) {}

    Context& c;
    const Parser& parser;
    ExecHooks& hooks;
    const uint8_t* code;
    const uint8_t* map;  // the dispatch map (fusion.h), as long as the code
    uint64_t len;
    Variant* stack;
    LiteralCache* literals = nullptr;  // the VM's (or the thread's), serving this script
    bool trace;
    // The registers in flight.
    uint64_t pc = 0;
    uint64_t base = 0;
    uint64_t pos = 0;
    // Calls and jumps left before the next look at the clock and the stop flag, and beyond them (see
    // SliceBudget); the slice's budget itself (null: none).
    uint64_t budget = UINT64_MAX;
    uint64_t budget_rest = 0;
    SliceBudget* slice = nullptr;
    // Whether the run's thread holds the slot of the script-memory count (memory_budget.h).
    bool holds_memory_slot = holds_script_memory_slot();
    Error error;
    // How a failed instruction ends the run (Failed, Paused, JumpLimit, MemoryBudget or Stopped).
    ExecStop failure = ExecStop::Failed;

    struct Rec {
        uint64_t cursor;
        const std::string* name;
        uint8_t opcode;
    };
    static constexpr uint32_t kRing = 64;
    std::array<Rec, kRing> ring;
    uint32_t recorded = 0;

    LUMO_INLINE void record(uint64_t at, uint8_t opcode, const std::string* name = nullptr) {
        ring[recorded % kRing] = Rec{at, name, opcode};
        ++recorded;
    }
    void flush_ops() {
        uint32_t n = recorded < kRing ? recorded : kRing;
        for (uint32_t i = recorded - n; i != recorded; ++i) {
            const Rec& r = ring[i % kRing];
            hooks.record_op(c.id, r.cursor, r.opcode, r.name);
        }
        recorded = 0;
    }

    LUMO_INLINE void sync_out() {
        c.cursor = pc;
        c.cur_stack_base = base;
        c.cur_stack_pos = pos;
    }
    // Reloads the registers; false (with the error) when a restored context holds impossible ones.
    LUMO_INLINE bool sync_in() {
        pc = c.cursor;
        base = c.cur_stack_base;
        pos = c.cur_stack_pos;
        if (base > kStackSlots || pos > kStackSlots) [[unlikely]]
            return fail(Error("stack pointer out of bounds"));
        return true;
    }

    // Takes one call or jump from the budget; fails when none is left, past the deadline or when
    // stopped.
    LUMO_INLINE bool take_jump() {
        if (budget == 0) [[unlikely]]
            return next_period();
        --budget;
        return true;
    }
    // Out of line: the clock and the flag once per period of calls and jumps.
    [[gnu::noinline]] bool next_period() {
        if (budget_rest == 0)
            return fail(ExecStop::JumpLimit,
                        Error::format("the script ran {} calls and jumps without a syscall or a yield",
                                      slice ? slice->jumps : 0));
        if (!check_stop()) return false;
        if (slice && slice->deadline != std::chrono::steady_clock::time_point::max() &&
            slice->clock() >= slice->deadline) [[unlikely]]
            return fail(ExecStop::Paused, Error());
        budget = std::min(budget_rest, SliceBudget::kClockPeriod);
        budget_rest -= budget;
        --budget;
        return true;
    }
    // The stop flag of the slice.
    bool check_stop() {
        if (slice && slice->stop && slice->stop->load(std::memory_order_relaxed)) [[unlikely]]
            return fail(ExecStop::Stopped, Error("the slice was stopped"));
        return true;
    }

    // Whether an allocation of `bytes` more script memory fits the budget; fails the instruction when
    // it does not. After a large one the next call or jump looks at the clock (a loop of large copies
    // is slow long before 1024 jumps).
    // A run that holds the count's slot asks without a look at the thread; any other takes the plain
    // check out of line.
    LUMO_INLINE bool reserve(uint64_t bytes) {
        if (holds_memory_slot && bytes < kLargeAllocation) [[likely]] {
            if (slot_memory_fits_small(bytes)) [[likely]]
                return true;
        }
        return reserve_slow(bytes);
    }
    [[gnu::noinline]] bool reserve_slow(uint64_t bytes) {
        if (!memory_fits(bytes)) return fail(ExecStop::MemoryBudget, Error(memory_budget_message(bytes)));
        if (bytes >= kLargeAllocation) {
            budget_rest += budget;
            budget = 0;
        }
        return true;
    }
    // Whether `bytes` fit, without failing the instruction.
    LUMO_INLINE bool fits(uint64_t bytes) const {
        if (holds_memory_slot && bytes < kLargeAllocation) [[likely]]
            return slot_memory_fits_small(bytes);
        return memory_fits(bytes);
    }
    static constexpr uint64_t kLargeAllocation = uint64_t{64} << 10;
    // Reserves what a copy of `v` allocates.
    LUMO_INLINE bool reserve_copy(const Variant& v) { return !v.is_table() || reserve(v.copy_bytes()); }
    // Reserves what a table store of `key` into `target` allocates (a table first when it holds none).
    LUMO_INLINE bool reserve_store(const Variant& target, int32_t key) {
        const Table* t = target.as_table();
        const uint64_t bytes = t ? t->table.store_bytes(key) : Table::new_store_bytes(key);
        return bytes == 0 || reserve(bytes);
    }

    bool fail(Error e) {
        error = std::move(e);
        return false;
    }
    bool fail(ExecStop how, Error e) {
        failure = how;
        return fail(std::move(e));
    }
    bool out_of_bounds() { return fail(Error(std::string(kOffsetOutOfBounds))); }
    bool check(VoidResult r) {
        if (r.ok()) [[likely]]
            return true;
        return fail(r.release_error());
    }

    // Whether the n bytes at p lie inside the file.
    LUMO_INLINE bool has(uint64_t p, uint64_t n) const { return p < len && n <= len - p; }

    template <typename T>
    LUMO_INLINE T load(uint64_t p) const {
        T v;
        std::memcpy(&v, code + p, sizeof(T));
        return v;
    }

    // Reads an operand at the cursor and advances the cursor past it.
    template <typename T>
    LUMO_INLINE bool operand(T& out) {
        if (!has(pc, sizeof(T))) [[unlikely]]
            return out_of_bounds();
        out = load<T>(pc);
        pc += sizeof(T);
        return true;
    }

    // base and pos are at most 256 here (sync_in), so their sum cannot wrap.
    LUMO_INLINE bool push(Variant&& v) {
        uint64_t top = base + pos;
        if (top >= kStackSlots) [[unlikely]]
            return fail(Context::push_overflow(top));
        stack[top] = std::move(v);
        ++pos;
        return true;
    }

    LUMO_INLINE bool pop(Variant& out) {
        if (pos == 0) [[unlikely]]
            return fail(Context::no_top());
        uint64_t top = base + pos - 1;
        if (top >= kStackSlots) [[unlikely]]
            return fail(Context::pop_out_of_bounds(top));
        --pos;
        out = std::move(stack[top]);
        return true;
    }

    // Slot base + offset, with the errors of Context::get_stack.
    LUMO_INLINE Variant* slot(int8_t off) {
        int64_t idx = static_cast<int64_t>(base) + off;
        if (idx < 0) [[unlikely]] {
            fail(Error("stack pointer is negative"));
            return nullptr;
        }
        if (idx >= kStackSlots) [[unlikely]] {
            fail(Error("stack pointer out of bounds"));
            return nullptr;
        }
        return &stack[idx];
    }

    // Runs a Context operation that works on the registers in memory.
    template <typename F>
    LUMO_INLINE bool with_context(F&& f) {
        sync_out();
        bool ok = check(f());
        bool sane = sync_in();
        return ok && sane;
    }
};

LUMO_INLINE Flow flow(bool ok) { return ok ? Flow::Next : Flow::Fail; }

template <Opcode op>
Flow exec(Exec& e);

// ---- binary operators: pop the right operand, then the left one, push the result.

// The Int x Int case of each operator: stores the result of x OP y into r (the fast paths of the plain
// and the fused instructions).
template <Opcode op>
void int_op(Variant& r, int32_t x, int32_t y);
// The general case of each operator.
template <Opcode op>
Variant generic_op(const Variant& a, const Variant& b);

#define LUMO_BINARY(name, int_stmt, generic_fn)                                \
    template <>                                                                \
    LUMO_INLINE void int_op<Opcode::name>(Variant & r, int32_t x, int32_t y) { \
        int_stmt;                                                              \
    }                                                                          \
    template <>                                                                \
    Variant generic_op<Opcode::name>(const Variant& a, const Variant& b) {     \
        return generic_fn(a, b);                                               \
    }

LUMO_BINARY(Add, r.set_int(wrapping_add(x, y)), Variant::add)
LUMO_BINARY(Sub, r.set_int(wrapping_sub(x, y)), Variant::sub)
LUMO_BINARY(Mul, r.set_int(wrapping_mul(x, y)), Variant::mul)
LUMO_BINARY(Div, if (y == 0 || (x == INT32_MIN && y == -1)) r.set_nil(); else r.set_int(x / y), Variant::div)
LUMO_BINARY(Mod, if (y == 0 || (x == INT32_MIN && y == -1)) r.set_nil(); else r.set_int(x % y), Variant::modulo)
LUMO_BINARY(BitTest, r.set_bool(static_cast<uint32_t>(y) < 32 && ((static_cast<uint32_t>(x) >> y) & 1u)),
            Variant::bit_test)
LUMO_BINARY(And, r.set_bool(true), Variant::logic_and)
LUMO_BINARY(Or, r.set_bool(true), Variant::logic_or)
LUMO_BINARY(SetE, r.set_bool(x == y), Variant::equals)
LUMO_BINARY(SetNe, r.set_bool(x != y), Variant::not_equals)
LUMO_BINARY(SetG, r.set_bool(x > y), Variant::greater_than)
LUMO_BINARY(SetGe, r.set_bool(x >= y), Variant::greater_or_equal)
LUMO_BINARY(SetL, r.set_bool(x < y), Variant::less_than)
LUMO_BINARY(SetLe, r.set_bool(x <= y), Variant::less_or_equal)
#undef LUMO_BINARY

// The fast path works in place on the two top slots; the slow path keeps the exact pop and push errors.
template <Opcode op>
LUMO_INLINE Flow binary(Exec& e) {
    e.pc += 1;
    uint64_t p = e.pos;
    uint64_t top = e.base + p;
    if (p >= 2 && top <= kStackSlots) [[likely]] {
        Variant& a = e.stack[top - 2];
        Variant& b = e.stack[top - 1];
        if (a.is_int() && b.is_int()) [[likely]] {
            int_op<op>(a, a.int_unchecked(), b.int_unchecked());
        } else {
            if constexpr (op == Opcode::Add) {
                if (!e.reserve(Variant::add_bytes(a, b))) return Flow::Fail;
            }
            Variant r = generic_op<op>(a, b);
            a = std::move(r);
        }
        b.set_nil();
        e.pos = p - 1;
        return Flow::Next;
    }
    Variant a, b;
    if (!e.pop(b)) return Flow::Fail;
    if (!e.pop(a)) return Flow::Fail;
    if constexpr (op == Opcode::Add) {
        if (!e.reserve(Variant::add_bytes(a, b))) return Flow::Fail;
    }
    return flow(e.push(generic_op<op>(a, b)));
}

#define LUMO_BINARY_EXEC(name)                      \
    template <>                                     \
    LUMO_INLINE Flow exec<Opcode::name>(Exec & e) { \
        return binary<Opcode::name>(e);             \
    }
LUMO_BINARY_EXEC(Add)
LUMO_BINARY_EXEC(Sub)
LUMO_BINARY_EXEC(Mul)
LUMO_BINARY_EXEC(Div)
LUMO_BINARY_EXEC(Mod)
LUMO_BINARY_EXEC(BitTest)
LUMO_BINARY_EXEC(And)
LUMO_BINARY_EXEC(Or)
LUMO_BINARY_EXEC(SetE)
LUMO_BINARY_EXEC(SetNe)
LUMO_BINARY_EXEC(SetG)
LUMO_BINARY_EXEC(SetGe)
LUMO_BINARY_EXEC(SetL)
LUMO_BINARY_EXEC(SetLe)
#undef LUMO_BINARY_EXEC

template <>
LUMO_INLINE Flow exec<Opcode::Neg>(Exec& e) {
    e.pc += 1;
    Variant v;
    if (!e.pop(v)) return Flow::Fail;
    return flow(e.push(Variant::neg(std::move(v))));
}

// ---- constants

template <>
LUMO_INLINE Flow exec<Opcode::Nop>(Exec& e) {
    e.pc += 1;
    return Flow::Next;
}

template <>
LUMO_INLINE Flow exec<Opcode::PushNil>(Exec& e) {
    e.pc += 1;
    return flow(e.push(Variant()));
}

template <>
LUMO_INLINE Flow exec<Opcode::PushTrue>(Exec& e) {
    e.pc += 1;
    return flow(e.push(Variant::make_true()));
}

template <typename T>
LUMO_INLINE Flow push_int_operand(Exec& e) {
    e.pc += 1;
    T v{};
    if (!e.operand(v)) return Flow::Fail;
    uint64_t top = e.base + e.pos;
    if (top < kStackSlots) [[likely]] {
        e.stack[top].set_int(static_cast<int32_t>(v));
        ++e.pos;
        return Flow::Next;
    }
    return flow(e.push(Variant::from_int(static_cast<int32_t>(v))));
}

template <>
LUMO_INLINE Flow exec<Opcode::PushI32>(Exec& e) {
    return push_int_operand<int32_t>(e);
}
template <>
LUMO_INLINE Flow exec<Opcode::PushI16>(Exec& e) {
    return push_int_operand<int16_t>(e);
}
template <>
LUMO_INLINE Flow exec<Opcode::PushI8>(Exec& e) {
    return push_int_operand<int8_t>(e);
}

template <>
LUMO_INLINE Flow exec<Opcode::PushF32>(Exec& e) {
    e.pc += 1;
    float v = 0;
    if (!e.operand(v)) return Flow::Fail;
    return flow(e.push(Variant::from_float(v)));
}

}  // namespace

// Literals decoded once per VM (or thread) and script: the value pushed is a copy of the cached
// ConstString, which shares its text. The cache is used by one thread at a time, so it needs no lock;
// it keeps the script it was filled from alive, so a new script at the same address cannot meet old
// entries.
class LiteralCache {
public:
    ScriptBytes script;
    Nls nls{};
    std::unordered_map<uint64_t, Variant> literals;  // key: position << 8 | length operand
    // A direct-mapped index in front of the map: most literals are found with one compare. The entries
    // point into the map's nodes, which stay put until the map is cleared (and the index with it).
    struct Front {
        uint64_t key = 0;
        const Variant* value = nullptr;
    };
    static constexpr size_t kFront = 1024;
    std::array<Front, kFront> front{};

    // More literals than a script shows at once in practice; past it the cache starts again.
    static constexpr size_t kMaxLiterals = 1 << 16;

    // Makes the cache serve the parser's script (dropping what another script or code page left).
    void use(const Parser& parser) {
        if (script.get() != parser.script_bytes().get() || nls != parser.nls()) [[unlikely]] {
            clear();
            script = parser.script_bytes();
            nls = parser.nls();
        }
    }
    void clear() {
        literals.clear();
        front.fill(Front{});
    }
    static size_t slot(uint64_t key) { return static_cast<size_t>((key >> 8) ^ (key >> 18)) % kFront; }
    const Variant* find(uint64_t key) {
        Front& f = front[slot(key)];
        if (f.value && f.key == key) [[likely]]
            return f.value;
        auto it = literals.find(key);
        if (it == literals.end()) return nullptr;
        f = Front{key, &it->second};
        return &it->second;
    }
    const Variant& add(uint64_t key, Variant value) {
        if (literals.size() >= kMaxLiterals) [[unlikely]]
            clear();
        const Variant& v = literals.insert_or_assign(key, std::move(value)).first->second;
        front[slot(key)] = Front{key, &v};
        return v;
    }
};

std::shared_ptr<LiteralCache> make_literal_cache() { return std::make_shared<LiteralCache>(); }

namespace {

// The cache of runs given none (tests, tools): the thread's own.
thread_local LiteralCache t_literals;

template <>
Flow exec<Opcode::PushString>(Exec& e) {
    uint64_t at = e.pc;
    e.pc = at + 1;
    uint8_t len = 0;
    if (!e.operand(len)) return Flow::Fail;
    uint64_t key = (at + 2) << 8 | len;
    LiteralCache& literals = *e.literals;
    const Variant* cached = literals.find(key);
    if (!cached) {
        if (!e.reserve(SharedText::bytes_for(len))) return Flow::Fail;
        auto text = e.parser.read_cstring(at + 2, len);
        if (text.is_error()) return flow(e.fail(text.release_error()));
        cached = &literals.add(key, Variant::from_const_string(text.release_value(), static_cast<uint32_t>(at + 2)));
    }
    e.pc = at + 2 + len;
    return flow(e.push(Variant(*cached)));
}

// ---- stack access

template <>
LUMO_INLINE Flow exec<Opcode::PushStack>(Exec& e) {
    e.pc += 1;
    int8_t off = 0;
    if (!e.operand(off)) return Flow::Fail;
    Variant* src = e.slot(off);
    if (!src) return Flow::Fail;
    if (!e.reserve_copy(*src)) [[unlikely]]
        return Flow::Fail;
    uint64_t top = e.base + e.pos;
    if (top < kStackSlots) [[likely]] {
        e.stack[top] = *src;
        ++e.pos;
        return Flow::Next;
    }
    return flow(e.push(Variant(*src)));
}

template <>
LUMO_INLINE Flow exec<Opcode::PopStack>(Exec& e) {
    e.pc += 1;
    int8_t off = 0;
    if (!e.operand(off)) return Flow::Fail;
    // Fast path: the top moves straight into its slot (a slot that is the top itself keeps it).
    uint64_t p = e.pos;
    uint64_t top = e.base + p;
    int64_t idx = static_cast<int64_t>(e.base) + off;
    if (p >= 1 && top <= kStackSlots && idx >= 0 && idx < kStackSlots) [[likely]] {
        e.pos = p - 1;
        e.stack[idx] = std::move(e.stack[top - 1]);
        return Flow::Next;
    }
    Variant v;
    if (!e.pop(v)) return Flow::Fail;
    Variant* dst = e.slot(off);
    if (!dst) return Flow::Fail;
    *dst = std::move(v);
    return Flow::Next;
}

template <>
LUMO_INLINE Flow exec<Opcode::PushTop>(Exec& e) {
    e.pc += 1;
    if (e.pos == 0) return flow(e.fail(Context::no_top()));
    uint64_t top = e.base + e.pos - 1;
    if (top >= kStackSlots) return flow(e.fail(Context::pop_out_of_bounds(top)));
    if (!e.reserve_copy(e.stack[top])) return Flow::Fail;
    Variant copy = e.stack[top];
    return flow(e.push(std::move(copy)));
}

template <>
LUMO_INLINE Flow exec<Opcode::PushReturn>(Exec& e) {
    e.pc += 1;
    if (!e.reserve_copy(e.c.return_value)) return Flow::Fail;
    Variant copy = e.c.return_value;
    return flow(e.push(std::move(copy)));
}

// ---- globals (each access takes the globals mutex, after the World lock the caller holds)

template <>
Flow exec<Opcode::PushGlobal>(Exec& e) {
    e.pc += 1;
    int16_t index = 0;
    if (!e.operand(index)) return Flow::Fail;
    auto g = lock_globals();
    const Variant* v = g->find(index);
    if (v && !e.reserve_copy(*v)) return Flow::Fail;
    return flow(e.push(v ? Variant(*v) : Variant()));
}

template <>
Flow exec<Opcode::PopGlobal>(Exec& e) {
    e.pc += 1;
    int16_t index = 0;
    if (!e.operand(index)) return Flow::Fail;
    Variant v;
    if (!e.pop(v)) return Flow::Fail;
    auto g = lock_globals();
    g->set(index, std::move(v));
    return Flow::Next;
}

template <>
Flow exec<Opcode::PushGlobalTable>(Exec& e) {
    e.pc += 1;
    int16_t index = 0;
    if (!e.operand(index)) return Flow::Fail;
    Variant key;
    if (!e.pop(key)) return Flow::Fail;
    auto g = lock_globals();
    Variant out;
    if (const Variant* v = g->find(index); v && key.is_int()) {
        if (const Table* t = v->as_table()) {
            if (const Variant* elem = t->find(key.int_unchecked())) {
                if (!e.reserve_copy(*elem)) return Flow::Fail;
                out = *elem;
            }
        }
    }
    return flow(e.push(std::move(out)));
}

template <>
Flow exec<Opcode::PopGlobalTable>(Exec& e) {
    e.pc += 1;
    int16_t index = 0;
    if (!e.operand(index)) return Flow::Fail;
    Variant value, key;
    if (!e.pop(value)) return Flow::Fail;
    if (!e.pop(key)) return Flow::Fail;
    auto g = lock_globals();
    if (!key.is_int()) {
        g->set(index, Variant());
        return Flow::Next;
    }
    // Bounded lookup: only the declared globals become tables this way.
    if (static_cast<uint16_t>(index) >= g->declared_count()) return Flow::Next;
    Variant* slot = g->get_mut(index);
    if (!slot) return Flow::Next;
    if (!e.reserve_store(*slot, key.int_unchecked())) return Flow::Fail;
    if (!slot->is_table()) slot->new_table();
    slot->as_table()->store(key.int_unchecked(), std::move(value));
    return Flow::Next;
}

// ---- local tables

template <>
LUMO_INLINE Flow exec<Opcode::PushLocalTable>(Exec& e) {
    e.pc += 1;
    int8_t off = 0;
    if (!e.operand(off)) return Flow::Fail;
    Variant key;
    if (!e.pop(key)) return Flow::Fail;
    Variant* slot = e.slot(off);
    if (!slot) return Flow::Fail;
    Variant out;
    if (const Table* t = slot->as_table(); t && key.is_int()) {
        if (const Variant* elem = t->find(key.int_unchecked())) {
            if (!e.reserve_copy(*elem)) return Flow::Fail;
            out = *elem;
        }
    }
    return flow(e.push(std::move(out)));
}

template <>
LUMO_INLINE Flow exec<Opcode::PopLocalTable>(Exec& e) {
    e.pc += 1;
    int8_t off = 0;
    if (!e.operand(off)) return Flow::Fail;
    Variant value, key;
    if (!e.pop(value)) return Flow::Fail;
    if (!e.pop(key)) return Flow::Fail;
    Variant* slot = e.slot(off);
    if (!slot) return Flow::Fail;
    if (!key.is_int()) {
        *slot = Variant();
        return Flow::Next;
    }
    if (!e.reserve_store(*slot, key.int_unchecked())) return Flow::Fail;
    if (!slot->is_table()) slot->new_table();
    slot->as_table()->store(key.int_unchecked(), std::move(value));
    return Flow::Next;
}

// ---- control flow

template <>
Flow exec<Opcode::InitStack>(Exec& e) {
    e.pc += 1;
    int8_t args = 0, locals = 0;
    if (!e.operand(args)) return Flow::Fail;
    if (!e.operand(locals)) return Flow::Fail;
    // Fast path: a sound frame record below the base and room for the locals; anything else takes
    // Context::init_stack for its exact errors.
    uint64_t top = e.base + e.pos;
    if (args >= 0 && locals >= 0 && e.base >= 1 && top + static_cast<uint64_t>(locals) <= kStackSlots) [[likely]] {
        if (SavedStackInfo* frame = e.stack[e.base - 1].as_frame()) [[likely]] {
            frame->args = static_cast<uint64_t>(args);
            for (int i = 0; i < locals; ++i) e.stack[top + i].set_nil();
            e.pos += static_cast<uint64_t>(locals);
            return Flow::Next;
        }
    }
    return flow(e.with_context([&] { return e.c.init_stack(args, locals); }));
}

template <>
LUMO_INLINE Flow exec<Opcode::Call>(Exec& e) {
    uint64_t at = e.pc;
    if (!e.take_jump()) return Flow::Fail;
    e.record(at, static_cast<uint8_t>(Opcode::Call));
    e.pc = at + 1;
    uint32_t target = 0;
    if (!e.operand(target)) return Flow::Fail;
    if (target <= 3 || target >= e.parser.code_end()) return flow(e.fail(Error("call: address is not in the code area")));
    // What Context::enter_frame does, on the registers: push the frame record, start the new frame
    // above it.
    uint64_t top = e.base + e.pos;
    if (top < kStackSlots) [[likely]] {
        e.stack[top] = Variant::from_frame(SavedStackInfo{e.base, e.pos, at + 5, 0});
        e.base = top + 1;
        e.pos = 0;
        e.pc = target;
        return Flow::Next;
    }
    return flow(e.with_context([&] { return e.c.enter_frame(target, at + 5); }));
}

template <bool with_value>
LUMO_INLINE Flow leave(Exec& e) {
    uint64_t at = e.pc;
    e.record(at, static_cast<uint8_t>(with_value ? Opcode::RetV : Opcode::Ret));
    e.pc = at + 1;
    // Fast path, what Context::leave_frame does on the registers: a frame record below the base that
    // returns into the code (not a thread's entry frame) to a frame that holds the arguments. Anything
    // else takes Context::ret/retv for the exit, the dump and the exact errors.
    uint64_t p = e.pos;
    if (e.base >= 1 && e.base + p <= kStackSlots && (!with_value || p >= 1)) [[likely]] {
        const SavedStackInfo* frame = e.stack[e.base - 1].as_frame();
        if (frame && frame->return_addr != kEntryReturnAddr && frame->args <= frame->stack_pos &&
            frame->stack_base <= kStackSlots && frame->stack_pos <= kStackSlots - frame->stack_base) [[likely]] {
            if (with_value) {
                e.c.return_value = std::move(e.stack[e.base + p - 1]);
            } else {
                e.c.return_value.set_nil();
            }
            SavedStackInfo f = *frame;
            e.base = f.stack_base;
            e.pos = f.stack_pos - f.args;
            for (uint64_t i = 0; i < f.args; ++i) e.stack[e.base + e.pos + i].set_nil();
            e.pc = f.return_addr;
            return Flow::Next;
        }
    }
    bool ok = e.with_context([&] { return with_value ? e.c.retv() : e.c.ret(); });
    if (e.c.should_exit) return Flow::Exit;
    return flow(ok);
}

template <>
LUMO_INLINE Flow exec<Opcode::Ret>(Exec& e) {
    return leave<false>(e);
}
template <>
LUMO_INLINE Flow exec<Opcode::RetV>(Exec& e) {
    return leave<true>(e);
}

template <>
LUMO_INLINE Flow exec<Opcode::Jmp>(Exec& e) {
    if (!e.take_jump()) return Flow::Fail;
    e.record(e.pc, static_cast<uint8_t>(Opcode::Jmp));
    e.pc += 1;
    uint32_t target = 0;
    if (!e.operand(target)) return Flow::Fail;
    e.pc = target;
    return Flow::Next;
}

template <>
LUMO_INLINE Flow exec<Opcode::Jz>(Exec& e) {
    if (!e.take_jump()) return Flow::Fail;
    e.record(e.pc, static_cast<uint8_t>(Opcode::Jz));
    e.pc += 1;
    uint32_t target = 0;
    if (!e.operand(target)) return Flow::Fail;
    uint64_t p = e.pos;
    uint64_t top = e.base + p;
    if (p >= 1 && top <= kStackSlots) [[likely]] {
        Variant& v = e.stack[top - 1];
        bool jump = v.is_nil();
        v.set_nil();
        e.pos = p - 1;
        if (jump) e.pc = target;
        return Flow::Next;
    }
    Variant v;
    if (!e.pop(v)) return Flow::Fail;
    if (v.is_nil()) e.pc = target;
    return Flow::Next;
}

// ---- fused steps (fusion.h). Each returns false, having changed nothing, when its fast path does not
// apply; the run's first instruction then runs the plain way. The map only names a fused step where the
// whole run lies inside the file, so its operands are read without checks. Every fast path leaves the
// registers, every slot (the temporaries above the top included), the jump budget and the recorded
// operations exactly as the plain instructions would.

template <int bits>
using IntOfBits = std::conditional_t<bits == 8, int8_t, std::conditional_t<bits == 16, int16_t, int32_t>>;

// The absolute slot of the push_stack/pop_stack operand at `at`, or -1 when it is out of range.
LUMO_INLINE int64_t local_index(const Exec& e, uint64_t at) {
    int64_t idx = static_cast<int64_t>(e.base) + e.load<int8_t>(at);
    return idx >= 0 && idx < kStackSlots ? idx : -1;
}

// The conditional jump at `at` of a fused step: takes one jump from the budget, records it and
// returns the next cursor.
LUMO_INLINE uint64_t fused_jz(Exec& e, uint64_t at, bool jump) {
    --e.budget;
    e.record(at, static_cast<uint8_t>(Opcode::Jz));
    return jump ? e.load<uint32_t>(at + 1) : at + 5;
}

// The literal added to the text `left` on a run that holds the count's slot, as the plain add makes it,
// charged without the look at the thread. The sum is made first and the count looked at after: it holds
// the sum's charge, which is never below what the plain add foresees, so the step keeps the sum exactly
// when the plain add would make it (the count within the budget). False, with `left` as it was and a
// sum that does not fit given back at once: a sum longer than a concatenation makes or past the budget,
// which the plain add reports. Out of line, so that the interpreter's loop keeps its registers.
[[gnu::noinline]] bool add_text_literal_in_slot(Variant& left, const Variant& literal) {
    const std::string_view x = *left.as_text();
    const std::string_view y = *literal.as_text();
    if (x.size() + y.size() > Variant::kMaxConcatBytes) [[unlikely]]
        return false;
    Variant sum = Variant::joined_string_in_slot(x, y);
    if (!slot_memory_fits_small(0)) [[unlikely]]
        return false;
    left = std::move(sum);
    return true;
}

template <FusedShape shape, int bits, Opcode op>
LUMO_INLINE bool fused(Exec& e) {
    const uint64_t at = e.pc;
    const uint64_t p = e.pos;
    const uint64_t top = e.base + p;
    Variant* s = e.stack;
    Variant r;
    if constexpr (shape == FusedShape::LocalConstOp || shape == FusedShape::LocalConstOpPop ||
                  shape == FusedShape::LocalConstJz) {
        // push_stack a @at, push_iN k @at+2, OP @next, then pop_stack or jz @next+1.
        constexpr uint64_t kNext = 3 + bits / 8;
        const int64_t a = local_index(e, at + 1);
        if (a < 0 || top + 1 >= kStackSlots || !s[a].is_int()) [[unlikely]]
            return false;
        int_op<op>(r, s[a].int_unchecked(), e.load<IntOfBits<bits>>(at + 3));
        if constexpr (shape == FusedShape::LocalConstOp) {
            s[top + 1].set_nil();
            s[top] = std::move(r);
            e.pos = p + 1;
            e.pc = at + kNext + 1;
        } else if constexpr (shape == FusedShape::LocalConstOpPop) {
            const int64_t b = local_index(e, at + kNext + 2);
            if (b < 0) [[unlikely]]
                return false;
            s[top].set_nil();
            s[top + 1].set_nil();
            s[b] = std::move(r);
            e.pos = p;
            e.pc = at + kNext + 3;
        } else {
            if (e.budget == 0) [[unlikely]]
                return false;
            s[top].set_nil();
            s[top + 1].set_nil();
            e.pos = p;
            e.pc = fused_jz(e, at + kNext + 1, r.is_nil());
        }
        return true;
    } else if constexpr (shape == FusedShape::LocalLocalOp) {
        // push_stack a @at, push_stack c @at+2, OP @at+4; both locals below the top.
        const int64_t a = local_index(e, at + 1);
        const int64_t c = local_index(e, at + 3);
        if (a < 0 || c < 0 || static_cast<uint64_t>(a) >= top || static_cast<uint64_t>(c) >= top ||
            top + 1 >= kStackSlots || !s[a].is_int() || !s[c].is_int()) [[unlikely]]
            return false;
        s[top + 1].set_nil();
        int_op<op>(s[top], s[a].int_unchecked(), s[c].int_unchecked());
        e.pos = p + 1;
        e.pc = at + 5;
        return true;
    } else if constexpr (shape == FusedShape::ConstOp) {
        // push_iN k @at, OP @at+1+N: on the top value.
        if (p < 1 || top >= kStackSlots || !s[top - 1].is_int()) [[unlikely]]
            return false;
        int_op<op>(s[top - 1], s[top - 1].int_unchecked(), e.load<IntOfBits<bits>>(at + 1));
        s[top].set_nil();
        e.pc = at + 2 + bits / 8;
        return true;
    } else if constexpr (shape == FusedShape::LiteralAdd) {
        // push_string L @at, add @at+2+L: the top plus the literal as the run's cache holds it (a
        // literal not met yet takes the plain way, which decodes it).
        static_assert(op == Opcode::Add);
        if (p < 1 || top >= kStackSlots) [[unlikely]]
            return false;
        const uint8_t len = e.load<uint8_t>(at + 1);
        const Variant* literal = e.literals->find((at + 2) << 8 | len);
        if (!literal) [[unlikely]]
            return false;
        Variant& left = s[top - 1];
        if (e.holds_memory_slot && left.is_text() && literal->is_text()) [[likely]] {
            if (!add_text_literal_in_slot(left, *literal)) [[unlikely]]
                return false;
        } else {
            // The sum is made first and the count looked at after: it holds the sum's charge, which is
            // never below what the plain add foresees, so the step keeps the sum exactly when the plain
            // add would make it (the count within the budget). A sum that does not fit gives its charge
            // back at once, and the plain add reports it.
            Variant sum = Variant::add(left, *literal);
            if (!e.fits(0)) [[unlikely]]
                return false;
            left = std::move(sum);
        }
        s[top].set_nil();
        e.pc = at + 3 + len;
        return true;
    } else {
        // OP @at on the two top values, then pop_stack b or jz @at+1.
        if (p < 2 || top > kStackSlots || !s[top - 2].is_int() || !s[top - 1].is_int()) [[unlikely]]
            return false;
        if constexpr (shape == FusedShape::OpPop) {
            const int64_t b = local_index(e, at + 2);
            if (b < 0) [[unlikely]]
                return false;
            int_op<op>(r, s[top - 2].int_unchecked(), s[top - 1].int_unchecked());
            s[top - 2].set_nil();
            s[top - 1].set_nil();
            s[b] = std::move(r);
            e.pos = p - 2;
            e.pc = at + 3;
        } else {
            if (e.budget == 0) [[unlikely]]
                return false;
            int_op<op>(r, s[top - 2].int_unchecked(), s[top - 1].int_unchecked());
            s[top - 2].set_nil();
            s[top - 1].set_nil();
            e.pos = p - 2;
            e.pc = fused_jz(e, at + 1, r.is_nil());
        }
        return true;
    }
}

template <>
Flow exec<Opcode::Syscall>(Exec& e) {
    Context& c = e.c;
    uint64_t at = e.pc;
    // The engine's stop ends the run before a syscall starts (the step looks at the clock after it).
    if (!e.check_stop()) return Flow::Fail;
    const SyscallEntry* entry = e.has(at + 1, 2) ? e.parser.syscall(e.load<uint16_t>(at + 1)) : nullptr;
    e.record(at, static_cast<uint8_t>(Opcode::Syscall), entry ? &entry->name : nullptr);
    e.pc = at + 1;
    uint16_t id = 0;
    if (!e.operand(id)) return Flow::Fail;
    if (!entry) return flow(e.fail(Error::format("syscall not found: {}", id)));
    std::vector<Variant> args(entry->argc);
    for (size_t i = entry->argc; i-- > 0;)
        if (!e.pop(args[i])) return Flow::Fail;
    e.sync_out();
    e.flush_ops();
    if (e.trace) LOG_INFO("lumo::trace", "syscall: t{} @{:#x} {} {}", c.id, c.cursor, entry->name, debug_list(args));
    auto result = e.hooks.call_syscall(entry->name, std::move(args));
    if (result.ok()) {
        c.return_value = result.release_value();
    } else {
        LOG_ERROR(kTarget, "syscall error: {}", result.error().to_string());
        c.return_value = Variant();
    }
    if (e.trace) LOG_INFO("lumo::trace", "syscall_ret: {} -> {}", entry->name, c.return_value.debug());
    return Flow::Yield;
}

// The loop starts on a cache line: where its instructions fall in their lines decides how well the
// dispatch jumps predict, and the same loop code 16 bytes further into its line (moved by a change
// elsewhere in the library) ran mixed script work over a quarter slower.
[[gnu::aligned(64)]] ExecOutcome run_loop(Exec& e, bool single_step) {
    // Writes the registers back and hands over the buffered operations on every way out.
    auto finish = [&](ExecStop stop, uint8_t opcode = 0) {
        e.sync_out();
        e.flush_ops();
        return ExecOutcome{stop, opcode, false, stop == ExecStop::Failed ? std::move(e.error) : Error()};
    };
    auto failed = [&] {
        e.sync_out();
        e.flush_ops();
        return ExecOutcome{e.failure, 0, false, std::move(e.error)};
    };
    if (!e.sync_in()) {
        ExecOutcome o{ExecStop::Failed, 0, false, std::move(e.error)};
        return o;
    }
    Flow f = Flow::Next;
    uint8_t byte = 0;

#if defined(__GNUC__)
    // Threaded dispatch: every instruction ends with its own indirect jump to the next one, which
    // predicts far better than one shared switch. The table is generated from the opcode list.
    // The table follows the dispatch map's step numbers: the plain opcodes, the fused steps, Unknown.
    static const void* const kLabels[kStepCount] = {
#define LUMO_LABEL(value, name, text, operands) &&op_##name,
        LUMO_OPCODES(LUMO_LABEL)
#undef LUMO_LABEL
#define LUMO_FUSED_LABEL(shape, w, op) &&fused_##shape##_##w##_##op,
        LUMO_FUSED(LUMO_FUSED_LABEL)
#undef LUMO_FUSED_LABEL
        &&unknown_step,
    };
    static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kStepCount);
    // A single step runs the plain instruction: the dispatch map is used only between instructions.
#define LUMO_NEXT()                                       \
    do {                                                  \
        if (single_step) [[unlikely]]                     \
            return finish(ExecStop::Yield);               \
        if (e.pc >= e.len) [[unlikely]]                   \
            goto fetch_out_of_bounds;                     \
        goto* kLabels[e.map[e.pc]];                       \
    } while (0)

    if (e.pc >= e.len) goto fetch_out_of_bounds;
    byte = e.code[e.pc];
    if (byte >= kOpcodeCount) goto unknown_opcode;
    goto* kLabels[single_step ? byte : e.map[e.pc]];

#define LUMO_HANDLER(value, name, text, operands) \
    op_##name:                                    \
    f = exec<Opcode::name>(e);                    \
    if (f != Flow::Next) [[unlikely]]             \
        goto stopped;                             \
    LUMO_NEXT();
    LUMO_OPCODES(LUMO_HANDLER)
#undef LUMO_HANDLER
    // A fused step whose fast path does not apply runs the first instruction of its run.
#define LUMO_FUSED_HANDLER(shape, w, op)                          \
    fused_##shape##_##w##_##op:                                   \
    if (!fused<FusedShape::shape, w, Opcode::op>(e)) [[unlikely]] \
        goto* kLabels[e.code[e.pc]];                              \
    LUMO_NEXT();
    LUMO_FUSED(LUMO_FUSED_HANDLER)
#undef LUMO_FUSED_HANDLER
#undef LUMO_NEXT
unknown_step:
    byte = e.code[e.pc];
    goto unknown_opcode;

#else
    for (;;) {
        if (e.pc >= e.len) [[unlikely]]
            goto fetch_out_of_bounds;
        byte = e.code[e.pc];
        switch (byte) {
#define LUMO_DISPATCH(value, name, text, operands) \
    case value: f = exec<Opcode::name>(e); break;
            LUMO_OPCODES(LUMO_DISPATCH)
#undef LUMO_DISPATCH
            default: goto unknown_opcode;
        }
        if (f != Flow::Next) [[unlikely]]
            goto stopped;
        if (single_step) [[unlikely]]
            return finish(ExecStop::Yield);
    }
#endif

stopped:
    switch (f) {
        case Flow::Fail: return failed();
        case Flow::Exit: return finish(ExecStop::Exit);
        default: {
            ExecOutcome o = finish(ExecStop::Yield);
            o.syscall = true;
            return o;
        }
    }
fetch_out_of_bounds:
    e.error = Error(std::string(kOffsetOutOfBounds));
    return finish(ExecStop::Failed);
unknown_opcode:
    e.record(e.pc, byte);
    return finish(ExecStop::UnknownOpcode, byte);
}

}  // namespace

ExecOutcome run_instructions(Context& ctx, const Parser& parser, ExecHooks& hooks, bool single_step,
                             SliceBudget* budget, LiteralCache* literals) {
    // The trace switch is read once per run, not per instruction.
    Exec e(ctx, parser, hooks, trace::config().syscall() && utils::log_enabled(utils::LogLevel::Info, "lumo::trace"));
    if (!literals) [[unlikely]]
        literals = &t_literals;
    literals->use(parser);
    e.literals = literals;
    if (budget) {
        e.slice = budget;
        e.budget = budget->look_first ? 0 : std::min(budget->jumps_left, SliceBudget::kClockPeriod);
        e.budget_rest = budget->jumps_left - e.budget;
    }
    try {
        ExecOutcome o = run_loop(e, single_step);
        if (budget) budget->jumps_left = e.budget + e.budget_rest;
        return o;
    } catch (...) {
        // An unrecoverable error (out of memory, a failing handler) leaves the thread's registers and
        // the operations run so far where the worker's report can see them.
        e.sync_out();
        try {
            e.flush_ops();
        } catch (...) {
        }
        throw;
    }
}

#undef LUMO_INLINE

}  // namespace lumo::script

#include "engine/script/context.h"

#include "engine/script/global.h"
#include "engine/script/opcode.h"
#include "engine/script/parser.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <bit>
#include <cstring>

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
    Variant record = TRY(get_stack(-1));
    const SavedStackInfo* frame = record.as_frame();
    if (!frame) {
        dump();
        if (with_value) return Error("retv: invalid stack frame");
        return Error::format("ret: invalid stack frame: {}", record.debug());
    }
    cur_stack_pos = frame->stack_pos;
    cur_stack_base = frame->stack_base;
    cursor = frame->return_addr;
    if (frame->return_addr == kEntryReturnAddr) {
        LOG_INFO(kTarget, "Thread {} is exiting", id);
        should_exit = true;
        return {};
    }
    for (uint64_t i = 0; i < frame->args; ++i) TRY(pop());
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

namespace lumo::script {

namespace {

// Operands are little-endian and read with plain loads.
static_assert(std::endian::native == std::endian::little, "the interpreter reads operands as little-endian loads");

// One run of instructions of one thread.
struct Exec {
    Context& c;
    const Parser& parser;
    ExecHooks& hooks;
    const uint8_t* code;
    uint64_t len;
    bool trace;
    Error error;

    bool fail(Error e) {
        error = std::move(e);
        return false;
    }
    bool out_of_bounds() { return fail(Error(std::string(kOffsetOutOfBounds))); }

    // Whether the n bytes at pos lie inside the file.
    bool has(uint64_t pos, uint64_t n) const { return pos < len && n <= len - pos; }

    template <typename T>
    T load(uint64_t pos) const {
        T v;
        std::memcpy(&v, code + pos, sizeof(T));
        return v;
    }

    // Reads an operand of type T at the cursor and advances the cursor past it.
    template <typename T>
    bool operand(T& out) {
        uint64_t pos = c.cursor;
        if (!has(pos, sizeof(T))) [[unlikely]]
            return out_of_bounds();
        out = load<T>(pos);
        c.cursor = pos + sizeof(T);
        return true;
    }

    bool push(Variant&& v) {
        uint64_t top = c.cur_stack_base + c.cur_stack_pos;
        if (top >= kStackSlots) [[unlikely]]
            return fail(Context::push_overflow(top));
        c.stack[top] = std::move(v);
        ++c.cur_stack_pos;
        return true;
    }

    bool pop(Variant& out) {
        if (c.cur_stack_pos == 0) [[unlikely]]
            return fail(Context::no_top());
        uint64_t top = c.cur_stack_base + c.cur_stack_pos - 1;
        if (top >= kStackSlots) [[unlikely]]
            return fail(Context::pop_out_of_bounds(top));
        --c.cur_stack_pos;
        out = std::move(c.stack[top]);
        return true;
    }

    bool check(VoidResult r) {
        if (r.ok()) [[likely]]
            return true;
        return fail(r.release_error());
    }
};

template <Opcode op>
bool exec(Exec& e, uint64_t pc);

// ---- binary operators: pop the right operand, then the left one, push the result. The fast path
// works in place on the two top slots when both are in range; the slow path keeps the exact pop and
// push errors.
template <typename IntOp, typename GenericOp>
inline bool binary(Exec& e, IntOp int_op, GenericOp generic) {
    Context& c = e.c;
    uint64_t p = c.cur_stack_pos;
    uint64_t top = c.cur_stack_base + p;
    if (p >= 2 && top <= kStackSlots) [[likely]] {
        Variant& a = c.stack[top - 2];
        Variant& b = c.stack[top - 1];
        if (a.is_int() && b.is_int()) {
            a = int_op(a.int_unchecked(), b.int_unchecked());
            b = Variant();
        } else {
            Variant r = generic(a, b);
            b = Variant();
            a = std::move(r);
        }
        c.cur_stack_pos = p - 1;
        return true;
    }
    Variant a, b;
    if (!e.pop(b)) return false;
    if (!e.pop(a)) return false;
    return e.push(generic(a, b));
}

#define LUMO_BINARY(name, int_expr, generic_fn)                                                   \
    template <>                                                                                   \
    bool exec<Opcode::name>(Exec & e, uint64_t pc) {                                              \
        e.c.cursor = pc + 1;                                                                      \
        return binary(                                                                            \
            e, [](int32_t x, int32_t y) -> Variant { return int_expr; },                          \
            [](const Variant& a, const Variant& b) { return generic_fn(a, b); });                 \
    }

LUMO_BINARY(Add, Variant::from_int(wrapping_add(x, y)), Variant::add)
LUMO_BINARY(Sub, Variant::from_int(wrapping_sub(x, y)), Variant::sub)
LUMO_BINARY(Mul, Variant::from_int(wrapping_mul(x, y)), Variant::mul)
LUMO_BINARY(Div, Variant::div(Variant::from_int(x), Variant::from_int(y)), Variant::div)
LUMO_BINARY(Mod, Variant::modulo(Variant::from_int(x), Variant::from_int(y)), Variant::modulo)
LUMO_BINARY(BitTest, Variant::bit_test(Variant::from_int(x), Variant::from_int(y)), Variant::bit_test)
LUMO_BINARY(And, Variant::make_true(), Variant::logic_and)
LUMO_BINARY(Or, Variant::make_true(), Variant::logic_or)
LUMO_BINARY(SetE, Variant::from_bool(x == y), Variant::equals)
LUMO_BINARY(SetNe, Variant::from_bool(x != y), Variant::not_equals)
LUMO_BINARY(SetG, Variant::from_bool(x > y), Variant::greater_than)
LUMO_BINARY(SetGe, Variant::from_bool(x >= y), Variant::greater_or_equal)
LUMO_BINARY(SetL, Variant::from_bool(x < y), Variant::less_than)
LUMO_BINARY(SetLe, Variant::from_bool(x <= y), Variant::less_or_equal)
#undef LUMO_BINARY

template <>
bool exec<Opcode::Neg>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    Variant v;
    if (!e.pop(v)) return false;
    return e.push(Variant::neg(std::move(v)));
}

// ---- constants

template <>
bool exec<Opcode::Nop>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    return true;
}

template <>
bool exec<Opcode::PushNil>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    return e.push(Variant());
}

template <>
bool exec<Opcode::PushTrue>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    return e.push(Variant::make_true());
}

template <typename T>
inline bool push_int_operand(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    T v;
    if (!e.operand(v)) return false;
    return e.push(Variant::from_int(static_cast<int32_t>(v)));
}

template <>
bool exec<Opcode::PushI32>(Exec& e, uint64_t pc) {
    return push_int_operand<int32_t>(e, pc);
}
template <>
bool exec<Opcode::PushI16>(Exec& e, uint64_t pc) {
    return push_int_operand<int16_t>(e, pc);
}
template <>
bool exec<Opcode::PushI8>(Exec& e, uint64_t pc) {
    return push_int_operand<int8_t>(e, pc);
}

template <>
bool exec<Opcode::PushF32>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    float v;
    if (!e.operand(v)) return false;
    return e.push(Variant::from_float(v));
}

template <>
bool exec<Opcode::PushString>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    uint8_t len;
    if (!e.operand(len)) return false;
    auto text = e.parser.read_cstring(pc + 2, len);
    if (text.is_error()) return e.fail(text.release_error());
    e.c.cursor = pc + 2 + len;
    return e.push(Variant::from_const_string(text.release_value(), static_cast<uint32_t>(pc + 2)));
}

// ---- stack access

template <>
bool exec<Opcode::PushStack>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    c.cursor = pc + 1;
    int8_t off;
    if (!e.operand(off)) return false;
    int64_t idx = static_cast<int64_t>(c.cur_stack_base) + off;
    uint64_t top = c.cur_stack_base + c.cur_stack_pos;
    if (idx >= 0 && idx < kStackSlots && top < kStackSlots && c.cur_stack_base < kStackSlots) [[likely]] {
        c.stack[top] = c.stack[static_cast<size_t>(idx)];
        ++c.cur_stack_pos;
        return true;
    }
    auto v = c.get_stack(off);
    if (v.is_error()) return e.fail(v.release_error());
    return e.push(v.release_value());
}

template <>
bool exec<Opcode::PopStack>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    c.cursor = pc + 1;
    int8_t off;
    if (!e.operand(off)) return false;
    Variant v;
    if (!e.pop(v)) return false;
    return e.check(c.set_stack(off, std::move(v)));
}

template <>
bool exec<Opcode::PushTop>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    c.cursor = pc + 1;
    if (c.cur_stack_pos == 0) return e.fail(Context::no_top());
    uint64_t top = c.cur_stack_base + c.cur_stack_pos - 1;
    if (top >= kStackSlots) return e.fail(Context::pop_out_of_bounds(top));
    Variant copy = c.stack[top];
    return e.push(std::move(copy));
}

template <>
bool exec<Opcode::PushReturn>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    Variant copy = e.c.return_value;
    return e.push(std::move(copy));
}

// ---- globals

template <>
bool exec<Opcode::PushGlobal>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    int16_t index;
    if (!e.operand(index)) return false;
    auto g = lock_globals();
    const Variant* v = g->find(index);
    return e.push(v ? Variant(*v) : Variant());
}

template <>
bool exec<Opcode::PopGlobal>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    int16_t index;
    if (!e.operand(index)) return false;
    Variant v;
    if (!e.pop(v)) return false;
    auto g = lock_globals();
    g->set(index, std::move(v));
    return true;
}

template <>
bool exec<Opcode::PushGlobalTable>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    int16_t index;
    if (!e.operand(index)) return false;
    Variant key;
    if (!e.pop(key)) return false;
    auto g = lock_globals();
    Variant out;
    if (const Variant* v = g->find(index); v && key.is_int()) {
        if (const Table* t = v->as_table()) {
            if (const Variant* elem = t->find(key.int_unchecked())) out = *elem;
        }
    }
    return e.push(std::move(out));
}

template <>
bool exec<Opcode::PopGlobalTable>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    int16_t index;
    if (!e.operand(index)) return false;
    Variant value, key;
    if (!e.pop(value)) return false;
    if (!e.pop(key)) return false;
    auto g = lock_globals();
    if (!key.is_int()) {
        g->set(index, Variant());
        return true;
    }
    // Bounded lookup: only the declared globals can become tables this way.
    if (static_cast<uint16_t>(index) >= g->declared_count()) return true;
    Variant* slot = g->get_mut(index);
    if (!slot) return true;
    if (!slot->is_table()) slot->new_table();
    slot->as_table()->store(key.int_unchecked(), std::move(value));
    return true;
}

// ---- local tables

template <>
bool exec<Opcode::PushLocalTable>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    c.cursor = pc + 1;
    int8_t off;
    if (!e.operand(off)) return false;
    Variant key;
    if (!e.pop(key)) return false;
    auto slot = c.slot(off);
    if (slot.is_error()) return e.fail(slot.release_error());
    Variant out;
    if (const Table* t = slot.value()->as_table(); t && key.is_int()) {
        if (const Variant* elem = t->find(key.int_unchecked())) out = *elem;
    }
    return e.push(std::move(out));
}

template <>
bool exec<Opcode::PopLocalTable>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    c.cursor = pc + 1;
    int8_t off;
    if (!e.operand(off)) return false;
    Variant value, key;
    if (!e.pop(value)) return false;
    if (!e.pop(key)) return false;
    if (!key.is_int()) return e.check(c.set_stack(off, Variant()));
    auto slot = c.slot(off);
    if (slot.is_error()) return e.fail(slot.release_error());
    Variant* v = slot.value();
    if (!v->is_table()) v->new_table();
    v->as_table()->store(key.int_unchecked(), std::move(value));
    return true;
}

// ---- control flow

template <>
bool exec<Opcode::InitStack>(Exec& e, uint64_t pc) {
    e.c.cursor = pc + 1;
    int8_t args, locals;
    if (!e.operand(args)) return false;
    if (!e.operand(locals)) return false;
    return e.check(e.c.init_stack(args, locals));
}

template <>
bool exec<Opcode::Call>(Exec& e, uint64_t pc) {
    e.hooks.record_op(e.c.id, pc, static_cast<uint8_t>(Opcode::Call), nullptr);
    e.c.cursor = pc + 1;
    uint32_t target;
    if (!e.operand(target)) return false;
    if (target <= 3 || target >= e.parser.code_end()) return e.fail(Error("call: address is not in the code area"));
    return e.check(e.c.enter_frame(target, pc + 5));
}

template <>
bool exec<Opcode::Ret>(Exec& e, uint64_t pc) {
    e.hooks.record_op(e.c.id, pc, static_cast<uint8_t>(Opcode::Ret), nullptr);
    e.c.cursor = pc + 1;
    return e.check(e.c.ret());
}

template <>
bool exec<Opcode::RetV>(Exec& e, uint64_t pc) {
    e.hooks.record_op(e.c.id, pc, static_cast<uint8_t>(Opcode::RetV), nullptr);
    e.c.cursor = pc + 1;
    return e.check(e.c.retv());
}

template <>
bool exec<Opcode::Jmp>(Exec& e, uint64_t pc) {
    e.hooks.record_op(e.c.id, pc, static_cast<uint8_t>(Opcode::Jmp), nullptr);
    e.c.cursor = pc + 1;
    uint32_t target;
    if (!e.operand(target)) return false;
    e.c.cursor = target;
    return true;
}

template <>
bool exec<Opcode::Jz>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    e.hooks.record_op(c.id, pc, static_cast<uint8_t>(Opcode::Jz), nullptr);
    c.cursor = pc + 1;
    uint32_t target;
    if (!e.operand(target)) return false;
    uint64_t p = c.cur_stack_pos;
    uint64_t top = c.cur_stack_base + p;
    if (p >= 1 && top <= kStackSlots) [[likely]] {
        Variant& v = c.stack[top - 1];
        bool jump = v.is_nil();
        v = Variant();
        c.cur_stack_pos = p - 1;
        if (jump) c.cursor = target;
        return true;
    }
    Variant v;
    if (!e.pop(v)) return false;
    if (v.is_nil()) c.cursor = target;
    return true;
}

template <>
bool exec<Opcode::Syscall>(Exec& e, uint64_t pc) {
    Context& c = e.c;
    const SyscallEntry* entry = nullptr;
    if (e.has(pc + 1, 2)) entry = e.parser.syscall(e.load<uint16_t>(pc + 1));
    e.hooks.record_op(c.id, pc, static_cast<uint8_t>(Opcode::Syscall), entry ? &entry->name : nullptr);
    c.cursor = pc + 1;
    uint16_t id;
    if (!e.operand(id)) return false;
    if (!entry) return e.fail(Error::format("syscall not found: {}", id));
    std::vector<Variant> args(entry->argc);
    for (size_t i = entry->argc; i-- > 0;)
        if (!e.pop(args[i])) return false;
    if (e.trace)
        LOG_INFO("lumo::trace", "syscall: t{} @{:#x} {} {}", c.id, c.cursor, entry->name, debug_list(args));
    auto result = e.hooks.call_syscall(entry->name, std::move(args));
    if (result.ok()) {
        c.return_value = result.release_value();
    } else {
        LOG_ERROR(kTarget, "syscall error: {}", result.error().to_string());
        c.return_value = Variant();
    }
    if (e.trace) LOG_INFO("lumo::trace", "syscall_ret: {} -> {}", entry->name, c.return_value.debug());
    return true;
}

}  // namespace

ExecOutcome run_instructions(Context& ctx, const Parser& parser, ExecHooks& hooks, bool single_step) {
    std::span<const uint8_t> bytes = parser.bytes();
    Exec e{ctx,
           parser,
           hooks,
           bytes.data(),
           bytes.size(),
           trace::config().syscall() && utils::log_enabled(utils::LogLevel::Info, "lumo::trace"),
           Error()};
    for (;;) {
        uint64_t pc = ctx.cursor;
        if (pc >= e.len) [[unlikely]]
            return ExecOutcome{ExecStop::Failed, 0, Error(std::string(kOffsetOutOfBounds))};
        uint8_t byte = e.code[pc];
        bool ok;
        bool yield = single_step;
        switch (byte) {
#define LUMO_DISPATCH(value, name, text, operands) \
    case value:                                    \
        ok = exec<Opcode::name>(e, pc);            \
        if constexpr (Opcode::name == Opcode::Syscall) yield = true; \
        break;
            LUMO_OPCODES(LUMO_DISPATCH)
#undef LUMO_DISPATCH
            default:
                hooks.record_op(ctx.id, pc, byte, nullptr);
                return ExecOutcome{ExecStop::UnknownOpcode, byte, Error()};
        }
        if (ctx.should_exit) [[unlikely]]
            return ExecOutcome{ExecStop::Exit, 0, Error()};
        if (!ok) [[unlikely]]
            return ExecOutcome{ExecStop::Failed, 0, std::move(e.error)};
        if (yield) return ExecOutcome{ExecStop::Yield, 0, Error()};
    }
}

}  // namespace lumo::script

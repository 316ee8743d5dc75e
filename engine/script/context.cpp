#include "engine/script/context.h"

#include "engine/utils/logger.h"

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

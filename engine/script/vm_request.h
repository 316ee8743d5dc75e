// Requests from syscalls, the text printer and the scene update to the script scheduler. They are
// appended to the World's request queue and applied by the VM step right after the instruction that
// made them (text resumes also at the start of every step).
#pragma once

#include <cstdint>
#include <string_view>

namespace lumo::script {

enum class VmRequestKind : uint32_t {
    Start = 0,         // a: thread id, b: start address
    Wait = 1,          // a: milliseconds
    DissolveWait = 2,  //
    Sleep = 3,         // a: milliseconds
    Raise = 4,         // a: value compared with the sleeping threads' wait counters
    Next = 5,          //
    TextWait = 6,      // a: thread id
    TextResume = 7,    // a: thread id
    Exit = 8,          // a: 1 when an id is given, else 0; b: thread id
    Break = 9,         //
};

constexpr std::string_view vm_request_kind_name(VmRequestKind kind) {
    switch (kind) {
        case VmRequestKind::Start: return "Start";
        case VmRequestKind::Wait: return "Wait";
        case VmRequestKind::DissolveWait: return "DissolveWait";
        case VmRequestKind::Sleep: return "Sleep";
        case VmRequestKind::Raise: return "Raise";
        case VmRequestKind::Next: return "Next";
        case VmRequestKind::TextWait: return "TextWait";
        case VmRequestKind::TextResume: return "TextResume";
        case VmRequestKind::Exit: return "Exit";
        case VmRequestKind::Break: return "Break";
    }
    return "Unknown";
}

// One queue entry, {kind u32, a u32, b i32}; operands a kind does not use are 0.
struct VmRequest {
    VmRequestKind kind = VmRequestKind::Next;
    uint32_t a = 0;
    int32_t b = 0;

    bool operator==(const VmRequest&) const = default;

    static constexpr VmRequest start(uint32_t thread_id, int32_t address) { return {VmRequestKind::Start, thread_id, address}; }
    static constexpr VmRequest wait(uint32_t ms) { return {VmRequestKind::Wait, ms, 0}; }
    static constexpr VmRequest dissolve_wait() { return {VmRequestKind::DissolveWait, 0, 0}; }
    static constexpr VmRequest sleep(uint32_t ms) { return {VmRequestKind::Sleep, ms, 0}; }
    static constexpr VmRequest raise(uint32_t value) { return {VmRequestKind::Raise, value, 0}; }
    static constexpr VmRequest next() { return {VmRequestKind::Next, 0, 0}; }
    static constexpr VmRequest text_wait(uint32_t thread_id) { return {VmRequestKind::TextWait, thread_id, 0}; }
    static constexpr VmRequest text_resume(uint32_t thread_id) { return {VmRequestKind::TextResume, thread_id, 0}; }
    // ThreadExit of the current thread.
    static constexpr VmRequest exit_current() { return {VmRequestKind::Exit, 0, 0}; }
    // ThreadExit of a named thread.
    static constexpr VmRequest exit_thread(uint32_t thread_id) {
        return {VmRequestKind::Exit, 1, static_cast<int32_t>(thread_id)};
    }
    static constexpr VmRequest brk() { return {VmRequestKind::Break, 0, 0}; }

    // The thread a TextWait or TextResume names.
    bool is_text_request() const { return kind == VmRequestKind::TextWait || kind == VmRequestKind::TextResume; }
};

static_assert(sizeof(VmRequest) == 12);

}  // namespace lumo::script

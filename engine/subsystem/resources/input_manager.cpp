/*
 * Turns key, pointer and wheel reports into per-frame masks and a queue of events. Reports change
 * the held mask and collect edges in the new_ fields; latch() then publishes these and clears
 * them, so a press and release between two latches still shows in both down and up. Events take a
 * separate path through the ring and wait for pop_event() regardless of latching. The mutating
 * operations hold the spin lock throughout, and the private helpers rely on their caller holding
 * it.
 */
#include "engine/subsystem/resources/input_manager.h"

#include <thread>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

constexpr uint32_t kDerivedA = 0x4;  // key 4 or key 7
constexpr uint32_t kDerivedB = 0x8;  // key 5 or key 6
constexpr uint32_t kSourcesA = (1u << 4) | (1u << 7);
constexpr uint32_t kSourcesB = (1u << 5) | (1u << 6);

// The modulo keeps the shift defined for large numbers, so key 36 shares bit 4.
constexpr uint32_t bit_of(uint32_t n) { return 1u << (n % 32); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

}  // namespace

InputManager::BusyGuard::BusyGuard(InputManager& input) : input_(input) {
    for (;;) {
        // A failed exchange overwrites expected with the value it found, so it must be 0 again on
        // each try.
        uint8_t expected = 0;
        if (input_.busy.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
        cpu_relax();
    }
}

InputManager::BusyGuard::~BusyGuard() { input_.busy.store(0, std::memory_order_release); }

// Treats two source keys as one: an edge is recorded only when the first goes down or the last
// comes up. With key 4 held, pressing 7 and then releasing 4 adds nothing; releasing 7 sets bit 2
// in new_up.
void InputManager::update_derived(uint32_t old_held, uint32_t new_held) {
    auto derive = [&](uint32_t sources, uint32_t value) {
        bool before = (old_held & sources) != 0;
        bool after = (new_held & sources) != 0;
        if (before && !after) new_up |= value;
        if (!before && after) new_down |= value;
    };
    derive(kSourcesA, kDerivedA);
    derive(kSourcesB, kDerivedB);
}

void InputManager::queue_event(const InputEvent& event) {
    uint8_t w = write_index % kInputRingSize;
    uint8_t next = static_cast<uint8_t>((w + 1) % kInputRingSize);
    // One slot stays free, because equal indexes mean empty: with read at 0 and write at 63, next
    // is 0 and the event is dropped.
    if (next == read_index % kInputRingSize) return;  // full: dropped
    events[w] = event;
    write_index = next;
}

InputEvent InputManager::pointer_event(uint32_t n) const {
    InputEvent ev;
    uint8_t kind = static_cast<uint8_t>(n);
    if (n == 4) kind = 2;
    if (n == 5) kind = 3;
    ev.kind = kind;
    if (kind >= 2 && kind <= 5) {
        ev.x = cursor_x;
        ev.y = cursor_y;
        ev.cursor_in = cursor_in ? 1 : 0;
    }
    return ev;
}

// The derived-bit update and the queueing run inside `busy` as well: they touch the same fields.
void InputManager::press(uint32_t button) {
    BusyGuard guard(*this);
    uint32_t b = bit_of(button);
    uint32_t old_held = held;
    if ((held & b) == 0) {
        held |= b;
        new_down |= b;
    }
    update_derived(old_held, held);
    // Queued even if the button was already held, unlike the new_down edge.
    if (click_mode == 1) queue_event(pointer_event(button));
}

void InputManager::release(uint32_t button) {
    BusyGuard guard(*this);
    uint32_t b = bit_of(button);
    uint32_t old_held = held;
    if ((held & b) != 0) {
        held &= ~b;
        new_up |= b;
    }
    update_derived(old_held, held);
    if (click_mode == 0) queue_event(pointer_event(button));
}

void InputManager::key_down(uint32_t key, bool repeated) {
    BusyGuard guard(*this);
    uint32_t b = bit_of(key);
    uint32_t old_held = held;
    if ((held & b) == 0) {
        held |= b;
        new_down |= b;
    }
    // Set on every report, including those for a key already held, which add no new_down edge.
    new_repeat |= b;
    update_derived(old_held, held);
    if (!repeated && key >= 2) {
        InputEvent ev;
        ev.kind = static_cast<uint8_t>(key);
        ev.cursor_in = (key <= 5 && cursor_in) ? 1 : 0;
        queue_event(ev);
    }
}

void InputManager::key_up(uint32_t key) {
    BusyGuard guard(*this);
    uint32_t b = bit_of(key);
    uint32_t old_held = held;
    if ((held & b) != 0) {
        held &= ~b;
        new_up |= b;
    }
    update_derived(old_held, held);
}

void InputManager::set_pointer(int32_t x, int32_t y, bool inside) {
    BusyGuard guard(*this);
    cursor_x = x;
    cursor_y = y;
    cursor_in = inside;
}

void InputManager::add_wheel(int32_t steps) {
    BusyGuard guard(*this);
    // Wrapping like the 32-bit counter it is; a host sending billions of steps gets a wrapped total.
    new_wheel = static_cast<int32_t>(static_cast<uint32_t>(new_wheel) + static_cast<uint32_t>(steps));
}

void InputManager::latch() {
    BusyGuard guard(*this);
    uint32_t derived = 0;
    if ((held & kSourcesA) != 0) derived |= kDerivedA;
    if ((held & kSourcesB) != 0) derived |= kDerivedB;
    // Bits 2 and 3 come from their source keys alone; whatever held has there is discarded.
    state = (held & ~(kDerivedA | kDerivedB)) | derived;
    if (control_mask) {
        state &= ~0x2u;
        new_down &= ~0x2u;
        new_up &= ~0x2u;
    }
    down = new_down;
    up = new_up;
    repeat = new_repeat;
    wheel = new_wheel;
    new_down = 0;
    new_up = 0;
    new_repeat = 0;
    new_wheel = 0;
}

std::optional<InputEvent> InputManager::pop_event() {
    BusyGuard guard(*this);
    uint8_t r = read_index % kInputRingSize;
    if (r == write_index % kInputRingSize) return std::nullopt;
    InputEvent ev = events[r];
    read_index = static_cast<uint8_t>((r + 1) % kInputRingSize);
    return ev;
}

// Held keys are forgotten without an up edge, and a later key_up finds the bit clear and records
// none.
void InputManager::flash() {
    BusyGuard guard(*this);
    write_index = 0;
    read_index = 0;
    held = 0;
    new_down = 0;
    new_up = 0;
    new_repeat = 0;
    down = 0;
    state = 0;
}

uint32_t InputManager::queued_events() const {
    uint32_t w = write_index % kInputRingSize;
    uint32_t r = read_index % kInputRingSize;
    // Adding the ring size first avoids a negative difference after wrapping: write 2, read 60
    // gives 66 - 60 = 6.
    return (w + kInputRingSize - r) % kInputRingSize;
}

}  // namespace lumo::subsystem::resources

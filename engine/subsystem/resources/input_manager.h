// The player's input as the script sees it: held keys and pointer buttons, the changes latched once
// per frame, the pointer in script coordinates, the wheel, and a ring of queued input events.
//
// Key numbers are bit numbers of u32 masks. The host delivers keys 0, 1 and 6..25 and the pointer
// buttons 4 (primary) and 5 (secondary). Bits 2 and 3 are derived: bit 2 stands for key 4 or key 7
// held, bit 3 for key 5 or key 6 held.
//
// The host bridge feeds it (press/release from the pointer path, key_down/key_up from the keyboard,
// set_pointer, add_wheel), the frame loop latches it once per frame, the input syscalls read the
// latched masks and pop events. All of that happens under the World lock; `busy` is an extra spin
// lock around the record's fields. Every operation below takes `busy` itself: never call one while
// holding a BusyGuard (the spin lock does not nest).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace lumo::subsystem::resources {

inline constexpr uint32_t kInputRingSize = 64;  // holds at most 63 events

struct InputEvent {
    int32_t x = 0;          // pointer x for pointer events, else 0
    int32_t y = 0;          // pointer y for pointer events, else 0
    uint8_t kind = 0;       // key number; pointer button 4 is stored as 2 and button 5 as 3
    uint8_t cursor_in = 0;  // pointer-inside flag at the time of the event for kinds 2..5, else 0
    bool operator==(const InputEvent&) const = default;
};

class InputManager {
public:
    InputManager() = default;
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

    std::array<InputEvent, kInputRingSize> events{};
    uint32_t held = 0;       // keys and buttons held now
    int32_t click_mode = 0;  // pointer events queued on release (0) or on press (1)
    uint32_t down = 0;       // went down during the last frame (latched)
    uint32_t up = 0;         // went up during the last frame (latched)
    uint32_t state = 0;      // held at the last latch, with the derived bits
    uint32_t repeat = 0;     // reported down during the last frame, repeats included (latched)
    int32_t cursor_x = 0;    // pointer position in script coordinates
    int32_t cursor_y = 0;
    int32_t wheel = 0;       // wheel steps during the last frame (latched)
    uint32_t new_down = 0;   // collected since the last latch
    uint32_t new_up = 0;
    uint32_t new_repeat = 0;
    int32_t new_wheel = 0;
    bool cursor_in = false;      // the pointer is inside the game area
    bool control_mask = false;   // while set, bit 1 is removed from state, down and up at each latch
    bool control_pulse = false;  // one-shot request read and cleared by the scene update
    uint8_t write_index = 0;     // ring positions 0..63; empty when equal
    uint8_t read_index = 0;
    std::atomic<uint8_t> busy{0};  // spin lock: 0 free, 1 taken

    // Holds `busy` for its lifetime (spinning on a compare-and-swap from 0 to 1).
    class BusyGuard {
    public:
        explicit BusyGuard(InputManager& input);
        ~BusyGuard();
        BusyGuard(const BusyGuard&) = delete;
        BusyGuard& operator=(const BusyGuard&) = delete;

    private:
        InputManager& input_;
    };

    // Pointer button (or key) down from the host's pointer path; queues an event in click mode 1.
    void press(uint32_t button);
    // Pointer button (or key) up from the host's pointer path; queues an event in click mode 0.
    void release(uint32_t button);
    // A key report from the keyboard; queues an event unless repeated or the key is 0 or 1.
    void key_down(uint32_t key, bool repeated);
    // A key release (no event).
    void key_up(uint32_t key);
    // Pointer position (script coordinates) and inside flag.
    void set_pointer(int32_t x, int32_t y, bool inside);
    void add_wheel(int32_t steps);
    // Once per frame: state from held (with derived bits), the collected changes become the latched
    // ones and collection starts over.
    void latch();
    // The oldest queued event, or none.
    std::optional<InputEvent> pop_event();
    // Empties the ring and forgets held keys and the collected and latched down/state masks.
    void flash();
    // Number of queued events.
    uint32_t queued_events() const;

private:
    // Derived bits 2 and 3 from a change of `held`.
    void update_derived(uint32_t old_held, uint32_t new_held);
    // Appends an event unless the ring is full.
    void queue_event(const InputEvent& event);
    // The event of a pointer button or key n: 4 -> kind 2, 5 -> kind 3; kinds 2..5 carry the pointer.
    InputEvent pointer_event(uint32_t n) const;
};

}  // namespace lumo::subsystem::resources

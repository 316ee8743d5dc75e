// The host's input on its way to the engine: pointer, touch, wheel and keyboard events, typed text,
// and the command slot's high-level commands (advance, skip, back, wheel, history, mute).
//
// The plug-in keeps a little input state between calls:
//   - `InstanceInput` (on the instance): the last pointer position, the fractional wheel steps not yet
//     sent, the action of the last touch reset and a primary-button release owed to the engine;
//   - `SessionInput` (on the session): the skip key, whether the pointer moved since the last engine
//     step, the pointer events held back behind a delayed press, and synthetic taps waiting for their
//     release.
//
// A press at a point the engine has not yet seen is delayed: the engine first gets a move there, and
// the press follows after the next successful engine step (`deliver_after_step`), so the game's
// hit tests run with the pointer already over the point. Later pointer events queue behind it to keep
// their order. Both queues are bounded (`kPointerQueueLimit`, `kKeyTapLimit`).
//
// The engine is reached through `InputTarget`; `HostInputTarget` below adapts a running `NodwellHost`.
// Every function takes the target as a pointer that is NULL unless the session is running (engine
// present, no fault, not halted; a host-paused session counts as running for input).
//
// How the descriptor slots use this module (all under the instance lock unless noted):
//   input_event    -> `input_event`
//   send_text      -> `send_text`
//   release_inputs -> `release_inputs`
//   command        -> `command` (command 999 only touches the atomic `muted`: no lock needed)
//   lifecycle 2/3  -> `pause_inputs` (then the lifecycle's own steps)
//   step           -> after a successful engine step `deliver_after_step`; in the step's tail
//                     `apply_pending_release`
// Log lines use the target "ndlumo::input".
#pragma once

#include "engine/app/nodwell_host.h"
#include "engine/utils/input_codes.h"
#include "plugin/descriptor.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::input {

inline constexpr std::string_view kTarget = "ndlumo::input";

// Engine pointer buttons and phases, and the engine key codes (the host bridge accepts 0, 1 and 6..25;
// Ctrl is the skip key).
using namespace lumo::utils::input_codes;

// Commands of the command slot.
inline constexpr uint32_t kCommandAdvance = 0;
inline constexpr uint32_t kCommandSkip = 1;
inline constexpr uint32_t kCommandBack = 2;
inline constexpr uint32_t kCommandWheel = 3;
inline constexpr uint32_t kCommandHistory = 4;
inline constexpr uint32_t kCommandMute = 999;

// Host input queues are bounded. Consecutive moves of the same button in the pointer queue are merged
// into the last one (only the final position of such a run is observable); past the limit further
// events are dropped with a warning. When the tap list is full, its oldest tap is released at once to
// make room.
inline constexpr size_t kPointerQueueLimit = 256;
inline constexpr size_t kKeyTapLimit = 64;
// `send_text` ignores texts longer than this.
inline constexpr size_t kSendTextLimit = 4096;
// The wheel accumulator never leaves [-kWheelLimit, kWheelLimit].
inline constexpr double kWheelLimit = 32.0;

// The engine's view of the pointer and canvas (from `NodwellHost::status`).
struct EngineStatus {
    int32_t pointer_x = 0;
    int32_t pointer_y = 0;
    bool pointer_inside = false;
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
};

// The engine operations input needs (implemented over `NodwellHost`; fakes in tests).
class InputTarget {
public:
    virtual ~InputTarget() = default;
    virtual EngineStatus status() = 0;
    // button 0 primary / 1 secondary; phase 0 press, 1 move, 2 release, 3 cancel; canvas coordinates.
    virtual void pointer_event(uint32_t button, uint32_t phase, double x, double y) = 0;
    // Returns whether the engine accepts the key code.
    virtual bool key_event(uint32_t key, bool pressed) = 0;
    virtual void wheel(int32_t steps) = 0;
    // Whether the canvas point lies on one of the game's hit-testable prims (a button).
    virtual bool hit_test(int32_t x, int32_t y) = 0;
    virtual void release_all_inputs() = 0;
    // Whether the running script declares the "TextHistory" syscall.
    virtual bool script_uses_text_history() = 0;
};

// `InputTarget` over a running engine. Defined here, inline, so that only code that builds one needs
// the engine's host bridge at link time.
class HostInputTarget final : public InputTarget {
public:
    explicit HostInputTarget(lumo::app::nodwell_host::NodwellHost& host) : host_(host) {}
    EngineStatus status() override {
        const lumo::app::nodwell_host::HostStatus s = host_.status();
        return EngineStatus{s.pointer.first, s.pointer.second, s.pointer_inside, s.canvas_size.first,
                            s.canvas_size.second};
    }
    void pointer_event(uint32_t button, uint32_t phase, double x, double y) override {
        host_.pointer_event(button, phase, x, y);
    }
    bool key_event(uint32_t key, bool pressed) override { return host_.key_event(key, pressed); }
    void wheel(int32_t steps) override { host_.wheel(steps); }
    bool hit_test(int32_t x, int32_t y) override { return host_.hit_test(x, y); }
    void release_all_inputs() override { host_.release_all_inputs(); }
    bool script_uses_text_history() override { return lumo::app::process::SCRIPT_USES_TEXT_HISTORY.load(); }

private:
    lumo::app::nodwell_host::NodwellHost& host_;
};

// A primary-button release owed to the engine at the end of the next step.
struct PendingRelease {
    bool set = false;
    double x = 0.0;
    double y = 0.0;
    bool operator==(const PendingRelease&) const = default;
};

// Input state kept on the instance.
struct InstanceInput {
    double pointer_x = 0.0;  // last pointer position in canvas pixels
    double pointer_y = 0.0;
    double wheel_accumulator = 0.0;  // fractional wheel steps not yet sent
    uint8_t touch_action = 0;        // action (0/1) of the last touch reset; non-zero: command 0 presses in place
    PendingRelease pending_release;
};

// A pointer event held back behind a delayed press.
struct QueuedPointer {
    double x = 0.0;
    uint32_t button = 0;
    uint32_t phase = 0;
    double y = 0.0;
    bool operator==(const QueuedPointer&) const = default;
};

// A synthetic tap waiting for its release: released by the (countdown + 1)-th delivery after a step.
struct KeyTap {
    bool is_key = false;  // a key (code = engine key) or a pointer button (code = button)
    uint8_t countdown = 0;
    uint32_t code = 0;
    bool operator==(const KeyTap&) const = default;
};

// Input state kept on the session.
struct SessionInput {
    bool skip_held = false;      // the skip key (engine key 1) is held
    bool pointer_moved = false;  // the pointer moved since the last engine step
    std::deque<QueuedPointer> pointer_queue;
    std::vector<KeyTap> key_taps;
    uint32_t pointer_drops = 0;  // events dropped since the pointer queue was last emptied
};

// The canvas size cached on the instance (0 until known), for clamping.
struct CanvasSize {
    int32_t width = 0;
    int32_t height = 0;
};

// ---- session input operations --------------------------------------------------------------

// Key 1 sets `skip_held` to `pressed`; then, when running, the engine's key event.
void session_key_event(SessionInput& session, InputTarget* engine, uint32_t key, bool pressed);
// When running and `steps` is not 0, the engine's wheel.
void session_wheel(InputTarget* engine, int32_t steps);
// The delayed-press rule (non-finite coordinates are dropped).
void session_pointer(SessionInput& session, InputTarget* engine, uint32_t button, uint32_t phase, double x, double y);
// Clears `skip_held`, the tap list, the pointer queue and `pointer_moved`; when running, the engine
// releases every input.
void session_release_inputs(SessionInput& session, InputTarget* engine);
// After each successful engine step: clears `pointer_moved`, delivers the queued pointer events in
// order, then counts down the taps and releases those at 0.
void deliver_after_step(SessionInput& session, InputTarget& engine);

// ---- slot bodies ---------------------------------------------------------------------------

// Clamps a point to the canvas: [0, w - 1] when w >= 1, else only to 0 and above (y likewise).
void clamp_to_canvas(CanvasSize canvas, double& x, double& y);
// The engine key of a USB HID keyboard usage, or none.
std::optional<uint32_t> key_from_hid_usage(uint32_t usage);

// The input_event slot's body (the slot handles a NULL instance or event). `session` NULL: only the
// instance's state changes.
void input_event(InstanceInput& instance, SessionInput* session, InputTarget* engine, CanvasSize canvas,
                 const HostInputEvent& event);
// The send_text slot's body: Tab, CR (an LF right after it is skipped), LF, ESC and space become key
// taps; other bytes are ignored. NULL, invalid UTF-8, empty or longer than 4096 bytes: nothing.
void send_text(SessionInput& session, InputTarget* engine, const char* utf8);
// The release_inputs slot's body: clears the pending release, zeroes the wheel accumulator and
// releases the session's inputs.
void release_inputs(InstanceInput& instance, SessionInput& session, InputTarget* engine);
// Lifecycle pause (events 2 and 3): the same as `release_inputs`.
void pause_inputs(InstanceInput& instance, SessionInput& session, InputTarget* engine);
// The step's tail: when a release is pending, clears it and releases the primary button there
// through the session pointer path.
void apply_pending_release(InstanceInput& instance, SessionInput& session, InputTarget* engine);

// Result of the command slot: the C result and, when set, the text for the session's last error.
struct CommandOutcome {
    int32_t result = 0;
    std::optional<std::string> last_error;
    bool operator==(const CommandOutcome&) const = default;
};

// The command slot's body after the NULL-instance check. `session` NULL: no session. Command 999
// sets `muted` to arg != 0 and returns 0 (the slot may run it without the instance lock).
CommandOutcome command(InstanceInput& instance, SessionInput* session, InputTarget* engine, std::atomic<bool>& muted,
                       uint32_t command, int32_t arg);

}  // namespace ndlumo::input

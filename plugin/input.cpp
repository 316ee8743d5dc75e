/*
 * Turns host events, typed text and commands into engine calls, holding some back until the engine
 * has run a step. Pointer events first update the point stored on the instance and are then sent
 * from that point through `session_pointer`, which calls the engine at once or queues them. Taps
 * made by commands leave their release in `key_taps`. `deliver_after_step` drains the pointer
 * queue and counts the taps down, so queued presses and owed releases wait until it is called.
 * Nothing here takes a lock: apart from the atomic `muted`, callers must serialise access to the
 * state.
 */
#include "plugin/input.h"

#include "engine/utils/logger.h"
#include "engine/utils/saturate.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/utils/forbidden.h"

namespace ndlumo::input {

namespace {

using lumo::utils::floor_to_i32;
using lumo::utils::trunc_to_i32;

// The engine phase of a pointer or touch event's `action`.
uint32_t phase_from_action(uint32_t action) {
    // The host's numbers cannot be passed on as they are: host action 0 is a release, while engine
    // phase 0 is a press. Actions above 2 all become a cancel.
    switch (action) {
        case 0: return kPointerRelease;
        case 1: return kPointerPress;
        case 2: return kPointerMove;
        default: return kPointerCancel;
    }
}

// Stores the event's point (clamped) when both coordinates are finite.
void store_point(InstanceInput& instance, CanvasSize canvas, float fx, float fy) {
    // On a NaN or infinity the previous point stays. The callers in `input_event` still send their
    // event, which then happens at the last good point.
    double x = fx;
    double y = fy;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    clamp_to_canvas(canvas, x, y);
    instance.pointer_x = x;
    instance.pointer_y = y;
}

// Merging comes before the limit check, so a full queue whose last entry is a move still takes the
// newest position of that run. A press, a release or a move with another button in between ends
// the run, because its place among the moves matters.
void queue_pointer(SessionInput& session, const QueuedPointer& event) {
    auto& queue = session.pointer_queue;
    if (event.phase == kPointerMove && !queue.empty() && queue.back().phase == kPointerMove &&
        queue.back().button == event.button) {
        queue.back() = event;  // a run of moves: only its last position matters
        return;
    }
    if (queue.size() >= kPointerQueueLimit) {
        // One warning per overflow: the count starts over when the queue is emptied.
        if (session.pointer_drops++ == 0) {
            LOG_WARN(kTarget, "ndlumo: pointer queue full ({} events), later events dropped", kPointerQueueLimit);
        }
        return;
    }
    queue.push_back(event);
}

// Releases a tap now: a key through the engine, a button at the engine's pointer position.
void release_tap(InputTarget& engine, const KeyTap& tap) {
    // Called while `deliver_after_step` goes through the taps, after the pointer queue has been
    // drained, so the release can go straight to the engine. Adding 0.5 aims at the middle of the
    // pixel: column 100 is sent as 100.5, which floors back to 100.
    if (tap.is_key) {
        engine.key_event(tap.code, false);
        return;
    }
    const EngineStatus status = engine.status();
    engine.pointer_event(tap.code, kPointerRelease, static_cast<double>(status.pointer_x) + 0.5,
                         static_cast<double>(status.pointer_y) + 0.5);
}

void add_tap(SessionInput& session, InputTarget& engine, KeyTap tap) {
    auto& taps = session.key_taps;
    if (taps.size() >= kKeyTapLimit) {
        // Make room by releasing the oldest tap now, so that nothing it pressed stays held. A button
        // goes through the session pointer path, behind any press still queued there.
        const KeyTap oldest = taps.front();
        // The oldest tap was copied out first, since erasing invalidates references into the
        // vector. New taps go to the back and `deliver_after_step` keeps the order of the
        // survivors, so the front is the oldest entry, though not necessarily the one with the
        // lowest countdown.
        taps.erase(taps.begin());
        LOG_WARN(kTarget, "ndlumo: too many pending taps, releasing the oldest early");
        if (oldest.is_key) {
            engine.key_event(oldest.code, false);
        } else {
            const EngineStatus status = engine.status();
            session_pointer(session, &engine, oldest.code, kPointerRelease, static_cast<double>(status.pointer_x) + 0.5,
                            static_cast<double>(status.pointer_y) + 0.5);
        }
    }
    taps.push_back(tap);
}

void key_tap_now(SessionInput& session, InputTarget* engine, uint32_t key) {
    session_key_event(session, engine, key, true);
    session_key_event(session, engine, key, false);
}

// Command 0 on the probing path: a click where no game button is.
void advance(SessionInput& session, InputTarget& engine) {
    // With the pointer on the canvas and no button below it, the click happens in place: pressed
    // now, released by the next delivery. Otherwise the pointer is first moved to a spot without a
    // button, and the press has to wait for a step there.
    const EngineStatus status = engine.status();
    if (status.pointer_inside && !engine.hit_test(status.pointer_x, status.pointer_y)) {
        engine.pointer_event(kPointerPrimary, kPointerPress, static_cast<double>(status.pointer_x) + 0.5,
                             static_cast<double>(status.pointer_y) + 0.5);
        add_tap(session, engine, KeyTap{false, 0, kPointerPrimary});
        return;
    }
    // An unknown canvas size counts as 1, so that every candidate below truncates to pixel (0, 0).
    const double w = status.canvas_width == 0 ? 1.0 : static_cast<double>(status.canvas_width);
    const double h = status.canvas_height == 0 ? 1.0 : static_cast<double>(status.canvas_height);
    static constexpr std::array<std::pair<double, double>, 8> kCandidates = {{
        {0.5, 0.8}, {0.3, 0.8}, {0.7, 0.8}, {0.5, 0.5}, {0.25, 0.5}, {0.75, 0.5}, {0.5, 0.2}, {0.05, 0.05},
    }};
    // Should every candidate lie on a button, the click falls back to the engine's current
    // position. On a 1280 x 720 canvas the first candidate is pixel (640, 576).
    int32_t cx = status.pointer_x;
    int32_t cy = status.pointer_y;
    for (const auto& [fx, fy] : kCandidates) {
        const int32_t x = trunc_to_i32(fx * w);
        const int32_t y = trunc_to_i32(fy * h);
        if (!engine.hit_test(x, y)) {
            cx = x;
            cy = y;
            break;
        }
    }
    const double px = static_cast<double>(cx) + 0.5;
    const double py = static_cast<double>(cy) + 0.5;
    session_pointer(session, &engine, kPointerPrimary, kPointerMove, px, py);
    // Forces the press below into the queue. If the chosen pixel is where the pointer already was,
    // `session_pointer` sees no move and could otherwise press at once, which would put the press
    // and its release out of step with the countdown.
    session.pointer_moved = true;
    session_pointer(session, &engine, kPointerPrimary, kPointerPress, px, py);
    // Countdown 1 leaves a full step between press and release: the first delivery sends the
    // queued press and lowers the count to 0, the second releases the button.
    add_tap(session, engine, KeyTap{false, 1, kPointerPrimary});
}

}  // namespace

// ---- session input operations --------------------------------------------------------------

void session_key_event(SessionInput& session, InputTarget* engine, uint32_t key, bool pressed) {
    // The flag follows the key even when no engine is running, so the session's record agrees with
    // the host's key state.
    if (key == kKeyCtrl) session.skip_held = pressed;
    if (engine) engine->key_event(key, pressed);
}

void session_wheel(InputTarget* engine, int32_t steps) {
    if (engine && steps != 0) engine->wheel(steps);
}

// Example: the engine last saw (100, 50) and nothing has moved since its last step. A press at
// (100.4, 50.9) floors to the same pixel and goes through at once. A press at (120.2, 50) sends a
// move now and queues the press, and a release that follows queues behind it until
// `deliver_after_step` runs.
void session_pointer(SessionInput& session, InputTarget* engine, uint32_t button, uint32_t phase, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    // Behind a delayed press every event queues, so the order is kept.
    if (!session.pointer_queue.empty()) {
        queue_pointer(session, QueuedPointer{x, button, phase, y});
        return;
    }
    // Without a running engine the event is dropped.
    if (!engine) return;
    // Compared with where the engine last saw the pointer:
    const EngineStatus status = engine->status();
    // The engine reports whole pixels, so the new point is floored before comparing; movement
    // within one pixel is no move.
    const int32_t xi = floor_to_i32(x);
    const int32_t yi = floor_to_i32(y);
    bool moved = false;
    if (status.pointer_x == xi) {
        // the same column; a new row is a move.
        moved = status.pointer_y != yi;
        // The engine may already report this pixel only because a move was sent since its last
        // step. The flag remembers that, so a press still waits although the positions are equal.
        const bool was_moved = session.pointer_moved;
        session.pointer_moved = was_moved || moved;
        if (phase != kPointerPress || (!moved && !was_moved)) {
            engine->pointer_event(button, phase, x, y);
            return;
        }
    } else {
        // another column: the pointer moved.
        session.pointer_moved = true;
        if (phase != kPointerPress) {
            engine->pointer_event(button, phase, x, y);
            return;
        }
        moved = true;
    }
    // A press at a point the engine has not seen in a step yet: move there now, press after the
    // next engine step.
    if (moved) engine->pointer_event(button, kPointerMove, x, y);
    // The queue is empty at this point, so the press is stored as its first entry, and from here
    // on the check at the top makes later events line up behind it.
    queue_pointer(session, QueuedPointer{x, button, kPointerPress, y});
}

void session_release_inputs(SessionInput& session, InputTarget* engine) {
    // Queued events and pending taps are discarded, not delivered; `release_all_inputs` takes over
    // for whatever they would have let go.
    session.skip_held = false;
    session.key_taps.clear();
    session.pointer_queue.clear();
    session.pointer_drops = 0;
    session.pointer_moved = false;
    if (engine) engine->release_all_inputs();
}

void deliver_after_step(SessionInput& session, InputTarget& engine) {
    // The step has now run with the pointer where it was last sent, so a press at that pixel need
    // not wait any more.
    session.pointer_moved = false;
    // The events go straight to the engine, as `session_pointer` would delay the presses again.
    // Resetting the drop count lets the next overflow warn once more.
    std::deque<QueuedPointer> queue = std::exchange(session.pointer_queue, {});
    session.pointer_drops = 0;
    for (const QueuedPointer& event : queue) engine.pointer_event(event.button, event.phase, event.x, event.y);
    // Taps come after the pointer queue, so a press queued by `advance` reaches the engine before
    // its release. The list is swapped out first because the loop puts unfinished taps back into
    // it.
    std::vector<KeyTap> taps = std::exchange(session.key_taps, {});
    for (KeyTap tap : taps) {
        if (tap.countdown > 0) {
            --tap.countdown;
            session.key_taps.push_back(tap);
        } else {
            release_tap(engine, tap);
        }
    }
}

// ---- slot bodies ---------------------------------------------------------------------------

void clamp_to_canvas(CanvasSize canvas, double& x, double& y) {
    // Both coordinates must be finite, which the callers check. With a width of 1280, x = 1500
    // becomes 1279; with a width of 0 there is no upper bound yet. Testing for at least 1 also
    // keeps the bounds given to `std::clamp` in order.
    x = canvas.width >= 1 ? std::clamp(x, 0.0, static_cast<double>(canvas.width) - 1.0) : std::max(x, 0.0);
    y = canvas.height >= 1 ? std::clamp(y, 0.0, static_cast<double>(canvas.height) - 1.0) : std::max(y, 0.0);
}

std::optional<uint32_t> key_from_hid_usage(uint32_t usage) {
    // Usages sharing a case give the same engine key, so the engine cannot tell the left Ctrl from
    // the right one. `input_event` ignores a usage that yields none.
    switch (usage) {
        case 40:
        case 88: return kKeyEnter;
        case 41: return kKeyEsc;
        case 43: return kKeyTab;
        case 44: return kKeySpace;
        case 79: return kKeyRight;
        case 80: return kKeyLeft;
        case 81: return kKeyDown;
        case 82: return kKeyUp;
        case 224:
        case 228: return kKeyCtrl;
        case 225:
        case 229: return kKeyShift;
        default: break;
    }
    if (usage >= 58 && usage <= 69) return usage - 45;  // F1..F12 -> 13..24
    return std::nullopt;
}

void input_event(InstanceInput& instance, SessionInput* session, InputTarget* engine, CanvasSize canvas,
                 const HostInputEvent& event) {
    // Sends the stored point, not the event's own coordinates, so what reaches the engine is
    // already clamped.
    auto pointer = [&](uint32_t button, uint32_t phase) {
        if (session) session_pointer(*session, engine, button, phase, instance.pointer_x, instance.pointer_y);
    };
    switch (event.type) {
        case 0:
        case 1:
            store_point(instance, canvas, event.x, event.y);
            pointer(event.code == 1 ? kPointerSecondary : kPointerPrimary, phase_from_action(event.action));
            return;
        case 2:
            store_point(instance, canvas, event.x, event.y);
            // These codes equal the engine's button numbers. Any other code still moves the stored
            // point but sends nothing.
            if (event.code == 0 || event.code == 1) pointer(event.code, event.action != 0 ? kPointerPress : kPointerRelease);
            return;
        case 3: {
            // A NaN must not get in: it would pass through the sum and the clamp and stay in the
            // accumulator until a reset.
            if (event.code == 1 || !std::isfinite(event.wheel)) return;
            instance.wheel_accumulator =
                std::clamp(instance.wheel_accumulator + static_cast<double>(event.wheel), -kWheelLimit, kWheelLimit);
            // Truncating toward zero treats both directions alike: 0.6 + 0.7 gives one step and
            // leaves 0.3, while -0.6 sends nothing yet. Whole steps are taken off even when no
            // engine is running, so they do not pile up for later.
            const int32_t n = trunc_to_i32(instance.wheel_accumulator);
            if (n != 0) {
                instance.wheel_accumulator -= n;
                session_wheel(engine, n);
            }
            return;
        }
        case 4: {
            const std::optional<uint32_t> key = key_from_hid_usage(event.code);
            if (key && session) session_key_event(*session, engine, *key, event.action != 0);
            return;
        }
        case 8:
            // Type 8 has two meanings: code 0 exactly at the origin with action 0 or 1 is a reset
            // and sends no pointer event. Its action is kept and later decides how `command`
            // carries out an advance.
            if (event.code == 0 && event.x == 0.0f && event.y == 0.0f && (event.action == 0 || event.action == 1)) {
                // Touch reset.
                instance.touch_action = static_cast<uint8_t>(event.action);
                instance.pending_release = {};
                instance.wheel_accumulator = 0.0;
                if (session) session_release_inputs(*session, engine);
                return;
            }
            store_point(instance, canvas, event.x, event.y);
            pointer(event.code == 1 || event.code == 3 ? kPointerSecondary : kPointerPrimary,
                    phase_from_action(event.action));
            return;
        case 9: {
            if (!std::isfinite(event.x) || !std::isfinite(event.y)) return;
            // Here x and y are distances, added to the stored point. Clamping the sum forgets any
            // overshoot: on a 1280 wide canvas, 1279 + 500 stays 1279, and a following -10 gives
            // 1269.
            double x = instance.pointer_x + static_cast<double>(event.x);
            double y = instance.pointer_y + static_cast<double>(event.y);
            clamp_to_canvas(canvas, x, y);
            instance.pointer_x = x;
            instance.pointer_y = y;
            pointer(kPointerPrimary, kPointerMove);
            return;
        }
        case 10:
            // Action 0 ignores the event's coordinates and lets go of both buttons at the stored
            // point.
            if (event.action != 0) {
                store_point(instance, canvas, event.x, event.y);
                pointer(kPointerPrimary, kPointerMove);
            } else {
                pointer(kPointerPrimary, kPointerRelease);
                pointer(kPointerSecondary, kPointerRelease);
            }
            return;
        default:
            return;  // 5, 6, 7 and 11 and above carry nothing for the engine
    }
}

void send_text(SessionInput& session, InputTarget* engine, const char* utf8) {
    if (!utf8) return;
    // Looking at one byte more than the limit is enough to tell a text of 4096 bytes, which is
    // accepted, from a longer one, without scanning to its end.
    const size_t length = ::strnlen(utf8, kSendTextLimit + 1);
    if (length == 0 || length > kSendTextLimit) return;
    const std::string_view text(utf8, length);
    if (!lumo::utils::is_valid_utf8(text)) return;
    // Going byte by byte is sound because the whole text was checked as UTF-8 first, where bytes
    // of multi-byte characters are 0x80 or above and cannot equal these control characters.
    // "A\r\n\nB" gives two Enter taps.
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\t': key_tap_now(session, engine, kKeyTab); break;
            case '\r':
                key_tap_now(session, engine, kKeyEnter);
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            case '\n': key_tap_now(session, engine, kKeyEnter); break;
            case 27: key_tap_now(session, engine, kKeyEsc); break;
            case ' ': key_tap_now(session, engine, kKeySpace); break;
            default: break;
        }
    }
}

void release_inputs(InstanceInput& instance, SessionInput& session, InputTarget* engine) {
    // The stored pointer position and `touch_action` survive, so later relative motion continues
    // from the same point.
    instance.pending_release = {};
    instance.wheel_accumulator = 0.0;
    session_release_inputs(session, engine);
}

void pause_inputs(InstanceInput& instance, SessionInput& session, InputTarget* engine) {
    release_inputs(instance, session, engine);
}

void apply_pending_release(InstanceInput& instance, SessionInput& session, InputTarget* engine) {
    if (!instance.pending_release.set) return;
    // Cleared before sending, so it goes out at most once, even when no engine takes it. The point
    // is the one saved by the command, not the current one, and `session_pointer` places it behind
    // a press that is still queued.
    const PendingRelease release = std::exchange(instance.pending_release, {});
    session_pointer(session, engine, kPointerPrimary, kPointerRelease, release.x, release.y);
}

CommandOutcome command(InstanceInput& instance, SessionInput* session, InputTarget* engine, std::atomic<bool>& muted,
                       uint32_t command, int32_t arg) {
    // Handled before anything reads the instance or the session, which is what allows this command
    // to run without the lock.
    if (command == kCommandMute) {
        muted.store(arg != 0);
        return {};
    }
    // After a touch reset with a non-zero action, an advance presses at the host's own point
    // instead of searching for a free spot. The release is left for `apply_pending_release`. An
    // arg of 0 does nothing and still reports success.
    if (command == kCommandAdvance && instance.touch_action != 0) {
        if (arg != 0) {
            if (session) {
                session_pointer(*session, engine, kPointerPrimary, kPointerPress, instance.pointer_x, instance.pointer_y);
            }
            instance.pending_release = PendingRelease{true, instance.pointer_x, instance.pointer_y};
        }
        return {};
    }
    // No text is returned here, as there is no session to keep it as its last error.
    if (!session) return {-1, std::nullopt};
    if (!engine) return {-1, std::string("the game is not running")};
    switch (command) {
        case kCommandAdvance: advance(*session, *engine); return {};
        case kCommandSkip:
            engine->key_event(kKeyCtrl, arg != 0);
            session->skip_held = arg != 0;
            return {};
        case kCommandBack:
            engine->key_event(kKeyEsc, true);
            // With countdown 4 the first four deliveries count down to 0 and the fifth releases
            // the key, so it stays down over several steps.
            add_tap(*session, *engine, KeyTap{true, 4, kKeyEsc});
            return {};
        case kCommandWheel: engine->wheel(1); return {};
        case kCommandHistory: {
            const uint32_t key = engine->script_uses_text_history() ? kKeyDown : kKeyLeft;
            engine->key_event(key, true);
            add_tap(*session, *engine, KeyTap{true, 4, key});
            return {};
        }
        default: return {-1, fmt::format("unknown command {}", command)};
    }
}

}  // namespace ndlumo::input

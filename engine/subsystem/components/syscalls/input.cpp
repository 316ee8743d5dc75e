/*
 * Gives scripts the latched input state and lets them change input modes and the cursor. Direct
 * access to the input manager's fields happens under its busy guard, while its own methods for
 * events, flushing and pointer moves are called without it. Cursor visibility and warps are left
 * in the World as requests, and the cursor shape is chosen by an id that may have an animated
 * cursor in the World's map.
 */
#include "engine/subsystem/components/syscalls/input.h"

#include "engine/script/global.h"
#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using resources::InputManager;

namespace {

// Script volatile global whose Int 1 lets CursorMove warp the pointer without its force argument.
constexpr uint16_t kCursorMoveGlobal = 15;
constexpr uint32_t kMaxCursorId = 3;

// One field of the latched input, read under the input spin lock.
template <typename F>
auto read_input(World& world, F field) {
    // The guard lives until the function returns, after the value has been read. The plain auto
    // return type makes the result a copy, so no reference to a guarded field escapes through it.
    InputManager::BusyGuard guard(world.input);
    return field(world.input);
}

// Keeps the bit pattern, so a mask with bit 31 set reaches the script as a negative Int:
// 0x80000000 becomes -2147483648.
Variant int_of_u32(uint32_t v) { return Variant::from_int(static_cast<int32_t>(v)); }

Result<Variant> input_get_down(World& world, const SyscallArgs&) {
    return int_of_u32(read_input(world, [](const InputManager& in) { return in.down; }));
}
Result<Variant> input_get_up(World& world, const SyscallArgs&) {
    return int_of_u32(read_input(world, [](const InputManager& in) { return in.up; }));
}
Result<Variant> input_get_state(World& world, const SyscallArgs&) {
    return int_of_u32(read_input(world, [](const InputManager& in) { return in.state; }));
}
Result<Variant> input_get_repeat(World& world, const SyscallArgs&) {
    return int_of_u32(read_input(world, [](const InputManager& in) { return in.repeat; }));
}
Result<Variant> input_get_wheel(World& world, const SyscallArgs&) {
    return Variant::from_int(read_input(world, [](const InputManager& in) { return in.wheel; }));
}
Result<Variant> input_get_curs_x(World& world, const SyscallArgs&) {
    return Variant::from_int(read_input(world, [](const InputManager& in) { return in.cursor_x; }));
}
Result<Variant> input_get_curs_y(World& world, const SyscallArgs&) {
    return Variant::from_int(read_input(world, [](const InputManager& in) { return in.cursor_y; }));
}
Result<Variant> input_get_curs_in(World& world, const SyscallArgs&) {
    return Variant::from_bool(read_input(world, [](const InputManager& in) { return in.cursor_in; }));
}

Result<Variant> input_get_event(World& world, const SyscallArgs&) {
    // Each call takes one event off the queue and gives Nil when there is none, so a script can
    // drain the queue by calling until Nil.
    auto event = world.input.pop_event();
    if (!event) return Variant();
    // The script reads the event by position: 0 is the kind, 1 is x and 2 is y.
    script::Table table;
    table.store(0, Variant::from_int(event->kind));
    table.store(1, Variant::from_int(event->x));
    table.store(2, Variant::from_int(event->y));
    return Variant::from_table(std::move(table));
}

Result<Variant> input_flash(World& world, const SyscallArgs&) {
    world.input.flash();
    return Variant();
}

Result<Variant> input_set_click(World& world, const SyscallArgs& args) {
    // Only 0 and 1 are accepted; with other values the current mode stays.
    if (auto mode = arg_index(args, 0, 1)) {
        InputManager::BusyGuard guard(world.input);
        world.input.click_mode = static_cast<int32_t>(*mode);
    }
    return Variant();
}

Result<Variant> control_pulse(World& world, const SyscallArgs&) {
    InputManager::BusyGuard guard(world.input);
    world.input.control_pulse = true;
    return Variant();
}

Result<Variant> control_mask(World& world, const SyscallArgs& args) {
    // The argument is read before the guard is taken, which keeps the spin lock held for the
    // assignment alone.
    bool on = arg_flag(args, 0);
    InputManager::BusyGuard guard(world.input);
    world.input.control_mask = on;
    return Variant();
}

// ---- cursor

Result<Variant> cursor_show(World& world, const SyscallArgs& args) {
    world.cursor_show_request = arg_flag(args, 0);
    return Variant();
}

Result<Variant> cursor_move(World& world, const SyscallArgs& args) {
    auto x = arg_int(args, 0);
    auto y = arg_int(args, 1);
    if (!x || !y) return Variant();
    // The global is read only when force is absent (the globals mutex comes after the World lock).
    if (!arg_flag(args, 2) && script::get_volatile_int(kCursorMoveGlobal) != 1) return Variant();
    // The input manager gets the new position at once, while the warp is stored as a request. A
    // second move before that request is consumed overwrites it, so only the last position
    // remains.
    world.input.set_pointer(*x, *y, true);
    world.cursor_warp_request = std::make_pair(*x, *y);
    return Variant();
}

Result<Variant> cursor_change(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxCursorId);
    if (!id) return Variant();
    auto cursor_id = static_cast<int32_t>(*id);
    // Id 0 is handled without a look at the cursor map, so an entry stored under 0 would have no
    // effect here.
    if (cursor_id == 0) {
        world.cursor_id = 0;
        world.cursor_change_marker = 0;
        return Variant();
    }
    auto it = world.cursor_map.find(cursor_id);
    // An id without an animated cursor is still selected, and the marker is reset even when the id
    // was already current.
    if (it == world.cursor_map.end()) {
        world.cursor_id = cursor_id;
        world.cursor_change_marker = 0;
        return Variant();
    }
    // Selecting the current animated cursor again must not restart it, or a script that repeats
    // the call every frame would hold it on its first frame.
    if (world.cursor_id == cursor_id) return Variant();
    // Restarts the animation at its first frame. The switch time is renewed with it, since the old
    // one would count the time the cursor was not selected.
    it->second.index = 0;
    it->second.last_switch = utils::AniCursor::Clock::now();
    world.cursor_id = cursor_id;
    return Variant();
}

// The array size must follow the list: extra entries do not compile, and too few would leave blank
// ones at the end.
constexpr std::array<SyscallEntry, 16> kEntries = {{
    {"ControlMask", control_mask},
    {"ControlPulse", control_pulse},
    {"CursorChange", cursor_change},
    {"CursorMove", cursor_move},
    {"CursorShow", cursor_show},
    {"InputFlash", input_flash},
    {"InputGetCursIn", input_get_curs_in},
    {"InputGetCursX", input_get_curs_x},
    {"InputGetCursY", input_get_curs_y},
    {"InputGetDown", input_get_down},
    {"InputGetEvent", input_get_event},
    {"InputGetRepeat", input_get_repeat},
    {"InputGetState", input_get_state},
    {"InputGetUp", input_get_up},
    {"InputGetWheel", input_get_wheel},
    {"InputSetClick", input_set_click},
}};

}  // namespace

// The span stays valid after the call because the table has static storage.
std::span<const SyscallEntry> input_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

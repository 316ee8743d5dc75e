/*
 * Holds the small syscalls that need no subsystem of their own. Some only convert or log their
 * arguments; others change flags on the World, and those that must hand control back to the engine
 * also queue a break request. The quit-dialog request is the exception to World state: it is a
 * process-wide flag behind a mutex, set by the script side and consumed by whoever calls
 * take_exit_dialog_request. Names without a handler end in UnimplementedSyscall, which lets the
 * script go on.
 */
#include "engine/subsystem/components/syscalls/utils.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>
#include <mutex>
#include <random>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using script::VmRequest;

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::utils";

constexpr std::array<SyscallEntry, 17> kEntries = {{
    {"IntToText", int_to_text},
    {"Rand", rand_unit},
    {"Debmess", debmess},
    {"BREAKPOINT", breakpoint},
    {"FloatToInt", float_to_int},
    {"WindowMode", window_mode},
    {"ExitMode", exit_mode},
    {"ExitDialog", exit_dialog},
    {"SoundSilentOn", ignored_syscall},
    {"AudioSilentOn", ignored_syscall},
    {"SysProjFolder", ignored_syscall},
    {"SysAtSkipName", ignored_syscall},
    {"LoadTitle", ignored_syscall},
    {"SaveLoadMenu", ignored_syscall},
    {"SaveTitle", ignored_syscall},
    {"MenuMessSkip", ignored_syscall},
    {"TitleMenu", ignored_syscall},
}};

std::mutex& exit_dialog_mutex() {
    static std::mutex mutex;
    return mutex;
}
bool exit_dialog_requested = false;  // guarded by exit_dialog_mutex()

// Each thread seeds its own generator on first use, so no lock is needed and the sequence differs
// between runs.
uint32_t next_random_u32() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

}  // namespace

std::span<const SyscallEntry> utils_syscalls() { return kEntries; }

void request_exit_dialog() {
    std::lock_guard lock(exit_dialog_mutex());
    exit_dialog_requested = true;
}

// Reading and clearing happen under one lock, so a request arriving meanwhile is kept for the next
// call. Several requests before a take count as one.
bool take_exit_dialog_request() {
    std::lock_guard lock(exit_dialog_mutex());
    bool requested = exit_dialog_requested;
    exit_dialog_requested = false;
    return requested;
}

Result<Variant> int_to_text(World&, const SyscallArgs& args) {
    auto value = arg_int(args, 0);
    if (!value) return Variant();
    auto width = arg_int(args, 1);
    // A width outside 1 to 10 falls through to plain formatting. For example, -42 with width 5
    // gives "-0042", and a number longer than the width is not cut.
    if (width && *width >= 1 && *width <= 10) {
        // Zeros go after the sign, and the sign counts toward the width.
        return Variant::from_string(fmt::format("{:0{}d}", *value, *width));
    }
    return Variant::from_string(fmt::format("{}", *value));
}

// For example, 2147483648 (2^31) gives 0.5.
float rand_unit_from_u32(uint32_t bits) {
    // 2^-32 is exact in f32, so only the u32 -> f32 rounding is inexact; draws of 4294967168 and above
    // round to 2^32 and give 1.0.
    return static_cast<float>(bits) * 0x1p-32f;
}

Result<Variant> rand_unit(World&, const SyscallArgs&) { return Variant::from_float(rand_unit_from_u32(next_random_u32())); }

Result<Variant> debmess(World&, const SyscallArgs& args) {
    std::string_view message = arg_text(args, 0).value_or(std::string_view());
    LOG_INFO(kTarget, "DEBUG => {}: {}", message, arg(args, 1).debug());
    return Variant();
}

// Only logs; no request is queued, so the script is not halted here.
Result<Variant> breakpoint(World&, const SyscallArgs&) {
    LOG_INFO(kTarget, "Break point");
    return Variant();
}

Result<Variant> float_to_int(World&, const SyscallArgs& args) {
    auto value = arg(args, 0).as_float();
    if (!value) {
        // A value that cannot be read as a float gives Int 0, not Nil, so the script still gets a
        // number.
        LOG_WARN(kTarget, "float_to_int: Invalid value type");
        return Variant::from_int(0);
    }
    return Variant::from_int(script::saturating_f32_to_i32(*value));
}

// Modes -1, 0 and 1 all store 1, and mode 2 answers 1 without looking at the stored value. Modes
// 4, 5 and 6 set, clear and read a separate flag. Both fields are part of the global save.
Result<Variant> window_mode(World& world, const SyscallArgs& args) {
    auto mode = arg_int(args, 0);
    if (!mode) return Variant();
    switch (*mode) {
        case -1:
        case 0:
        case 1:
            world.window_mode = 1;
            return Variant::from_int(1);
        case 2: return Variant::from_int(1);
        case 3: return Variant::make_true();
        case 4: world.window_flag = true; return Variant();
        case 5: world.window_flag = false; return Variant();
        case 6: return Variant::from_bool(world.window_flag);
        default: return Variant();
    }
}

Result<Variant> exit_mode(World& world, const SyscallArgs& args) {
    auto mode = arg_int(args, 0);
    if (!mode) return Variant();
    switch (*mode) {
        // Asking consumes the request: a second call gives false until quit_requested is set
        // again.
        case 0: {
            bool was = world.quit_requested;
            world.quit_requested = false;
            return Variant::from_bool(was);
        }
        case 1: world.engine_handles_quit = true; return Variant();
        case 2: world.engine_handles_quit = false; return Variant();
        // Records the calling thread as the one responsible for the exit and resets its done mark
        // before the break is queued. Mode 4 withdraws the exit but leaves exit_thread as it was.
        case 3:
            world.exit_pending = true;
            world.exit_thread = world.current_thread;
            world.exit_thread_done = false;
            world.push_request(VmRequest::brk());
            return Variant();
        case 4:
            world.exit_pending = false;
            world.exit_thread_done = false;
            return Variant();
        default: return Variant();
    }
}

Result<Variant> exit_dialog(World& world, const SyscallArgs&) {
    request_exit_dialog();
    world.push_request(VmRequest::brk());
    return Variant();
}

// Unlike the fallback below, this neither counts nor logs the call.
Result<Variant> ignored_syscall(World&, const SyscallArgs&) { return Variant(); }

Result<Variant> UnimplementedSyscall::call(World& world, const SyscallArgs&) const {
    world.count_missing_syscall(name_);
    LOG_WARN(kTarget, "Unimplemented syscall: {}", name_);
    return Variant();
}

}  // namespace lumo::subsystem::components::syscalls

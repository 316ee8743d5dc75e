// The utility syscalls: number formatting and conversion, random numbers, debug output, the window-mode
// flags, the game-exit protocol and the quit-dialog request, the engine family's syscalls this engine
// accepts and ignores, and the fallback handler for descriptor names without a handler.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>
#include <string_view>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> utils_syscalls();

Result<Variant> int_to_text(World& world, const SyscallArgs& args);
Result<Variant> rand_unit(World& world, const SyscallArgs& args);
Result<Variant> debmess(World& world, const SyscallArgs& args);
Result<Variant> breakpoint(World& world, const SyscallArgs& args);
Result<Variant> float_to_int(World& world, const SyscallArgs& args);
Result<Variant> window_mode(World& world, const SyscallArgs& args);
Result<Variant> exit_mode(World& world, const SyscallArgs& args);
Result<Variant> exit_dialog(World& world, const SyscallArgs& args);
// SoundSilentOn, AudioSilentOn, SysProjFolder, SysAtSkipName, LoadTitle, SaveLoadMenu, SaveTitle,
// MenuMessSkip, TitleMenu.
Result<Variant> ignored_syscall(World& world, const SyscallArgs& args);

// Rand's conversion of a random u32 to a float in [0, 1]: round to the nearest f32, times 2^-32.
float rand_unit_from_u32(uint32_t bits);

// The process-wide quit-dialog request: ExitDialog sets it on the VM worker; the frame loop takes it
// (reading and clearing it) once per frame and when the application is built and stopped.
void request_exit_dialog();
bool take_exit_dialog_request();

// The fallback for a descriptor name without a handler: counts the call in the World's
// missing_syscalls, logs "Unimplemented syscall: {}" at warning level and gives Nil.
class UnimplementedSyscall final : public Syscaller {
public:
    explicit UnimplementedSyscall(std::string_view name) : name_(name) {}
    Result<Variant> call(World& world, const SyscallArgs& args) const override;
    std::string_view name() const { return name_; }

private:
    std::string_view name_;  // points into the descriptor table
};

}  // namespace lumo::subsystem::components::syscalls

// The process-wide state the script's runner reaches: the first fault of the process and the flag
// that stops the script. It sits below the VM runner and its worker so that they need nothing of the
// running engine's process state (engine/app/process.h, which re-exports these and owns their reset).
//
// Every function is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::utils {

// ---- the first fault: the first unrecoverable error of the process, whichever thread met it (the
// plug-in's handler of escaped exceptions and the VM worker both record here); the next host step
// takes it as the instance's fault.

// Keeps the message when no fault is kept yet; later ones are dropped. The message is copied into a
// buffer kept for it (cut at kMaxFaultBytes), so recording never allocates: a thread's last handler
// may record that it ran out of memory.
void record_fault(std::string_view message) noexcept;
// The same for a message in two parts ("VM worker failed: " and the cause).
void record_fault(std::string_view prefix, std::string_view cause) noexcept;
inline constexpr size_t kMaxFaultBytes = 4096;
// A copy of the kept fault.
std::optional<std::string> first_fault();
// Takes the kept fault out (leaving none), as the host step does.
std::optional<std::string> take_first_fault();
// Forgets it and the script stop below (a new engine start begins clean).
void reset_fault();

// ---- a script thread the engine stopped (not the script's own end nor a fault): the next host step
// takes the message as the session's last error. A later stop replaces one not taken yet.
void record_script_stop(std::string_view message) noexcept;
std::optional<std::string> take_script_stop();

// ---- stopping the script

// The host's stop and destroy raise the flag without taking any lock: a VM slice that is running ends
// at its next call, jump or syscall, and no slice runs a thread while it stays raised. The build of the
// next game and the reset lower it.
void request_script_stop() noexcept;
void lower_script_stop() noexcept;
const std::atomic<bool>& script_stop_flag() noexcept;

}  // namespace lumo::utils

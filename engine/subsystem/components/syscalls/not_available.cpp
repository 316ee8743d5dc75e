#include "engine/subsystem/components/syscalls/not_available.h"

#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::not_available";

// Every family has its real handlers now; a family added later starts here until it is built.
constexpr std::array<std::string_view, 0> kNames{};

}  // namespace

std::span<const std::string_view> not_available_syscall_names() { return kNames; }

Result<Variant> NotAvailableSyscall::call(World&, const SyscallArgs&) const {
    LOG_DEBUG(kTarget, "{}: not available yet", name_);
    return Variant();
}

}  // namespace lumo::subsystem::components::syscalls

// Syscalls whose subsystems are not built yet. They are registered under their names so that scripts
// calling them take neither the not-found path nor the fallback; each answers Nil and logs at debug
// level "{name}: not available yet". The list lives in one place (not_available.cpp): a family that
// gains its real handlers removes its names there and registers its own table in registry.cpp.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <span>
#include <string_view>

namespace lumo::subsystem::components::syscalls {

std::span<const std::string_view> not_available_syscall_names();

class NotAvailableSyscall final : public Syscaller {
public:
    explicit NotAvailableSyscall(std::string_view name) : name_(name) {}
    Result<Variant> call(World& world, const SyscallArgs& args) const override;
    std::string_view name() const { return name_; }

private:
    std::string_view name_;  // points into the static name list
};

}  // namespace lumo::subsystem::components::syscalls

/*
 * Reads and writes single script flags in the World, checking the flag number before the flag
 * store is touched.
 */
#include "engine/subsystem/components/syscalls/flag.h"

#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

// Highest valid number, not the count: with 2048 flags it is 2047.
constexpr uint32_t kMaxFlag = resources::kFlagCount - 1;

Result<Variant> flag_set(World& world, const SyscallArgs& args) {
    if (auto n = arg_index(args, 0, kMaxFlag)) resources::flag_set(world.flags, *n, arg_flag(args, 1));
    return Variant();
}

Result<Variant> flag_get(World& world, const SyscallArgs& args) {
    auto n = arg_index(args, 0, kMaxFlag);
    // The test of n must stay first, since it keeps an empty optional from being dereferenced.
    return Variant::from_bool(n && resources::flag_get(world.flags, *n));
}

constexpr std::array<SyscallEntry, 2> kEntries = {{
    {"FlagGet", flag_get},
    {"FlagSet", flag_set},
}};

}  // namespace

std::span<const SyscallEntry> flag_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

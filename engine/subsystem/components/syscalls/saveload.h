// The save and load syscalls: SaveCreate, SaveThumbSize, SaveWrite, SaveQuick, SaveFile, Load,
// LoadQuick, LoadFile, QuickCopy, QuickState, SaveData. The handlers only stage work in the World's
// save manager (the VM step captures states and carries out loads, the frame loop writes slot files
// and opens the engine's save/load list, asked for through the World's `save_menu`); the queries answer
// from the save manager's header cache.
// Slots are 0..999, quick slots 0..3.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <cstdint>
#include <span>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> saveload_syscalls();

Result<Variant> save_create(World& world, const SyscallArgs& args);
Result<Variant> save_thumb_size(World& world, const SyscallArgs& args);
Result<Variant> save_write(World& world, const SyscallArgs& args);
Result<Variant> save_quick(World& world, const SyscallArgs& args);
Result<Variant> save_file(World& world, const SyscallArgs& args);
Result<Variant> load(World& world, const SyscallArgs& args);
Result<Variant> load_quick(World& world, const SyscallArgs& args);
Result<Variant> load_file(World& world, const SyscallArgs& args);
Result<Variant> quick_copy(World& world, const SyscallArgs& args);
Result<Variant> quick_state(World& world, const SyscallArgs& args);
Result<Variant> save_data(World& world, const SyscallArgs& args);

}  // namespace lumo::subsystem::components::syscalls

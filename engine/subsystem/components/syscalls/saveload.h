// The save and load syscalls: SaveCreate, SaveThumbSize, SaveWrite, SaveQuick, SaveFile, Load,
// LoadQuick, LoadFile, QuickCopy, QuickState, SaveData. The handlers only stage work in the World's
// save manager (the VM step captures states and carries out loads, the frame loop writes slot files
// and opens the engine's save/load list); the queries answer from the save manager's header cache.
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

// ---- the engine's save/load list request (the World's `save_menu`: set on the VM worker, taken by
// the frame loop)

inline constexpr uint8_t kMenuLoad = 0;
inline constexpr uint8_t kMenuSave = 1;
inline constexpr uint8_t kNoMenuRequest = 255;
// Requests the list in `mode` and marks it active.
void request_menu(World& world, uint8_t mode);
// The requested mode (kNoMenuRequest for none), reset to none.
uint8_t take_menu_request(World& world);
void set_menu_active(World& world, uint8_t active);
bool menu_active(const World& world);

}  // namespace lumo::subsystem::components::syscalls

/*
 * Checks the palette index of a colour call and passes the four optional channel bytes to the
 * motion manager's colour table; a bad index changes nothing.
 */
#include "engine/subsystem/components/syscalls/color.h"

#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

Result<Variant> color_set(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, resources::kColorCount - 1);
    if (!id) return Variant();
    auto channel = [&](size_t i) -> std::optional<uint8_t> {
        auto v = arg_int(args, i);
        if (!v) return std::nullopt;
        // Wraps instead of clamping: 256 gives 0, 300 gives 44 and -1 gives 255.
        return static_cast<uint8_t>(static_cast<uint32_t>(*v));
    };
    world.motion_manager.colors.set_channels(static_cast<uint8_t>(*id), channel(1), channel(2), channel(3),
                                             channel(4));
    return Variant();
}

constexpr std::array<SyscallEntry, 1> kEntries = {{{"ColorSet", color_set}}};

}  // namespace

std::span<const SyscallEntry> color_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

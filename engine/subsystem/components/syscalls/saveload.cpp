/*
 * Turns script calls into staged saves and loads on the World's save manager and save menu, and
 * answers questions about slots. Handlers that begin a save reset the pending one, name a slot
 * through request_write and push a break to the VM, while direct loads share stage_load. SaveData
 * is a dispatcher whose first argument picks refresh, existence, delete, copy, header or thumbnail
 * work. Bad arguments and failed operations give Nil, and failures are at most logged, so the
 * script gets no error value from these handlers.
 */
#include "engine/subsystem/components/syscalls/saveload.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using script::VmRequest;

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::saveload";
constexpr uint32_t kMaxSlot = 999;
constexpr uint32_t kMaxQuickSlot = 3;

// The handlers are declared in the header, so this table can stand before their definitions. The
// array size must match the rows: a larger number would leave trailing entries with an empty name
// and a null function.
constexpr std::array<SyscallEntry, 11> kEntries = {{
    {"Load", load},
    {"LoadFile", load_file},
    {"LoadQuick", load_quick},
    {"QuickCopy", quick_copy},
    {"QuickState", quick_state},
    {"SaveCreate", save_create},
    {"SaveData", save_data},
    {"SaveFile", save_file},
    {"SaveQuick", save_quick},
    {"SaveThumbSize", save_thumb_size},
    {"SaveWrite", save_write},
}};

// A quick slot argument: Nil or missing means 0, else an Int 0..3.
std::optional<uint32_t> quick_slot(const SyscallArgs& args, size_t index) {
    // Nil has to be tested first, because arg_index refuses it like any wrong type. QuickState()
    // therefore asks about slot 0, while QuickState("a") and QuickState(4) give no slot.
    if (arg(args, index).is_nil()) return 0;
    return arg_index(args, index, kMaxQuickSlot);
}

// Expects a slot the caller has range-checked; whether it holds a save is not tested here. The
// slot is recorded before the transition starts, and the dissolve wait is queued ahead of the
// break.
void stage_load(World& world, uint32_t slot) {
    auto& sm = world.save_manager;
    sm.load_requested = true;
    sm.load_slot = static_cast<int32_t>(slot);
    world.motion_manager.dissolve2.start_load_transition();
    world.push_request(VmRequest::dissolve_wait());
    world.push_request(VmRequest::brk());
}

Variant header_text(World& world, uint32_t slot, int32_t mode) {
    auto& sm = world.save_manager;
    (void)sm.load_slot_meta(slot, world.code_page);
    // The caller passes only modes 4, 5 and 6, so the default branch is mode 6. The result of the
    // header load is ignored and the text comes from the slot accessors either way.
    switch (mode) {
        case 4: return Variant::from_string(sm.slot_title(slot));
        case 5: return Variant::from_string(sm.slot_scene_title(slot));
        default: return Variant::from_string(sm.slot_extra_text(slot));
    }
}

Variant header_number(World& world, uint32_t slot, int32_t mode) {
    auto& sm = world.save_manager;
    (void)sm.load_slot_meta(slot, world.code_page);
    const auto* meta = sm.slot_meta(slot);
    // Without a header every number reads as -1, the same answer as for an unset date field.
    if (!meta) return Variant::from_int(-1);
    const auto& d = meta->date;
    // The year is a wider field than the others, so its unset mark is 65535 where theirs is 255.
    if (mode == 7) return Variant::from_int(d.year == 65535 ? -1 : d.year);
    const std::array<uint8_t, 5> bytes = {d.month, d.day, d.weekday, d.hour, d.minute};
    // Modes 8..12 map to indexes 0..4, so mode 11 reads bytes[3], the hour. SaveData must let no
    // other mode through, as the index is not checked here.
    const uint8_t b = bytes[static_cast<size_t>(mode - 8)];
    return Variant::from_int(b == 255 ? -1 : b);
}

void thumbnail_into_graph(World& world, uint32_t slot, uint32_t graph) {
    auto& sm = world.save_manager;
    // The script must have set a size with SaveThumbSize, since the same width and height drive
    // both the read and the upload below.
    if (sm.thumb_width == 0 || sm.thumb_height == 0) {
        LOG_WARN(kTarget, "save_data: thumbnail size is 0, call SaveThumbSize first");
        return;
    }
    auto pixels = sm.read_thumbnail(slot, sm.thumb_width, sm.thumb_height);
    // A slot without a readable thumbnail is logged at debug level only, and the graph keeps its
    // content.
    if (pixels.is_error()) {
        LOG_DEBUG(kTarget, "save_data: no save thumb: {}", pixels.error().to_string());
        return;
    }
    auto& mm = world.motion_manager;
    auto loaded = mm.load_graph_from_buff(static_cast<uint16_t>(graph), pixels.release_value(), sm.thumb_width, sm.thumb_height);
    if (loaded.is_error()) {
        LOG_ERROR(kTarget, "save_data: failed to load texture from buff: {}", loaded.error().to_string());
        return;
    }
    // Prims showing this graph are marked only after a successful load, so that they pick up the
    // new picture.
    mm.prims.mark_graph_users_changed(static_cast<int32_t>(graph));
}

}  // namespace

std::span<const SyscallEntry> saveload_syscalls() { return kEntries; }

Result<Variant> save_create(World& world, const SyscallArgs& args) {
    auto kind = arg_int(args, 0);
    if (!kind) return Variant();
    auto& sm = world.save_manager;
    // Kinds 0..2 fill in the texts of the save; kind 3 begins the save itself. Other kinds do
    // nothing.
    switch (*kind) {
        case 0:
        case 1:
        case 2: {
            auto text = arg_text(args, 1);
            if (!text) break;
            std::string& field = *kind == 0 ? sm.title : *kind == 1 ? sm.scene_title : sm.extra_text;
            field = std::string(*text);
            break;
        }
        case 3: {
            // The reset comes first, so that the thread and slot set next belong to the new save.
            sm.reset_pending_save();
            sm.save_resume_thread = static_cast<int32_t>(world.current_thread);
            // The slot is optional: without a valid one the reset and the break still happen, and
            // a later SaveWrite can name the slot.
            if (auto slot = arg_index(args, 1, kMaxSlot)) sm.request_write(*slot);
            world.push_request(VmRequest::brk());
            break;
        }
        default:
            break;
    }
    return Variant();
}

Result<Variant> save_thumb_size(World& world, const SyscallArgs& args) {
    auto w = arg_int_in(args, 0, 20, 200);
    auto h = arg_int_in(args, 1, 15, 150);
    // Both sides must pass or neither is stored: (160, 10) keeps the old size, because 10 is below
    // the least height of 15.
    if (w && h) {
        world.save_manager.thumb_width = static_cast<uint32_t>(*w);
        world.save_manager.thumb_height = static_cast<uint32_t>(*h);
    }
    return Variant();
}

Result<Variant> save_write(World& world, const SyscallArgs& args) {
    auto slot = arg_index(args, 0, kMaxSlot);
    if (!slot) return Variant();
    auto& sm = world.save_manager;
    // A pending image or staged save is reused and merely gets its slot. Only when neither exists
    // does this call begin a new save and break.
    if (!sm.pending_image && !sm.staged_save) {
        sm.reset_pending_save();
        world.push_request(VmRequest::brk());
    }
    sm.request_write(*slot);
    return Variant();
}

Result<Variant> save_quick(World& world, const SyscallArgs& args) {
    auto slot = quick_slot(args, 0);
    if (!slot) return Variant();
    auto& sm = world.save_manager;
    // Unlike SaveWrite, this discards a save already in preparation. Quick slots are the ordinary
    // slots 0..3, so quick slot 2 and SaveWrite(2) write the same place.
    sm.reset_pending_save();
    world.push_request(VmRequest::brk());
    sm.request_write(*slot);
    return Variant();
}

Result<Variant> save_file(World& world, const SyscallArgs&) {
    world.save_manager.reset_pending_save();
    world.save_menu.request(SaveMenuRequest::kSave);
    world.push_request(VmRequest::brk());
    return Variant();
}

Result<Variant> load(World& world, const SyscallArgs& args) {
    if (auto slot = arg_index(args, 0, kMaxSlot)) stage_load(world, *slot);
    return Variant();
}

Result<Variant> load_quick(World& world, const SyscallArgs& args) {
    auto slot = quick_slot(args, 0);
    // An empty slot is refused here, whereas Load stages any slot number in range.
    if (slot && world.save_manager.slot_exists(*slot)) stage_load(world, *slot);
    return Variant();
}

Result<Variant> load_file(World& world, const SyscallArgs&) {
    world.save_menu.request(SaveMenuRequest::kLoad);
    world.push_request(VmRequest::brk());
    return Variant();
}

Result<Variant> quick_copy(World& world, const SyscallArgs& args) {
    auto from = arg_index(args, 0, kMaxQuickSlot);
    auto to = arg_index(args, 1, kMaxQuickSlot);
    // Both slots must be given, as a missing one is not read as 0 here, and copying a slot onto
    // itself is skipped.
    if (!from || !to || *from == *to) return Variant();
    auto& sm = world.save_manager;
    // The source header must load before the target is touched, so an empty or unreadable source
    // leaves the target as it was.
    if (sm.load_slot_meta(*from, world.code_page).is_error()) return Variant();
    if (auto r = sm.copy_slot(*from, *to); r.is_error())
        LOG_DEBUG(kTarget, "quick_copy: {}", r.error().to_string());
    return Variant();
}

Result<Variant> quick_state(World& world, const SyscallArgs& args) {
    auto slot = quick_slot(args, 0);
    return slot && world.save_manager.slot_exists(*slot) ? Variant::make_true() : Variant();
}

Result<Variant> save_data(World& world, const SyscallArgs& args) {
    auto mode = arg_int(args, 0);
    if (!mode) return Variant();
    auto& sm = world.save_manager;
    // The refresh takes no slot, so it has to be handled before the slot check below, which would
    // reject a call with one argument.
    if (*mode == 0) {
        sm.refresh_all_savedata(world.code_page);
        return Variant();
    }
    if (*mode < 0 || *mode > 13) {
        LOG_DEBUG(kTarget, "unknown SaveData function id: {}", *mode);
        return Variant();
    }
    auto slot = arg_index(args, 1, kMaxSlot);
    if (!slot) return Variant();
    switch (*mode) {
        case 1: return sm.slot_exists(*slot) ? Variant::make_true() : Variant();
        case 2: sm.delete_slot(*slot); return Variant();
        case 3: {
            auto to = arg_index(args, 2, kMaxSlot);
            if (!to) return Variant();
            // Copying an empty slot empties the target too. A source that exists but whose header
            // fails to load leaves the target alone.
            if (!sm.slot_exists(*slot)) {
                sm.delete_slot(*to);
            } else if (sm.load_slot_meta(*slot, world.code_page).ok()) {
                if (auto r = sm.copy_slot(*slot, *to); r.is_error())
                    LOG_ERROR(kTarget, "save_data: failed to copy save data: {}", r.error().to_string());
            }
            return Variant();
        }
        case 4:
        case 5:
        case 6: return header_text(world, *slot, *mode);
        case 13: {
            if (auto graph = arg_index(args, 2, resources::kMaxGraphId)) thumbnail_into_graph(world, *slot, *graph);
            return Variant();
        }
        // Only modes 7..12 get here, which is the range header_number relies on.
        default: return header_number(world, *slot, *mode);
    }
}

}  // namespace lumo::subsystem::components::syscalls

/*
 * Maps the script's kind argument onto the World's message history: Nil, 0, 1 and 2 select the
 * operation, and other kinds do nothing and give Nil. Writes go through the history's setters, and
 * setting a text also informs the text manager. Reads check the index against the stored entries
 * first.
 */
#include "engine/subsystem/components/syscalls/history.h"

#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

Result<Variant> history_set(World& world, const SyscallArgs& args) {
    const Variant& kind = arg(args, 0);
    auto& history = world.history;
    if (kind.is_nil()) {
        history.push_entry();
        return Variant();
    }
    auto k = kind.as_int();
    if (!k) return Variant();
    if (*k == 0) {
        if (auto text = arg_text(args, 1)) history.set_name(std::string(*text));
    } else if (*k == 1) {
        if (auto text = arg_text(args, 1)) {
            history.set_text(std::string(*text));
            // The line, with the newest entry's speaker (not the pending entry's), becomes the text
            // manager's history line.
            const std::optional<std::string> speaker = history.name_at(0);
            // The view points into speaker, so that string must stay a named local until this call
            // returns.
            world.motion_manager.text_manager.note_history_line(
                *text, speaker ? std::optional<std::string_view>(*speaker) : std::nullopt);
        }
    } else if (*k == 2) {
        // A negative number is ignored and the message keeps the number it had.
        if (auto number = arg_int(args, 1); number && *number >= 0) history.set_number(*number);
    }
    return Variant();
}

Result<Variant> history_get(World& world, const SyscallArgs& args) {
    const Variant& kind = arg(args, 0);
    const auto& history = world.history;
    if (kind.is_nil()) return Variant::from_int(static_cast<int32_t>(history.entries.size()));
    auto k = kind.as_int();
    auto index = arg_int(args, 1);
    // With three messages the valid indexes are 0 to 2; index 3 or -1 gives Nil, whatever the
    // kind.
    if (!k || !index || *index < 0 || static_cast<size_t>(*index) >= history.entries.size()) return Variant();
    auto i = static_cast<size_t>(*index);
    switch (*k) {
    case 0: return Variant::from_string(history.name_at(i).value_or(std::string()));
    case 1: return Variant::from_string(history.text_at(i).value_or(std::string()));
    case 2: {
        auto number = history.number_at(i);
        return number ? Variant::from_int(*number) : Variant();
    }
    default: return Variant();
    }
}

constexpr std::array<SyscallEntry, 2> kEntries = {{
    {"HistoryGet", history_get},
    {"HistorySet", history_set},
}};

}  // namespace

std::span<const SyscallEntry> history_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

// The text syscalls: configure the 32 text slots (box, fonts, sizes, colours, spacing, decoration,
// markup switches, typing speed, pause and skip), clear and repaint them, query the fonts, print a
// line (TextPrint: the slot types it out and the printing thread waits for the reader) and ask
// whether a literal line was read before (TextTest). Setters only change the slot and mark it; the
// slot refresh lays it out. No text syscall fails the VM; wrong arguments are logged at debug level.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <optional>
#include <span>
#include <string>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> text_syscalls();

// The game's font count and a font id's name, from the World's font registry.
int32_t text_font_count(const World& world);
std::optional<std::string> text_font_name(const World& world, int32_t id);

// Gives the legacy page history (legacy.h) its view of the text slots: pages are the slots' saved
// records over the World's text manager. Every World installs it when built.
void install_legacy_text_slots();

}  // namespace lumo::subsystem::components::syscalls

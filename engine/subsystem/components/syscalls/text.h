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

// The script's fonts until the font registry answers for them: the host's built-in faces (ids -2
// "MS Gothic", -3 "MS Mincho", -4 "MS PGothic", -5 "MS PMincho"); no game fonts and no custom font.
int32_t text_font_count(const World& world);
std::optional<std::string> text_font_name(const World& world, int32_t id);

}  // namespace lumo::subsystem::components::syscalls

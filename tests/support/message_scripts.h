// Games made with the script builder that show one line of text, for the tests that look at text on
// screen through the plug-in.
#pragma once

#include "tools/lib/script_builder.h"

#include <cstdint>

namespace lumo::testing {

// Thread 0 shows `line` at 24 px in a `width` x 120 message box through text prim 5 at (x, 300); the
// caller adds what the thread does next.
tools::ScriptBuilder message_box_script(const char* title, int32_t width, int32_t x, const char* line);

}  // namespace lumo::testing

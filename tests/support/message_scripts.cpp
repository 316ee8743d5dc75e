/*
 * Assembles the opening of a one-thread game: text box 0 is set up and tied to prim 5 before the
 * line is printed.
 */
#include "tests/support/message_scripts.h"

namespace lumo::testing {

tools::ScriptBuilder message_box_script(const char* title, int32_t width, int32_t x, const char* line) {
    tools::ScriptBuilder b(utils::Nls::UTF8);
    b.title(title).globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("TextBuff", {0, width, 120});
    b.syscall("TextSize", {0, 24, 10});
    b.syscall("TextColor", {0, 2, 1, 1});
    b.syscall("TextSpeed", {0, 0});
    b.syscall("PrimSetText", {5, 0, x, 300});
    b.syscall("PrimGroupIn", {5, 0});
    b.syscall("TextPrint", {0, line});
    // No closing instruction is added, so what the caller appends continues main.
    return b;
}

}  // namespace lumo::testing

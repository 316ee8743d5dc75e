// The demo game's message window: a dark panel near the bottom of the screen with a text prim on top
// (text slot 0), in which two pages of two lines of Japanese text (with ruby) type out; after each
// page the script waits for a click (pointer button 4 going down) or, without one, for
// kDemoPageWaitMs of game time, then pages on. The window closes after the last page.
#pragma once

#include "tools/lib/script_builder.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace lumo::tools {

inline constexpr uint32_t kDemoPages = 2;
// Game time a page waits for the reader's click.
inline constexpr uint32_t kDemoPageWaitMs = 1500;
// Prims and palette entries the window uses.
inline constexpr int kDemoWindowPrim = 40;
inline constexpr int kDemoWindowTextPrim = 41;

// Emits one syscall with literal arguments (padded as the demo's other calls are).
using DemoSyscall = std::function<void(std::string_view name, std::initializer_list<ScriptBuilder::Arg> args)>;

// Appends the message window to the function being built; `timer` is a script timer it may use, and
// locals 0 and 1 of the function are scratch.
void add_demo_message_window(ScriptBuilder& b, const DemoSyscall& sys, int timer);

}  // namespace lumo::tools

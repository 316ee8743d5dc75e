// The demo game's save and load: a script thread saves the game into slot 9 in the middle of the
// moving stars; a run that starts while slot 9 exists loads it, so two runs of the headless host that
// share their save folder show a game saved mid-scene and resumed after a restart. The thread that
// saved forgets the slot once the game has been resumed from it (ThreadNext answers True there), so
// the run after that starts fresh.
#pragma once

#include "tools/lib/script_builder.h"

#include <functional>
#include <initializer_list>
#include <string_view>

namespace lumo::tools {

inline constexpr int kDemoSaveSlot = 9;
inline constexpr int kDemoSaveThread = 15;
// Game time from the start to the save, in ms.
inline constexpr int kDemoSaveAtMs = 2600;

// Calls a syscall with literal arguments (the demo pads them to the engine's count).
using DemoSyscall = std::function<void(std::string_view name, std::initializer_list<ScriptBuilder::Arg> args)>;

// At the start of the main function: loads the demo slot when it exists, else starts the saving thread.
void emit_demo_load_or_start_saver(ScriptBuilder& b, const DemoSyscall& sys);
// The saving thread's function (emitted after the main function).
void emit_demo_saver(ScriptBuilder& b, const DemoSyscall& sys);

}  // namespace lumo::tools

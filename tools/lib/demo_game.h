// The demo game: a small game folder made entirely from source, so the engine can be played and
// tested without outside data. Pictures are drawn procedurally (gradients and shapes) and stored as
// hzc1 images in the pack "graph.bin"; the script is assembled with the ScriptBuilder.
//
// What it shows, in order (about eleven seconds of game time):
//   1. a title panel fading in over a dusk gradient, driven by a script timer;
//   2. stars that move and turn and orbs that fade (motion syscalls), with a timer-driven
//      progress bar along the bottom edge;
//   3. a dissolve to black, a switch to the night background and a dissolve back in;
//   4. a masked wipe back to the dusk background;
//   5. a message window in which two pages of Japanese text type out, each waiting for a click (or
//      for a while) before the next (demo_message_window.h);
//   6. a short pause, then the script ends the game (ExitMode 3 and ThreadExit).
// Every loop also has a frame bound, so the script ends even when the timers do not run.
// Music plays throughout: it fades in with the title and crossfades to a night piece with the night
// sky; a click marks the title settling and the wipe (demo_audio.h).
#pragma once

#include "engine/utils/error.h"
#include "tools/lib/pack_writer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::tools {

inline constexpr std::string_view kDemoTitle = "lumo demo";
inline constexpr std::string_view kDemoScriptName = "demo.hcb";
inline constexpr std::string_view kDemoGraphPack = "graph.bin";
// Canvas of the demo (resolution index 0).
inline constexpr uint32_t kDemoWidth = 640;
inline constexpr uint32_t kDemoHeight = 480;
// Game time from the first frame to the script's exit request when the timers run, in ms.
inline constexpr uint32_t kDemoLengthMs = 11000;

// One picture of the demo: its name inside the graph pack, its NVSG type and its pixels (RGBA for
// the colour types, one value per pixel for a mask).
struct DemoImage {
    std::string name;  // "bg_dusk.hzc"; the script reads it as "graph/bg_dusk.hzc"
    uint16_t type = 1;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> pixels;
};

// The pictures, drawn anew on every call (deterministic).
std::vector<DemoImage> demo_images();

// The script file (Shift_JIS, canvas 640 x 480).
std::vector<uint8_t> build_demo_script();

// The graph pack holding every picture as an hzc1 file.
PackWriter build_demo_graph_pack();

// The text of "config.toml": names the script and its code page.
std::string demo_config_toml();

// Writes the whole game into `folder` (created when missing; existing files of the same names are
// replaced): the script, the graph pack, the configuration and the sound files.
VoidResult write_demo_game(const std::filesystem::path& folder);

}  // namespace lumo::tools

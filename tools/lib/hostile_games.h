// Games written to break the engine from the inside: scripts that hoard memory or never yield, a
// thread that faults beside one that ends the game, a picture loaded into every graph id, glyph and
// parts-sheet bombs, a glyph of 16384 x 16383 pixels, pictures decoded without end, a font
// folder past its cap, crafted and looping movies, saves and globals too large to store, huge and
// malformed translation overlays, corrupt fonts. The hostile-games tool writes them all for the
// headless host; tests take the scripts one by one.
#pragma once

#include "engine/utils/error.h"
#include "tools/lib/script_builder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::tools::hostile {

// One game written to `folder`, and how the headless host runs it.
struct HostileGame {
    std::string name;              // the folder's name
    std::string what;              // what the game does, in a line
    std::filesystem::path folder;  // the game folder
    uint64_t steps = 300;          // steps of 1/60 s to run
    std::string options_json;      // the host's options for create ("" for none)
    std::string input;             // the host's input script ("" for none)
};

struct HostileSources {
    // A TrueType font to copy, pad and damage.
    std::filesystem::path font = "/usr/share/fonts/truetype/konatu/Konatu.ttf";
};

// The names of every game, in the order `write_hostile_games` writes them.
std::vector<std::string> hostile_game_names();

// Writes the games named in `only` (every game when empty) into `dir`/<name>, replacing what was there.
// The looping-movie games need the ffmpeg tool; the font games need `sources.font`.
Result<std::vector<HostileGame>> write_hostile_games(const std::filesystem::path& dir, const HostileSources& sources,
                                                     const std::vector<std::string>& only = {});

// ---- the scripts, for tests that run one

// g0[i] = g0 without end: each store copies the whole table into itself.
ScriptBuilder table_copy_loop_script();
// g2[i * 4099] = i without end and without yielding.
ScriptBuilder sparse_fill_script();
// A line printed and cleared for ever, without yielding.
ScriptBuilder text_loop_script();
// Thread 0 jumps to itself.
ScriptBuilder jump_to_itself_script();
// Thread 0 faults in every slice; thread 1 ends the game.
ScriptBuilder faulting_thread_ends_game_script();

}  // namespace lumo::tools::hostile

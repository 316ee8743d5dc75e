// The game root and the folders the host plug-in publishes for the running game.
//
// The game root is where the native host file system and the virtual file system look for the game's
// files. The host plug-in sets it (the base path override) when a game starts and clears it when the
// engine stops; only when the host gave no folder do the development variables decide.
#pragma once

#include "engine/utils/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumo::utils {

// The game root, first match wins:
//   1. the base path override;
//   2. with ORVO_TEST set (any value) and LUMO_SOURCE_DIR naming the engine's source folder:
//      LUMO_SOURCE_DIR/../../<ORVO_TESTCASE or "testcase"> (an absolute test-case name replaces it);
//   3. ORVO_BASE_PATH;
//   4. the folder of the running executable.
// Fails when none gives a folder (never answers an empty root). The root chosen is logged when it
// changes.
Result<std::string> app_base_path();

// An empty path clears.
void set_base_path_override(std::string_view path);
void clear_base_path_override();

void set_cache_dir(std::string_view path);
void clear_cache_dir();
std::optional<std::string> cache_dir();

void set_game_dir(std::string_view path);
void clear_game_dir();
std::optional<std::string> game_dir();

// Appends `part` with a '/' between unless `base` already ends with one; a `part` that begins with '/'
// replaces the path.
std::string join_path(std::string_view base, std::string_view part);

}  // namespace lumo::utils

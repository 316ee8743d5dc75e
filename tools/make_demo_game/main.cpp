// make_demo_game: writes the demo game (script, graph pack, configuration) into a folder.
//
//   make_demo_game <folder>
#include "tools/lib/demo_game.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists. With exactly one argument
    // this branch means help was requested: usage goes to standard output with status 0. A wrong
    // count sends it to standard error with status 2.
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: make_demo_game <folder>\n"
                     "Writes the lumo demo game into <folder> (created when missing): %s, %s and config.toml.\n",
                     std::string(lumo::tools::kDemoScriptName).c_str(), std::string(lumo::tools::kDemoGraphPack).c_str());
        return argc == 2 ? 0 : 2;
    }
    auto written = lumo::tools::write_demo_game(std::filesystem::path(argv[1]));
    if (!written) {
        std::fprintf(stderr, "make_demo_game: %s\n", written.error().to_string().c_str());
        return 1;
    }
    return 0;
}

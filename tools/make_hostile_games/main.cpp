// make_hostile_games: writes games made to break the engine, one folder each, and a list of them with
// how the headless host runs each (bench/hostile_games.py plays them).
//
//   make_hostile_games <folder> [--font FILE] [NAME...]
#include "tools/lib/hostile_games.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace lumo::tools::hostile;

// The caller picks stream and status: help uses standard output and 0, misuse standard error and
// 2. The default font shown is read from a default HostileSources, so the text follows that
// default.
int usage(FILE* to, int status) {
    std::fprintf(to,
                 "usage: make_hostile_games <folder> [--font FILE] [NAME...]\n"
                 "Writes each hostile game (or only those named) into <folder>/NAME and the list of them,\n"
                 "with the steps, options and input the headless host runs each with, into <folder>/games.json.\n"
                 "--font FILE: the TrueType font copied into the font games (default %s).\n"
                 "The looping-movie games need the ffmpeg tool.\nGames:",
                 HostileSources{}.font.string().c_str());
    for (const std::string& name : hostile_game_names()) std::fprintf(to, " %s", name.c_str());
    std::fputc('\n', to);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    HostileSources sources;
    std::string folder;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(stdout, 0);
        if (a == "--font") {
            // Checked before the index moves on, so a trailing --font without a value is misuse
            // and not a read past the arguments.
            if (i + 1 >= argc) return usage(stderr, 2);
            sources.font = argv[++i];
        } else if (a.starts_with("--")) {
            return usage(stderr, 2);
        } else if (folder.empty()) {
            folder = a;
        } else {
            // The first bare argument is the folder and later ones are game names: "out a b"
            // selects a and b.
            only.push_back(a);
        }
    }
    if (folder.empty()) return usage(stderr, 2);
    auto games = write_hostile_games(fs::path(folder), sources, only);
    // On failure no list is written.
    if (!games) {
        std::fprintf(stderr, "make_hostile_games: %s\n", games.error().to_string().c_str());
        return 1;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const HostileGame& g : games.value()) {
        nlohmann::json entry = {{"name", g.name}, {"what", g.what}, {"game", g.folder.string()}, {"steps", g.steps}};
        // The options and input keys exist only when the game has them, so readers of the list
        // must accept their absence.
        if (!g.options_json.empty()) entry["options"] = g.options_json;
        if (!g.input.empty()) {
            // Placed beside the game's folder, not inside it: folder out/x with name x gives
            // out/x.input.txt.
            const fs::path input = g.folder.parent_path() / (g.name + ".input.txt");
            // The temporary stream closes at the end of this statement, so the input is flushed
            // before the list names it.
            std::ofstream(input) << g.input;
            entry["input"] = input.string();
        }
        list.push_back(std::move(entry));
    }
    const fs::path manifest = fs::path(folder) / "games.json";
    std::ofstream out(manifest);
    out << list.dump(2) << '\n';
    out.close();
    // Tested after the close, so that a failure in the final flush is noticed too.
    if (!out) {
        std::fprintf(stderr, "make_hostile_games: cannot write %s\n", manifest.string().c_str());
        return 1;
    }
    return 0;
}

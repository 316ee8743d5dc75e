// lumo_headless: plays a game without a window through the plug-in's C interface only. It loads
// libengine_lumo.so with dlopen, drives the descriptor's slots like the Nodwell host does (create,
// start, step, input, frame and audio pulls, session report, destroy) and writes what came out:
// PNG frames, a WAV file and the report; at the end it prints a short summary of the run. See `usage()`
// for the options and the input script format.
#include "plugin/descriptor.h"

#include "engine/utils/ascii.h"
#include "engine/utils/png_writer.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifndef LUMO_DEFAULT_PLUGIN
#define LUMO_DEFAULT_PLUGIN ""
#endif
#ifndef LUMO_DEMO_GAME_DIR
#define LUMO_DEMO_GAME_DIR ""
#endif
#ifndef LUMO_HOST_FONTS_DIR
#define LUMO_HOST_FONTS_DIR ""
#endif

// The host's four built-in faces and where Debian's fonts-konatu and fonts-horai-umefont put them.
constexpr std::string_view kHostFontNames[] = {"Konatu.ttf", "KonatuTohaba.ttf", "ume-tmo3.ttf", "ume-pmo3.ttf"};
// Searched in this order by prepare_fonts(); the first folder that holds a face supplies it, so a
// more specific folder wins over the general one at the end.
constexpr std::string_view kSystemFontDirs[] = {"/usr/share/fonts/truetype/konatu",
                                                "/usr/share/fonts/truetype/horai-umefont",
                                                "/usr/share/fonts/truetype/umefont", "/usr/share/fonts/truetype"};

// The text is itself the fprintf format string, so a percent sign added to it must be doubled. As
// a raw string it keeps backslashes as typed and ends at the first closing parenthesis followed by
// a double quote.
void usage(FILE* out) {
    std::fprintf(out, R"(usage: lumo_headless [options]

Plays a game headless through the engine plug-in's C interface.

Game and folders:
  --game DIR         game folder to play
  --demo             play the demo game built with the engine (default when --game is absent)
  --script NAME      script file inside the game folder (default: found by the engine)
  --save DIR         save folder (default: OUT/save with --out, else a temporary folder removed at exit)
  --fonts DIR        folder holding the host faces Konatu.ttf, KonatuTohaba.ttf, ume-tmo3.ttf and
                     ume-pmo3.ttf (default: the build's host_fonts folder, linked from the system
                     fonts of fonts-konatu and fonts-horai-umefont when missing)
  --plugin FILE      the plug-in library (default: the build's libengine_lumo.so)
  --options JSON     options object passed to create (for example '{"backing_scale":1}')

Running:
  --steps N          number of steps to run (default 1800; the run also ends when the game ends)
  --seconds S        run S seconds of game time instead (steps = S / step length, rounded up)
  --step-ms MS       step length in milliseconds (default 16.667; the engine takes at most 100)
  --input FILE       input script (format below)

Output:
  --out DIR          output folder: frames go to DIR, audio to DIR/audio.wav, the report to
                     DIR/report.json, saves to DIR/save (each overridable below)
  --frames DIR       write PNG frames into DIR as frame_NNNNNN.png (NNNNNN = step number)
  --every N          write every Nth step's frame (default 30); the last frame is always written
  --wav FILE         pull the engine's audio into a 16-bit stereo WAV file
  --rate HZ          audio sample rate (default 48000)
  --report FILE      write the session report (JSON) to FILE as well
  --quiet            no progress line, no summary on standard output
  --verbose          show the engine's information lines as well as its warnings and errors
  --help             this text

A short summary of the run (steps, frames, audio, the engine's errors and warnings, the longest
step's, start's, the engine's stop's and destroy's wall time, where the files are) is printed on standard output at the end; the full session report goes to the report file. The report is read while the engine runs; the engine is then stopped (request_stop and a step) and
the report's counters read again, so that they count a failure of the stop's global save. The exit status is 0 when the run
completed (steps done, the game ended or a scripted stop), 1 when anything failed (the stop's global save included), 2 for a usage
error, 130 when interrupted (the engine is stopped and the outputs are finished first).

Input script: one event per line, "TIME ACTION [ARGUMENTS]"; '#' starts a comment. TIME is game
time in milliseconds ("1500") or seconds with a suffix ("1.5s"); an event is sent before the first
step that starts at or after its time, events of equal time in file order. Coordinates are canvas
pixels. Actions:
  move X Y                 pointer moves to (X, Y)
  press X Y [right]        button pressed at (X, Y) (the primary button unless "right")
  release X Y [right]      button released at (X, Y)
  click X Y [right]        press now, release 50 ms later
  wheel STEPS              wheel by STEPS (may be fractional or negative)
  key NAME down|up         key pressed or released; NAME is enter, esc, tab, space, up, down, left,
                           right, ctrl, shift, f1..f12, or a USB HID usage number
  tap NAME                 key pressed now, released 50 ms later
  text TEXT                typed text (the rest of the line; \n, \t, \e and \\ are escapes)
  advance                  the host's advance command
  skip on|off              the host's skip command
  back | history           the host's back and history commands
  pause | resume           host lifecycle pause and resume
  mute | unmute            host audio mute
  stop                     ask the engine to stop (the run ends at the next step)
)");
}

// ---- command line --------------------------------------------------------------------------------

struct Options {
    // Empty until parse_options() has run; without --game it is replaced by the demo folder, so
    // run() gets a non-empty path.
    std::string game;
    bool demo = false;
    std::string script;
    // When still empty after parsing, run() creates a temporary folder and stores its path here,
    // so create gets a save folder in either case.
    std::string save;
    std::string fonts;
    std::string plugin = LUMO_DEFAULT_PLUGIN;
    // Checked to be a JSON object while parsing and handed to create as typed; empty means a null
    // pointer is passed.
    std::string options_json;
    // The one step limit that loop() obeys; --seconds is converted into it, so nothing after
    // parsing looks at seconds.
    uint64_t steps = 1800;
    std::optional<double> seconds;
    double step_ms = 1000.0 / 60.0;
    std::string input;
    std::string out;
    // Empty switches frame output off: save_frame() then returns before asking the plug-in for a
    // frame.
    std::string frames;
    uint64_t every = 30;
    // Empty switches audio off altogether: pull_audio() then does not call render_audio.
    std::string wav;
    // Goes to create as the sample rate, into the WAV header and into the frame count of
    // pull_audio(); the three must agree or the recording plays at the wrong speed.
    int32_t rate = 48000;
    std::string report;
    bool quiet = false;
    bool verbose = false;
};

// Exits the process on the spot without destroying the callers' locals. That leaves nothing behind
// because its callers all run inside parse_options(), before a Run, a temporary folder or an
// engine instance exists.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "lumo_headless: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// The create options must be a JSON object: the plug-in would silently run without options otherwise.
void check_options_json(const std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The library's messages start with a tag such as "[json.exception.parse_error.101] ". It
        // is cut up to and including the "] " so that the user sees the plain reason; a message of
        // another shape is kept whole.
        std::string_view why = e.what();
        if (const size_t end = why.find("] "); why.starts_with("[json.exception") && end != std::string_view::npos)
            why.remove_prefix(end + 2);
        usage_error("--options is not valid JSON (" + std::string(why) + ")");
    }
    // Valid JSON of another kind ends here, for example [1] is reported as "array".
    if (!parsed.is_object()) usage_error(std::string("--options takes a JSON object, not ") + parsed.type_name());
}

// Reads the whole text as a T within min and max, both inclusive, or exits through usage_error().
// Reading must stop at the end of the text, so "30" passes while "30x" and "30 " do not. For an
// unsigned T the text "-5" wraps to 2^64 - 5 and is turned down by the max test.
template <typename T>
T parse_number(const std::string& option, const std::string& text, T min, T max) {
    std::istringstream in(text);
    T value{};
    in >> value;
    if (!in || !in.eof() || value < min || value > max)
        usage_error(option + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                    ", not '" + text + "'");
    return value;
}

Options parse_options(int argc, char** argv) {
    Options o;
    // The default of 1800 cannot show whether --steps was typed, so this flag records it for the
    // conflict check with --seconds.
    bool steps_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. The next argument is taken whatever it looks like, even when it starts with two
        // dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        // Arguments are handled from left to right, so a bad option before --help is still
        // reported as an error with status 2.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--game") o.game = value();
        else if (a == "--demo") o.demo = true;
        else if (a == "--script") o.script = value();
        else if (a == "--save") o.save = value();
        else if (a == "--fonts") o.fonts = value();
        else if (a == "--plugin") o.plugin = value();
        else if (a == "--options") o.options_json = value(), check_options_json(o.options_json);
        else if (a == "--steps") o.steps = parse_number<uint64_t>(a, value(), 1, 100'000'000), steps_given = true;
        else if (a == "--seconds") o.seconds = parse_number<double>(a, value(), 0.001, 1e7);
        else if (a == "--step-ms") o.step_ms = parse_number<double>(a, value(), 0.01, 100.0);
        else if (a == "--input") o.input = value();
        else if (a == "--out") o.out = value();
        else if (a == "--frames") o.frames = value();
        else if (a == "--every") o.every = parse_number<uint64_t>(a, value(), 1, 100'000'000);
        else if (a == "--wav") o.wav = value();
        else if (a == "--rate") o.rate = parse_number<int32_t>(a, value(), 8000, 192000);
        else if (a == "--report") o.report = value();
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--verbose") o.verbose = true;
        else usage_error("unknown option '" + a + "'");
    }
    if (!o.game.empty() && o.demo) usage_error("--game and --demo exclude each other");
    if (o.seconds && steps_given) usage_error("--steps and --seconds exclude each other");
    // Rounds up, so that the run covers the whole time asked for: 0.25 s in steps of 100 ms is 2.5
    // and becomes 3 steps. The small subtraction absorbs floating-point noise; without it 1 s at
    // 1000/60 ms could come out a hair above 60 and run a 61st step.
    if (o.seconds) o.steps = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(*o.seconds * 1000.0 / o.step_ms - 1e-9)));
    // Setting demo here as well lets game_folder_problem() add its hint about the demo_game target
    // when the folder is missing.
    if (o.game.empty()) {
        o.demo = true;
        o.game = LUMO_DEMO_GAME_DIR;
        if (o.game.empty()) usage_error("this build knows no demo game; give --game");
    }
    // Runs after the whole command line is read and fills just the paths that are still empty, so
    // a specific option such as --wav wins whether it stands before or after --out.
    if (!o.out.empty()) {
        if (o.frames.empty()) o.frames = o.out;
        if (o.wav.empty()) o.wav = (fs::path(o.out) / "audio.wav").string();
        if (o.report.empty()) o.report = (fs::path(o.out) / "report.json").string();
        if (o.save.empty()) o.save = (fs::path(o.out) / "save").string();
    }
    return o;
}

// ---- input script --------------------------------------------------------------------------------

enum class Act { Pointer, Wheel, Key, Text, Command, Lifecycle, Mute, Stop };

// One thing to send to the engine; a click or tap line yields two. The act decides which fields
// count: ev for Pointer, Wheel and Key, text for Text, command for Command and Lifecycle, arg for
// Command and Mute. The line is kept for the message about a refused command.
struct InputEvent {
    double time_ms = 0;
    Act act = Act::Pointer;
    HostInputEvent ev{};
    std::string text;
    uint32_t command = 0;
    int32_t arg = 0;
    size_t line = 0;
};

// Tries the named keys first, then f1 to f12, then a plain decimal number, ignoring letter case.
// Returns nullopt for anything else, which the script reader turns into an error.
std::optional<uint32_t> key_usage(std::string_view typed) {
    const std::string name = lumo::utils::ascii_lower(typed);
    static const std::pair<std::string_view, uint32_t> kKeys[] = {
        {"enter", 40}, {"return", 40}, {"esc", 41}, {"escape", 41}, {"tab", 43}, {"space", 44},
        {"right", 79}, {"left", 80},   {"down", 81}, {"up", 82},    {"ctrl", 224}, {"control", 224},
        {"shift", 225},
    };
    for (auto [n, u] : kKeys)
        if (name == n) return u;
    // The digits after the f are converted and checked against 1 to 12: "f5" gives 57 + 5 = 62.
    // "f13" falls through, fails the all-digits test below because of its letter, and ends as
    // unknown.
    if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        int f = std::atoi(name.c_str() + 1);
        if (f >= 1 && f <= 12) return static_cast<uint32_t>(57 + f);  // F1 is usage 58
    }
    // At most five digits are accepted, so the value stays below 100000 and atoi cannot overflow.
    // "40" gives the same result as "enter".
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) && name.size() < 6)
        return static_cast<uint32_t>(std::atoi(name.c_str()));
    return std::nullopt;
}

// Handles n, t, e and r as control characters; any other escaped character stands for itself,
// which is how a doubled backslash becomes a single one.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept, which also keeps the read
        // of the next character in range.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'e' ? '\x1b' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Parses the whole script; an error names the line.
std::vector<InputEvent> read_input_script(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the input script " + path + ": " + std::strerror(errno);
        return {};
    }
    std::vector<InputEvent> events;
    std::string raw;
    size_t line_no = 0;
    // Stores the reason with path and line number and returns an empty list. The caller must test
    // the error text and not the list, because a script of nothing but comments is valid and gives
    // an empty list too.
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(line_no) + ": " + why;
        return std::vector<InputEvent>{};
    };
    while (std::getline(in, raw)) {
        ++line_no;
        std::string line = raw;
        std::string text_rest;
        // "text" keeps its '#' characters: split off the action first.
        std::istringstream words(line);
        std::string time_word, action;
        // Skips blank lines and lines whose first word starts with '#'.
        if (!(words >> time_word) || time_word[0] == '#') continue;
        if (!(words >> action)) return fail("an action must follow the time");
        if (action == "text") {
            // Takes the rest of the line untouched and drops the one space that separates it from
            // the action, so further leading spaces belong to the typed text.
            std::getline(words, text_rest);
            if (!text_rest.empty() && text_rest[0] == ' ') text_rest.erase(0, 1);
        } else if (auto hash = line.find('#'); hash != std::string::npos) {
            // Cuts the comment and starts reading afresh from the shortened line. The time and the
            // action are read a second time to bring the stream to the arguments; this also turns
            // an action written as "stop#now" into "stop".
            line.erase(hash);
            words = std::istringstream(line);
            words >> time_word >> action;
        }
        InputEvent e;
        e.line = line_no;
        {
            // An s at the end means seconds unless an m stands before it: "1.5s" gives 1500 ms,
            // while "250ms" and "250" both give 250 ms.
            bool seconds = time_word.size() > 1 && time_word.back() == 's' && time_word[time_word.size() - 2] != 'm';
            std::string num = time_word;
            if (seconds) num.pop_back();
            else if (num.size() > 2 && num.ends_with("ms")) num.resize(num.size() - 2);
            char* end = nullptr;
            double t = std::strtod(num.c_str(), &end);
            // The whole word must have been consumed, so "12x" is refused, and so are negative,
            // infinite and not-a-number times, which would break the ordering or never come due.
            if (num.empty() || *end != '\0' || !std::isfinite(t) || t < 0) return fail("bad time '" + time_word + "'");
            e.time_ms = seconds ? t * 1000.0 : t;
        }
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        // Bounds are inclusive. The branches below test this first and rely on short-circuit
        // evaluation, since args[0] and args[1] may be read just when enough words were given.
        auto need = [&](size_t lo, size_t hi) { return args.size() >= lo && args.size() <= hi; };
        auto number = [&](const std::string& w, double& v) {
            char* end = nullptr;
            v = std::strtod(w.c_str(), &end);
            return !w.empty() && *end == '\0' && std::isfinite(v);
        };
        if (action == "move" || action == "press" || action == "release" || action == "click") {
            double x = 0, y = 0;
            if (!need(2, 3) || !number(args[0], x) || !number(args[1], y)) return fail(action + " takes X Y [right]");
            bool right = args.size() == 3;
            if (right && args[2] != "right") return fail("the third argument of " + action + " can only be 'right'");
            e.act = Act::Pointer;
            // Fields of a pointer event as used here: code 0 is the primary button and 1 the right
            // one; action 0 releases, 1 presses and 2 moves.
            e.ev.type = 0;
            e.ev.code = right ? 1 : 0;
            e.ev.x = static_cast<float>(x);
            e.ev.y = static_cast<float>(y);
            e.ev.action = action == "move" ? 2 : action == "release" ? 0 : 1;
            events.push_back(e);
            // The first push stored a copy, so the same object can be changed into the release. A
            // click at 1000 gives a press at 1000 and a release at 1050, at the same position and
            // with the same button.
            if (action == "click") {
                e.time_ms += 50;
                e.ev.action = 0;
                events.push_back(e);
            }
        } else if (action == "wheel") {
            double w = 0;
            if (!need(1, 1) || !number(args[0], w)) return fail("wheel takes STEPS");
            e.act = Act::Wheel;
            e.ev.type = 3;
            e.ev.wheel = static_cast<float>(w);
            events.push_back(e);
        } else if (action == "key" || action == "tap") {
            // The required word count differs: key needs a name and a direction, tap just a name.
            // Both are checked before args[0] is looked up.
            if (action == "key" ? !need(2, 2) : !need(1, 1)) return fail(action == "key" ? "key takes NAME down|up" : "tap takes NAME");
            auto usage_code = key_usage(args[0]);
            if (!usage_code) return fail("unknown key '" + args[0] + "'");
            e.act = Act::Key;
            e.ev.type = 4;
            e.ev.code = *usage_code;
            if (action == "key") {
                if (args[1] != "down" && args[1] != "up") return fail("key takes NAME down|up");
                e.ev.action = args[1] == "down" ? 1 : 0;
                events.push_back(e);
            } else {
                // As with click, one object is pushed twice: pressed now, then released 50 ms
                // later under the same key code.
                e.ev.action = 1;
                events.push_back(e);
                e.time_ms += 50;
                e.ev.action = 0;
                events.push_back(e);
            }
        } else if (action == "text") {
            e.act = Act::Text;
            e.text = unescape(text_rest);
            // Tested after unescaping, on the text that would really be sent.
            if (e.text.empty()) return fail("text needs some text");
            events.push_back(e);
        } else if (action == "advance" || action == "back" || action == "history") {
            if (!need(0, 0)) return fail(action + " takes no arguments");
            e.act = Act::Command;
            // These numbers go unchanged to the plug-in's command slot: 0 for advance, 2 for back,
            // 4 for history; skip uses 1 with arg as its on/off value.
            e.command = action == "advance" ? 0 : action == "back" ? 2 : 4;
            e.arg = 1;
            events.push_back(e);
        } else if (action == "skip") {
            if (!need(1, 1) || (args[0] != "on" && args[0] != "off")) return fail("skip takes on|off");
            e.act = Act::Command;
            e.command = 1;
            e.arg = args[0] == "on" ? 1 : 0;
            events.push_back(e);
        } else if (action == "pause" || action == "resume") {
            if (!need(0, 0)) return fail(action + " takes no arguments");
            e.act = Act::Lifecycle;
            e.command = action == "pause" ? NDLUMO_LIFECYCLE_PAUSE : NDLUMO_LIFECYCLE_RESUME;
            events.push_back(e);
        } else if (action == "mute" || action == "unmute") {
            if (!need(0, 0)) return fail(action + " takes no arguments");
            e.act = Act::Mute;
            e.arg = action == "mute" ? 1 : 0;
            events.push_back(e);
        } else if (action == "stop") {
            if (!need(0, 0)) return fail("stop takes no arguments");
            e.act = Act::Stop;
            events.push_back(e);
        } else {
            return fail("unknown action '" + action + "'");
        }
    }
    // The loop walks the events once from the front, so they must be in time order. Script lines
    // may be out of order, and a click's release is stored right behind its press: a click at 1000
    // followed by a move at 1020 is stored as 1000, 1050, 1020 and sorted to 1000, 1020, 1050. The
    // stable sort keeps equal times in file order.
    std::stable_sort(events.begin(), events.end(),
                     [](const InputEvent& a, const InputEvent& b) { return a.time_ms < b.time_ms; });
    return events;
}

// ---- WAV output ----------------------------------------------------------------------------------

class WavWriter {
public:
    // Writes a header with zero data at once, which reserves its 44 bytes and shows early whether
    // the file can be written. close() later replaces it with the real sizes, so a file that never
    // gets there still claims to be empty.
    bool open(const std::string& path, int32_t rate, std::string& error) {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        path_ = path;
        rate_ = rate;
        return write_header(error);
    }
    // Appends interleaved samples; count is the number of 16-bit values, so 800 stereo frames are
    // passed as 1600. WAV sizes are 32-bit, and the limit of 0xFFFFFF00 data bytes leaves room for
    // the 36 header bytes added to the RIFF size: the largest possible sum is 0xFFFFFF24.
    bool write(const int16_t* samples, size_t count, std::string& error) {
        if (!file_ || count == 0) return true;
        // Little-endian 16-bit samples (the host is little-endian, as the plug-in interface requires).
        if (data_bytes_ + count * 2 > 0xFFFFFF00ull) {
            error = "the WAV file " + path_ + " would exceed 4 GiB";
            return false;
        }
        if (std::fwrite(samples, 2, count, file_) != count) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        // Counted after a complete write only, since the final header and frames() are derived
        // from this number.
        data_bytes_ += count * 2;
        return true;
    }
    // Goes back to the start and rewrites the header, now that data_bytes_ is final. Without an
    // open file it succeeds, so finish() can call it whether or not audio was recorded.
    bool close(std::string& error) {
        if (!file_) return true;
        bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && write_header(error);
        // fclose writes out what is still buffered, so a full disk may show up just here. An
        // earlier error keeps its own message.
        if (std::fclose(file_) != 0 && ok) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            ok = false;
        }
        // Keeps the destructor from closing the same file a second time.
        file_ = nullptr;
        return ok;
    }
    // One stereo frame is two samples of two bytes. The count stays valid after close().
    uint64_t frames() const { return data_bytes_ / 4; }
    ~WavWriter() {
        if (file_) std::fclose(file_);
    }

private:
    // Writes the 44 bytes at the current file position, so the caller must be at offset 0. Numbers
    // are stored byte by byte with the lowest byte first, as the format asks.
    bool write_header(std::string& error) {
        uint8_t h[44];
        auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i)); };
        auto put16 = [&](size_t at, uint16_t v) { h[at] = uint8_t(v), h[at + 1] = uint8_t(v >> 8); };
        std::memcpy(h, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. A file with a
        // single frame therefore says 40 here and 4 in the data chunk.
        put32(4, static_cast<uint32_t>(36 + data_bytes_));
        std::memcpy(h + 8, "WAVEfmt ", 8);
        // Length of the format chunk's body, which is the 16 bytes from offset 20 to 35.
        put32(16, 16);
        put16(20, 1);  // PCM
        put16(22, 2);  // stereo
        put32(24, static_cast<uint32_t>(rate_));
        // Bytes per second: at 48000 Hz with 4 bytes per frame this is 192000. The next two fields
        // are the bytes per frame and the bits per sample.
        put32(28, static_cast<uint32_t>(rate_) * 4);
        put16(32, 4);
        put16(34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(40, static_cast<uint32_t>(data_bytes_));
        if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    FILE* file_ = nullptr;
    std::string path_;
    int32_t rate_ = 48000;
    uint64_t data_bytes_ = 0;
};

// ---- host callbacks ------------------------------------------------------------------------------

struct HostState {
    bool verbose = false;
    bool exit_requested = false;
    uint64_t translation_requests = 0;
    // True while an unfinished progress line stands on stderr; progress() sets it and
    // clear_progress() resets it.
    bool progress_shown = false;
};

// Returns to the line start and erases the line with a terminal escape. Messages to stderr during
// the run call this first, otherwise they would be appended to the progress text.
void clear_progress(HostState& host) {
    if (host.progress_shown) {
        std::fputs("\r\033[K", stderr);
        host.progress_shown = false;
    }
}

// Called by the engine with the HostState pointer given in the callbacks. Levels below 2 are
// dropped unless --verbose is set, 2 prints as a warning and 3 or more as an error. A null tag or
// message is replaced, because printing a null string is undefined.
extern "C" void host_log(void* user, int32_t level, const char* tag, const char* message) {
    auto* host = static_cast<HostState*>(user);
    if (level < 2 && !host->verbose) return;
    clear_progress(*host);
    const char* kind = level >= 3 ? "error" : level >= 2 ? "warning" : "info";
    std::fprintf(stderr, "%s [%s] %s\n", tag ? tag : "engine", kind, message ? message : "");
}

extern "C" void host_event(void* user, const char* name, const char*) {
    auto* host = static_cast<HostState*>(user);
    if (!name) return;
    if (std::strcmp(name, "request_exit") == 0) host->exit_requested = true;
    else if (std::strcmp(name, "translation_request_ready") == 0) ++host->translation_requests;
}

// Written by the signal handler and taken by loop() before a step. The handler does no more than
// set it, since printing or calling the engine is not allowed inside a signal handler.
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted = true; }

// ---- set-up helpers ------------------------------------------------------------------------------

bool has_any_host_font(const fs::path& dir) {
    // One face is enough. The test follows symbolic links, so a link whose target was uninstalled
    // does not count.
    std::error_code ec;
    for (auto name : kHostFontNames)
        if (fs::is_regular_file(dir / name, ec)) return true;
    return false;
}

// The fonts folder: the one given, or the build's folder, filled with links to the system's copies of
// the four faces when it holds none of them.
std::optional<std::string> prepare_fonts(const Options& o, std::string& error) {
    std::error_code ec;
    // A folder named by the user is used as it is and nothing is linked into it. Missing faces
    // lead to a warning here, while the default folder without any face is an error.
    if (!o.fonts.empty()) {
        if (!fs::is_directory(o.fonts, ec)) {
            error = "the fonts folder " + o.fonts + " does not exist";
            return std::nullopt;
        }
        if (!has_any_host_font(o.fonts))
            std::fprintf(stderr, "lumo_headless: warning: %s holds none of Konatu.ttf, KonatuTohaba.ttf, ume-tmo3.ttf, ume-pmo3.ttf\n",
                         o.fonts.c_str());
        return o.fonts;
    }
    fs::path dir = LUMO_HOST_FONTS_DIR;
    if (dir.empty()) dir = fs::temp_directory_path(ec) / "lumo_headless_fonts";
    // A single face already present ends the search, so a partly filled folder is not completed.
    if (has_any_host_font(dir)) return dir.string();
    // Errors from here to the end of the loop are not examined one by one; the check after the
    // loop looks at the outcome, which also covers a folder that could not be created or written.
    fs::create_directories(dir, ec);
    for (auto name : kHostFontNames) {
        fs::path link = dir / name;
        if (fs::is_regular_file(link, ec)) continue;
        for (auto sys : kSystemFontDirs) {
            fs::path target = fs::path(sys) / name;
            if (!fs::is_regular_file(target, ec)) continue;
            fs::remove(link, ec);  // a dangling link from an earlier install
            // Creating a link fails when the name is already taken, even by a broken link, which
            // is why the old entry is removed just before.
            fs::create_symlink(target, link, ec);
            break;
        }
    }
    if (!has_any_host_font(dir)) {
        error = "no host fonts: none of Konatu.ttf, KonatuTohaba.ttf, ume-tmo3.ttf, ume-pmo3.ttf was found "
                "(install the Debian packages fonts-konatu and fonts-horai-umefont, or give --fonts)";
        return std::nullopt;
    }
    return dir.string();
}

// Why the game folder cannot be played, or nothing: missing, not a folder, or a path that cannot be
// resolved (a symbolic link loop, a component that is no folder, no permission).
std::optional<std::string> game_folder_problem(const std::string& game, bool demo) {
    std::error_code ec;
    const fs::file_status status = fs::status(game, ec);
    // Tested before the error code, because ec can be set for a missing path as well and would
    // then give the less helpful general message.
    if (status.type() == fs::file_type::not_found)
        return "the game folder " + game + " does not exist" + (demo ? " (build the demo_game target first)" : "");
    // Singled out to name the cause in plain words; the other resolution errors use the system's
    // text.
    if (ec == std::errc::too_many_symbolic_link_levels)
        return "the game folder " + game + " cannot be resolved: it is a symbolic link loop (too many levels of symbolic links)";
    if (ec) return "the game folder " + game + " cannot be resolved: " + ec.message();
    if (status.type() != fs::file_type::directory) return "the game folder " + game + " is not a folder";
    return std::nullopt;
}

struct TempFolder {
    // Stays empty when the user chose the save folder, and then nothing is deleted. Otherwise the
    // folder goes away with the Run object, after finish() has destroyed the engine instance that
    // saves into it.
    fs::path path;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Gives printable text in every case, so callers can append it directly. The instance is null when
// create itself failed.
std::string last_error(const PluginDescriptor* d, NdInstance* inst) {
    if (!d->last_error) return "(no last_error slot)";
    const char* text = d->last_error(inst);
    return text && *text ? text : "(no message)";
}

// The report as text; empty when the slot is missing or fails.
std::string session_report(const PluginDescriptor* d, NdInstance* inst) {
    // Works in two calls: the first passes no buffer and gets the needed size as a negative
    // number, the second fills a buffer of that size and returns the length written. A first
    // result of -1200 leads to 1200 bytes; -1 and anything from 0 up count as no report.
    if (!d->session_report) return {};
    int32_t need = d->session_report(inst, nullptr, 0);
    if (need >= -1) return {};
    // Widened to 64 bits before the sign is changed, because the negation of the smallest 32-bit
    // value does not fit in 32 bits.
    std::vector<char> buf(static_cast<size_t>(-static_cast<int64_t>(need)));
    int32_t got = d->session_report(inst, buf.data(), buf.size());
    if (got < 0) return {};
    return std::string(buf.data(), static_cast<size_t>(got));
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
    std::error_code ec;
    // A failure to create the folder is not reported here; opening the file then fails and the
    // check below returns the error.
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << text << '\n';
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// ---- the run -------------------------------------------------------------------------------------

class Run {
public:
    explicit Run(Options o) : o_(std::move(o)) {}

    // finish() follows whatever run() returned, so an early failure also gets its instance
    // destroyed and its WAV file closed. It takes the status by reference and may turn a success
    // into a failure.
    int main() {
        int status = run();
        finish(status);
        return status;
    }

private:
    // Prints the message and returns exit status 1, so that callers can write it as their return
    // value.
    int fail(const std::string& message) {
        clear_progress(host_);
        std::fprintf(stderr, "lumo_headless: %s\n", message.c_str());
        return 1;
    }

    // Does the checks that need no engine first, then loads the plug-in, creates and starts the
    // instance and enters loop(). It may return at any point, since finish() looks at which
    // members are set to decide what to clean up.
    int run() {
        std::error_code ec;
        std::string error;
        if (auto problem = game_folder_problem(o_.game, o_.demo)) return fail(*problem);
        if (!o_.input.empty()) {
            events_ = read_input_script(o_.input, error);
            if (!error.empty()) return fail(error);
        }
        auto fonts = prepare_fonts(o_, error);
        if (!fonts) return fail(error);
        fonts_ = *fonts;
        if (o_.save.empty()) {
            // mkdtemp replaces the six X characters in place, so this has to be a writable array
            // and not a pointer to a literal.
            char pattern[] = "/tmp/lumo_headless-save-XXXXXX";
            if (!::mkdtemp(pattern)) return fail(std::string("cannot make a temporary save folder: ") + std::strerror(errno));
            // Handing the path to temp_save_ is what gets the folder deleted at the end.
            temp_save_.path = pattern;
            o_.save = pattern;
        }
        if (!o_.frames.empty()) {
            fs::create_directories(o_.frames, ec);
            if (ec) return fail("cannot create the frames folder " + o_.frames + ": " + ec.message());
        }
        if (!o_.wav.empty()) {
            if (fs::path(o_.wav).has_parent_path()) fs::create_directories(fs::path(o_.wav).parent_path(), ec);
            if (!wav_.open(o_.wav, o_.rate, error)) return fail(error);
        }

        // The plug-in, through its one exported function.
        if (o_.plugin.empty()) return fail("this build knows no plug-in library; give --plugin");
        // RTLD_NOW resolves all symbols at load time, so a missing one is reported here and not in
        // the middle of a run. RTLD_LOCAL keeps the library's symbols from being used by libraries
        // loaded later.
        lib_ = ::dlopen(o_.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return fail(std::string("cannot load the plug-in: ") + ::dlerror());
        auto entry = reinterpret_cast<NdEnginePluginFn>(::dlsym(lib_, NDLUMO_EXPORT_DESCRIPTOR));
        if (!entry) return fail(o_.plugin + " does not export " NDLUMO_EXPORT_DESCRIPTOR);
        d_ = entry();
        if (!d_) return fail(NDLUMO_EXPORT_DESCRIPTOR " returned no descriptor");
        // The version comes first, because the slots read below have their expected meaning and
        // position only if both sides use the same interface version.
        if (d_->abi_version != NDLUMO_ABI_VERSION)
            return fail("the plug-in's descriptor has version " + std::to_string(d_->abi_version) + ", this host knows " +
                        std::to_string(NDLUMO_ABI_VERSION));
        // These five slots are called without further checks later on. The others are optional and
        // tested for null where they are used.
        if (!d_->create || !d_->start || !d_->step || !d_->destroy || !d_->last_error)
            return fail("the plug-in's descriptor lacks create, start, step, destroy or last_error");
        if (!o_.quiet)
            std::fprintf(stderr, "lumo_headless: %s %s, game %s\n", d_->engine_id ? d_->engine_id : "?",
                         d_->version ? d_->version : "?", o_.game.c_str());

        // The pointers refer to strings held in o_ and fonts_, which are members and therefore
        // outlive the instance. A null script name or options string stands for "not given".
        CreateParams params{};
        params.game_folder = o_.game.c_str();
        params.save_folder = o_.save.c_str();
        params.fonts_folder = fonts_.c_str();
        params.script_name = o_.script.empty() ? nullptr : o_.script.c_str();
        params.options_json = o_.options_json.empty() ? nullptr : o_.options_json.c_str();
        params.sample_rate = o_.rate;
        HostCallbacks callbacks{};
        host_.verbose = o_.verbose;
        // The callbacks get this address back as their user pointer; host_ is a member, so it
        // remains valid until after destroy.
        callbacks.user = &host_;
        callbacks.log = host_log;
        callbacks.event = host_event;
        inst_ = d_->create(&params, &callbacks);
        if (!inst_) return fail("create failed: " + last_error(d_, nullptr));
        const auto start_start = std::chrono::steady_clock::now();
        const int32_t started = d_->start(inst_);
        start_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_start).count();
        // inst_ stays set after a failed start, so finish() still asks for the report and destroys
        // the instance.
        if (started != 0) return fail("start failed: " + last_error(d_, inst_));

        // Installed after start has succeeded; up to this point the signals keep their normal
        // effect and end the process directly.
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        return loop();
    }

    // Passes one event to the slot that fits its act. An event whose optional slot is null is
    // dropped silently and the run goes on.
    void send(const InputEvent& e) {
        switch (e.act) {
            case Act::Pointer:
            case Act::Wheel:
            case Act::Key:
                if (d_->input_event) d_->input_event(inst_, &e.ev);
                break;
            case Act::Text:
                if (d_->send_text) d_->send_text(inst_, e.text.c_str());
                break;
            case Act::Command:
                // A negative result means the engine refused the command. This is reported with
                // the script line but does not change the exit status.
                if (d_->command && d_->command(inst_, e.command, e.arg) < 0) {
                    clear_progress(host_);
                    std::fprintf(stderr, "lumo_headless: input line %zu: command refused: %s\n", e.line,
                                 last_error(d_, inst_).c_str());
                }
                break;
            case Act::Lifecycle:
                if (d_->lifecycle) d_->lifecycle(inst_, e.command);
                break;
            case Act::Mute:
                if (d_->command) d_->command(inst_, 999, e.arg);
                break;
            case Act::Stop:
                if (d_->request_stop) d_->request_stop(inst_);
                // Tells loop() to read a later step result of 0 as the requested stop and not as
                // the end of the game.
                stop_requested_ = true;
                break;
        }
    }

    // Returns true when there is nothing to write: no frames folder, no frame slot or no frame
    // ready. False is kept for real errors, which end the run.
    bool save_frame(uint64_t step, std::string& error) {
        if (o_.frames.empty() || !d_->frame_buffer_info) return true;
        FrameBufferInfo info{};
        if (d_->frame_buffer_info(inst_, &info) != 1 || !info.pixels) return true;  // no frame yet
        // The PNG writer gets one block of width * height * 4 bytes, so rows must follow each
        // other without padding.
        if (info.format != NDLUMO_FRAME_FORMAT_RGBA8 || info.stride != info.width * 4) {
            error = "the plug-in delivered a frame in an unknown layout";
            return false;
        }
        char name[32];
        // Step 30 becomes frame_000030.png; larger numbers simply get more digits. Even a 20-digit
        // number needs 31 bytes with its terminator and fits the buffer.
        std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(step));
        std::string path = (fs::path(o_.frames) / name).string();
        size_t bytes = size_t{info.width} * info.height * 4;
        auto written = lumo::utils::write_png_rgba(path, info.width, info.height, std::span(info.pixels, bytes),
                                                   lumo::utils::PngEffort::Fast);
        if (!written) {
            error = written.error().to_string();
            return false;
        }
        ++frames_written_;
        return true;
    }

    // Pulls as many frames as the game time so far calls for. The exact total is kept as a
    // fraction and the whole frames already pulled are subtracted, so rounding does not add up: at
    // 22050 Hz and 60 steps per second a step is worth 367.5 frames, and the pulls alternate
    // between 367 and 368.
    bool pull_audio(double dt_ms, std::string& error) {
        if (o_.wav.empty() || !d_->render_audio) return true;
        audio_due_ += dt_ms * o_.rate / 1000.0;
        auto frames = static_cast<int64_t>(std::floor(audio_due_)) - static_cast<int64_t>(audio_pulled_);
        // Very short steps may not add up to a whole frame yet; the fraction stays in audio_due_
        // for the next step.
        if (frames <= 0) return true;
        // Cleared before the call, so samples the engine leaves untouched are recorded as silence.
        audio_buf_.assign(static_cast<size_t>(frames) * 2, 0);
        d_->render_audio(inst_, audio_buf_.data(), audio_buf_.size(), static_cast<int32_t>(frames));
        audio_pulled_ += static_cast<uint64_t>(frames);
        return wav_.write(audio_buf_.data(), audio_buf_.size(), error);
    }

    // Redraws one line on a terminal, at most ten times a second unless forced. When stderr goes
    // to a file or pipe it prints nothing, which keeps escape codes out of logs.
    void progress(uint64_t step, bool force) {
        if (o_.quiet || !::isatty(STDERR_FILENO)) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_progress_ < std::chrono::milliseconds(100)) return;
        last_progress_ = now;
        double wall = std::chrono::duration<double>(now - started_).count();
        std::fprintf(stderr, "\r\033[Kstep %llu/%llu  game %.2fs  wall %.1fs (%.1f steps/s)",
                     static_cast<unsigned long long>(step), static_cast<unsigned long long>(o_.steps), game_ms_ / 1000.0,
                     wall, wall > 0 ? step / wall : 0.0);
        if (!o_.frames.empty()) std::fprintf(stderr, "  frames written %llu", static_cast<unsigned long long>(frames_written_));
        if (!o_.wav.empty()) std::fprintf(stderr, "  audio %.2fs", audio_pulled_ / double(o_.rate));
        host_.progress_shown = true;
    }

    // Each round takes a pending interrupt, sends the events that are due, steps the engine, pulls
    // audio and perhaps saves a frame. Events go before the step so that the step can react to
    // them.
    int loop() {
        std::string error;
        started_ = std::chrono::steady_clock::now();
        size_t next_event = 0;
        uint64_t step = 0;
        int status = 0;
        const double dt = o_.step_ms / 1000.0;
        while (step < o_.steps) {
            // exchange reads and clears the flag in one operation, so one signal leads to one stop
            // request. The loop is not left here: the following step lets the engine carry out the
            // stop and return 0.
            if (g_interrupted.exchange(false)) {
                clear_progress(host_);
                std::fprintf(stderr, "lumo_headless: interrupted; stopping the engine\n");
                if (d_->request_stop) d_->request_stop(inst_);
                stop_requested_ = interrupted_ = true;
            }
            // game_ms_ is the start time of the coming step. The small tolerance covers rounding
            // in the repeated addition: after three steps of 1000/60 ms an event at 50 is due even
            // if the sum is slightly below 50. Events closer together than one step are sent
            // before the same step.
            while (next_event < events_.size() && events_[next_event].time_ms <= game_ms_ + 1e-9)
                send(events_[next_event++]);
            const auto step_start = std::chrono::steady_clock::now();
            int32_t r = d_->step(inst_, dt);
            const double step_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - step_start).count();
            ++step;
            // The strict comparison keeps the earliest of equally long steps.
            if (step_ms > longest_step_ms_) longest_step_ms_ = step_ms, longest_step_ = step;
            game_ms_ += o_.step_ms;
            // A negative result is an error, 0 means the engine has finished, and a positive one
            // asks for more steps.
            if (r < 0) {
                status = fail("step " + std::to_string(step) + " failed: " + last_error(d_, inst_));
                break;
            }
            // Comes before the test for 0, so the audio of the final step is recorded too.
            if (!pull_audio(o_.step_ms, error)) {
                status = fail(error);
                break;
            }
            if (r == 0) {
                // 0 after a stop request is the stop itself; otherwise the game ended.
                ended_ = !stop_requested_;
                stopped_ = stop_requested_;
                break;
            }
            // step was already raised, so the number in a file name is the count of steps
            // completed when the frame was taken.
            if (step % o_.every == 0 && !save_frame(step, error)) {
                status = fail(error);
                break;
            }
            progress(step, false);
        }
        // When the game ends, the loop is left before its periodic save, so that frame is unsaved
        // even if the step is a multiple of every. A run that used up 1800 steps with every at 30
        // has saved it already.
        steps_done_ = step;
        // The last frame, unless it was just written.
        if (status == 0 && (ended_ || step % o_.every != 0) && !save_frame(step, error)) status = fail(error);
        // An interrupt gives 130 only if nothing failed; a failure keeps its status of 1.
        if (status == 0 && interrupted_) status = 130;
        progress(step, true);
        clear_progress(host_);
        return status;
    }

    void finish(int& status) {
        std::string error;
        if (inst_) {
            // The report holds the engine's state: it is read while the engine runs. The engine's stop
            // (which writes the game's global data) follows, and the report's counters are read again
            // after it, so that a failure of the stop counts in the report and the summary.
            std::string report = session_report(d_, inst_);
            // A missing report counts as a failure, but does not replace a status that is already
            // set, such as 130.
            if (report.empty()) {
                std::fprintf(stderr, "lumo_headless: the plug-in gave no session report\n");
                if (status == 0) status = 1;
            } else {
                // Invalid text gives a discarded value instead of an exception. The is_object()
                // tests here and in summary() then treat it as having no counters.
                report_ = nlohmann::json::parse(report, nullptr, /*allow_exceptions=*/false);
            }
            // Left out when loop() has already seen the stop complete. In the other cases the
            // request and one step of zero length carry it out, which also applies to a run that
            // used up its steps.
            if (!stopped_ && d_->request_stop) {
                const std::string before = last_error(d_, inst_);
                const auto stop_start = std::chrono::steady_clock::now();
                d_->request_stop(inst_);
                (void)d_->step(inst_, 0);
                stop_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start).count();
                const std::string after = last_error(d_, inst_);
                // The message is compared with the one from before the stop, because an older
                // error may still be stored there and must not be blamed on the stop.
                if (!after.empty() && after != before) {
                    std::fprintf(stderr, "lumo_headless: the engine's stop: %s\n", after.c_str());
                    if (status == 0) status = 1;
                }
                const auto counts = nlohmann::json::parse(session_report(d_, inst_), nullptr, /*allow_exceptions=*/false);
                if (report_.is_object() && counts.is_object()) {
                    // Copies just these counters over the first report, since the other values
                    // should show the engine as it was while running. The merged object replaces
                    // the text, so the file and the summary agree.
                    for (const char* key : {"errors", "warnings", "saves", "global_saves"})
                        if (counts.contains(key)) report_[key] = counts[key];
                    report = report_.dump();
                }
            }
            if (!report.empty() && !o_.report.empty() && !write_text_file(o_.report, report, error) && status == 0)
                status = fail(error);
            const auto destroy_start = std::chrono::steady_clock::now();
            // Comes after the last use of the instance: both report reads and last_error() need it
            // alive.
            d_->destroy(inst_);
            destroy_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - destroy_start).count();
            inst_ = nullptr;
        }
        if (!wav_.close(error) && status == 0) status = fail(error);
        // Without a descriptor the run failed before anything happened, and the error line already
        // says so.
        if (d_ && !o_.quiet) std::fputs(summary(status).c_str(), stdout);
        // The library stays loaded: engine threads and thread-local data may outlive destroy briefly.
    }

    // The run in a few lines: steps and how the run ended, frames, audio, the engine's errors and
    // warnings (from the session report), and where the files are.
    std::string summary(int status) const {
        // Steps and game time include a step that failed or ended the game, because loop() counts
        // both before it looks at the result.
        std::string out = "lumo_headless: " + std::to_string(steps_done_) + " steps (" + fixed(game_ms_ / 1000.0) +
                          " s of game time)" + (ended_ ? ", the game ended" : stopped_ ? ", stopped on request" : "") +
                          (status == 0 ? "" : status == 130 ? " (interrupted)" : " (failed)") + "\n";
        out += "  frames: " + std::to_string(frames_written_) +
               (o_.frames.empty() ? " (not written)" : " written to " + o_.frames) + "\n";
        // Length follows from the frames really written: 96000 frames at 48000 Hz print as 2.00 s.
        out += "  audio:  " + (o_.wav.empty() ? std::string("not recorded")
                                              : fixed(double(wav_.frames()) / o_.rate) + " s in " + o_.wav) + "\n";
        // Accepts nothing but a non-negative integer, which the JSON parser stores as unsigned; a
        // missing key or another type gives nullopt. The log line needs both counters, otherwise
        // it says unknown.
        auto count = [this](const char* key) -> std::optional<uint64_t> {
            if (!report_.is_object() || !report_.contains(key) || !report_[key].is_number_unsigned()) return std::nullopt;
            return report_[key].get<uint64_t>();
        };
        const auto errors = count("errors");
        const auto warnings = count("warnings");
        out += "  log:    " + (errors && warnings ? std::to_string(*errors) + (*errors == 1 ? " error, " : " errors, ") +
                                                      std::to_string(*warnings) + (*warnings == 1 ? " warning" : " warnings")
                                                : std::string("unknown (no session report)")) + "\n";
        char longest[64];
        std::snprintf(longest, sizeof longest, "%.1f ms (step %llu)", longest_step_ms_,
                      static_cast<unsigned long long>(longest_step_));
        out += "  longest step: " + (longest_step_ == 0 ? std::string("none ran") : std::string(longest)) + "\n";
        if (start_ms_) {
            std::snprintf(longest, sizeof longest, "%.1f ms", *start_ms_);
            out += "  start: " + std::string(longest) + "\n";
        }
        // Missing when the loop itself completed the stop, as finish() then had nothing to time.
        if (stop_ms_) {
            std::snprintf(longest, sizeof longest, "%.1f ms", *stop_ms_);
            out += "  stop: " + std::string(longest) + "\n";
        }
        if (destroy_ms_) {
            std::snprintf(longest, sizeof longest, "%.1f ms", *destroy_ms_);
            out += "  destroy: " + std::string(longest) + "\n";
        }
        out += "  report: " + (o_.report.empty() ? std::string("not kept (give --out or --report)") : o_.report) + "\n";
        // The folder still exists while this is printed; it is removed moments later, when the Run
        // object is destroyed.
        out += "  saves:  " + (temp_save_.path.empty() ? o_.save : std::string("a temporary folder, removed")) + "\n";
        return out;
    }

    static std::string fixed(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

    Options o_;
    nlohmann::json report_;
    HostState host_;
    std::vector<InputEvent> events_;
    // Held as a member because create receives a pointer into it.
    std::string fonts_;
    TempFolder temp_save_;
    WavWriter wav_;
    void* lib_ = nullptr;
    const PluginDescriptor* d_ = nullptr;
    // Null until create succeeds and again after destroy; finish() relies on this to decide
    // whether there is an engine to report on and stop.
    NdInstance* inst_ = nullptr;
    // Game time at the start of the next step, in milliseconds; it grows by the step length and
    // does not depend on wall time.
    double game_ms_ = 0;
    // Exact number of audio frames the game time calls for, fraction included; audio_pulled_ is
    // the whole number already taken.
    double audio_due_ = 0;
    uint64_t audio_pulled_ = 0;
    std::vector<int16_t> audio_buf_;
    uint64_t frames_written_ = 0;
    uint64_t steps_done_ = 0;
    double longest_step_ms_ = 0;  // wall time of the slowest step call
    uint64_t longest_step_ = 0;   // its number (from 1); 0 when no step ran
    std::optional<double> start_ms_;    // wall time of start, once called
    std::optional<double> stop_ms_;     // wall time of the stop before the report, when the host asked for it
    std::optional<double> destroy_ms_;  // wall time of destroy, once called
    // Set when a step returned 0 without a stop request; stopped_ is set when there was one, so
    // the two are never true together.
    bool ended_ = false;
    bool stopped_ = false;
    bool stop_requested_ = false;
    bool interrupted_ = false;
    std::chrono::steady_clock::time_point started_{}, last_progress_{};
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    // The Run object is a temporary that lives until main() has returned its status; its
    // destructor then deletes a temporary save folder before the process exits.
    return Run(std::move(options)).main();
}

// The game probe: whether a folder holds a game this engine runs, and what it is (title, script,
// code page, canvas size, packs), answered as one compact JSON object without creating an instance.
//
// The descriptor's probe slot calls `probe_game_c` after the once-only logger installation and stores
// the message it hands back as the calling thread's last error when the result is -1.
#pragma once

#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndlumo::probe {

using lumo::utils::Nls;

// ---- Option values -----------------------------------------------------------------------------

// The encoding hint of an option value: an integer 1..5 is itself; a string, trimmed and
// ASCII-lower-cased, is looked up among the code-page names (1 Shift_JIS, 2 GBK, 3 UTF-8, 4 EUC-KR,
// 5 windows-1251); everything else is 0 ("detect").
int32_t encoding_hint(const nlohmann::json& value);
int32_t encoding_hint_from_name(std::string_view name);
// The code page a hint forces: hint 1..5 selects `Nls` number hint - 1; other hints force none.
std::optional<Nls> nls_from_hint(int32_t hint);

struct ProbeOptions {
    std::optional<std::string> script;  // a non-empty name without NUL
    int32_t encoding_hint = 0;
    bool operator==(const ProbeOptions&) const = default;
};

// Reads the options JSON text; NULL, invalid UTF-8, empty text, text that does not parse and values
// that are not objects give no options. Unknown members are ignored.
ProbeOptions parse_probe_options(const char* options_json);

// ---- The probe ---------------------------------------------------------------------------------

enum class ProbeStatus : uint8_t {
    NoGame,  // no folder given, or no script file in it
    Found,   // `text` holds the JSON answer
    Failed,  // `text` holds the error message (folder paths redacted)
};

struct ProbeResult {
    ProbeStatus status = ProbeStatus::NoGame;
    std::string text;
};

// "sjis", "gbk", "utf8", "cp949" or "cp1251".
std::string_view encoding_name(Nls nls);

// Probes `game_dir` (NULL, not UTF-8 or empty: no game). The answer's members, in byte order of their
// names: encoding, height, packs, script, scripts, title, width.
ProbeResult probe_game(const char* game_dir, const ProbeOptions& options);

// `text` with the game folder (as given and resolved, separators normalised) replaced by "<game>" and
// paths under the home-folder prefixes shortened to "<path>/" and their last component.
std::string redact_game_paths(std::string_view text, std::string_view game_dir);

// ---- C buffers ---------------------------------------------------------------------------------

// Copies `text` and a terminating NUL into `out` and returns `success`; -2 without writing anything
// when `out` is NULL or `out_cap` is not larger than the text.
int32_t copy_text_out(std::string_view text, char* out, uint64_t out_cap, int32_t success = 1);

// The body of the probe slot: 1 answer written, 0 no game, -1 inspection failed (`error` receives the
// message; `out` is not written), -2 `out` NULL or too small.
int32_t probe_game_c(const char* game_dir, const char* options_json, char* out, uint64_t out_cap, std::string& error);

}  // namespace ndlumo::probe

// Game-folder inspection: the configuration files of a game folder, its script files, the choice of
// the script to run, and the detection of the script's code page by scoring its literals and
// trial-parsing it.
//
// Inspection only reads the file system and keeps no state between calls. A missing or malformed
// configuration file never fails it: the settings it would give keep their defaults. Log lines use
// the target "ndlumo::inspect".
#pragma once

#include "engine/app/nodwell_host.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ndlumo::inspect {

using lumo::utils::Nls;

inline constexpr std::string_view kTarget = "ndlumo::inspect";

// Configuration files larger than this are ignored as unreadable.
inline constexpr uint64_t kConfigFileLimit = uint64_t{1} << 20;
// Scripts larger than this cannot be read ("file too large: {} bytes (limit {})").
inline constexpr uint64_t kScriptFileLimit = uint64_t{256} << 20;

// Settings taken from the game folder's "config.toml" and "uif_config.json".
struct GameConfig {
    // (source, target) Unicode scalar values from uif_config.json's "replace_chars" rule.
    std::vector<std::pair<char32_t, char32_t>> replace_chars;
    // Script file name from config.toml's [game] "hcb".
    std::optional<std::string> hcb;
    // Code page from config.toml's [game] "nls", or Shift_JIS implied by uif_config.json's locale
    // emulation of code page 932.
    std::optional<Nls> nls;

    bool operator==(const GameConfig&) const = default;
};

// The regular file (symbolic links followed) in `folder` named `name`, ASCII letters compared
// without regard to case; an exact match wins, otherwise the first match in listing order. Returns
// the folder joined with the entry's name.
std::optional<std::string> find_file_ignore_case(std::string_view folder, std::string_view name);

// Sorted bare names of the regular files directly in `folder` whose extension (the text after the
// last '.'; none for a name whose only '.' is its first character) equals `extension` without regard
// to ASCII case. Names that are not UTF-8 and names beginning "._" are left out. Sorted by their
// ASCII-lower-cased bytes, stable for names that differ only in case. An unreadable folder gives an
// empty list.
std::vector<std::string> list_files_with_extension(std::string_view folder, std::string_view extension);

// The ".bch" scripts, then the ".hcb" scripts, each group sorted as above.
std::vector<std::string> find_script_files(std::string_view folder);

// Reads config.toml and uif_config.json (each looked up ignoring case). Never fails.
GameConfig read_game_config(std::string_view folder);

// Parses the text of config.toml into `config` (the [game] keys "hcb" and "nls").
void apply_config_toml(std::string_view text, GameConfig& config);
// Parses the text of uif_config.json into `config` (replace_chars and the implied Shift_JIS).
void apply_uif_config(std::string_view text, GameConfig& config);

// The path of the script to run: the host's script name when given and not empty (error "the
// script {} is not in the game folder" when missing), else config.toml's "hcb" when that file
// exists (a warning when it does not; an error when it lies outside the game folder once symbolic
// links, "." and ".." are resolved), else the first of `find_script_files` (error "no .hcb script
// in {}" filled with the folder).
lumo::Result<std::string> inspect_game(std::string_view folder, std::optional<std::string_view> host_script,
                                       const GameConfig& config);

// Whether a file name has the extension "bch" (ASCII case-insensitive).
bool is_bch_name(std::string_view file_name);

// The text processor's character substitution for a script: for a ".bch" script the configuration's
// replace_chars pairs (a later pair for the same character wins), for any other script none.
std::unordered_map<char32_t, char32_t> substitution_rules(std::string_view script_file, const GameConfig& config);

// ---- Code-page detection -----------------------------------------------------------------------

// At most this many literals (and this many bytes of them) are sampled from the code area.
inline constexpr size_t kSampleLiteralLimit = 256;
inline constexpr size_t kSampleByteLimit = 16384;

// Non-empty literals holding a byte of 0x80 or more, in code order (the walk over the code area stops
// at 256 literals, at 16,384 sampled bytes or at an unknown opcode), then the title under the same
// condition.
std::vector<std::vector<uint8_t>> sample_script_literals(std::span<const uint8_t> script);

// The code page the sample suggests: the file-type default (GBK for .bch, Shift_JIS otherwise) when
// the sample is empty, UTF-8 when every literal is valid UTF-8, else the Korean, Cyrillic and
// Shift_JIS/GBK scorings.
Nls primary_code_page(const std::vector<std::vector<uint8_t>>& sample, bool bch);

// The code pages to try, each once: the primary, the file-type default, the other of Shift_JIS and
// GBK, UTF-8, EUC-KR, windows-1251.
std::vector<Nls> candidate_code_pages(Nls primary, bool bch);

// Whether a decoded title is accepted: no U+FFFD and no control character other than TAB and LF.
bool title_is_clean(std::string_view title);

// Reads and parses the script. With `nls` given it parses in that code page (any failure: "cannot
// read the script {}"); otherwise it tries the candidate code pages and takes the first parse whose
// title is clean, or the first candidate's parse when none is ("cannot read the script {}" for a read
// failure, "cannot parse the script {}" for a parse failure). The underlying error is the cause. The
// calling thread's log lines are dropped while the trial parses run (the parser reports every title
// that does not decode, and most candidates do not fit).
lumo::Result<lumo::script::Parser> detect_script_encoding(std::string_view script_path, std::optional<Nls> nls);

// ---- Text helpers shared by the plug-in -----------------------------------------------------

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The text without Unicode white space (White_Space) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace ndlumo::inspect

// Running the ffmpeg command-line tools from tests that compare decoders with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/lib/shell_quote.h"

namespace lumo::testing {

// Whether `tool` is on the PATH.
bool have_tool(const char* tool);
// The path as one shell word.
using lumo::tools::shell_quote;
// Runs a shell command and returns its standard output; nothing when it fails.
std::optional<std::string> run_command(const std::string& command);
// The PSNR in dB of `a` against `n` bytes at `b` (99 when identical).
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

// Copies to `out` the file that `make` writes to the path it is given (with `out`'s extension), made
// once per test program: every test runs in a process of its own, so the file is kept beside the
// program under a name taken from `recipe`, which must name everything that decides its bytes (the
// whole tool command but the output path). Processes running at once may each make it; one copy wins.
// False when `make` fails or the copy cannot be written.
bool make_file_once(const std::string& recipe, const std::filesystem::path& out,
                    const std::function<bool(const std::filesystem::path&)>& make);

}  // namespace lumo::testing

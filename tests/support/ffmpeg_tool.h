// Running the ffmpeg command-line tools from tests that compare decoders with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing {

// Whether `tool` is on the PATH.
bool have_tool(const char* tool);
// The path in single quotes for a shell command line.
std::string shell_quote(const std::filesystem::path& p);
// Runs a shell command and returns its standard output; nothing when it fails.
std::optional<std::string> run_command(const std::string& command);
// The PSNR in dB of `a` against `n` bytes at `b` (99 when identical).
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace lumo::testing

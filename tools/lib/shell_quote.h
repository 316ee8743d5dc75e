// Quoting a path for a shell command line, for the tools and tests that run the ffmpeg tools.
#pragma once

#include <filesystem>
#include <string>

namespace lumo::tools {

// The path as one shell word: in single quotes, a quote inside it written as '\''.
std::string shell_quote(const std::filesystem::path& p);

}  // namespace lumo::tools

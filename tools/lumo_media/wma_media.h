// The media tool's WMA command: decodes the first WMA stream (v1, v2 or Pro) of an ASF sound or movie
// file, prints what it found, and with a raw path writes the samples as interleaved 32-bit float
// little-endian PCM (what `ffmpeg -c:a pcm_f32le -f f32le` writes).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace lumo::tools::media {

// Returns the process exit code: 0 on success, 2 when the file cannot be opened, 1 when it cannot be
// decoded or the samples cannot be written.
int run_wma(const std::string& input, const std::optional<std::string>& raw_path, std::ostream& out, std::ostream& err);

}  // namespace lumo::tools::media

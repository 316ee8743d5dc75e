// Shared pieces of the lumo_media tool: its options, the per-format runners and the frame lines.
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace lumo_media {

struct Options {
    std::string input;
    std::string raw_output;  // empty: no raw output
    bool audio = false;      // decode the audio stream instead of the video
};

// An MD5 digest as 32 lower-case hexadecimal digits.
std::string md5_hex(std::span<const uint8_t> data);

// One line in the layout of the ffmpeg tool's framemd5 output (time base 1/1000).
void print_frame_line(std::FILE* out, int stream, int64_t dts, int64_t pts, int64_t duration, size_t size,
                      const std::string& md5);

// Runners per format family; each returns the process exit status.
bool is_asf(std::span<const uint8_t> head);
// Whether the ASF file holds a video stream, or why its header cannot be read.
lumo::Result<bool, std::string> asf_has_video(const std::string& path);
int run_asf(const Options& options);

}  // namespace lumo_media

// The media tool's MPEG command: demuxes and decodes an MPEG program stream, transport stream or
// raw video stream with our own decoders and reports what came out.
#pragma once

#include <ostream>
#include <string>

namespace lumo::tools::media {

struct MpegArgs {
    std::string input;
    std::string out_dir;  // PNG pictures are written here when not empty
    int every = 1;        // every Nth picture is written
};

// Prints one line per picture ("picture N pts_ms=T WxH hash=H") and a summary; returns the process
// exit code (0 when the whole file decoded, 1 on a decode error, 2 when the file cannot be read).
int run_mpeg(const MpegArgs& args, std::ostream& out);

}  // namespace lumo::tools::media

// lumo_media: opens a movie or sound file with the engine's own demuxers and decoders (no FFmpeg in
// the decode path) and prints what it decodes, so that it can be compared with the ffmpeg tool.
#include "tools/lumo_media/media.h"
#include "tools/lumo_media/mpeg_media.h"
#include "tools/lumo_media/wma_media.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Parses the command line into one Options value, reads the first bytes of the input and picks a
// decoder from those bytes, so the file's extension plays no part. The handle used for detection
// is closed before a decoder starts, and the decoders get the path instead of the open file. The
// value returned by the chosen run function becomes the exit status, so those functions have to
// keep to the codes listed in the usage text.
constexpr const char* kUsage = R"(usage: lumo_media [--audio] [--raw OUT] FILE

Decodes FILE with lumo's own demuxers and decoders.
  - standard error: the container's streams;
  - standard output: one line per decoded video frame in the layout of
      ffmpeg -flags +bitexact -i FILE -map 0:v -f framemd5 -
    (stream, dts, pts, duration, size, MD5 of the packed Y, U and V planes at the display size).
    Times are in milliseconds (time base 1/1000), while ffmpeg picks a time base from the frame
    rate it guesses, so compare the size and hash columns:
      diff <(lumo_media FILE | grep -v '^#' | cut -d, -f5-) \
           <(ffmpeg -flags +bitexact -threads 1 -i FILE -map 0:v -fps_mode passthrough \
               -f framemd5 - | grep -v '^#' | cut -d, -f5-)
    shows the first frame that differs.
  For audio (an ASF file without video, or --audio): what the stream holds and how many samples
  decoded; --raw writes them as interleaved 32-bit float little-endian PCM, what
      ffmpeg -i FILE -map 0:a:0 -c:a pcm_f32le -f f32le OUT
  writes.
Options:
  --audio     decode the first WMA stream (v1, v2 or Pro) of an ASF file instead of its video
  --raw OUT   also write the decoded planes (yuv420p, frame after frame) or samples to OUT
  --help      show this text
Formats: ASF (WMV2, WMV3 and WVC1 video; WMA v1, v2 and Pro audio), MPEG program and transport
streams and raw MPEG-1/2 video.
Exit status: 0 when the whole file decoded, 1 on a decoding error, 2 on a usage or open error.
)";

}  // namespace

int main(int argc, char** argv) {
    lumo_media::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--audio") {
            options.audio = true;
        } else if (arg == "--raw" && i + 1 < argc) {
            // The extra increment consumes the file name, which would otherwise be taken as the
            // input. A trailing --raw with no name fails the i + 1 test and ends in the unknown
            // option branch.
            options.raw_output = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" lands here too, so it can't stand for standard input.
            std::fprintf(stderr, "lumo_media: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (options.input.empty()) {
            options.input = arg;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (options.input.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::FILE* f = std::fopen(options.input.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "lumo_media: cannot open %s: %s\n", options.input.c_str(), std::strerror(errno));
        return 2;
    }
    std::vector<uint8_t> head(16);
    // Shrinks the buffer to the bytes really read: a 5-byte file gives 5 elements and an empty
    // file none, so the format checks must look at the size before indexing.
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    if (lumo_media::is_asf(head)) {
        // A header that cannot be read is an open error, whichever stream was asked for.
        const auto has_video = lumo_media::asf_has_video(options.input);
        if (has_video.is_error()) {
            std::fprintf(stderr, "lumo_media: %s: %s\n", options.input.c_str(), has_video.error().c_str());
            return 2;
        }
        // A sound-only ASF file takes this path even without --audio.
        if (options.audio || !has_video.value()) {
            std::optional<std::string> raw;
            // An empty name means no raw output was asked for, which run_wma expects as an empty
            // optional.
            if (!options.raw_output.empty()) raw = options.raw_output;
            return lumo::tools::media::run_wma(options.input, raw, std::cout, std::cerr);
        }
        return lumo_media::run_asf(options);
    }
    if (lumo_media::is_mpeg(head)) return lumo_media::run_mpeg(options);
    std::fprintf(stderr, "lumo_media: %s: unknown file format\n", options.input.c_str());
    return 2;
}

// The Linux H.264 decode layer: FFmpeg's MP4 demuxer and H.264 decoder on one thread, pictures turned
// into RGBA by our own converter, paced to real time from the first picture and sent without blocking.
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

class FfmpegDecodeLayer final : public DecodeLayer {
public:
    Result<Mp4SourceInfo> open_source(const std::string& path) override;
    std::thread start(std::string path, FrameSender frames, DecodeSettings settings, SharedFlag stop_flag,
                      SharedFlag finished_flag) override;
};

// The decode thread's body, run on the caller's thread (tests and benchmarks call it directly): decodes
// until the end, an error, a closed channel or the stop flag, then raises the finished flag. With
// `realtime` off no pacing happens.
void run_decode(const std::string& path, FrameSender& frames, DecodeSettings settings, const SharedFlag& stop_flag,
                const SharedFlag& finished_flag, bool realtime = true);

// Sends FFmpeg's own log lines (warnings and worse) to our logger at debug level instead of the
// process's standard error; done once per process.
void route_ffmpeg_logs();

// FFmpeg's text for an error code.
std::string av_error_text(int code);

}  // namespace lumo::subsystem::resources::videoplayer::h264

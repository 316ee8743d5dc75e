// The Linux H.264 decode layer: FFmpeg's MP4 demuxer and H.264 decoder on the movie's picture thread,
// pictures turned into RGBA by our own converter and handed to the picture channel one at a time,
// waiting while it is full (the stream paces them by their times).
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"
#include "engine/utils/ffmpeg_handles.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

class FfmpegDecodeLayer final : public DecodeLayer {
public:
    Result<Mp4SourceInfo> open_source(const std::string& path) override;
    void decode(const std::string& path, PictureSender& pictures, DecodeSettings settings,
                std::stop_token stop) override;
};

// Opens a file with FFmpeg's MP4 demuxer family only (mov, mp4, m4a, 3gp, 3g2, mj2), reading local
// files only: movie files are game data, and no other demuxer may parse them.
using FormatPtr = utils::ffmpeg::FormatPtr;
Result<FormatPtr> open_mp4_container(const std::string& path);

}  // namespace lumo::subsystem::resources::videoplayer::h264

// The platform's H.264 decode layer as the movie streams use it: a source opener that reads an MP4
// file's boxes and finds its H.264 track, and a decode loop that the movie's picture thread runs,
// sending RGBA pictures with their times into the movie's picture channel, waiting while it is full,
// until the end of the file, an error, a gone receiver or the thread's stop. On Linux the layer is
// ours over FFmpeg's H.264 decoder (ffmpeg_layer.h); another platform implements the same interface
// with its own codec.
#pragma once

#include "engine/subsystem/resources/videoplayer/movie_picture.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace lumo::subsystem::resources::videoplayer::h264 {

// What the source opener found.
struct Mp4SourceInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t duration_us = 0;  // 0 when unknown
};

// The layer's fixed settings, in the order the movie opening passes them.
struct DecodeSettings {
    uint32_t frame_channel_capacity = 8;  // frames the channel holds (the channel is made with it)
    uint32_t max_decode_errors = 6;       // consecutive failing packets before the decoder gives up
    uint32_t max_megapixels = 16;         // larger pictures are refused before any conversion
    uint32_t max_packet_mib = 64;         // larger packets are refused
};
inline constexpr DecodeSettings kMovieDecodeSettings{kMp4PictureChannelCapacity, 6, 16, 64};

class DecodeLayer {
public:
    virtual ~DecodeLayer() = default;
    // Opens the MP4 file, finds its H.264 track and its decoder configuration.
    virtual Result<Mp4SourceInfo> open_source(const std::string& path) = 0;
    // The picture thread's body: decodes the file into `pictures` until it ends (see above). Problems
    // are logged; the caller's thread ends the movie's pictures by dropping `pictures`.
    virtual void decode(const std::string& path, PictureSender& pictures, DecodeSettings settings,
                        std::stop_token stop) = 0;
};

// The layer of this platform.
DecodeLayer& platform_decode_layer();

}  // namespace lumo::subsystem::resources::videoplayer::h264

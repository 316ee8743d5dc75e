// What a movie's picture thread hands to its stream, whatever the decoder family: one decoded
// picture as RGBA with its media time, moved through a bounded channel (channel.h).
#pragma once

#include "engine/subsystem/resources/videoplayer/channel.h"

#include <cstdint>
#include <vector>

namespace lumo::subsystem::resources::videoplayer {

struct MoviePicture {
    std::vector<uint8_t> rgba;  // width x height RGBA pixels, rows top to bottom
    int64_t time_us = 0;        // presentation time in microseconds
    uint32_t width = 0;
    uint32_t height = 0;
};

using PictureSender = Sender<MoviePicture>;
using PictureReceiver = Receiver<MoviePicture>;

// Pictures that may wait in a movie's channel: the H.264 layer's, and the engine's own WMV and MPEG
// decoders'.
inline constexpr size_t kMp4PictureChannelCapacity = 8;
inline constexpr size_t kOwnDecoderPictureChannelCapacity = 2;

}  // namespace lumo::subsystem::resources::videoplayer

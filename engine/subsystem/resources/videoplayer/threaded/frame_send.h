// What the WMV and MPEG picture threads share: the frame channel's capacity, and sending a picture
// into it the way a blocking send would, waiting while the channel is full.
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::subsystem::resources::videoplayer::threaded {

// Raises a picture thread's finished flag however the thread ends.
struct FinishedOnExit {
    h264::SharedFlag& flag;
    ~FinishedOnExit() { flag->store(true); }
};

// Pictures that may wait in a WMV or MPEG movie's frame channel.
inline constexpr uint32_t kPictureChannelCapacity = 2;

// Sends the picture, waiting while the channel is full. False when the receiving stream is gone or the
// stop flag was raised while waiting (the picture is dropped). The channel has no blocking send, so
// the picture is offered again every few milliseconds.
bool send_picture(h264::FrameSender& frames, h264::Mp4FrameMessage message, const std::atomic<bool>& stop);

// Copies `src` (sw x sh RGBA pixels) to `out` at tw x th by nearest sample: output row y takes source
// row min(y*sh/th, sh-1), column x likewise; sizes of 0 count as 1. False (out untouched) when `src`
// is shorter than sw x sh pixels.
bool scale_rgba_nearest(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th,
                        std::vector<uint8_t>& out);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

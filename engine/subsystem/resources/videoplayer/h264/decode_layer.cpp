#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"

#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

DecodeLayer& platform_decode_layer() {
    static FfmpegDecodeLayer layer;
    return layer;
}

DecoderHandle::DecoderHandle(FrameReceiver frames, SharedFlag stop_flag, SharedFlag finished_flag, std::thread thread,
                             uint32_t width, uint32_t height)
    : frames_(std::move(frames)),
      stop_flag_(std::move(stop_flag)),
      finished_flag_(std::move(finished_flag)),
      thread_(std::move(thread)),
      width_(width),
      height_(height) {}

DecoderHandle::~DecoderHandle() {
    stop_flag_->store(true);
    // Dropping the receiver first makes a send in flight fail at once.
    frames_ = FrameReceiver();
    if (thread_.joinable()) thread_.join();
}

}  // namespace lumo::subsystem::resources::videoplayer::h264

// The platform's H.264 decode layer as the movie streams use it: a source opener that reads an MP4
// file's boxes and finds its H.264 track, and a decode thread that sends RGBA pictures with their
// times into a bounded frame channel, paced to real time, dropping a picture when the channel is full,
// watching a stop flag and raising a finished flag when it ends. On Linux the layer is ours over
// FFmpeg's H.264 decoder (ffmpeg_layer.h); another platform implements the same interface with its own
// codec.
#pragma once

#include "engine/subsystem/resources/videoplayer/channel.h"
#include "engine/utils/error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumo::subsystem::resources::videoplayer::h264 {

// One decoded picture.
struct Mp4FrameMessage {
    std::vector<uint8_t> rgba;  // width x height RGBA pixels
    int64_t time_us = 0;        // presentation time in microseconds
    uint32_t width = 0;
    uint32_t height = 0;
};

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
inline constexpr DecodeSettings kMovieDecodeSettings{8, 6, 16, 64};

using FrameSender = Sender<Mp4FrameMessage>;
using FrameReceiver = Receiver<Mp4FrameMessage>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class DecodeLayer {
public:
    virtual ~DecodeLayer() = default;
    // Opens the MP4 file, finds its H.264 track and its decoder configuration.
    virtual Result<Mp4SourceInfo> open_source(const std::string& path) = 0;
    // Starts the decode thread (it owns everything it is given).
    virtual std::thread start(std::string path, FrameSender frames, DecodeSettings settings, SharedFlag stop_flag,
                              SharedFlag finished_flag) = 0;
};

// The layer of this platform.
DecodeLayer& platform_decode_layer();

// The decode thread's handle, owned by the MP4 stream: releasing it sets the stop flag and waits for
// the thread to end.
class DecoderHandle {
public:
    DecoderHandle(FrameReceiver frames, SharedFlag stop_flag, SharedFlag finished_flag, std::thread thread,
                  uint32_t width, uint32_t height);
    ~DecoderHandle();
    DecoderHandle(const DecoderHandle&) = delete;
    DecoderHandle& operator=(const DecoderHandle&) = delete;

    FrameReceiver& frames() { return frames_; }
    void request_stop() { stop_flag_->store(true); }
    bool finished() const { return finished_flag_->load(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    FrameReceiver frames_;
    SharedFlag stop_flag_;
    SharedFlag finished_flag_;
    std::thread thread_;
    uint32_t width_;
    uint32_t height_;
};

}  // namespace lumo::subsystem::resources::videoplayer::h264

// Owning handles of FFmpeg's objects, each freed by its own FFmpeg function when the handle goes: the
// one set of deleters every user of FFmpeg in the engine takes. Only code that links FFmpeg includes it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace lumo::utils::ffmpeg {

struct CodecFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct ResamplerFree {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
struct FormatClose {
    void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
};

using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFree>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

}  // namespace lumo::utils::ffmpeg

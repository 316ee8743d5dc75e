// The engine's one way to hold and talk to FFmpeg: owning handles of its objects, each freed by its own
// FFmpeg function when the handle goes; the text of its error codes; and the routing of its log lines to
// our logger. Every user of FFmpeg in the engine (MP4 movies, MPEG movie sound, sound files) takes these.
// Only code that links FFmpeg includes it.
#pragma once

#include "engine/utils/logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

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

// A custom reader's context and its read buffer, which FFmpeg may have replaced while reading: free it
// after the format context that reads through it.
struct IoContextFree {
    void operator()(AVIOContext* io) const noexcept {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFree>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

// FFmpeg's text for an error code.
inline std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

namespace detail {
inline void log_line(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[512] = {};
    int print_prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) LOG_DEBUG("lumo::utils::ffmpeg", "FFmpeg: {}", text);
}
}  // namespace detail

// Sends FFmpeg's own log lines (warnings and worse) to our logger at debug level instead of the
// process's standard error. Call it before using FFmpeg; the routing is made once per process. FFmpeg
// outlives this library in the host's process: when the library is unloaded its static objects go, and
// FFmpeg's own default takes the log lines back.
inline void route_logs() {
    struct Routed {
        Routed() { av_log_set_callback(detail::log_line); }
        ~Routed() { av_log_set_callback(av_log_default_callback); }
    };
    static const Routed routed;
}

}  // namespace lumo::utils::ffmpeg

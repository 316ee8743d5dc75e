/*
 * Decodes the H.264 track of an MP4 file into timed RGBA pictures with FFmpeg. Probing and
 * decoding each open the file afresh through the same container and track checks, so they share no
 * state. While decoding, packets of the chosen track go to the decoder, and after each one the
 * finished frames are drained, converted and sent into the bounded picture channel, whose blocking
 * send sets the pace. A stop request or a gone receiver ends the work quietly; other failures
 * travel up as errors and are logged once.
 */
#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"

#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"
#include "engine/utils/logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}


#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::h264::ffmpeg_layer";

// FFmpeg's demuxer of the MP4 family, by each of its names.
constexpr const char* kMp4Demuxers = "mov,mp4,m4a,3gp,3g2,mj2";


// The track is kept as an index because the streams belong to `format` and live only as long as it
// does.
struct OpenedSource {
    FormatPtr format;
    int stream_index = -1;
};

// On success the index is valid and the track's size is positive, so callers use both unchecked.
// With several H.264 tracks the first in file order is taken.
Result<OpenedSource> open_h264(const std::string& path) {
    OpenedSource src{TRY(open_mp4_container(path)), -1};
    int rc = avformat_find_stream_info(src.format.get(), nullptr);
    if (rc < 0) return Error::format("read the boxes of {}: {}", path, utils::ffmpeg::error_text(rc));
    for (unsigned i = 0; i < src.format->nb_streams; ++i) {
        const AVCodecParameters* par = src.format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264) {
            src.stream_index = static_cast<int>(i);
            break;
        }
    }
    if (src.stream_index < 0) return Error::format("no H.264 track in {}", path);
    const AVCodecParameters* par = src.format->streams[src.stream_index]->codecpar;
    if (par->width <= 0 || par->height <= 0) return Error::format("H.264 track without a picture size in {}", path);
    return src;
}

// Anything not tagged BT.709, an untagged frame included, is converted as BT.601.
YuvMatrix matrix_of(const AVFrame& frame) {
    switch (frame.colorspace) {
        case AVCOL_SPC_BT709: return YuvMatrix::Bt709;
        default: return YuvMatrix::Bt601;
    }
}

// The frame as RGBA, or an error for a format or size the converter does not take.
Result<std::vector<uint8_t>> to_rgba(const AVFrame& frame, const DecodeSettings& settings) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // YUVJ420P has the same plane layout as YUV420P but implies full-range samples, so the format
    // alone settles it.
    const bool full = format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        const char* name = av_get_pix_fmt_name(format);
        return Error::format("unsupported picture format {}", name ? name : "unknown");
    }
    if (frame.width <= 0 || frame.height <= 0) return Error("empty picture");
    // Widened before multiplying so the product cannot overflow an int. With a limit of 16,
    // 4096x4096 is exactly 16,777,216 pixels and still passes.
    const uint64_t pixels = uint64_t(frame.width) * uint64_t(frame.height);
    if (pixels > uint64_t{settings.max_megapixels} * 1024 * 1024)
        return Error::format("picture {}x{} too large", frame.width, frame.height);
    std::vector<uint8_t> rgba(static_cast<size_t>(pixels) * 4);
    // Line sizes go along because FFmpeg may pad rows beyond the picture width.
    YuvPlanes planes{frame.data[0], frame.data[1], frame.data[2], frame.linesize[0], frame.linesize[1],
                     frame.linesize[2]};
    yuv420_to_rgba(planes, static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height), matrix_of(frame),
                   full, rgba);
    return rgba;
}

// Serves one `run`: `open_` never goes back to true. It holds the sender by reference, so the
// caller's `pictures` must outlive it.
class Decoder {
public:
    Decoder(PictureSender& pictures, DecodeSettings settings, std::stop_token stop)
        : pictures_(pictures), settings_(settings), stop_(std::move(stop)) {}

    VoidResult run(const std::string& path) {
        OpenedSource src = TRY(open_h264(path));
        AVStream* stream = src.format->streams[src.stream_index];
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return Error("no H.264 decoder");
        utils::ffmpeg::CodecPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx) return Error("out of memory for the decoder");
        int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
        if (rc < 0) return Error::format("decoder configuration: {}", utils::ffmpeg::error_text(rc));
        // Keeps FFmpeg from starting decoding threads of its own.
        ctx->thread_count = 1;
        rc = avcodec_open2(ctx.get(), codec, nullptr);
        if (rc < 0) return Error::format("open the decoder: {}", utils::ffmpeg::error_text(rc));
        // Packet and frame times count in this unit, and `drain` needs it to get microseconds.
        time_base_ = stream->time_base;

        utils::ffmpeg::PacketPtr packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) return Error("out of memory for the decoder");
        const int64_t packet_limit = int64_t{settings_.max_packet_mib} << 20;
        uint32_t errors = 0;
        while (!stopped()) {
            rc = av_read_frame(src.format.get(), packet.get());
            // A read error of the EIO kind counts as the end of the file, so the frames still held
            // are flushed instead of lost.
            if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
            if (rc < 0) return Error::format("read packet: {}", utils::ffmpeg::error_text(rc));
            if (packet->stream_index != src.stream_index) {
                // Each packet must be released before the next read, also when it belongs to
                // another track.
                av_packet_unref(packet.get());
                continue;
            }
            if (packet->size > packet_limit) return Error::format("packet of {} bytes too large", packet->size);
            rc = avcodec_send_packet(ctx.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN)) {
                // With a limit of 6, six failing packets in a row are skipped and the seventh ends
                // the decode. One accepted packet resets the count.
                if (++errors > settings_.max_decode_errors) return Error::format("decode: {}", utils::ffmpeg::error_text(rc));
                continue;
            }
            errors = 0;
            TRY(drain(ctx.get()));
        }
        // After a stop or a lost receiver nobody takes pictures, so flushing would be wasted work.
        if (stopped() || !open_) return {};
        avcodec_send_packet(ctx.get(), nullptr);  // flush: the pictures held for reordering come out
        return drain(ctx.get());
    }

private:
    bool stopped() const { return stop_.stop_requested() || !open_; }

    // Receives until the decoder wants more input (EAGAIN) or is flushed (EOF). One packet may
    // yield no frame or several, hence the loop. Errors here end the decode at once and do not
    // count towards `max_decode_errors`.
    VoidResult drain(AVCodecContext* ctx) {
        for (;;) {
            int rc = avcodec_receive_frame(ctx, frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return Error::format("decode: {}", utils::ffmpeg::error_text(rc));
            auto rgba = to_rgba(*frame_, settings_);
            if (!rgba) {
                av_frame_unref(frame_.get());
                return rgba.release_error();
            }
            int64_t pts = frame_->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = frame_->pts;
            // A frame without any timestamp repeats the previous picture's time, or 0 at the
            // start. Otherwise a timestamp of 1001 in units of 1/30000 s becomes 33367
            // microseconds.
            int64_t time_us = pts == AV_NOPTS_VALUE ? last_time_us_
                                                    : av_rescale_q(pts, time_base_, AVRational{1, 1000000});
            last_time_us_ = time_us;
            // Width and height are read before the unref below, which resets the frame's fields.
            MoviePicture picture{rgba.release_value(), time_us, static_cast<uint32_t>(frame_->width),
                                 static_cast<uint32_t>(frame_->height)};
            av_frame_unref(frame_.get());
            // Waits while the channel is full. Any other status than `Sent` clears `open_`, which
            // also ends the loop in `run` without an error.
            if (pictures_.send(std::move(picture), stop_) != SendStatus::Sent) open_ = false;
            if (stopped()) return {};
        }
    }

    PictureSender& pictures_;
    DecodeSettings settings_;
    std::stop_token stop_;
    bool open_ = true;  // false once the receiving stream is gone or the stop came
    AVRational time_base_{1, 1};
    utils::ffmpeg::FramePtr frame_;
    int64_t last_time_us_ = 0;
};

}  // namespace

Result<Mp4SourceInfo> FfmpegDecodeLayer::open_source(const std::string& path) {
    OpenedSource src = TRY(open_h264(path));
    const AVStream* stream = src.format->streams[src.stream_index];
    Mp4SourceInfo info;
    info.width = static_cast<uint32_t>(stream->codecpar->width);
    info.height = static_cast<uint32_t>(stream->codecpar->height);
    // An unknown duration is negative in FFmpeg, so the test leaves the 0 that stands for unknown.
    if (src.format->duration > 0) info.duration_us = src.format->duration;  // AV_TIME_BASE is microseconds
    return info;
}


Result<FormatPtr> open_mp4_container(const std::string& path) {
    utils::ffmpeg::route_logs();
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return Error::format("open {}: out of memory", path);
    // The lists are set before opening because FFmpeg consults them while it probes. They are
    // `av_strdup` copies since the context frees them itself.
    raw->format_whitelist = av_strdup(kMp4Demuxers);
    raw->protocol_whitelist = av_strdup("file");
    if (raw->format_whitelist == nullptr || raw->protocol_whitelist == nullptr) {
        // Nothing has been opened yet, so freeing the context is enough, and it takes along
        // whichever copy succeeded.
        avformat_free_context(raw);
        return Error::format("open {}: out of memory", path);
    }
    // On failure FFmpeg frees the context itself.
    const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (rc < 0) return Error::format("open {}: {}", path, utils::ffmpeg::error_text(rc));
    return FormatPtr(raw);
}

void FfmpegDecodeLayer::decode(const std::string& path, PictureSender& pictures, DecodeSettings settings,
                               std::stop_token stop) {
    Decoder decoder(pictures, settings, std::move(stop));
    auto result = decoder.run(path);
    // A stop or a gone receiver comes back as success, so the warning appears for real failures
    // alone.
    if (!result) LOG_WARN(kTarget, "Movie pictures: decode of {} ended: {}", path, result.error().to_string());
}

}  // namespace lumo::subsystem::resources::videoplayer::h264

/*
 * Decodes the first usable audio track of an MP4 file in one pass and delivers it as a single WAV.
 * decode_mp4_audio feeds packets to the decoder and drains the resulting frames into a
 * PcmCollector, which converts them to 16-bit samples and enforces the size limit. At the end the
 * decoder is emptied first and the converter second. mp4_audio_thread runs this on the worker,
 * supplies the cancel test and sends the result, where a message without a WAV means that the
 * movie has no sound.
 */
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"

#include "engine/audio_player/wav.h"
#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"
#include "engine/utils/ffmpeg_handles.h"
#include "engine/utils/logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <memory>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";
using utils::ffmpeg::error_text;


// A read error (EIO) counts as the end of the input, so a file that breaks off still yields the
// audio decoded up to that point.
bool is_end(int rc) { return rc == AVERROR_EOF || rc == AVERROR(EIO); }

// Decoded buffers to interleaved 16-bit samples at the track's declared rate and channel layout.
class PcmCollector {
public:
    PcmCollector(const AVChannelLayout& layout, int rate, uint64_t limit) : rate_(rate), limit_(limit) {
        // A channel layout may own an allocated channel map, so it is copied with FFmpeg's own
        // function and released in the destructor. Copying the collector is disabled for the same
        // reason.
        av_channel_layout_copy(&layout_, &layout);
    }
    ~PcmCollector() { av_channel_layout_uninit(&layout_); }
    PcmCollector(const PcmCollector&) = delete;
    PcmCollector& operator=(const PcmCollector&) = delete;

    // A null frame means flush: it fetches the samples the converter still holds back. Before the
    // first real frame there is no converter, and a flush does nothing.
    VoidResult add(const AVFrame* frame) {
        // A track may change its sample format, rate or layout midway. The converter is then
        // rebuilt for the new input, while its output keeps the declared rate and layout, so
        // `samples_` stays uniform.
        if (frame && (!swr_ || frame->format != in_format_ || frame->sample_rate != in_rate_ ||
                      av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0)) {
            TRY(configure(*frame));
        }
        if (!swr_) return {};
        const int in_count = frame ? frame->nb_samples : 0;
        // An upper bound that includes samples buffered inside the converter. The vector grows to
        // this bound and is cut back to the real count after the conversion.
        const int out_cap = swr_get_out_samples(swr_.get(), in_count);
        if (out_cap < 0) return Error::format("convert samples: {}", error_text(out_cap));
        if (out_cap == 0) return {};
        const size_t channels = static_cast<size_t>(layout_.nb_channels);
        const size_t start = samples_.size();
        // Size in bytes, two per sample, computed in 64 bits before anything is allocated. With
        // 1000 samples stored, out_cap 1024 and 2 channels it is (1000 + 2048) * 2 = 6096. As
        // out_cap is a bound, the limit can strike slightly before the stored data reaches it.
        const uint64_t grown = (uint64_t{start} + uint64_t(out_cap) * channels) * 2;
        if (grown > limit_) return Error::format("decoded audio larger than {} bytes", limit_);
        samples_.resize(start + static_cast<size_t>(out_cap) * channels);
        uint8_t* out = reinterpret_cast<uint8_t*>(samples_.data() + start);
        const int got = swr_convert(swr_.get(), &out, out_cap, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                    in_count);
        if (got < 0) {
            samples_.resize(start);
            return Error::format("convert samples: {}", error_text(got));
        }
        samples_.resize(start + static_cast<size_t>(got) * channels);
        return {};
    }

    const std::vector<int16_t>& samples() const { return samples_; }

private:
    VoidResult configure(const AVFrame& frame) {
        // The recursion ends at once, since add does not call configure for a null frame.
        if (swr_) TRY(add(nullptr));  // the samples still inside the old converter
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_S16, rate_, const_cast<AVChannelLayout*>(&frame.ch_layout),
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        // Takes ownership before the check, so every error path frees the context. `swr_` is
        // replaced only after swr_init succeeds.
        utils::ffmpeg::ResamplerPtr swr(raw);
        if (rc < 0 || !swr) return Error::format("convert samples: {}", error_text(rc));
        rc = swr_init(swr.get());
        if (rc < 0) return Error::format("convert samples: {}", error_text(rc));
        swr_ = std::move(swr);
        in_format_ = frame.format;
        in_rate_ = frame.sample_rate;
        av_channel_layout_uninit(&in_layout_);
        av_channel_layout_copy(&in_layout_, &frame.ch_layout);
        return {};
    }

    AVChannelLayout layout_{};
    AVChannelLayout in_layout_{};
    int rate_;
    uint64_t limit_;
    int in_format_ = -1;
    int in_rate_ = 0;
    utils::ffmpeg::ResamplerPtr swr_;
    std::vector<int16_t> samples_;
};

}  // namespace

Result<std::optional<std::vector<uint8_t>>> decode_mp4_audio(const std::string& path, uint64_t pcm_limit,
                                                             const std::function<bool()>& cancelled) {
    h264::FormatPtr format = TRY(h264::open_mp4_container(path));
    // Reads ahead to fill in parameters the container header may leave open, such as the rate and
    // layout tested below.
    int rc = avformat_find_stream_info(format.get(), nullptr);
    if (rc < 0) return Error::format("probe {}: {}", path, error_text(rc));

    int track = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 && par->ch_layout.nb_channels > 0) {
            track = static_cast<int>(i);
            break;
        }
    }
    // No usable track is a normal result, not an error: the empty optional leads to a silent
    // movie.
    if (track < 0) return std::optional<std::vector<uint8_t>>();
    const AVCodecParameters* par = format->streams[track]->codecpar;
    // The WAV writer takes a 16-bit channel count, so a larger one is refused before the cast at
    // the end.
    if (par->ch_layout.nb_channels > 0xFFFF) return Error("make decoder: too many channels");

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return Error::format("make decoder: no decoder for {}", avcodec_get_name(par->codec_id));
    utils::ffmpeg::CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return Error("make decoder: out of memory");
    rc = avcodec_parameters_to_context(ctx.get(), par);
    if (rc >= 0) rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return Error::format("make decoder: {}", error_text(rc));

    utils::ffmpeg::PacketPtr packet(av_packet_alloc());
    utils::ffmpeg::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return Error("make decoder: out of memory");
    PcmCollector pcm(par->ch_layout, par->sample_rate, pcm_limit);

    // Takes every frame the decoder has ready. EAGAIN means that it wants another packet, and a
    // damaged frame is skipped. The frame is released before `added` is checked, so an error does
    // not keep its buffers.
    auto drain = [&]() -> VoidResult {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r == AVERROR_INVALIDDATA) continue;
            if (r < 0) return Error::format("decode: {}", error_text(r));
            auto added = pcm.add(frame.get());
            av_frame_unref(frame.get());
            TRY(added);
        }
    };

    for (;;) {
        if (cancelled && cancelled()) return Error("cancelled");
        rc = av_read_frame(format.get(), packet.get());
        if (is_end(rc)) break;
        if (rc < 0) return Error::format("read packet: {}", error_text(rc));
        if (packet->stream_index != track) {
            av_packet_unref(packet.get());
            continue;
        }
        rc = avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        // One damaged packet is dropped and decoding goes on with the next.
        if (rc == AVERROR_INVALIDDATA) continue;
        if (is_end(rc)) break;
        if (rc < 0 && rc != AVERROR(EAGAIN)) return Error::format("decode: {}", error_text(rc));
        TRY(drain());
    }
    // The null packet tells the decoder that no more input comes, so it gives out its delayed
    // frames. The converter is flushed after that, because those frames still have to pass through
    // it.
    avcodec_send_packet(ctx.get(), nullptr);
    TRY(drain());
    TRY(pcm.add(nullptr));

    if (pcm.samples().empty()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(audio_player::pcm_to_wav(
        static_cast<uint32_t>(par->sample_rate), static_cast<uint16_t>(par->ch_layout.nb_channels), pcm.samples()));
}

void mp4_audio_thread(std::string path, MovieAudioSender sender, std::stop_token stop) {
    MovieAudioMessage message;
    const auto gone = [&] { return stop.stop_requested() || !sender.receiver_alive(); };
    auto decoded = decode_mp4_audio(path, kMoviePcmLimit, gone);
    // Tested before the result is looked at: a cancelled decode comes back as an error and would
    // otherwise be logged as a failure.
    if (gone()) return;
    if (!decoded) {
        LOG_WARN(kTarget, "Movie audio decode failed: {}", decoded.error().to_string());
    } else if (!decoded->has_value()) {
        LOG_INFO(kTarget, "Movie audio: no decodable audio track");
    } else {
        // Only this branch sets the WAV; after a failure or without a track the message goes out
        // with it unset.
        message.wav = std::make_shared<const std::vector<uint8_t>>(std::move(**decoded));
    }
    sender.try_send(std::move(message));
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

/*
 * Turns an MPEG file into timed RGBA pictures and into one WAV, on two threads that each read the
 * whole file independently. MpegStreamDecoder is the core of both: push splits a block into
 * packets, feeds the video or audio decoder and passes finished items to a sink, and flush brings
 * out the last pictures. The video thread's sink keeps the pictures and sends them one by one,
 * while the audio thread's sink collects samples for a single message at the end. Compressed audio
 * frames are decoded by FFmpeg through the facility and decoder classes defined here.
 */
#include "engine/subsystem/resources/videoplayer/threaded/mpeg_threads.h"

#include "engine/audio_player/wav.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"
#include "engine/utils/byte_source.h"
#include "engine/utils/ffmpeg_handles.h"
#include "engine/utils/logger.h"
#include "na_mpeg2_decoder/convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";
constexpr size_t kReadBlock = 65536;

namespace mpa = na_mpeg2_decoder::audio;
using na_mpeg2_decoder::video::MpegStreamError;


// One FFmpeg decoder: a frame in, its samples out as interleaved floats.
class FfmpegMpaDecoder final : public mpa::MpaFrameDecoder {
public:
    FfmpegMpaDecoder(utils::ffmpeg::CodecPtr ctx, utils::ffmpeg::PacketPtr packet,
                     utils::ffmpeg::FramePtr frame)
        : ctx_(std::move(ctx)), packet_(std::move(packet)), frame_(std::move(frame)) {}

    // Gives one of three outcomes. Decoded may come with no samples when FFmpeg needs more input
    // first, Recoverable marks data that could not be used, and Failed carries FFmpeg's error
    // text. The packet and frame objects are reused from call to call, so both are unreferenced
    // after use.
    mpa::MpaDecodeResult decode(std::span<const uint8_t> data) override {
        mpa::MpaDecodeResult result;
        // av_new_packet takes an int and adds padding behind the data, so a size that would not
        // fit with the padding is turned away before the cast.
        if (data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            result.status = mpa::MpaDecodeStatus::Recoverable;
            return result;
        }
        int rc = av_new_packet(packet_.get(), static_cast<int>(data.size()));
        if (rc < 0) return failed(rc);
        // The input is copied because FFmpeg's decoders may read past the end of the data, and
        // only the packet's own buffer has the padding for that.
        std::memcpy(packet_->data, data.data(), data.size());
        rc = avcodec_send_packet(ctx_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (rc == AVERROR_INVALIDDATA) {
            result.status = mpa::MpaDecodeStatus::Recoverable;
            return result;
        }
        if (rc < 0) return failed(rc);
        result.status = mpa::MpaDecodeStatus::Decoded;
        for (;;) {
            rc = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            // Samples appended from earlier frames of the same packet stay in the result next to
            // the Recoverable status.
            if (rc == AVERROR_INVALIDDATA) {
                result.status = mpa::MpaDecodeStatus::Recoverable;
                return result;
            }
            if (rc < 0) return failed(rc);
            append(*frame_, result.frame);
            av_frame_unref(frame_.get());
        }
        return result;
    }

private:
    static mpa::MpaDecodeResult failed(int rc) {
        mpa::MpaDecodeResult r;
        r.status = mpa::MpaDecodeStatus::Failed;
        r.message = utils::ffmpeg::error_text(rc);
        return r;
    }

    // Reads one sample of channel `c` at time `i` and scales it to about -1 to 1. Packed audio
    // keeps all channels in plane 0: in stereo, i = 3 and c = 1 is index 3 * 2 + 1 = 7. Planar
    // audio has a plane per channel, so the same sample is index 3 of plane 1. A 16-bit value of
    // 16384 becomes 0.5; unsigned 8-bit audio is centred on 128, so 192 also becomes 0.5.
    static float sample_at(const AVFrame& f, AVSampleFormat packed, bool planar, int channels, int i, int c) {
        const int plane = planar ? c : 0;
        const int index = planar ? i : i * channels + c;
        const uint8_t* base = f.extended_data[plane];
        switch (packed) {
            case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[index];
            case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
            case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(base)[index] / 32768.0f;
            case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const int32_t*>(base)[index] / 2147483648.0);
            case AV_SAMPLE_FMT_U8: return (base[index] - 128) / 128.0f;
            // A format not listed above turns into silence of the same length, which keeps the
            // frame count right.
            default: return 0.0f;
        }
    }

    static void append(const AVFrame& f, mpa::MpaDecodedFrame& out) {
        const int channels = f.ch_layout.nb_channels;
        // The channel mask has 32 bits, so more channels than that cannot be described and the
        // frame is left out.
        if (channels <= 0 || channels > 32 || f.nb_samples <= 0) return;
        const auto format = static_cast<AVSampleFormat>(f.format);
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        // FFmpeg's own mask is used when its bit count agrees with the channel count. Otherwise
        // the lowest bits stand for the channels: 2 channels give (1 << 2) - 1 = 3. The case of 32
        // is separate because shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = f.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && std::popcount(f.ch_layout.u.mask) == channels
                                  ? static_cast<uint32_t>(f.ch_layout.u.mask)
                                  : (channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
        // A result has one rate and one mask for all its samples, so a later frame that differs
        // from the first is dropped instead of being mixed in.
        if (out.frames > 0 && (out.sample_rate != static_cast<uint32_t>(f.sample_rate) || out.channel_mask != mask)) return;
        out.sample_rate = static_cast<uint32_t>(std::max(f.sample_rate, 0));
        out.channel_mask = mask;
        out.samples.reserve(out.samples.size() + static_cast<size_t>(f.nb_samples) * static_cast<size_t>(channels));
        for (int i = 0; i < f.nb_samples; ++i)
            for (int c = 0; c < channels; ++c) out.samples.push_back(sample_at(f, packed, planar, channels, i, c));
        out.frames += static_cast<size_t>(f.nb_samples);
    }

    utils::ffmpeg::CodecPtr ctx_;
    utils::ffmpeg::PacketPtr packet_;
    utils::ffmpeg::FramePtr frame_;
};

class FfmpegMpaFacility final : public mpa::MpaFacility {
public:
    // A codec number other than the three layers leaves the id at NONE and ends in the same error
    // as a decoder FFmpeg does not have. Context, packet and frame are owned by smart pointers
    // from the start, so an early return frees them.
    lumo::utils::Result<std::unique_ptr<mpa::MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) override {
        AVCodecID id = AV_CODEC_ID_NONE;
        if (codec == mpa::kCodecLayer1) id = AV_CODEC_ID_MP1;
        if (codec == mpa::kCodecLayer2) id = AV_CODEC_ID_MP2;
        if (codec == mpa::kCodecLayer3) id = AV_CODEC_ID_MP3;
        const AVCodec* found = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
        if (!found) return std::string(fmt::format("no decoder for codec 0x{:04x}", codec));
        utils::ffmpeg::route_logs();
        utils::ffmpeg::CodecPtr ctx(avcodec_alloc_context3(found));
        utils::ffmpeg::PacketPtr packet(av_packet_alloc());
        utils::ffmpeg::FramePtr frame(av_frame_alloc());
        if (!ctx || !packet || !frame) return std::string("out of memory");
        const int rc = avcodec_open2(ctx.get(), found, nullptr);
        if (rc < 0) return utils::ffmpeg::error_text(rc);
        return std::unique_ptr<mpa::MpaFrameDecoder>(
            std::make_unique<FfmpegMpaDecoder>(std::move(ctx), std::move(packet), std::move(frame)));
    }
};

}  // namespace

// Every call makes a new facility. The class has no state, so the picture and audio threads share
// nothing through it.
std::shared_ptr<mpa::MpaFacility> ffmpeg_mpa_facility() { return std::make_shared<FfmpegMpaFacility>(); }

// Pulls pictures out of the video decoder until it has none ready, giving each a size and a time
// before it goes to the sink. Being asked to stop is a normal return, not an error.
lumo::utils::Result<void, MpegStreamError> MpegStreamDecoder::hand_out(const MpegItemSink& sink) {
    for (;;) {
        // Asked before each picture, so that after a stop the remaining ones are neither decoded
        // nor converted.
        if (done_ && done_()) return {};
        auto next = video_.next();
        if (!next.ok()) return MpegStreamError(next.release_error());
        const na_mpeg2_decoder::video::SharedPicture picture = std::move(next.value());
        if (!picture) return {};
        // Also protects the clamps below, whose upper bound must not be smaller than the lower
        // bound of 1.
        if (picture->width == 0 || picture->height == 0) continue;
        // Pictures are whole macroblocks; the size of their sequence is shown, at the target size when
        // one is set.
        const size_t w = std::clamp<size_t>(picture->display_width, 1, picture->width);
        // Height comes in steps of 16 or 32 lines: a sequence 1080 lines high is coded with 1088,
        // and h becomes 1080. A display height of 0 gives 1, and one above the coded height gives
        // the coded height.
        const size_t h = std::clamp<size_t>(picture->display_height, 1, picture->height);
        const auto tw = static_cast<uint32_t>(target_ ? target_->first : w);
        const auto th = static_cast<uint32_t>(target_ ? target_->second : h);
        MpegVideoItem item;
        item.rgba.resize(size_t{tw} * th * 4);
        // A picture that cannot be converted is skipped before the times are updated, so an
        // unstamped picture after it follows the last one handed out.
        if (!na_mpeg2_decoder::convert::picture_to_rgba(*picture, tw, th, item.rgba)) continue;
        // Only some PES packets carry a stamp, and the pictures that start in one packet all report its
        // stamp: a stamp counts once, the other pictures follow the one before by one picture period.
        if (picture->pts && picture->pts != last_stamp_)
            item.time_us = *picture->pts * 1000 / 90000 * 1000;
        else
            item.time_us = last_time_us_ ? *last_time_us_ + period_us_ : 0;
        // A stamp counts 90000 ticks a second and is cut to whole milliseconds: 93003 gives
        // 93003000 / 90000 = 1033 ms, so 1033000 us. With a period of 40000 us, the next picture
        // without a new stamp gets 1073000. If the very first picture has no stamp, it starts at
        // 0.
        last_time_us_ = item.time_us;
        // Pictures without a stamp leave last_stamp_ alone, so a stamp repeated after one of them
        // is still recognised as used.
        if (picture->pts) last_stamp_ = picture->pts;
        item.width = tw;
        item.height = th;
        sink(std::move(item));
    }
}

// The picture period of the sequence header's frame rate code (MPEG-1/2 table), when the payload holds a
// sequence header.
void MpegStreamDecoder::note_frame_rate(std::span<const uint8_t> payload) {
    // Indexed by the frame rate code, in microseconds: code 3 is 25 pictures a second, so 40000.
    // Entry 0 is a placeholder that the range check below never lets through.
    static constexpr int64_t kPeriodUs[9] = {0, 41708, 41667, 40000, 33367, 33333, 20000, 16683, 16667};
    // Written as an addition so that a payload under eight bytes ends the loop at once, where
    // size() - 7 would wrap around. A header is noticed only when all eight bytes lie in this
    // payload; otherwise the earlier period stays.
    for (size_t i = 0; i + 7 < payload.size(); ++i) {
        if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1 || payload[i + 3] != 0xB3) continue;
        // The three bytes after the start code hold width and height, and the next one holds the
        // aspect ratio in its high half and the rate code in its low half. A byte of 0x13 gives
        // code 3. Codes 0 and 9 to 15 leave the period unchanged.
        const uint8_t code = payload[i + 7] & 0x0F;
        if (code >= 1 && code <= 8) period_us_ = kPeriodUs[code];
    }
}

// Accepts blocks cut at any point of the file; what is complete comes out as packets and is
// handled in file order. `packets_` and `chunks_` are members so that their memory is reused, and
// both are cleared before being filled.
lumo::utils::Result<void, MpegStreamError> MpegStreamDecoder::push(std::span<const uint8_t> bytes,
                                                                  const MpegItemSink& sink) {
    packets_.clear();
    demuxer_.push(bytes, std::nullopt, packets_);
    for (auto& packet : packets_) {
        if (packet.kind == na_mpeg2_decoder::demux::kVideo) {
            if (video_off_) continue;
            // Comes before the decoding, so pictures handed out for this packet already use the
            // new period.
            note_frame_rate(packet.payload);
            video_.push(packet.payload, packet.pts);
            if (auto shown = hand_out(sink); !shown.ok()) return shown;
        } else if (packet.kind == na_mpeg2_decoder::demux::kAudio) {
            chunks_.clear();
            auto pushed = audio_.push(packet.payload, packet.pts, chunks_);
            // Chunks decoded before an error still reach the sink, and only then is the error
            // returned.
            for (auto& chunk : chunks_) sink(std::move(chunk));
            if (!pushed.ok()) return pushed.release_error();
        }
    }
    return {};
}

lumo::utils::Result<void, MpegStreamError> MpegStreamDecoder::flush(const MpegItemSink& sink) {
    if (video_off_) return {};
    // Tells the decoder that nothing follows, so that it releases pictures it was still holding
    // back. hand_out then delivers them under the same stop rule as before.
    video_.end_of_stream();
    return hand_out(sink);
}

// Reads, decodes and sends until the file ends, something fails, the stop comes or the receiver is
// gone. Errors are only logged: the channel carries pictures alone, and its sending end is a
// by-value parameter that is dropped when the thread body returns.
void mpeg_video_thread(std::string path, PictureSender pictures, std::stop_token stop, uint32_t target_width,
                       uint32_t target_height, std::shared_ptr<mpa::MpaFacility> facility) {
    auto file = utils::FileSource::open(path);
    if (!file.ok()) {
        LOG_WARN(kTarget, "MPEG decode: open failed: {}", file.error().to_string());
        return;
    }
    const uint32_t tw = std::max(target_width, 1u), th = std::max(target_height, 1u);
    MpegStreamDecoder decoder(std::move(facility), false);
    decoder.convert_to(tw, th);
    // Set once a picture could not be handed over: the stream is gone or the stop came while waiting.
    bool ended = false;
    // Shares `ended` with the sink below. When a send fails, the sink sets it, and hand_out
    // returns before it decodes another picture.
    decoder.stop_when([&] { return ended || stop.stop_requested(); });
    const MpegItemSink sink = [&](MpegStreamItem item) {
        if (ended || stop.stop_requested()) return;
        auto* video = std::get_if<MpegVideoItem>(&item);
        // The decoder passes audio chunks to the same sink; this thread has no use for them.
        if (!video) return;
        MoviePicture picture;
        picture.time_us = video->time_us;
        picture.width = video->width;
        picture.height = video->height;
        picture.rgba = std::move(video->rgba);
        // The channel is bounded, so a full one holds the decoder back until the stream takes a
        // picture. Passing `stop` lets that wait end early.
        ended = pictures.send(std::move(picture), stop) != SendStatus::Sent;
    };
    std::vector<uint8_t> block(kReadBlock);
    for (;;) {
        if (ended || stop.stop_requested()) break;
        auto got = file.value().read(block);
        if (!got.ok()) {
            LOG_WARN(kTarget, "MPEG decode: read failed: {}", got.error().to_string());
            break;
        }
        if (got.value() == 0) break;
        // Asked again because the read may have taken a while.
        if (stop.stop_requested()) break;
        // Only the bytes just read are passed on. A file of 100000 bytes comes as 65536 and then
        // 34464, and the rest of the block still holds old data.
        auto pushed = decoder.push(std::span(block).first(got.value()), sink);
        if (!pushed.ok()) {
            LOG_WARN(kTarget, "MPEG decode: push failed: {}", pushed.error().debug());
            break;
        }
    }
    (void)decoder.flush(sink);
}

// Sends exactly one message on every way out except a requested stop, which ends the thread
// silently. The message has a WAV only when the loop ended normally or on a read error and samples
// were collected.
void mpeg_audio_thread(std::string path, MovieAudioSender sender, std::shared_ptr<mpa::MpaFacility> facility,
                       std::stop_token stop) {
    MovieAudioMessage message;
    auto file = utils::FileSource::open(path);
    if (!file.ok()) {
        LOG_WARN(kTarget, "mpeg audio: open failed: {}", file.error().to_string());
        LOG_INFO(kTarget, "Movie audio: no decodable audio track");
        sender.try_send(std::move(message));
        return;
    }
    MpegStreamDecoder decoder(std::move(facility), true);
    std::vector<int16_t> samples;
    std::optional<std::pair<uint32_t, uint16_t>> format;  // sample rate, channels of the first chunk
    bool too_long = false;
    const MpegItemSink sink = [&](MpegStreamItem item) {
        auto* chunk = std::get_if<mpa::MpaAudioChunk>(&item);
        if (!chunk) return;
        // The first chunk fixes the format of the whole WAV, which has one rate and one channel
        // count. Later chunks that differ are dropped, not converted.
        if (!format) format.emplace(chunk->sample_rate, chunk->channels);
        if (format->second == 0 || chunk->sample_rate != format->first || chunk->channels != format->second) return;
        // The limit is in bytes and a sample takes two, so 268435456 / 2 = 134217728 samples fit.
        // The subtraction cannot wrap, because this test keeps the stored count from passing that
        // number.
        if (chunk->samples.size() > kMoviePcmLimit / 2 - samples.size()) {
            too_long = true;
            return;
        }
        for (float s : chunk->samples) samples.push_back(audio_player::pcm16_from_float(s));
    };
    std::vector<uint8_t> block(kReadBlock);
    for (;;) {
        if (stop.stop_requested()) return;
        auto got = file.value().read(block);
        if (!got.ok()) {
            // A read error ends the loop but keeps the samples collected so far, whereas a
            // decoding error below gives up the sound altogether.
            LOG_WARN(kTarget, "mpeg audio: read failed: {}", got.error().to_string());
            break;
        }
        if (got.value() == 0) break;
        auto pushed = decoder.push(std::span(block).first(got.value()), sink);
        if (!pushed.ok()) {
            LOG_WARN(kTarget, "Movie audio decode failed: {}", pushed.error().display());
            sender.try_send(std::move(message));
            return;
        }
        // The sink has no return value, so it reports an overlong track through this flag, which
        // is looked at after each block. The movie then plays without sound, not with a shortened
        // track.
        if (too_long) {
            LOG_WARN(kTarget, "Movie audio decode failed: {}",
                     MpegStreamError::audio(fmt::format("decoded audio larger than {} bytes", kMoviePcmLimit)).display());
            sender.try_send(std::move(message));
            return;
        }
    }
    // Also covers a file whose chunks were all dropped, or whose first chunk named a rate or
    // channel count of zero.
    if (samples.empty() || !format || format->first == 0 || format->second == 0) {
        LOG_INFO(kTarget, "Movie audio: no decodable audio track");
    } else {
        message.wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(format->first, format->second, samples));
    }
    sender.try_send(std::move(message));
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

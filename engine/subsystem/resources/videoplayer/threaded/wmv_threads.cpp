/*
 * Turns a WMV file into RGBA pictures and one WAV buffer, through two independent thread bodies.
 * Opening yields a decoder whose first picture has already been taken, so the picture thread must
 * deal with that one before it asks for more. Decoded pictures pass through the display-order
 * holder, then the colour conversion, then the picture channel. The sound side opens the path
 * again with its own file source and shares no state with the pictures, so either side can fail
 * without the other.
 */
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"

#include "engine/audio_player/wav.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"
#include "engine/utils/byte_source.h"
#include "engine/utils/logger.h"
#include "engine/utils/yuv_rgba.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

using wmv_decoder::DecoderError;

}  // namespace

// The conversion fills a local buffer that replaces `out` on success, so a failed call leaves the
// caller's buffer as it was.
bool yuv_frame_to_rgba(const wmv_decoder::YuvFrame& frame, uint32_t tw, uint32_t th, std::vector<uint8_t>& out) {
    // Planes packed at the frame's width; the chroma planes have half the width (at least one sample, a
    // last odd column repeating the chroma before it) and, for an odd height, the last chroma row when the
    // planes hold it (as the decoders hand it out); otherwise the row above stands in for it.
    lumo::utils::YuvImage image;
    image.y = frame.y;
    image.u = frame.u;
    image.v = frame.v;
    image.width = std::max(frame.width, 1u);
    image.height = std::max(frame.height, 1u);
    image.chroma_width = std::max(image.width / 2, 1u);
    // The smaller of the two chroma planes decides, so that the row count chosen below fits both U
    // and V.
    const size_t chroma_plane = std::min(frame.u.size(), frame.v.size());
    // For a 5x5 frame the chroma width is 2 and this gives 3 rows: planes of 6 or more samples use
    // all 3, planes of 4 fall back to 5 / 2 = 2 rows. For an even height both formulas give the
    // same count.
    const uint32_t rows_with_last = (image.height + 1) / 2;
    image.chroma_height = chroma_plane >= size_t{image.chroma_width} * rows_with_last ? rows_with_last
                                                                                       : std::max(image.height / 2, 1u);
    image.y_stride = image.width;
    image.u_stride = image.v_stride = image.chroma_width;
    tw = std::max(tw, 1u);
    th = std::max(th, 1u);
    // Widening the first factor keeps the product out of 32-bit arithmetic, where large target
    // sizes would wrap.
    std::vector<uint8_t> rgba(size_t{tw} * th * 4);
    if (!lumo::utils::yuv_image_to_rgba(lumo::utils::kBt601Limited, image, tw, th, rgba)) return false;
    out = std::move(rgba);
    return true;
}

std::optional<wmv_decoder::AsfVideoFrame> WmvDisplayOrder::push(wmv_decoder::AsfVideoFrame decoded) {
    const uint32_t time = decoded.presentation_time;
    if (!held_) {
        // With no reference held there is nothing to order this picture against, so it keeps its
        // own time and the state stays untouched.
        if (!decoded.reference) return decoded;
        held_ = std::move(decoded);
        next_time_ = time;
        return std::nullopt;
    }
    std::optional<wmv_decoder::AsfVideoFrame> due;
    if (decoded.reference) {
        due = std::move(held_);
        held_ = std::move(decoded);
    } else {
        due = std::move(decoded);
    }
    // Two times are open here, the kept one and the new one. The smaller goes to the picture shown
    // now and the larger waits for a later one, so neither is lost or given twice.
    due->presentation_time = std::min(next_time_, time);
    next_time_ = std::max(next_time_, time);
    return due;
}

std::optional<wmv_decoder::AsfVideoFrame> WmvDisplayOrder::finish() {
    std::optional<wmv_decoder::AsfVideoFrame> last = std::move(held_);
    // Moving from an optional leaves it engaged, so without the reset a later push() would still
    // take a picture to be held.
    held_.reset();
    if (last) last->presentation_time = next_time_;
    return last;
}

Result<OpenedWmv> open_wmv_pictures(const std::string& path) {
    auto file = utils::FileSource::open(path);
    if (!file.ok()) {
        LOG_WARN(kTarget, "WMV decode: open failed: {}", file.error().to_string());
        return Error::format("WMV decode: open failed: {}", file.error().to_string());
    }
    // The decoder takes ownership of the file source, so the returned OpenedWmv depends on nothing
    // local to this function.
    auto decoder = wmv_decoder::AsfWmv2Decoder::open(std::make_unique<utils::FileSource>(file.release_value()));
    if (!decoder.ok()) {
        const std::string why = decoder.error().debug_string();
        LOG_WARN(kTarget, "WMV decode: AsfWmv2Decoder::open failed: {}", why);
        return Error::format("WMV decode: AsfWmv2Decoder::open failed: {}", why);
    }
    auto first = decoder.value().next_frame();
    if (!first.ok()) {
        const std::string why = first.error().debug_string();
        LOG_WARN(kTarget, "WMV decode: first picture: {}", why);
        return Error::format("WMV decode: first picture: {}", why);
    }
    // An empty `first` is a success: the stream opened but has no pictures.
    return OpenedWmv{decoder.release_value(), std::move(first.value())};
}

void wmv_video_thread(OpenedWmv opened, PictureSender pictures, std::stop_token stop, uint32_t target_width,
                      uint32_t target_height) {
    wmv_decoder::AsfWmv2Decoder& decoder = opened.decoder;
    // False when the thread must end: the picture could not be converted, the stream is gone or the
    // stop came while waiting for room.
    auto show = [&](const wmv_decoder::AsfVideoFrame& decoded) {
        MoviePicture picture;
        if (!yuv_frame_to_rgba(decoded.frame, target_width, target_height, picture.rgba)) {
            LOG_WARN(kTarget, "WMV decode: next_frame failed: {}",
                     DecoderError::invalid_data("picture planes shorter than the picture").debug_string());
            return false;
        }
        // The same floor of 1 as in yuv_frame_to_rgba, so the size sent matches the buffer.
        picture.width = std::max(target_width, 1u);
        picture.height = std::max(target_height, 1u);
        // Widened before multiplying: in 32 bits the product would wrap once the time passes
        // 4294967, about 71 minutes of milliseconds.
        picture.time_us = int64_t{decoded.presentation_time} * 1000;
        return pictures.send(std::move(picture), stop) == SendStatus::Sent;
    };
    WmvDisplayOrder order;
    // This picture was decoded at the opening and the decoder will not hand it out again. A
    // reference picture is held here, so nothing is sent until the next one is decoded.
    if (opened.first) {
        if (auto due = order.push(std::move(*opened.first)); due && !show(*due)) return;
    }
    uint64_t skipped = 0;
    for (;;) {
        if (stop.stop_requested()) return;
        auto next = decoder.next_frame();
        // Tested before the general error below, which would end the movie. The order object keeps
        // its held picture across the gap.
        if (!next.ok() && decoder.picture_damaged()) {
            // The first damaged picture is worth a warn line; a badly damaged file does not flood the log.
            if (skipped++ == 0)
                LOG_WARN(kTarget, "WMV decode: picture skipped, going on at the next key picture: {}",
                         next.error().debug_string());
            else
                LOG_DEBUG(kTarget, "WMV decode: picture skipped: {}", next.error().debug_string());
            continue;
        }
        if (!next.ok() || !next->has_value()) {
            // The reference picture decoded before the end or the damage is still shown.
            if (!next.ok()) LOG_WARN(kTarget, "WMV decode: next_frame failed: {}", next.error().debug_string());
            if (auto last = order.finish(); last && !stop.stop_requested()) show(*last);
            return;
        }
        // A second check, because the stop may have come while the picture was being decoded.
        if (stop.stop_requested()) return;
        if (auto due = order.push(std::move(**next)); due && !show(*due)) return;
    }
}

namespace {

struct WmvAudio {
    std::vector<int16_t> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// A fatal decode error's text (the DecoderError display), or no audio (nothing, after logging why).
using AudioOutcome = Result<std::optional<WmvAudio>, std::string>;

// Failing to open the file or the track counts as a movie without sound. An error is returned when
// decoding breaks off after it has begun.
AudioOutcome decode_wmv_audio(const std::string& path, const std::stop_token& stop) {
    auto file = utils::FileSource::open(path);
    if (!file.ok()) {
        LOG_WARN(kTarget, "wmv audio: open failed: {}", file.error().to_string());
        return std::optional<WmvAudio>();
    }
    utils::FileSource& source = file.value();
    auto opened = wmv_decoder::wma::open_track(source);
    if (!opened.ok()) {
        LOG_INFO(kTarget, "wmv audio: decoder open failed: {}: {}", path, opened.error().debug_string());
        return std::optional<WmvAudio>();
    }
    wmv_decoder::wma::WmaTrack& track = opened.value();
    if (track.decoder.channels() == 0) return std::optional<WmvAudio>();

    WmvAudio out{{}, track.decoder.sample_rate(), track.decoder.channels()};
    // The limit is halved because one sample takes two bytes; the result counts the samples of all
    // channels together.
    const size_t max_samples = kMoviePcmLimit / 2;
    const auto sink = [&](std::span<const float> s) -> wmv_decoder::VoidDecodeResult {
        // A stopped movie ends its sound's decode between media objects.
        if (stop.stop_requested()) return DecoderError::unsupported("the movie was stopped");
        // Subtracting is exact because the size never passes max_samples. A block that does not
        // fit is refused before any of it is stored.
        if (s.size() > max_samples - out.samples.size())
            return DecoderError::invalid_data(fmt::format("decoded WMA audio exceeds {} samples", max_samples));
        for (float f : s) out.samples.push_back(audio_player::pcm16_from_float(f));
        return {};
    };
    // A refused media object becomes silence and the track goes on.
    auto decoded = wmv_decoder::wma::decode_wma_track(track.demuxer, source, track.stream, track.decoder, sink);
    if (!decoded.ok()) return decoded.error().to_string();
    if (out.samples.empty()) return std::optional<WmvAudio>();
    return std::optional<WmvAudio>(std::move(out));
}

}  // namespace

void wmv_audio_thread(std::string path, MovieAudioSender sender, std::stop_token stop) {
    MovieAudioMessage message;
    auto decoded = decode_wmv_audio(path, stop);
    // The sink reports a stop as a decode error, so this check comes before the result is looked
    // at; otherwise a stopped movie would log a failure.
    if (stop.stop_requested()) return;
    if (!decoded.ok()) {
        LOG_WARN(kTarget, "Movie audio decode failed: {}", decoded.error());
    } else if (!decoded->has_value()) {
        LOG_INFO(kTarget, "Movie audio: no decodable audio track");
    } else {
        const WmvAudio& audio = **decoded;
        message.wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(audio.sample_rate, audio.channels, audio.samples));
    }
    // Sent after a failure or a missing track too, with `wav` left unset, so that the receiver is
    // not left waiting for an answer.
    sender.try_send(std::move(message));
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

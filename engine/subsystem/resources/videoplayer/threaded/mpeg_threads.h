// The threads of an MPEG movie (MPEG-1/2 video with MPEG audio in a program stream, a transport stream
// or a raw video stream). Both read the file through the same decoding state, MpegStreamDecoder: the
// picture thread keeps the pictures (the sequence's size of them at the target size, in one conversion) and
// drops the sound; the sound thread ignores the video and builds one WAV file from the sound. MPEG
// audio frames are decoded by FFmpeg through an MpaFacility.
#pragma once

#include "engine/subsystem/resources/videoplayer/movie_picture.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "na_mpeg2_decoder/audio/mpa.h"
#include "na_mpeg2_decoder/demux.h"
#include "na_mpeg2_decoder/video/decoder.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>

namespace lumo::subsystem::resources::videoplayer::threaded {

// The platform's MPEG audio decoding (FFmpeg's MP1/MP2/MP3 decoders).
std::shared_ptr<na_mpeg2_decoder::audio::MpaFacility> ffmpeg_mpa_facility();

struct MpegVideoItem {
    std::vector<uint8_t> rgba;  // width x height RGBA
    int64_t time_us = 0;  // the picture's stamp, or the previous picture's time plus one picture period
    uint32_t width = 0;
    uint32_t height = 0;
};
using MpegStreamItem = std::variant<MpegVideoItem, na_mpeg2_decoder::audio::MpaAudioChunk>;
using MpegItemSink = std::function<void(MpegStreamItem)>;

class MpegStreamDecoder {
public:
    MpegStreamDecoder(std::shared_ptr<na_mpeg2_decoder::audio::MpaFacility> facility, bool video_off)
        : audio_(std::move(facility)), video_off_(video_off) {}

    // Demuxes the bytes and decodes what they complete, handing each picture (as soon as it is decoded)
    // and sound chunk to `sink` in order. A malformed sound frame is dropped; any other decode failure
    // is returned.
    lumo::utils::Result<void, na_mpeg2_decoder::video::MpegStreamError> push(std::span<const uint8_t> bytes,
                                                                            const MpegItemSink& sink);
    // The end of the file: the video decoder's last unit and the pictures it still holds.
    lumo::utils::Result<void, na_mpeg2_decoder::video::MpegStreamError> flush(const MpegItemSink& sink);
    // Asked before each picture is decoded: once it answers true, push and flush decode no further
    // picture (a stopped movie does not finish the pictures of the block it was reading).
    void stop_when(std::function<bool()> done) { done_ = std::move(done); }
    // Pictures are handed out at this size (each at least 1), converted and scaled in one pass; until it
    // is set, at the size their sequence shows.
    void convert_to(uint32_t width, uint32_t height) { target_.emplace(std::max(width, 1u), std::max(height, 1u)); }

private:
    // Hands the pictures the video decoder can finish now to `sink`, one at a time.
    lumo::utils::Result<void, na_mpeg2_decoder::video::MpegStreamError> hand_out(const MpegItemSink& sink);
    void note_frame_rate(std::span<const uint8_t> payload);

    na_mpeg2_decoder::demux::MpegDemuxer demuxer_;
    na_mpeg2_decoder::video::Mpeg2VideoDecoder video_;
    na_mpeg2_decoder::audio::MpaDecoder audio_;
    std::vector<na_mpeg2_decoder::demux::DemuxPacket> packets_;
    std::vector<na_mpeg2_decoder::audio::MpaAudioChunk> chunks_;
    bool video_off_;
    std::function<bool()> done_;
    std::optional<int64_t> last_time_us_;
    std::optional<int64_t> last_stamp_;  // 90 kHz
    std::optional<std::pair<uint32_t, uint32_t>> target_;
    int64_t period_us_ = 40000;  // from the sequence header's frame rate; 25 per second until one is seen
};

// Thread body: ends at the end of the file (after the decoder's flush), at a fatal error, at its stop
// or when the stream is gone.
void mpeg_video_thread(std::string path, PictureSender pictures, std::stop_token stop, uint32_t target_width,
                       uint32_t target_height, std::shared_ptr<na_mpeg2_decoder::audio::MpaFacility> facility);

// Thread body: decodes the whole sound track and sends exactly one message, unless its stop comes
// first (then it ends quietly).
void mpeg_audio_thread(std::string path, MovieAudioSender sender,
                       std::shared_ptr<na_mpeg2_decoder::audio::MpaFacility> facility, std::stop_token stop);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

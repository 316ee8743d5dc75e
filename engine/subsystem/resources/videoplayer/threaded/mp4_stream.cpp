#include "engine/subsystem/resources/videoplayer/threaded/mp4_stream.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

Mp4VideoStream::Mp4VideoStream(std::unique_ptr<h264::DecoderHandle> decoder, PendingMovieAudio pending_audio,
                               std::shared_ptr<audio_player::AudioBackend> audio, std::string host_path, Now now)
    : decoder_(std::move(decoder)),
      pending_audio_(std::move(pending_audio)),
      audio_(std::move(audio)),
      host_path_(std::move(host_path)),
      now_(std::move(now)) {}

// Dropped without close: the decode thread is still stopped and joined by its handle; the sound is
// left alone.
Mp4VideoStream::~Mp4VideoStream() = default;

Result<std::optional<MovieFrame>> Mp4VideoStream::next_frame() {
    if (!decoder_) return std::optional<MovieFrame>();
    while (queue_.size() < kMaxQueuedFrames) {
        auto got = decoder_->frames().try_recv();
        auto* msg = std::get_if<h264::Mp4FrameMessage>(&got);
        if (!msg) break;
        queue_.push_back(std::move(*msg));
    }

    if (!clock_start_) {
        if (!poll_movie_audio(pending_audio_, now())) return std::optional<MovieFrame>();
        if (queue_.empty()) return std::optional<MovieFrame>();
        clock_start_ = now();
        base_time_ = queue_.front().time_us;
        if (!audio_started_) {
            audio_started_ = true;
            if (audio_ && pending_audio_.wav) audio_playing_ = play_movie_audio(*audio_, std::move(pending_audio_.wav));
        }
    }

    const auto t = now();
    int64_t elapsed_us = 0;
    if (t > *clock_start_) elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(t - *clock_start_).count();
    int64_t target = 0;
    if (__builtin_add_overflow(elapsed_us, *base_time_, &target))
        target = elapsed_us > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();

    std::optional<h264::Mp4FrameMessage> candidate;
    while (!queue_.empty() && queue_.front().time_us <= target) {
        candidate = std::move(queue_.front());
        queue_.pop_front();
    }
    if (!candidate) return std::optional<MovieFrame>();
    if (last_time_ && *last_time_ == candidate->time_us) return std::optional<MovieFrame>();
    last_time_ = candidate->time_us;
    return std::optional<MovieFrame>(MovieFrame{std::move(candidate->rgba), candidate->width, candidate->height});
}

// The decoder raises its finished flag after its last send, so once the flag is seen one more receive
// tells whether pictures are still waiting in the channel: the movie ends only after they were shown.
Result<bool> Mp4VideoStream::is_finished() {
    if (!decoder_) return true;
    if (!queue_.empty() || !decoder_->finished()) return false;
    auto got = decoder_->frames().try_recv();
    if (auto* msg = std::get_if<h264::Mp4FrameMessage>(&got)) {
        queue_.push_back(std::move(*msg));
        return false;
    }
    return true;
}

void Mp4VideoStream::close() {
    if (decoder_) decoder_->request_stop();
    if (audio_playing_) {
        audio_playing_ = false;
        if (audio_) {
            audio_->stop(audio_player::MOVIE_AUDIO_ID, audio_player::AudioDuration::zero());
            audio_->unload(audio_player::MOVIE_AUDIO_ID);
        }
    }
    queue_.clear();
    pending_audio_.receiver.reset();
    decoder_.reset();  // waits for the decode thread
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The stream of an MP4 movie: pictures come from the H.264 decode layer's channel into a queue of at
// most four; the first picture waits for the audio hand-over, then starts the picture clock and the
// movie's sound together; each call hands out only the newest picture that is due and drops older
// ones, never rendering late to catch up.
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "engine/subsystem/resources/videoplayer/video_stream.h"

#include <deque>
#include <functional>

namespace lumo::subsystem::resources::videoplayer::threaded {

inline constexpr size_t kMaxQueuedFrames = 4;

class Mp4VideoStream final : public VideoStream {
public:
    using Now = std::function<MovieClock::time_point()>;

    // `audio` only for a movie that plays with audio; `now` reads the monotonic clock (tests pass their
    // own).
    Mp4VideoStream(std::unique_ptr<h264::DecoderHandle> decoder, PendingMovieAudio pending_audio,
                   std::shared_ptr<audio_player::AudioBackend> audio, std::string host_path, Now now = {});
    ~Mp4VideoStream() override;

    Result<std::optional<MovieFrame>> next_frame() override;
    Result<bool> is_finished() override;
    void close() override;
    const std::string& host_path() const override { return host_path_; }

    bool audio_playing() const { return audio_playing_; }

private:
    MovieClock::time_point now() const { return now_ ? now_() : MovieClock::now(); }

    std::unique_ptr<h264::DecoderHandle> decoder_;
    std::deque<h264::Mp4FrameMessage> queue_;
    PendingMovieAudio pending_audio_;
    std::optional<int64_t> base_time_;
    std::optional<MovieClock::time_point> clock_start_;
    std::optional<int64_t> last_time_;
    std::shared_ptr<audio_player::AudioBackend> audio_;
    std::string host_path_;
    Now now_;
    bool audio_started_ = false;
    bool audio_playing_ = false;
};

}  // namespace lumo::subsystem::resources::videoplayer::threaded

// The stream every movie plays through, whatever its decoder family: pictures come from the movie's
// picture thread over its picture channel into a queue of at most four; the first picture waits for
// the audio hand-over, then is shown and starts the movie's sound; the picture clock runs from the
// moment the host first pulls that sound (measured by how much it has pulled), so sound and pictures
// start together however late the pull comes. Each call hands out only the newest picture that is
// due and drops older ones, never rendering late to catch up. The movie is over once its last
// picture has been shown for its duration (the interval between the last two pictures) and its
// sound has played to its end. The clock stands still while the host has paused the game. The
// stream owns the movie's threads: closing or dropping it stops them and waits for them to end.
#pragma once

#include "engine/subsystem/resources/videoplayer/movie_picture.h"
#include "engine/subsystem/resources/videoplayer/movie_worker.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "engine/subsystem/resources/videoplayer/video_stream.h"

#include <deque>
#include <functional>

namespace lumo::subsystem::resources::videoplayer::threaded {

inline constexpr size_t kMaxQueuedFrames = 4;
// The picture clock waits at most this long for the host's first pull of the movie's sound (a host
// that pulls no sound at all still sees the movie play).
inline constexpr MovieClock::duration kSoundPullWait = std::chrono::seconds(1);

// The threads of one movie and the ends of their channels that the stream reads.
struct MovieThreads {
    PictureReceiver pictures;
    MovieWorker picture_worker;
    PendingMovieAudio pending_audio;  // its receiver only when an audio thread runs
    MovieWorker audio_worker;         // not started for a movie without audio
};

class PacedVideoStream final : public VideoStream {
public:
    using Now = std::function<MovieClock::time_point()>;

    // `audio` only for a movie that plays with audio; `now` reads the monotonic clock (tests pass their
    // own).
    PacedVideoStream(MovieThreads threads, std::shared_ptr<audio_player::AudioBackend> audio, std::string host_path,
                     Now now = {});
    // Without close: the threads are still stopped and joined; the sound is left alone.
    ~PacedVideoStream() override;

    Result<std::optional<MovieFrame>> next_frame() override;
    Result<bool> is_finished() override;
    void close() override;
    void set_paused(bool paused) override;
    const std::string& host_path() const override { return host_path_; }

    bool audio_playing() const { return audio_playing_; }

private:
    MovieClock::time_point now() const { return now_ ? now_() : MovieClock::now(); }
    void stop_threads();
    void report_thread_failures();
    void take(MoviePicture picture);
    void start_sound(MovieClock::time_point t);
    void follow_sound(MovieClock::time_point t);
    // The movie time due at `t` (microseconds); the clock must have started.
    int64_t due_time(MovieClock::time_point t) const;

    MovieThreads threads_;
    std::deque<MoviePicture> queue_;
    std::optional<int64_t> base_time_;
    std::optional<MovieClock::time_point> clock_start_;
    std::optional<int64_t> last_time_;
    std::optional<MovieClock::time_point> paused_at_;
    std::optional<int64_t> last_received_;  // the time of the newest picture taken from the channel
    int64_t last_interval_us_ = 0;          // the last positive step between two received pictures
    std::optional<int64_t> sound_length_us_;
    bool waiting_for_pull_ = false;         // the sound plays, the host has not pulled any of it yet
    MovieClock::time_point sound_started_at_{};
    std::shared_ptr<audio_player::AudioBackend> audio_;
    std::string host_path_;
    Now now_;
    bool audio_started_ = false;
    bool audio_playing_ = false;
    bool picture_failure_reported_ = false;
    bool audio_failure_reported_ = false;
};

}  // namespace lumo::subsystem::resources::videoplayer::threaded

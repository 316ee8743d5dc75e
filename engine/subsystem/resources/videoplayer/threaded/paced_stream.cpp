#include "engine/subsystem/resources/videoplayer/threaded/paced_stream.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {
constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";
}  // namespace

PacedVideoStream::PacedVideoStream(MovieThreads threads, std::shared_ptr<audio_player::AudioBackend> audio,
                                   std::string host_path, Now now)
    : threads_(std::move(threads)), audio_(std::move(audio)), host_path_(std::move(host_path)), now_(std::move(now)) {}

PacedVideoStream::~PacedVideoStream() { stop_threads(); }

// A thread waiting for room in its channel wakes at its stop; one busy decoding sees it at its next
// check. The receivers go too, so nothing is queued for a stream that is gone.
void PacedVideoStream::stop_threads() {
    threads_.picture_worker.request_stop();
    threads_.audio_worker.request_stop();
    threads_.pictures = PictureReceiver();
    threads_.pending_audio.receiver.reset();
    threads_.picture_worker.join();
    threads_.audio_worker.join();
    report_thread_failures();
}

// A thread's root caught an exception and ended its part of the movie (pictures or sound); it kept a
// fixed text, which is logged here, on the thread that plays the movie.
void PacedVideoStream::report_thread_failures() {
    if (const char* why = threads_.picture_worker.failure(); why && !picture_failure_reported_) {
        picture_failure_reported_ = true;
        LOG_WARN(kTarget, "Movie pictures of {} ended: the picture thread failed: {}", host_path_, why);
    }
    if (const char* why = threads_.audio_worker.failure(); why && !audio_failure_reported_) {
        audio_failure_reported_ = true;
        LOG_WARN(kTarget, "Movie audio decode failed: the audio thread failed: {}", why);
    }
}

void PacedVideoStream::take(MoviePicture picture) {
    if (last_received_ && picture.time_us > *last_received_) last_interval_us_ = picture.time_us - *last_received_;
    last_received_ = picture.time_us;
    queue_.push_back(std::move(picture));
}

// The sound starts with the first picture; the picture clock then waits for the host's first pull.
void PacedVideoStream::start_sound(MovieClock::time_point t) {
    audio_started_ = true;
    if (!audio_ || !threads_.pending_audio.wav) return;
    sound_length_us_ = wav_play_time_us(*threads_.pending_audio.wav);
    audio_playing_ = play_movie_audio(*audio_, std::move(threads_.pending_audio.wav));
    waiting_for_pull_ = audio_playing_ && audio_->played_time(audio_player::MOVIE_AUDIO_ID).has_value();
    sound_started_at_ = t;
}

// Until the host pulls the sound the first picture stays; from the first pull on, the clock stands
// where the sound is (what was pulled before this call counts as played).
void PacedVideoStream::follow_sound(MovieClock::time_point t) {
    if (!waiting_for_pull_) return;
    const auto played = audio_->played_time(audio_player::MOVIE_AUDIO_ID);
    if (played && played->count() > 0) {
        waiting_for_pull_ = false;
        clock_start_ = t - std::chrono::duration_cast<MovieClock::duration>(*played);
    } else if (!played || t - sound_started_at_ >= kSoundPullWait) {
        waiting_for_pull_ = false;
        clock_start_ = t;
    } else {
        clock_start_ = t;
    }
}

int64_t PacedVideoStream::due_time(MovieClock::time_point t) const {
    int64_t elapsed_us = 0;
    if (t > *clock_start_) elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(t - *clock_start_).count();
    int64_t target = 0;
    if (__builtin_add_overflow(elapsed_us, *base_time_, &target))
        target = elapsed_us > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return target;
}

Result<std::optional<MovieFrame>> PacedVideoStream::next_frame() {
    while (queue_.size() < kMaxQueuedFrames) {
        auto got = threads_.pictures.try_recv();
        auto* picture = std::get_if<MoviePicture>(&got);
        if (!picture) break;
        take(std::move(*picture));
    }

    // While the host has paused the game its clock stands at the moment of the pause.
    const MovieClock::time_point t = paused_at_ ? *paused_at_ : now();
    if (!clock_start_) {
        if (!poll_movie_audio(threads_.pending_audio, t)) return std::optional<MovieFrame>();
        if (queue_.empty()) return std::optional<MovieFrame>();
        clock_start_ = t;
        base_time_ = queue_.front().time_us;
        if (!audio_started_) start_sound(t);
    }
    follow_sound(t);

    const int64_t target = due_time(t);
    std::optional<MoviePicture> candidate;
    while (!queue_.empty() && queue_.front().time_us <= target) {
        candidate = std::move(queue_.front());
        queue_.pop_front();
    }
    if (!candidate) return std::optional<MovieFrame>();
    if (last_time_ && *last_time_ == candidate->time_us) return std::optional<MovieFrame>();
    last_time_ = candidate->time_us;
    return std::optional<MovieFrame>(MovieFrame{std::move(candidate->rgba), candidate->width, candidate->height});
}

// The picture thread drops its channel end when it ends, so a closed channel means every picture has
// arrived; the movie ends once the queue has been shown, the last picture has stayed for its
// duration and the sound has played out.
Result<bool> PacedVideoStream::is_finished() {
    report_thread_failures();
    if (!queue_.empty()) return false;
    auto got = threads_.pictures.try_recv();
    if (auto* picture = std::get_if<MoviePicture>(&got)) {
        take(std::move(*picture));
        return false;
    }
    if (std::get<RecvStatus>(got) != RecvStatus::Closed) return false;
    // A movie that never showed a picture has nothing to wait for.
    if (!clock_start_ || !last_received_) return true;
    int64_t end = 0;
    if (__builtin_add_overflow(*last_received_, last_interval_us_, &end)) end = std::numeric_limits<int64_t>::max();
    if (audio_playing_ && sound_length_us_) {
        int64_t sound_end = 0;
        if (!__builtin_add_overflow(*base_time_, *sound_length_us_, &sound_end)) end = std::max(end, sound_end);
    }
    return due_time(paused_at_ ? *paused_at_ : now()) >= end;
}

void PacedVideoStream::close() {
    stop_threads();
    if (audio_playing_) {
        audio_playing_ = false;
        if (audio_) {
            audio_->stop(audio_player::MOVIE_AUDIO_ID, audio_player::AudioDuration::zero());
            audio_->unload(audio_player::MOVIE_AUDIO_ID);
        }
    }
    queue_.clear();
}

// The sound stops with the host's audio pull while paused; the picture clock and the wait for the
// sound move on by the time the pause lasted.
void PacedVideoStream::set_paused(bool paused) {
    if (paused) {
        if (!paused_at_) paused_at_ = now();
        return;
    }
    if (!paused_at_) return;
    const MovieClock::time_point t = now();
    const MovieClock::duration lasted = t > *paused_at_ ? t - *paused_at_ : MovieClock::duration::zero();
    paused_at_.reset();
    if (clock_start_) *clock_start_ += lasted;
    sound_started_at_ += lasted;
    threads_.pending_audio.opened_at += lasted;
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

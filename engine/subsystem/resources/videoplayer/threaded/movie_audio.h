// The movie audio hand-over. A movie audio thread decodes the whole audio track, turns it into one
// in-memory WAV file and sends it once over the movie-audio channel (or says that there is no audio);
// the stream polls that channel once per frame, holds its first picture back until the audio has
// arrived, the thread gave up, or 3 seconds have passed, and then plays the WAV as sound 8192.
#pragma once

#include "engine/audio_player/audio_player.h"
#include "engine/subsystem/resources/videoplayer/channel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumo::subsystem::resources::videoplayer::threaded {

using MovieClock = std::chrono::steady_clock;
using WavBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The one message of a movie audio thread: the whole WAV file, or null for "no usable audio".
struct MovieAudioMessage {
    WavBytes wav;
};
using MovieAudioSender = Sender<MovieAudioMessage>;
using MovieAudioReceiver = Receiver<MovieAudioMessage>;

inline constexpr size_t kMovieAudioChannelCapacity = 1;
inline constexpr MovieClock::duration kMovieAudioWait = std::chrono::seconds(3);

struct PendingMovieAudio {
    std::optional<MovieAudioReceiver> receiver;  // absent once the hand-over is over
    MovieClock::time_point opened_at{};
    WavBytes wav;                                // present once WAV bytes arrived
};

// How long the WAV written by audio_player::pcm_to_wav plays, in microseconds (from its byte count, which stays
// right when a size field saturated); none for bytes too short for the header or without channels or
// rate.
std::optional<int64_t> wav_play_time_us(std::span<const uint8_t> wav);

// True when the stream may start (the hand-over is over), false while it should keep waiting. Never
// blocks. `now` is the monotonic clock's reading.
bool poll_movie_audio(PendingMovieAudio& pending, MovieClock::time_point now);
inline bool poll_movie_audio(PendingMovieAudio& pending) { return poll_movie_audio(pending, MovieClock::now()); }

// Loads the WAV as sound 8192 and plays it at full volume, centred, once, without fade-in. False
// (with a warn line) when either step fails.
bool play_movie_audio(audio_player::AudioBackend& audio, WavBytes wav);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

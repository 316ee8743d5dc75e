/*
 * Decides when a movie may start with respect to its sound, then passes the finished WAV to the
 * audio backend. Polling moves the bytes into the pending state and drops the receiver; an absent
 * receiver is what marks the hand-over as finished.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"


#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

}  // namespace

std::optional<int64_t> wav_play_time_us(std::span<const uint8_t> wav) {
    if (wav.size() < 44) return std::nullopt;
    const uint16_t channels = static_cast<uint16_t>(wav[22] | wav[23] << 8);
    const uint32_t rate = uint32_t{wav[24]} | uint32_t{wav[25]} << 8 | uint32_t{wav[26]} << 16 | uint32_t{wav[27]} << 24;
    if (channels == 0 || rate == 0) return std::nullopt;
    // Samples are 16 bits wide, so a frame takes two bytes per channel; a partial last frame is
    // dropped.
    const uint64_t frames = (wav.size() - 44) / (2 * uint64_t{channels});
    // Whole seconds and the remainder are scaled apart to keep the products small: 72000 frames at
    // 48000 Hz give 1000000 + 24000 * 1000000 / 48000 = 1500000.
    return static_cast<int64_t>(frames / rate * 1'000'000 + frames % rate * 1'000'000 / rate);
}

bool poll_movie_audio(PendingMovieAudio& pending, MovieClock::time_point now) {
    if (!pending.receiver) return true;
    auto got = pending.receiver->try_recv();
    if (auto* message = std::get_if<MovieAudioMessage>(&got)) {
        // The bytes may be null, which ends the wait just the same and leaves the movie silent.
        pending.wav = std::move(message->wav);
        pending.receiver.reset();
        return true;
    }
    // The sender went away without a message, so waiting longer would bring nothing.
    if (std::get<RecvStatus>(got) == RecvStatus::Closed) {
        pending.receiver.reset();
        return true;
    }
    // A reading earlier than the opening time counts as still waiting; at exactly three seconds
    // the wait is over.
    if (now < pending.opened_at || now - pending.opened_at < kMovieAudioWait) return false;
    LOG_WARN(kTarget, "Movie audio: still decoding; playing without it");
    pending.receiver.reset();
    return true;
}

bool play_movie_audio(audio_player::AudioBackend& audio, WavBytes wav) {
    const Vfs empty = Vfs::empty();
    auto loaded = audio.load(audio_player::MOVIE_AUDIO_ID, audio_player::AudioSource::from_bytes(std::move(wav)), empty);
    if (!loaded) {
        LOG_WARN(kTarget, "Movie audio could not be played: {}", loaded.error().to_string());
        return false;
    }
    auto played = audio.play(audio_player::MOVIE_AUDIO_ID, audio_player::SoundParams{1.0f, 0.0f, false},
                             audio_player::AudioDuration::zero(), empty);
    if (!played) {
        LOG_WARN(kTarget, "Movie audio could not be played: {}", played.error().to_string());
        return false;
    }
    return true;
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

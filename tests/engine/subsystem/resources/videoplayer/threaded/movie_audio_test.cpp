/*
 * Follows a movie's sound from float samples to playback: conversion to 16-bit, the WAV header,
 * the wait for the audio message, and the handing of the bytes to the player. poll_movie_audio
 * takes the current time as an argument, so the timeout tests pass chosen times instead of
 * sleeping. The WAV bytes travel as a shared pointer, which the tests compare to show that no copy
 * was made.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"

#include "engine/audio_player/wav.h"
#include "engine/utils/logger.h"
#include "tests/support/movie_clips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

// Reads little-endian without a bounds check, so the caller must check the size first. Each byte
// is widened before its shift, because a high byte shifted by 24 as an int could overflow.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

TEST(MovieAudio, SampleConversionRoundsHalvesAwayAndClamps) {
    struct Case {
        float in;
        int16_t out;
    };
    // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. 0.5 scales to 16383.5
    // and rounds away from zero to 16384. NaN becomes silence.
    for (const Case& c : {Case{1.5f, 32767}, Case{-1.0f, -32767}, Case{-7.0f, -32767}, Case{0.5f, 16384},
                          Case{-0.5f, -16384}, Case{0.0f, 0}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                          Case{std::numeric_limits<float>::infinity(), 32767}}) {
        EXPECT_EQ(audio_player::pcm16_from_float(c.in), c.out) << c.in;
    }
}

TEST(MovieAudio, WavHeaderFieldsFollowRateChannelsAndSampleCount) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        size_t samples;
        uint16_t block_align;
        uint32_t byte_rate;
        uint32_t data_size;
        uint32_t riff_size;
    };
    // The sample count covers all channels together. Case one: 2 channels of 2 bytes align to 4,
    // 44100 * 4 = 176400, 10 samples take 20 bytes, and 36 + 20 = 56. In the last case 0x8000 * 2
    // = 65536 does not fit 16 bits and the byte rate does not fit 32, so both fields saturate
    // instead of wrapping.
    for (const Case& c : {Case{2, 44100, 10, 4, 176400, 20, 56}, Case{1, 8000, 0, 2, 16000, 0, 36},
                          Case{0x8000, 96000, 2, 0xFFFF, 0xFFFFFFFFu, 4, 40}}) {
        std::vector<int16_t> samples(c.samples);
        // The values start at -3000, so negative samples go through the byte order check too.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 1000 - 3000);
        const auto wav = audio_player::pcm_to_wav(c.rate, c.channels, samples);
        // This must be an ASSERT: the reads below use fixed offsets and rely on the size.
        ASSERT_EQ(wav.size(), 44 + 2 * c.samples);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(u32_at(wav, 4), c.riff_size);
        EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(u32_at(wav, 16), 16u);
        EXPECT_EQ(u16_at(wav, 20), 1);
        EXPECT_EQ(u16_at(wav, 22), c.channels);
        EXPECT_EQ(u32_at(wav, 24), c.rate);
        EXPECT_EQ(u32_at(wav, 28), c.byte_rate);
        EXPECT_EQ(u16_at(wav, 32), c.block_align);
        EXPECT_EQ(u16_at(wav, 34), 16);
        EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
        EXPECT_EQ(u32_at(wav, 40), c.data_size);
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(int16_t(u16_at(wav, 44 + 2 * i)), samples[i]);
    }
}

// Keeps the sending end beside the pending state, so the channel stays open until a test drops tx.
struct Handover {
    MovieAudioSender tx;
    PendingMovieAudio pending;
};

Handover waiting(MovieClock::time_point opened) {
    auto [tx, rx] = make_channel<MovieAudioMessage>(kMovieAudioChannelCapacity);
    return Handover{std::move(tx), PendingMovieAudio{std::move(rx), opened, nullptr}};
}

TEST(MovieAudio, PollEndsOnMessageOnClosedChannelOrAfterThreeSeconds) {
    const auto t0 = MovieClock::now();
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(44100, 2, std::vector<int16_t>(4)));

    // WAV bytes that arrive after 2.9 s are taken.
    Handover a = waiting(t0);
    // Both polls use the same time, so only the message sent between them can change the answer.
    EXPECT_FALSE(poll_movie_audio(a.pending, t0 + 2900ms));
    ASSERT_EQ(a.tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
    EXPECT_TRUE(poll_movie_audio(a.pending, t0 + 2900ms));
    EXPECT_EQ(a.pending.wav, wav);
    // A finished wait lets go of its receiver, which marks the pending state as done.
    EXPECT_FALSE(a.pending.receiver.has_value());

    // The no-audio message ends the wait at once, without bytes.
    Handover b = waiting(t0);
    ASSERT_EQ(b.tx.try_send(MovieAudioMessage{}), SendStatus::Sent);
    EXPECT_TRUE(poll_movie_audio(b.pending, t0));
    EXPECT_EQ(b.pending.wav, nullptr);

    // A thread that ended without a message.
    Handover c = waiting(t0);
    // Assigning an empty sender destroys the only real one and so closes the channel.
    c.tx = MovieAudioSender();
    EXPECT_TRUE(poll_movie_audio(c.pending, t0));

    // A clock reading before the opening keeps waiting.
    Handover d = waiting(t0);
    // The elapsed time is -10 s here. Treated as unsigned it would look like a wait far past the
    // limit.
    EXPECT_FALSE(poll_movie_audio(d.pending, t0 - 10s));
}

TEST(MovieAudio, LateAudioIsGivenUpWithAWarningAndLost) {
    utils::ScopedLogCapture logs;
    const auto t0 = MovieClock::now();
    Handover h = waiting(t0);
    EXPECT_TRUE(poll_movie_audio(h.pending, t0 + 3100ms));
    EXPECT_TRUE(logs->contains(utils::LogLevel::Warn, kTarget, "Movie audio: still decoding; playing without it"));
    // Giving up drops the receiver, so a decoder that finishes late gets Disconnected instead of
    // queueing bytes nobody reads.
    EXPECT_EQ(h.tx.try_send(MovieAudioMessage{}), SendStatus::Disconnected);
    // Polling again after the end is allowed and gives the same answer, still without bytes.
    EXPECT_TRUE(poll_movie_audio(h.pending, t0 + 3200ms));
    EXPECT_EQ(h.pending.wav, nullptr);
}

TEST(MovieAudio, PlayLoadsTheSharedBytesAsSound8192AndPlaysOnceCentred) {
    testing::MovieAudioRecorder audio;
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(8000, 1, std::vector<int16_t>(6)));
    EXPECT_TRUE(play_movie_audio(audio, wav));
    // 56 bytes are the 44-byte header plus 6 samples of 2 bytes.
    EXPECT_EQ(audio.calls(), (std::vector<std::string>{"load 8192 bytes=56", "play 8192 vol=1 pan=0 loop=0 fade=0"}));
    // Comparing shared pointers compares addresses, so an equal copy would fail.
    EXPECT_EQ(audio.last_bytes(), wav) << "the bytes are shared, not copied";
}

TEST(MovieAudio, PlayFailuresAreWarnedAndReported) {
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(8000, 1, std::vector<int16_t>(2)));
    for (bool fail_load : {true, false}) {
        utils::ScopedLogCapture logs;
        testing::MovieAudioRecorder audio;
        audio.fail_load = fail_load;
        audio.fail_play = !fail_load;
        EXPECT_FALSE(play_movie_audio(audio, wav));
        const std::string why = fail_load ? "load refused" : "play refused";
        EXPECT_TRUE(logs->contains(utils::LogLevel::Warn, kTarget, "Movie audio could not be played: " + why));
        // A refused load must end the attempt before play is called, hence one recorded call. A
        // refused play comes after a successful load, hence two.
        EXPECT_EQ(audio.calls().size(), fail_load ? 1u : 2u);
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

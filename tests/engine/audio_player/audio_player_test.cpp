// The audio engine in rendered frames: fades, crossfades, stops, the 128-sound limit, master volume,
// gain and pan mapping. Sounds are WAV bytes written by the test (a constant level, so every rendered
// sample shows the gain applied), at the mixer's rate so no resampling blurs them; decoding is run on
// the test thread before each pull, so every run renders the same frames.
#include "engine/audio_player/audio_player.h"
#include "engine/audio_player/host_audio.h"
#include "engine/audio_player/mixer.h"
#include "engine/audio_player/wav.h"
#include "engine/subsystem/resources/vfs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace lumo::audio_player {
namespace {

// Constant-level WAVs made in memory are played through a real AudioPlayer, and the rendered
// samples are compared with the gain each test expects. Rig carries the usual path: a source is
// loaded on an id, played, and then pulled from the renderer, with decoding run by hand before
// each pull because its player has no decoder threads. Samples are interleaved stereo, so frame f
// has its left sample at f * 2 and its right one at f * 2 + 1. Each Rig owns its player, so tests
// that use one share no sounds. The last test uses the host registry and decoder threads instead,
// and must clear that registry itself.
constexpr uint32_t kRate = 48000;
// Half scale survives the trip through 16 bits exactly: 0.5 * 32767 = 16383.5 rounds to 16384,
// which decodes to 16384 / 32768 = 0.5.
constexpr float kLevel = 0.5f;

// `seconds` of a constant stereo level (left `left`, right `right`).
AudioSource constant_wav(double seconds, float left = kLevel, float right = kLevel) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> pcm;
    pcm.reserve(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm.push_back(static_cast<int16_t>(std::lround(left * 32767)));
        pcm.push_back(static_cast<int16_t>(std::lround(right * 32767)));
    }
    return AudioSource::from_bytes(std::make_shared<const std::vector<uint8_t>>(pcm_to_wav(kRate, 2, pcm)));
}

struct Rig {
    // Rate, number of decoder threads, and whether the renderer joins the host registry. With 0
    // threads nothing is decoded unless the test calls decode_ahead().
    AudioPlayer player{AudioPlayerOptions{kRate, 0, false}};
    subsystem::resources::Vfs vfs;

    // Renders `frames` frames in pulls of one block, decoding ahead before each pull.
    std::vector<float> render(size_t frames) {
        std::vector<float> out(frames * 2);
        for (size_t done = 0; done < frames; done += kMixerBlockFrames) {
            // The last pull is shorter when `frames` is not a multiple of the block.
            const size_t n = std::min(kMixerBlockFrames, frames - done);
            // This has to come before the mix: with an empty ring the mixer renders silence and
            // counts an underrun.
            player.decode_ahead();
            player.renderer()->start_block();
            player.renderer()->mix_into(std::span<float>(out.data() + done * 2, n * 2));
        }
        return out;
    }
    // A failed ASSERT returns from this helper only, so the calling test still runs on after the
    // failure is recorded. The same holds for play().
    void load(int32_t id, const AudioSource& source) { ASSERT_TRUE(player.load(id, source, vfs).ok()); }
    // The default fade is zero, so the sound is at its full level from its first frame.
    void play(int32_t id, SoundParams params, AudioDuration fade = {}) {
        auto r = player.play(id, params, fade, vfs);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
};

// The root mean square of one channel (0 left, 1 right) over frames [from, to).
double rms(const std::vector<float>& s, size_t from, size_t to, int channel = 0) {
    // `to` must be greater than `from`, since the sum is divided by their distance.
    double sum = 0;
    for (size_t f = from; f < to; ++f) sum += double(s[f * 2 + channel]) * s[f * 2 + channel];
    return std::sqrt(sum / double(to - from));
}

// The tests' own decibel curve, kept apart from the engine's functions so that it can check them.
// -60 dB and below is exact silence; -30 dB gives about 0.0316.
double db_gain(double db) { return db <= -60 ? 0.0 : std::pow(10.0, db / 20.0); }

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AudioLevels, VolumeToDecibelsAndBack) {
    struct Case {
        float volume;
        float db;
    };
    // The result is held at -60 dB from below, so 0 and negative volumes do not reach the
    // logarithm's undefined range. It is not held at 0 dB: a volume of 2 gives a boost of about 6
    // dB.
    for (const Case c : {Case{1.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{0.001f, -60.0f}, Case{0.0f, -60.0f},
                         Case{-2.0f, -60.0f}, Case{2.0f, 6.0206f}}) {
        EXPECT_NEAR(level_db(c.volume), c.db, 1e-3) << c.volume;
    }
    EXPECT_EQ(db_amplitude(-60.0f), 0.0f);
    EXPECT_EQ(db_amplitude(-80.0f), 0.0f);
    // Just above the floor the gain is small but not zero, so silence begins at -60 dB itself.
    EXPECT_GT(db_amplitude(-59.9f), 0.0f);
    EXPECT_FLOAT_EQ(db_amplitude(0.0f), 1.0f);
    EXPECT_EQ(duration_frames(milliseconds(10), kRate), 480u);
    // A negative duration counts as no frames instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(duration_frames(std::chrono::nanoseconds(-5), kRate), 0u);
}

TEST(AudioPlayer, OneSecondFadeInRisesInDecibels) {
    Rig rig;
    rig.load(0, constant_wav(3));
    rig.play(0, {1.0f, 0.0f, false}, seconds(1));
    const auto out = rig.render(kRate + kRate / 2);
    // Ten windows of 100 ms: the level follows -60 dB → 0 dB linearly in decibels.
    for (int w = 0; w < 10; ++w) {
        double expected = 0;
        // The expected power is summed frame by frame because the level climbs 6 dB inside one
        // window. Window 5, for example, runs from -30 to -24 dB, or from about 0.016 to 0.032 in
        // amplitude, so one gain for the whole window would miss the 2 % tolerance.
        for (size_t f = w * 4800; f < size_t(w + 1) * 4800; ++f) {
            const double g = kLevel * db_gain(-60.0 + 60.0 * double(f) / kRate);
            expected += g * g;
        }
        expected = std::sqrt(expected / 4800);
        // The fixed 1e-4 matters in the first windows, where 2 % of a level below 0.001 would be
        // too tight.
        EXPECT_NEAR(rms(out, w * 4800, (w + 1) * 4800), expected, expected * 0.02 + 1e-4) << "window " << w;
    }
    EXPECT_EQ(out[0], 0.0f) << "the fade starts at silence";
    EXPECT_NEAR(rms(out, kRate, kRate + kRate / 2), kLevel, 1e-4) << "full level after the fade";
    EXPECT_NEAR(rms(out, kRate, kRate + kRate / 2, 1), kLevel, 1e-4);
}

// Old and new sound share an id and a source, so opposite pans are what tells them apart in the
// output.
TEST(AudioPlayer, ReplayWithoutFadeCutsTheOldSoundAtOnce) {
    Rig rig;
    rig.load(1, constant_wav(5));
    rig.play(1, {1.0f, -1.0f, true});  // the first sound on the left only
    auto out = rig.render(1024);
    EXPECT_NEAR(out[1022 * 2], kLevel, 1e-4);
    EXPECT_EQ(out[1022 * 2 + 1], 0.0f);
    rig.play(1, {1.0f, 1.0f, true});   // the new one on the right only
    out = rig.render(256);
    // The check begins at the first frame after the replay, so even a short ramp down of the old
    // sound would fail it.
    for (size_t f = 0; f < 256; ++f) {
        ASSERT_EQ(out[f * 2], 0.0f) << "old sound still heard at frame " << f;
        ASSERT_NEAR(out[f * 2 + 1], kLevel, 1e-4) << f;
    }
    EXPECT_TRUE(rig.player.is_playing(1));
}

TEST(AudioPlayer, ReplayWithAFadeCrossfades) {
    Rig rig;
    rig.load(1, constant_wav(5));
    rig.play(1, {1.0f, -1.0f, true});
    (void)rig.render(1024);
    rig.play(1, {1.0f, 1.0f, true}, seconds(2));
    const auto out = rig.render(size_t{kRate} * 2 + 1024);
    // Half way the old sound is at -30 dB and the new one at -30 dB.
    EXPECT_NEAR(rms(out, kRate - 256, kRate + 256, 0), kLevel * db_gain(-30), 2e-3);
    EXPECT_NEAR(rms(out, kRate - 256, kRate + 256, 1), kLevel * db_gain(-30), 2e-3);
    EXPECT_GT(rms(out, 0, 4800, 0), rms(out, 4800, 9600, 0)) << "the old sound fades out";
    EXPECT_LT(rms(out, 0, 4800, 1), rms(out, 4800, 9600, 1)) << "the new sound fades in";
    // The checks after the fade start 256 frames late, which leaves room for the change to settle.
    const size_t end = size_t{kRate} * 2;
    EXPECT_EQ(rms(out, end + 256, end + 1024, 0), 0.0);
    EXPECT_NEAR(rms(out, end + 256, end + 1024, 1), kLevel, 1e-4);
    // The faded-out sound has been removed from the mixer, not just turned down to silence. The
    // cast is unchecked and relies on the player's renderer being a MixerRenderer.
    EXPECT_EQ(std::static_pointer_cast<MixerRenderer>(rig.player.renderer())->sound_count(), 1u);
}

TEST(AudioPlayer, IsPlayingThroughAStopFadeAndUntilTheEnd) {
    Rig rig;
    rig.load(2, constant_wav(5));
    rig.play(2, {1.0f, 0.0f, true});
    (void)rig.render(1024);
    rig.player.stop(2, seconds(1));
    // Nothing has been rendered since the stop, so both states must be set by the call itself and
    // not by the next pull.
    EXPECT_TRUE(rig.player.is_playing(2));
    EXPECT_TRUE(rig.player.is_stopping(2));
    auto out = rig.render(kRate / 2);
    EXPECT_TRUE(rig.player.is_playing(2)) << "a fade-out counts as playing";
    // Half way through the one-second fade the level is near -30 dB, about 0.016, which is well
    // under the limit of 0.05 and still above zero.
    EXPECT_LT(rms(out, kRate / 2 - 512, kRate / 2), kLevel * 0.1);
    EXPECT_GT(rms(out, kRate / 2 - 512, kRate / 2), 0.0);
    // This renders the second half of the fade plus 256 frames, and those last frames must be
    // exact silence.
    out = rig.render(kRate / 2 + 256);
    EXPECT_FALSE(rig.player.is_playing(2));
    EXPECT_FALSE(rig.player.is_stopping(2));
    EXPECT_EQ(rms(out, kRate / 2, kRate / 2 + 256), 0.0);

    // A sound that is not looping ends by itself.
    rig.load(3, constant_wav(0.1));
    rig.play(3, {1.0f, 0.0f, false});
    // 0.1 s is 4800 frames. The extra 512 let the mixer reach the end, so frame 4700 is still
    // sound, frame 4900 is silence and the id no longer counts as playing.
    out = rig.render(4800 + 512);
    EXPECT_NEAR(out[4700 * 2], kLevel, 1e-4);
    EXPECT_EQ(out[4900 * 2], 0.0f);
    EXPECT_FALSE(rig.player.is_playing(3));

    // A stop without a fade ends it at once; a later play starts the file again.
    rig.play(3, {1.0f, 0.0f, false});
    rig.player.stop(3, {});
    // The answer changes before any pull, so callers need not wait for the audio side to see the
    // stop.
    EXPECT_FALSE(rig.player.is_playing(3));
    out = rig.render(256);
    EXPECT_EQ(rms(out, 0, 256), 0.0);
    rig.play(3, {1.0f, 0.0f, false});
    EXPECT_TRUE(rig.player.is_playing(3));
}

TEST(AudioPlayer, LoopingSoundGoesOnPastItsEnd) {
    Rig rig;
    rig.load(4, constant_wav(0.05));
    rig.play(4, {1.0f, 0.0f, true});
    // The file has 2400 frames, so 24000 frames take ten passes. A gap of only 100 frames would
    // lower the RMS by about 0.001, ten times the tolerance.
    const auto out = rig.render(kRate / 2);
    EXPECT_NEAR(rms(out, 0, kRate / 2), kLevel, 1e-4);
    EXPECT_TRUE(rig.player.is_playing(4));
    EXPECT_EQ(rig.player.underruns(), 0u);
}

TEST(AudioPlayer, RefusesThe129thSound) {
    Rig rig;
    const AudioSource tiny = constant_wav(0.01);
    // All 129 loads succeed: the limit counts sounds being played, not loaded sources.
    for (int32_t id = 0; id < 129; ++id) rig.load(id, tiny);
    for (int32_t id = 0; id < 128; ++id) rig.play(id, {1.0f, 0.0f, true});
    // Ids start at 0, so this is the 129th sound. It calls the player directly because Rig::play
    // would assert success.
    auto r = rig.player.play(128, {1.0f, 0.0f, true}, {}, rig.vfs);
    ASSERT_TRUE(r.is_error());
    // The first 128 is the stream id and the second is the limit; they are equal only by the
    // choice of ids here.
    EXPECT_EQ(r.error().to_string(), "play audio stream 128: the main track already holds 128 sounds");
    // Once a sound has stopped, its place is free again.
    rig.player.stop(5, {});
    (void)rig.render(128);
    // The refused play left the source loaded, so stream 128 can be played now without another
    // load.
    EXPECT_TRUE(rig.player.play(128, {1.0f, 0.0f, true}, {}, rig.vfs).ok());
}

TEST(AudioPlayer, MasterVolumeRampsOverTenMilliseconds) {
    Rig rig;
    rig.load(0, constant_wav(2));
    rig.play(0, {1.0f, 0.0f, true});
    (void)rig.render(256);
    rig.player.set_master_volume(0.5f);
    const auto out = rig.render(2048);
    EXPECT_NEAR(out[0], kLevel, 1e-4) << "the ramp starts where the level was";
    // 10 ms are 480 frames. The level may not rise anywhere in them, apart from float rounding.
    for (size_t f = 1; f < 480; ++f) ASSERT_LE(out[f * 2], out[(f - 1) * 2] + 1e-6f) << f;
    EXPECT_GT(out[200 * 2], kLevel * 0.5f);
    EXPECT_NEAR(out[600 * 2], kLevel * 0.5f, 1e-4) << "down by 6 dB after the ramp";
    EXPECT_NEAR(out[2047 * 2], kLevel * 0.5f, 1e-4);
    rig.player.set_master_volume(0.0f);
    const auto silent = rig.render(1024);
    // The check starts at frame 512, after the 480 frames of the ramp, so the samples must be
    // exactly zero.
    EXPECT_EQ(rms(silent, 512, 1024), 0.0) << "volume 0 is -60 dB, silence";
}

TEST(AudioPlayer, VolumeAndPanChangesTweenAndPanMapsToBothSides) {
    struct Case {
        float pan;
        float left;
        float right;
    };
    // Panning lowers only the far side and leaves the near side at full gain. With pan 0.5 the
    // left side gets 0.5 * (1 - 0.5) = 0.25 and the right one stays at 0.5.
    for (const Case c : {Case{-1.0f, kLevel, 0.0f}, Case{0.0f, kLevel, kLevel}, Case{1.0f, 0.0f, kLevel},
                         Case{0.5f, kLevel * 0.5f, kLevel}}) {
        Rig rig;
        rig.load(7, constant_wav(1));
        rig.play(7, {1.0f, c.pan, true});
        const auto out = rig.render(512);
        EXPECT_NEAR(out[300 * 2], c.left, 1e-4) << c.pan;
        EXPECT_NEAR(out[300 * 2 + 1], c.right, 1e-4) << c.pan;
    }
    Rig rig;
    rig.load(7, constant_wav(2));
    rig.play(7, {1.0f, 0.0f, true});
    (void)rig.render(256);
    // 100 ms are 4800 frames: frame 2400 must lie between the two levels, and frame 5000 must have
    // reached 0.5 * 0.25 = 0.125.
    rig.player.set_volume_pan(7, {0.25f, 0.0f, true}, milliseconds(100));
    const auto out = rig.render(9600);
    EXPECT_GT(out[2400 * 2], kLevel * 0.25f);
    EXPECT_LT(out[2400 * 2], kLevel);
    EXPECT_NEAR(out[5000 * 2], kLevel * 0.25f, 1e-4);
    // Ids without a sound ignore changes and stops.
    rig.player.set_volume_pan(99, {0.0f, 0.0f, false}, {});
    rig.player.stop(99, {});
    rig.player.unload(99);
    EXPECT_FALSE(rig.player.is_playing(99));
}

TEST(AudioPlayer, PlayNeedsALoadedSource) {
    Rig rig;
    auto r = rig.player.play(5, {}, {}, rig.vfs);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "nothing is loaded on audio stream 5");
    rig.load(5, constant_wav(1));
    rig.play(5, {1.0f, 0.0f, true});
    // The source goes at once, so the play below is refused, while the sound already started keeps
    // running through its short fade. No frame is rendered in between, so is_playing() is still
    // true.
    rig.player.unload(5);
    r = rig.player.play(5, {}, {}, rig.vfs);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "nothing is loaded on audio stream 5");
    EXPECT_TRUE(rig.player.is_playing(5)) << "the unloaded sound fades out over 10 ms";
    (void)rig.render(1024);
    // The 1024 rendered frames cover the 480 of the fade.
    EXPECT_FALSE(rig.player.is_playing(5));
}

TEST(AudioPlayer, LoadingAnotherSourceKeepsTheSoundPlaying) {
    Rig rig;
    rig.load(0, constant_wav(2));
    rig.play(0, {1.0f, 0.0f, true});
    (void)rig.render(256);
    // The new source has a different level, so one sample tells which of the two is heard.
    rig.load(0, constant_wav(2, 0.25f, 0.25f));
    auto out = rig.render(256);
    EXPECT_NEAR(out[100 * 2], kLevel, 1e-4);
    rig.play(0, {1.0f, 0.0f, true});
    out = rig.render(256);
    EXPECT_NEAR(out[100 * 2], 0.25f, 1e-4) << "the next play uses the new source";
}

TEST(AudioPlayer, AnOddSampleCountRendersWholeFramesAndZeroesTheTail) {
    Rig rig;
    rig.load(0, constant_wav(1));
    rig.play(0, {1.0f, 0.0f, true});
    rig.player.decode_ahead();
    // Seven samples are three stereo frames and one left over. The 9.0 filling shows that the
    // mixer overwrites the buffer instead of adding to it, the spare sample included.
    std::vector<float> out(7, 9.0f);
    rig.player.renderer()->start_block();
    rig.player.renderer()->mix_into(out);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(out[i], kLevel, 1e-4) << i;
    EXPECT_EQ(out[6], 0.0f);
}

TEST(AudioPlayer, UnderrunPlaysSilenceAndIsCounted) {
    Rig rig;
    rig.load(0, constant_wav(1));
    rig.play(0, {1.0f, 0.0f, true});
    // No decoding ahead: the ring is empty.
    std::vector<float> out(256, 9.0f);
    rig.player.renderer()->start_block();
    rig.player.renderer()->mix_into(out);
    EXPECT_EQ(rms(out, 0, 128), 0.0);
    // The whole pull of 128 frames counts as one underrun, not one for each missing frame.
    EXPECT_EQ(rig.player.underruns(), 1u);
    // An empty ring is not taken for the end of the file, so the sound can go on once data
    // arrives.
    EXPECT_TRUE(rig.player.is_playing(0));
}

TEST(AudioPlayer, RegisteredRendererFeedsTheHostPullWithDecoderThreads) {
    // The registry outlives a single test, so renderers left in it would be mixed into this one.
    clear_host_renderers();
    subsystem::resources::Vfs vfs;
    {
        AudioPlayer player(AudioPlayerOptions{kRate, 2, true});
        ASSERT_TRUE(player.load(0, constant_wav(2), vfs).ok());
        ASSERT_TRUE(player.play(0, {1.0f, 0.0f, true}, {}, vfs).ok());
        // The decoder threads fill the ring on their own; wait for the first samples.
        std::vector<float> out(512);
        // Index 510 is the left sample of the last frame, so it turns nonzero only when sound
        // reaches the end of a pull. The limit of 2000 tries keeps a player that never delivers
        // from hanging the run; the check below then fails.
        for (int tries = 0; tries < 2000 && out[510] == 0.0f; ++tries) {
            std::this_thread::sleep_for(milliseconds(1));
            render_host_audio(out);
        }
        EXPECT_NEAR(out[510], kLevel, 1e-4);
    }
    // The player is gone; its renderer stays registered until the next clear and plays out.
    std::vector<float> out(512);
    // The registry keeps the renderer alive after its player. There is no level to check: the
    // point is that the pull returns normally.
    render_host_audio(out);
    clear_host_renderers();
}

}  // namespace
}  // namespace lumo::audio_player

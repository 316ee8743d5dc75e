/*
 * Builds two looping stereo pieces and a click by summing decaying sine notes into floating-point
 * buffers, then turns them into 16-bit WAV data and writes them to a game folder. A second group
 * of functions returns the script calls that load, start and crossfade these sounds, and the two
 * groups are tied together by the same file name constants. The starting calls must run before the
 * night and click calls, because they alone load the channels and the slot that those play.
 */
#include "tools/lib/demo_audio.h"

#include "engine/audio_player/wav.h"
#include "tools/lib/game_folder.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumo::tools {

namespace {

using Arg = ScriptBuilder::Arg;

// The pieces have a channel each because both sound at once during the crossfade.
constexpr int kMusicChannelDusk = 0;
constexpr int kMusicChannelNight = 1;
constexpr int kClickSlot = 0;

// A note's frequency from its MIDI number.
double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// Adds a plucked note (a sine with two decaying overtones, a short attack) into a stereo buffer that
// wraps around, so a piece loops without a seam.
void pluck(std::vector<double>& lr, size_t start, double seconds, int midi, double level, double pan) {
    const size_t frames = lr.size() / 2;
    const size_t len = static_cast<size_t>(seconds * kDemoAudioRate);
    const double hz = note_hz(midi);
    // The side a note leans to keeps its full level and the other drops: a pan of 0.4 gives 0.6 on
    // the left and 1.0 on the right.
    const double left = level * std::min(1.0, 1.0 - pan), right = level * std::min(1.0, 1.0 + pan);
    for (size_t i = 0; i < len; ++i) {
        const double t = double(i) / kDemoAudioRate;
        // The level rises from zero over 10 ms, which avoids a jump at the start, and has decayed
        // to about 5% (e^-3) by the note's end.
        const double env = std::min(1.0, t / 0.01) * std::exp(-3.0 * t / seconds);
        const double w = 2 * M_PI * hz * t;
        const double v = env * (std::sin(w) + 0.3 * std::exp(-4 * t) * std::sin(2 * w) + 0.1 * std::sin(3 * w));
        // A tail that passes the end is added to the beginning. The last dusk note starts at 7.75
        // s and lasts 0.75 s, so its final half second sounds at the start of the 8 s loop. The
        // buffer must hold at least one frame, or this divides by zero.
        const size_t f = (start + i) % frames;
        lr[f * 2] += v * left;
        lr[f * 2 + 1] += v * right;
    }
}

std::vector<uint8_t> to_wav(const std::vector<double>& lr) {
    std::vector<int16_t> pcm(lr.size());
    // Overlapping notes can add up to more than 1.0, and clamping first keeps the product within
    // ±32767, so the narrowing cast cannot overflow.
    for (size_t i = 0; i < lr.size(); ++i) pcm[i] = static_cast<int16_t>(std::lround(std::clamp(lr[i], -1.0, 1.0) * 32767));
    return audio_player::pcm_to_wav(kDemoAudioRate, 2, pcm);
}

}  // namespace

// Piece 0 is dusk; any other number gives night.
std::vector<uint8_t> demo_music_wav(int piece) {
    // Four bars of four beats; each bar one chord (root and arpeggio, MIDI note numbers).
    struct Bar {
        int bass;
        std::array<int, 4> arp;
    };
    const std::array<Bar, 4> dusk = {{{48, {60, 64, 67, 72}}, {45, {57, 60, 64, 69}},
                                      {41, {57, 60, 65, 69}}, {43, {55, 59, 62, 67}}}};
    const std::array<Bar, 4> night = {{{45, {64, 69, 72, 76}}, {40, {64, 67, 71, 76}},
                                       {41, {65, 69, 72, 77}}, {40, {64, 68, 71, 76}}}};
    const auto& bars = piece == 0 ? dusk : night;
    const double beat = piece == 0 ? 0.5 : 0.75;
    // Sixteen beats last 8 s for dusk and 12 s for night. Doubling after the cast keeps the sample
    // count even, so the buffer ends on a whole stereo frame.
    std::vector<double> lr(static_cast<size_t>(16 * beat * kDemoAudioRate) * 2, 0.0);
    for (size_t bar = 0; bar < bars.size(); ++bar) {
        const size_t bar_start = static_cast<size_t>(bar * 4 * beat * kDemoAudioRate);
        pluck(lr, bar_start, 4 * beat, bars[bar].bass, 0.22, 0.0);
        for (size_t n = 0; n < 8; ++n) {
            const size_t at = bar_start + static_cast<size_t>(n * beat / 2 * kDemoAudioRate);
            // The chord is played up and back down, with indices 0, 1, 2, 3, 3, 2, 1, 0.
            const int note = bars[bar].arp[n < 4 ? n : 7 - n];
            // Notes start half a beat apart but ring for one and a half, so up to three overlap,
            // on alternating sides.
            pluck(lr, at, beat * 1.5, note, 0.12, n % 2 == 0 ? -0.4 : 0.4);
        }
    }
    return to_wav(lr);
}

std::vector<uint8_t> demo_click_wav() {
    std::vector<double> lr(static_cast<size_t>(0.06 * kDemoAudioRate) * 2, 0.0);
    // The note is as long as its buffer, so nothing wraps; MIDI note 96 is about 2093 Hz.
    pluck(lr, 0, 0.06, 96, 0.5, 0.0);
    return to_wav(lr);
}

std::vector<DemoSoundCall> demo_music_start() {
    return {
        {"AudioLoad", {kMusicChannelDusk, kDemoDuskMusic}},
        {"AudioLoad", {kMusicChannelNight, kDemoNightMusic}},
        {"SoundLoad", {kClickSlot, kDemoClick}},
        {"AudioPlay", {kMusicChannelDusk, 1}},
        // Music starts at full level: it is silenced at once and raised over the fade-in.
        {"AudioVol", {kMusicChannelDusk, 0}},
        {"AudioVol", {kMusicChannelDusk, 100, kDemoMusicFadeInMs}},
    };
}

// Night is silenced as soon as it starts, then rises over the same time that dusk takes to stop.
std::vector<DemoSoundCall> demo_music_to_night() {
    return {
        {"AudioPlay", {kMusicChannelNight, 1}},
        {"AudioVol", {kMusicChannelNight, 0}},
        {"AudioVol", {kMusicChannelNight, 100, kDemoMusicCrossfadeMs}},
        {"AudioStop", {kMusicChannelDusk, kDemoMusicCrossfadeMs}},
    };
}

std::vector<DemoSoundCall> demo_click() { return {{"SoundPlay", {kClickSlot, nullptr, 0}}}; }

// The first failure is returned at once, and files written before it stay in the folder.
VoidResult write_demo_audio(const std::filesystem::path& folder) {
    auto game = GameFolder::at(folder);
    if (!game) return game.release_error();
    TRY(game->write(kDemoDuskMusic, demo_music_wav(0)));
    TRY(game->write(kDemoNightMusic, demo_music_wav(1)));
    TRY(game->write(kDemoClick, demo_click_wav()));
    return {};
}

}  // namespace lumo::tools

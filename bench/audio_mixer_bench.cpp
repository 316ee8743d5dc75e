// The audio engine's costs, per second of audio at 48 kHz: mixing 32 simultaneous stereo voices
// (goal: at most 2% of one core), and decoding ahead per format (the decoder threads' share). The
// sounds are made here: WAV written directly, the compressed formats by the ffmpeg tool when it is
// installed (those cases are skipped without it).
#include "engine/audio_player/audio_player.h"
#include "engine/audio_player/host_audio.h"
#include "engine/audio_player/mixer.h"
#include "engine/audio_player/sound_decoder.h"
#include "engine/audio_player/wav.h"
#include "engine/subsystem/resources/vfs.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using namespace lumo::audio_player;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;

std::shared_ptr<const std::vector<uint8_t>> tone_wav(double seconds, double hz) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / kRate)));
        pcm[i * 2] = v;
        pcm[i * 2 + 1] = static_cast<int16_t>(-v);
    }
    return std::make_shared<const std::vector<uint8_t>>(pcm_to_wav(kRate, 2, pcm));
}

// Mixing only: the rings are filled outside the timed part.
void BM_Mix32StereoVoices(benchmark::State& state) {
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    subsystem::resources::Vfs vfs;
    for (int32_t id = 0; id < 32; ++id) {
        if (player.load(id, AudioSource::from_bytes(tone_wav(2.0, 220.0 + 20 * id)), vfs).is_error() ||
            player.play(id, {0.03f, (id % 5) / 2.0f - 1.0f, true}, std::chrono::milliseconds(500), vfs).is_error()) {
            state.SkipWithError("cannot start the voices");
            return;
        }
    }
    auto renderer = player.renderer();
    std::vector<float> out(512);
    double total_mixing = 0;
    for (auto _ : state) {
        Clock::duration mixing{};
        // One second of audio in the host's pulls of 256 frames.
        for (size_t frames = 0; frames < kRate; frames += 256) {
            player.decode_ahead();
            const auto t0 = Clock::now();
            renderer->start_block();
            renderer->mix_into(out);
            mixing += Clock::now() - t0;
            benchmark::DoNotOptimize(out.data());
        }
        const double secs = std::chrono::duration<double>(mixing).count();
        total_mixing += secs;
        state.SetIterationTime(secs);
    }
    // Each iteration mixes one second of audio: the share of one core is the mixing time per second.
    state.counters["core_percent"] = 100.0 * total_mixing / double(state.iterations());
    state.counters["underruns"] = static_cast<double>(player.underruns());
}
BENCHMARK(BM_Mix32StereoVoices)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sound files of each format, made once.
struct Formats {
    std::vector<std::pair<std::string, std::shared_ptr<const std::vector<uint8_t>>>> files;
    Formats() {
        files.emplace_back("wav_pcm", tone_wav(4.0, 440.0));
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
        char pattern[] = "/tmp/lumo-audio-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        const std::filesystem::path dir = pattern;
        const std::pair<const char*, const char*> encoders[] = {
            {"ogg_vorbis.ogg", "-c:a libvorbis"}, {"mp3.mp3", "-c:a libmp3lame"}, {"aac.m4a", "-c:a aac"},
            {"flac.flac", "-c:a flac"},           {"adpcm_ms.wav", "-c:a adpcm_ms"},
        };
        for (const auto& [name, args] : encoders) {
            const auto path = dir / name;
            const std::string cmd = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                                "sine=frequency=440:duration=4:sample_rate=44100 -ac 2 ") +
                                    args + " '" + path.string() + "'";
            if (std::system(cmd.c_str()) != 0) continue;
            std::ifstream in(path, std::ios::binary);
            auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            files.emplace_back(path.stem().string(), std::move(bytes));
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const Formats& formats() {
    static const Formats f;
    return f;
}

// Decoding a whole 4-second file to 48 kHz stereo, as the decoder threads do ahead of the mix.
void BM_DecodeAhead(benchmark::State& state) {
    const auto& files = formats().files;
    const size_t index = static_cast<size_t>(state.range(0));
    if (index >= files.size()) {
        state.SkipWithError("format not available (no ffmpeg tool)");
        return;
    }
    state.SetLabel(files[index].first);
    std::vector<float> buf(2 * 4096);
    double seconds = 0;
    double spent = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto decoder = SoundDecoder::open(memory_source(files[index].second), kRate);
        if (decoder.is_error()) {
            state.SkipWithError(decoder.error().to_string().c_str());
            return;
        }
        size_t frames = 0;
        while (size_t n = decoder.value()->read(buf, false)) frames += n;
        seconds += double(frames) / kRate;
        spent += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Decoding time per second of audio, as a percentage of one core.
    state.counters["core_percent"] = seconds > 0 ? 100.0 * spent / seconds : 0.0;
}
BENCHMARK(BM_DecodeAhead)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

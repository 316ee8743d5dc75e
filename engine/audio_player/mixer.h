// The mixer behind the audio engine: one main track of at most 128 streaming sounds, rendered in
// 128-frame blocks into interleaved stereo f32 at the output rate. Volumes and fades are tweened
// linearly in decibels (-60 dB and below is exact silence), pans linearly in pan units.
//
// Three sides touch a sound. The engine side (`Mixer`) starts sounds and sends them commands; the
// commands wait in a queue that the render side (`MixerRenderer`, pulled by the host's audio thread)
// takes in at the start of each pull with a try-lock, so the audio thread never waits. A small pool of
// decoder threads decodes each sound ahead into its ring (single producer, single consumer); a ring
// that runs dry plays silence and counts an underrun.
#pragma once

#include "engine/audio_player/host_audio.h"
#include "engine/audio_player/sound_decoder.h"
#include "engine/utils/error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::audio_player {

inline constexpr size_t kMixerBlockFrames = 128;
inline constexpr size_t kMaxSounds = 128;
// The mixer's silence: a level at or below it plays nothing.
inline constexpr float kSilenceDb = -60.0f;
// Frames each sound decodes ahead (a power of two).
inline constexpr size_t kVoiceRingFrames = 16384;

// 20 × log10(volume) in f32 for a positive volume, else -60 dB.
float level_db(float volume);
// The linear gain of a level; 0 at or below -60 dB.
float db_amplitude(float db);
// A duration as frames at a rate, rounded to the nearest frame (negative durations are 0).
uint64_t duration_frames(std::chrono::nanoseconds duration, uint32_t rate);

// In the mixer's order.
enum class PlaybackState : uint8_t { Playing, Pausing, Paused, WaitingToResume, Resuming, Stopping, Stopped };

// A value moving linearly from `from` to `to` over `total` frames.
struct Tween {
    float from = 0;
    float to = 0;
    uint64_t total = 0;
    uint64_t elapsed = 0;
    float value() const;
    bool done() const { return elapsed >= total; }
    void advance(uint64_t frames) { elapsed = elapsed + frames > total ? total : elapsed + frames; }
    // Starts from the current value.
    void retarget(float target, uint64_t frames);
};

// One streaming sound, shared by the engine's handle, the renderer and the decoder pool.
struct Voice {
    explicit Voice(bool looping_) : looping(looping_), ring(new float[kVoiceRingFrames * 2]) {}

    PlaybackState state() const { return state_.load(std::memory_order_acquire); }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

    const bool looping;
    std::atomic<PlaybackState> state_{PlaybackState::Playing};
    std::atomic<uint64_t> underruns_{0};
    // The ring: frames [read, written) are decoded and not played yet.
    std::unique_ptr<float[]> ring;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> read{0};
    std::atomic<bool> source_done{false};  // every frame of the sound is in the ring
    // Render side only.
    Tween volume_db;
    Tween pan;
    Tween fade_db;
    bool stopping = false;
};
using VoiceHandle = std::shared_ptr<Voice>;

struct MixerCommand {
    enum class Kind : uint8_t { Start, Volume, Pan, Stop, MainVolume };
    Kind kind = Kind::Start;
    VoiceHandle voice;
    float value = 0;
    uint64_t frames = 0;
};

// The command queue between the engine side and the render side.
struct MixerQueue {
    std::mutex mutex;
    std::vector<MixerCommand> pending;
};

// The render side of a mixer, owned by the host renderer registry.
class MixerRenderer final : public HostAudioRenderer {
public:
    explicit MixerRenderer(std::shared_ptr<MixerQueue> queue);
    // Takes in the pending commands when the queue is free (else they wait for the next pull).
    void start_block() override;
    // Writes out.size() / 2 frames of the mix (an odd last sample is zero).
    void mix_into(std::span<float> out) override;

    size_t sound_count() const { return count_; }

private:
    void apply(MixerCommand& command);
    void render_block();

    std::shared_ptr<MixerQueue> queue_;
    std::vector<MixerCommand> taken_;
    std::array<VoiceHandle, kMaxSounds> voices_{};
    size_t count_ = 0;
    Tween main_db_;
    std::array<float, kMixerBlockFrames * 2> block_{};
    std::array<float, kMixerBlockFrames * 2> input_{};
    size_t block_pos_ = kMixerBlockFrames;  // frames of block_ already handed out
};

// The settings a sound starts with.
struct StartSettings {
    float volume_db = 0;
    float pan = 0;
    bool looping = false;
    uint64_t fade_in_frames = 0;
};

class Mixer {
public:
    // `decoder_threads` 0 leaves decoding to decode_ahead (tests and benchmarks that want exact
    // control).
    Mixer(uint32_t sample_rate, unsigned decoder_threads);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    uint32_t sample_rate() const { return sample_rate_; }
    const std::shared_ptr<MixerRenderer>& renderer() const { return renderer_; }

    // Starts a sound; fails with "the main track already holds 128 sounds".
    Result<VoiceHandle> start(std::unique_ptr<SoundDecoder> decoder, const StartSettings& settings);
    void set_volume(const VoiceHandle& voice, float db, uint64_t frames);
    void set_pan(const VoiceHandle& voice, float pan, uint64_t frames);
    void stop(const VoiceHandle& voice, uint64_t fade_frames);
    void set_main_volume(float db, uint64_t frames);

    // Decodes on the calling thread until every sound's ring is full or its file has ended.
    void decode_ahead();
    // Underruns of every sound started so far.
    uint64_t underruns() const;

private:
    struct Job;
    void send(MixerCommand command);
    void worker_loop() noexcept;
    static bool fill(Job& job, size_t min_free);
    static bool fill_guarded(Job& job, size_t min_free) noexcept;

    uint32_t sample_rate_;
    unsigned decoder_threads_;
    std::shared_ptr<MixerQueue> queue_;
    std::shared_ptr<MixerRenderer> renderer_;
    std::vector<VoiceHandle> live_;  // sounds not stopped yet (engine side, for the 128 limit)

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::vector<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace lumo::audio_player

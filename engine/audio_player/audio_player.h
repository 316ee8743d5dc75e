// The audio engine. Every sound is addressed by an integer sound id: music channel n is id n,
// sound-effect slot n is SE_ID_BASE + n, the movie's audio track MOVIE_AUDIO_ID. The World, both
// players and the movie player share one backend through a reference-counted handle. `AudioPlayer`
// is the engine's backend: it streams each played sound from its game file or bytes through the
// mixer (mixer.h), whose render side the host pulls (host_audio.h); it never opens a device.
#pragma once

#include "engine/utils/byte_source.h"
#include "engine/utils/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumo::audio_player {

inline constexpr int32_t SE_ID_BASE = 4096;
inline constexpr int32_t MOVIE_AUDIO_ID = 8192;

// Fades, tweens and stops; callers counting in milliseconds pass whole milliseconds.
using AudioDuration = std::chrono::nanoseconds;

// What a sound id is loaded from: a game-file path (opened by the caller's file opener, the game's Vfs),
// or the shared bytes of a
// complete sound file in memory (copying the source shares the bytes).
struct AudioSource {
    struct Path {
        std::string path;
        bool operator==(const Path&) const = default;
    };
    struct Bytes {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        bool operator==(const Bytes&) const = default;
    };
    std::variant<Path, Bytes> value;

    static AudioSource from_path(std::string path) { return AudioSource{Path{std::move(path)}}; }
    static AudioSource from_bytes(std::shared_ptr<const std::vector<uint8_t>> bytes) {
        return AudioSource{Bytes{std::move(bytes)}};
    }
    // The path of a Path source, else null.
    const std::string* path() const {
        const Path* p = std::get_if<Path>(&value);
        return p ? &p->path : nullptr;
    }
    bool operator==(const AudioSource&) const = default;
};

struct SoundParams {
    float volume = 1.0f;  // linear gain
    float pan = 0.0f;     // -1 full left .. +1 full right
    bool looping = false;
    bool operator==(const SoundParams&) const = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Checks that the source opens and decodes and keeps a copy of it for the id.
    // A path source is opened through `files`, as it is again at every play.
    virtual VoidResult load(int32_t id, const AudioSource& source, const utils::ByteSourceOpener& files) = 0;
    // Stops the id's sound (10 ms fade) and drops its source.
    virtual void unload(int32_t id) = 0;
    // Starts a new sound from the id's source.
    virtual VoidResult play(int32_t id, const SoundParams& params, AudioDuration fade_in,
                            const utils::ByteSourceOpener& files) = 0;
    // Moves the playing sound's volume and pan over the tween; nothing when the id is not playing.
    virtual void set_volume_pan(int32_t id, const SoundParams& params, AudioDuration tween) = 0;
    // Stops the id's sound with a fade-out; the source stays loaded.
    virtual void stop(int32_t id, AudioDuration fade_out) = 0;
    // True while the id's sound plays, pauses, resumes or fades out.
    virtual bool is_playing(int32_t id) const = 0;
    virtual void set_master_volume(float volume) = 0;
    // True while the id's last sound is fading out after a stop (it still counts as playing); a
    // save-state capture does not restore such a sound as playing.
    virtual bool is_stopping(int32_t) const { return false; }
    // How much of the id's current sound the host has pulled so far (0 until its first pull); none
    // when no sound of the id plays or the backend cannot tell.
    virtual std::optional<AudioDuration> played_time(int32_t) const { return std::nullopt; }
};

// A backend that accepts every call and plays nothing (a World built without an audio engine).
class SilentAudioBackend final : public AudioBackend {
public:
    VoidResult load(int32_t, const AudioSource&, const utils::ByteSourceOpener&) override { return {}; }
    void unload(int32_t) override {}
    VoidResult play(int32_t, const SoundParams&, AudioDuration, const utils::ByteSourceOpener&) override {
        return {};
    }
    void set_volume_pan(int32_t, const SoundParams&, AudioDuration) override {}
    void stop(int32_t, AudioDuration) override {}
    bool is_playing(int32_t) const override { return false; }
    void set_master_volume(float) override {}
};

class Mixer;
class SoundDecoder;
class HostAudioRenderer;
struct Voice;

// Opens a source as streaming sound data at the given output rate: bytes are probed as they are; a
// path is opened through `files` ("open audio stream from vfs: {}") and decoded ("decode audio from
// vfs stream: {}", the decoder's error as cause).
Result<std::unique_ptr<SoundDecoder>> open_sound_data(const AudioSource& source, const utils::ByteSourceOpener& files,
                                                      uint32_t output_rate);

struct AudioPlayerOptions {
    uint32_t sample_rate = 44100;
    // Threads that decode ahead; 0 leaves it to decode_ahead (deterministic tests and benchmarks).
    unsigned decoder_threads = 2;
    // Hand the mixer's renderer to the host's pull at construction.
    bool register_renderer = true;
};

class AudioPlayer final : public AudioBackend {
public:
    // At AUDIO_OUTPUT_SAMPLE_RATE, with its renderer registered for the host's pull.
    AudioPlayer();
    explicit AudioPlayer(const AudioPlayerOptions& options);
    ~AudioPlayer() override;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    VoidResult load(int32_t id, const AudioSource& source, const utils::ByteSourceOpener& files) override;
    void unload(int32_t id) override;
    VoidResult play(int32_t id, const SoundParams& params, AudioDuration fade_in,
                    const utils::ByteSourceOpener& files) override;
    void set_volume_pan(int32_t id, const SoundParams& params, AudioDuration tween) override;
    void stop(int32_t id, AudioDuration fade_out) override;
    bool is_playing(int32_t id) const override;
    void set_master_volume(float volume) override;
    bool is_stopping(int32_t id) const override;
    std::optional<AudioDuration> played_time(int32_t id) const override;

    uint32_t sample_rate() const { return sample_rate_; }
    // The render side of the mixer (also in the host registry when registered).
    std::shared_ptr<HostAudioRenderer> renderer() const;
    // Decodes every playing sound ahead on the calling thread until its ring is full.
    void decode_ahead();
    // Blocks of silence played because a sound's decoding fell behind.
    uint64_t underruns() const;

private:
    struct Entry {
        std::optional<AudioSource> source;
        std::shared_ptr<Voice> handle;
        // Sounds of this id stopped with a fade that may still be sounding.
        std::vector<std::shared_ptr<Voice>> fading;
    };
    // Takes the id's handle out (null when there was none); with a fade it is kept in the fading list.
    std::shared_ptr<Voice> take_handle(int32_t id, AudioDuration fade);
    void stop_voice(const std::shared_ptr<Voice>& voice, AudioDuration fade);

    uint32_t sample_rate_;
    mutable std::mutex mixer_mutex_;
    std::unique_ptr<Mixer> mixer_;
    mutable std::mutex map_mutex_;
    std::unordered_map<int32_t, Entry> map_;
};

}  // namespace lumo::audio_player

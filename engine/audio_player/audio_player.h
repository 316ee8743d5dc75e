// The audio engine interface. Every sound is addressed by an integer sound id: music channel n is id n,
// sound-effect slot n is SE_ID_BASE + n, the movie's audio track MOVIE_AUDIO_ID. The World, both
// players and the movie player share one backend through a reference-counted handle. Only the
// interface lives here for now; the mixer-backed implementation comes with the audio work.
#pragma once

#include "engine/utils/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::audio_player {

inline constexpr int32_t SE_ID_BASE = 4096;
inline constexpr int32_t MOVIE_AUDIO_ID = 8192;

// Fades, tweens and stops; callers counting in milliseconds pass whole milliseconds.
using AudioDuration = std::chrono::nanoseconds;

// What a sound id is loaded from: a game-file path (read through the Vfs), or the shared bytes of a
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
    virtual VoidResult load(int32_t id, const AudioSource& source, const subsystem::resources::Vfs& vfs) = 0;
    // Stops the id's sound (10 ms fade) and drops its source.
    virtual void unload(int32_t id) = 0;
    // Starts a new sound from the id's source.
    virtual VoidResult play(int32_t id, const SoundParams& params, AudioDuration fade_in,
                            const subsystem::resources::Vfs& vfs) = 0;
    // Moves the playing sound's volume and pan over the tween; nothing when the id is not playing.
    virtual void set_volume_pan(int32_t id, const SoundParams& params, AudioDuration tween) = 0;
    // Stops the id's sound with a fade-out; the source stays loaded.
    virtual void stop(int32_t id, AudioDuration fade_out) = 0;
    // True while the id's sound plays, pauses, resumes or fades out.
    virtual bool is_playing(int32_t id) const = 0;
    virtual void set_master_volume(float volume) = 0;
};

// A backend that accepts every call and plays nothing (a World built without an audio engine).
class SilentAudioBackend final : public AudioBackend {
public:
    VoidResult load(int32_t, const AudioSource&, const subsystem::resources::Vfs&) override { return {}; }
    void unload(int32_t) override {}
    VoidResult play(int32_t, const SoundParams&, AudioDuration, const subsystem::resources::Vfs&) override {
        return {};
    }
    void set_volume_pan(int32_t, const SoundParams&, AudioDuration) override {}
    void stop(int32_t, AudioDuration) override {}
    bool is_playing(int32_t) const override { return false; }
    void set_master_volume(float) override {}
};

}  // namespace lumo::audio_player

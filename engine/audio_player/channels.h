// The music player (4 channels) and the sound-effect player (256 slots) around the shared audio
// backend. Only their state lives here for now; the operations come with the audio work.
#pragma once

#include "engine/audio_player/audio_player.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::audio_player {

// One music channel or sound-effect slot.
struct SoundSlot {
    std::optional<std::string> path;      // game-file path last loaded (kept when the data is dropped)
    std::optional<AudioSource> source;    // the data the slot holds
    std::optional<uint32_t> sound_type;   // 0..9 selects a type volume
    bool reload = false;                  // data dropped by unload while the path is remembered
    bool looping = false;
    float volume = 1.0f;
    double pan = 0.5;                     // 0 left, 0.5 centre, 1 right
};

inline constexpr size_t kBgmChannels = 4;
inline constexpr size_t kSeSlots = 256;

struct BgmPlayer {
    explicit BgmPlayer(std::shared_ptr<AudioBackend> backend_) : backend(std::move(backend_)), slots(kBgmChannels) {}
    std::shared_ptr<AudioBackend> backend;
    std::string label = "BGM";
    std::vector<SoundSlot> slots;
    std::array<float, 10> type_volumes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static int32_t sound_id(uint32_t channel) { return static_cast<int32_t>(channel); }
};

struct SePlayer {
    explicit SePlayer(std::shared_ptr<AudioBackend> backend_) : backend(std::move(backend_)), slots(kSeSlots) {}
    std::shared_ptr<AudioBackend> backend;
    std::string label = "SE";
    std::vector<SoundSlot> slots;
    std::array<float, 10> type_volumes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static int32_t sound_id(uint32_t slot) { return SE_ID_BASE + static_cast<int32_t>(slot); }
};

}  // namespace lumo::audio_player

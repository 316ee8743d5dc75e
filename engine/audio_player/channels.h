// The music player (4 channels) and the sound-effect player (256 slots) around the shared audio
// backend. Both keep per slot what was loaded, how loud, where in the stereo field and whether it
// loops; they apply the game's ten sound-type volumes and turn slot numbers into sound ids. They have
// no lock of their own: they live in the World and are used under its lock.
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
inline constexpr size_t kSoundTypes = 10;

// What both players share. Slot numbers passed in are in range (callers check them).
struct SoundChannels {
    SoundChannels(std::shared_ptr<AudioBackend> backend_, std::string label_, size_t slot_count, int32_t id_base_)
        : backend(std::move(backend_)), label(std::move(label_)), slots(slot_count), id_base(id_base_) {}

    std::shared_ptr<AudioBackend> backend;
    std::string label;
    std::vector<SoundSlot> slots;
    std::array<float, kSoundTypes> type_volumes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int32_t id_base;

    int32_t id(uint32_t slot) const { return id_base + static_cast<int32_t>(slot); }
    // The slot's volume times its type volume, its pan as -1..+1, its loop flag.
    SoundParams params(uint32_t slot) const;
    // Loads the slot from a source through the backend; a failure leaves the slot as it was.
    VoidResult load(uint32_t slot, AudioSource source, const utils::ByteSourceOpener& files);
    // Sends the slot's current volume and pan to its sound over the tween.
    void resend(uint32_t slot, AudioDuration tween);
    // Stores the type volume and re-sends every slot of that type; a type above 9 is ignored.
    void set_type_volume(uint32_t type, float volume, AudioDuration tween);

protected:
    // Stores the loop flag, volume and pan, then plays the slot's data (an empty slot logs and
    // succeeds without playing).
    VoidResult play_slot(uint32_t slot, bool looping, AudioDuration fade_in, const utils::ByteSourceOpener& files,
                         float volume, double pan);
};

struct BgmPlayer : SoundChannels {
    explicit BgmPlayer(std::shared_ptr<AudioBackend> backend_)
        : SoundChannels(std::move(backend_), "BGM", kBgmChannels, 0) {}
    static int32_t sound_id(uint32_t channel) { return static_cast<int32_t>(channel); }
    // Music starts without a fade-in.
    VoidResult play(uint32_t channel, bool looping, const utils::ByteSourceOpener& files, float volume, double pan) {
        return play_slot(channel, looping, AudioDuration::zero(), files, volume, pan);
    }
};

struct SePlayer : SoundChannels {
    explicit SePlayer(std::shared_ptr<AudioBackend> backend_)
        : SoundChannels(std::move(backend_), "SE", kSeSlots, SE_ID_BASE) {}
    static int32_t sound_id(uint32_t slot) { return SE_ID_BASE + static_cast<int32_t>(slot); }
    VoidResult play(uint32_t slot, bool looping, AudioDuration fade_in, const utils::ByteSourceOpener& files,
                    float volume, double pan) {
        return play_slot(slot, looping, fade_in, files, volume, pan);
    }
    // Stops the slot's sound with the fade and drops its data; a slot loaded from a path is marked for
    // reloading. Slots of 256 or more are ignored.
    void unload(uint32_t slot, AudioDuration fade);
};

}  // namespace lumo::audio_player

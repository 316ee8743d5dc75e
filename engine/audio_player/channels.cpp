/*
 * Keeps the settings of each sound slot and turns them into backend calls under the slot's id.
 * Slot volume and type volume are stored separately and multiplied in `params` at each play or
 * resend, so repeated changes never compound.
 */
#include "engine/audio_player/channels.h"

#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {
constexpr std::string_view kTarget = "lumo::audio_player::channels";
}  // namespace

// Maps pan from 0..1 to -1..+1. Type volume 0.5, slot volume 0.8 and pan 0.75 give volume 0.4 and
// pan 0.5. A missing or out-of-range type counts as 1.0. The slot index is not checked.
SoundParams SoundChannels::params(uint32_t slot) const {
    const SoundSlot& s = slots[slot];
    const float type_volume = s.sound_type && *s.sound_type < kSoundTypes ? type_volumes[*s.sound_type] : 1.0f;
    return SoundParams{type_volume * s.volume, static_cast<float>(s.pan) * 2.0f - 1.0f, s.looping};
}

VoidResult SoundChannels::load(uint32_t slot, AudioSource source, const utils::ByteSourceOpener& files) {
    TRY(backend->load(id(slot), source, files));
    SoundSlot& s = slots[slot];
    // Must precede the move below, which takes the path out of `source`.
    s.path = source.path() ? std::optional<std::string>(*source.path()) : std::nullopt;
    s.source = std::move(source);
    s.reload = false;
    return {};
}

void SoundChannels::resend(uint32_t slot, AudioDuration tween) { backend->set_volume_pan(id(slot), params(slot), tween); }

void SoundChannels::set_type_volume(uint32_t type, float volume, AudioDuration tween) {
    if (type >= kSoundTypes) return;
    type_volumes[type] = volume;
    for (uint32_t slot = 0; slot < slots.size(); ++slot) {
        if (slots[slot].sound_type == type) resend(slot, tween);
    }
}

VoidResult SoundChannels::play_slot(uint32_t slot, bool looping, AudioDuration fade_in,
                                    const utils::ByteSourceOpener& files, float volume, double pan) {
    SoundSlot& s = slots[slot];
    // Stored before the backend call because `params` reads them back.
    s.looping = looping;
    s.volume = volume;
    s.pan = pan;
    if (!s.source) {
        LOG_ERROR(kTarget, "Tried to play {} slot {}, but nothing was loaded", label, slot);
        return {};
    }
    LOG_INFO(kTarget, "Playing {} slot {}", label, slot);
    return backend->play(id(slot), params(slot), fade_in, files);
}

void SePlayer::unload(uint32_t slot, AudioDuration fade) {
    if (slot >= slots.size()) return;
    // With `AudioPlayer`, stopping first takes the handle, so the later `unload` cannot replace
    // this fade with its own 10 ms one.
    backend->stop(id(slot), fade);
    SoundSlot& s = slots[slot];
    if (!s.source) return;
    s.source.reset();
    backend->unload(id(slot));
    if (s.path) s.reload = true;
}

}  // namespace lumo::audio_player

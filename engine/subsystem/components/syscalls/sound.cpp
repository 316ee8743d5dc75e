/*
 * Carries out the script's sound calls on two players of the same kind, se_player for effects and
 * bgm_player for music. Volume, pan and type are written into the player's slot and then resent;
 * loading and playing go through the player with the World's vfs, while stop and state queries go
 * to the backend under the player's id for the slot. Volume and type handlers of both families
 * share set_slot_volume and set_slot_type and differ only in the limits they pass. AudioState is
 * the one handler that returns a value other than Nil.
 */
#include "engine/subsystem/components/syscalls/sound.h"

#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::sound";
constexpr uint32_t kMaxSeSlot = 255;
// SoundPan, and SoundVol in its two-argument form, reach only the first 32 slots.
constexpr uint32_t kMaxShortSeSlot = 31;
// Highest valid numbers, not counts: channels run 0..3 and types 0..9.
constexpr uint32_t kMaxChannel = 3;
constexpr uint32_t kMaxType = 9;
constexpr uint32_t kMaxFadeMs = 300000;

using audio_player::AudioDuration;
using audio_player::AudioSource;
using audio_player::SoundChannels;

// A fade argument: milliseconds; missing, not an Int, or above 300000 (negative ones included) is 0.
AudioDuration arg_fade(const SyscallArgs& args, size_t index) {
    const auto ms = arg_int(args, index);
    // The unsigned cast folds the negative check into the upper limit, as -1 becomes 4294967295. A
    // valid 1500 becomes 1 second plus 500,000,000 nanoseconds.
    if (!ms || static_cast<uint32_t>(*ms) > kMaxFadeMs) return AudioDuration::zero();
    return span_from_ms(static_cast<uint32_t>(*ms));
}

// Turns a percentage into a factor, so 75 gives 0.75. Values outside 0..100 are refused rather
// than clamped, which makes the callers do nothing.
std::optional<float> arg_volume(const SyscallArgs& args, size_t index) {
    const auto v = arg_int_in(args, index, 0, 100);
    if (!v) return std::nullopt;
    return static_cast<float>(*v) / 100.0f;
}

// SoundVol and AudioVol: (slot, volume) reaches slots 0..short_max without a fade; any other
// argument count reaches 0..max with the third argument as the fade.
Result<Variant> set_slot_volume(SoundChannels& player, const SyscallArgs& args, uint32_t short_max, uint32_t max) {
    // The argument count alone picks the form. SoundVol(40, 50) does nothing because 40 is above
    // 31, while SoundVol(40, 50, 0) sets slot 40.
    const bool short_form = args.size() == 2;
    const auto slot = arg_index(args, 0, short_form ? short_max : max);
    const auto volume = arg_volume(args, 1);
    if (!slot || !volume) return Variant();
    const AudioDuration fade = short_form ? AudioDuration::zero() : arg_fade(args, 2);
    // The slot must be updated before resend, which is given only the slot number and the fade and
    // so takes the volume from the slot.
    player.slots[*slot].volume = *volume;
    player.resend(*slot, fade);
    return Variant();
}

// Shared by SoundType and AudioType. The new type is resent without a fade, so the change applies
// at once.
Result<Variant> set_slot_type(SoundChannels& player, const SyscallArgs& args, uint32_t max) {
    const auto slot = arg_index(args, 0, max);
    const auto type = arg_index(args, 1, kMaxType);
    if (!slot || !type) return Variant();
    player.slots[*slot].sound_type = *type;
    player.resend(*slot, AudioDuration::zero());
    return Variant();
}

// ---- sound effects

Result<Variant> sound_load(World& world, const SyscallArgs& args) {
    const auto slot = arg_index(args, 0, kMaxSeSlot);
    if (!slot) return Variant();
    // Anything that is not text, a missing argument or a number included, unloads the slot without
    // a fade.
    if (const auto path = arg_text(args, 1)) {
        if (auto r = world.se_player.load(*slot, AudioSource::from_path(std::string(*path)), world.vfs); r.is_error())
            LOG_ERROR(kTarget, "sound_load: {}", r.error().to_string());
    } else {
        world.se_player.unload(*slot, AudioDuration::zero());
    }
    return Variant();
}

Result<Variant> sound_play(World& world, const SyscallArgs& args) {
    const auto slot = arg_index(args, 0, kMaxSeSlot);
    if (!slot) return Variant();
    const bool looping = arg_flag(args, 1);
    const AudioDuration fade = arg_fade(args, 2);
    audio_player::SoundSlot& s = world.se_player.slots[*slot];
    // A slot flagged for reload that has a path but no source is loaded again before it plays. If
    // that fails, the error is logged and play is still tried.
    if (s.reload && !s.source && s.path) {
        if (auto r = world.se_player.load(*slot, AudioSource::from_path(*s.path), world.vfs); r.is_error())
            LOG_ERROR(kTarget, "sound_play: reload {}", r.error().to_string());
    }
    if (auto r = world.se_player.play(*slot, looping, fade, world.vfs, 1.0f, 0.5); r.is_error())
        LOG_ERROR(kTarget, "sound_play: {}", r.error().to_string());
    return Variant();
}

Result<Variant> sound_stop(World& world, const SyscallArgs& args) {
    const auto slot = arg_index(args, 0, kMaxSeSlot);
    if (!slot) return Variant();
    // Stopping leaves the slot's stored settings alone, and a bad fade argument means an immediate
    // stop, not a refused call.
    world.se_player.backend->stop(world.se_player.id(*slot), arg_fade(args, 1));
    return Variant();
}

Result<Variant> sound_vol(World& world, const SyscallArgs& args) {
    return set_slot_volume(world.se_player, args, kMaxShortSeSlot, kMaxSeSlot);
}

Result<Variant> sound_pan(World& world, const SyscallArgs& args) {
    const auto slot = arg_index(args, 0, kMaxShortSeSlot);
    const auto pan = arg_int_in(args, 1, -100, 100);
    if (!slot || !pan) return Variant();
    // Maps -100..100 onto 0.0..1.0 with the centre at 0.5, so 50 becomes 150 / 200 = 0.75.
    world.se_player.slots[*slot].pan = (static_cast<double>(*pan) + 100.0) / 200.0;
    world.se_player.resend(*slot, AudioDuration::zero());
    return Variant();
}

Result<Variant> sound_type(World& world, const SyscallArgs& args) { return set_slot_type(world.se_player, args, kMaxSeSlot); }

Result<Variant> sound_type_vol(World& world, const SyscallArgs& args) {
    const auto type = arg_index(args, 0, kMaxType);
    const auto volume = arg_volume(args, 1);
    if (!type || !volume) return Variant();
    // The first argument is a sound type, not a slot, so one call sets the volume for a whole type
    // in this player.
    world.se_player.set_type_volume(*type, *volume, AudioDuration::zero());
    return Variant();
}

Result<Variant> sound_master_vol(World& world, const SyscallArgs& args) {
    const auto volume = arg_volume(args, 0);
    // The audio backend can be absent, in which case the call does nothing.
    if (!volume || !world.audio_backend) return Variant();
    world.audio_backend->set_master_volume(*volume);
    return Variant();
}

// ---- music

Result<Variant> audio_load(World& world, const SyscallArgs& args) {
    const auto channel = arg_index(args, 0, kMaxChannel);
    if (!channel) return Variant();
    if (const auto path = arg_text(args, 1)) {
        // A failed load is only logged, and the script gets Nil just as it does on success.
        if (auto r = world.bgm_player.load(*channel, AudioSource::from_path(std::string(*path)), world.vfs); r.is_error())
            LOG_ERROR(kTarget, "audio_load: {}", r.error().to_string());
    } else {
        // Not an unload: the channel keeps its data and plays it again from the start.
        world.bgm_player.backend->stop(world.bgm_player.id(*channel), AudioDuration::zero());
    }
    return Variant();
}

Result<Variant> audio_play(World& world, const SyscallArgs& args) {
    const auto channel = arg_index(args, 0, kMaxChannel);
    if (!channel) return Variant();
    // Music takes no fade on play, unlike SoundPlay, so a third argument is ignored.
    if (auto r = world.bgm_player.play(*channel, arg_flag(args, 1), world.vfs, 1.0f, 0.5); r.is_error())
        LOG_ERROR(kTarget, "audio_play: {}", r.error().to_string());
    return Variant();
}

Result<Variant> audio_stop(World& world, const SyscallArgs& args) {
    const auto channel = arg_index(args, 0, kMaxChannel);
    if (!channel) return Variant();
    world.bgm_player.backend->stop(world.bgm_player.id(*channel), arg_fade(args, 1));
    return Variant();
}

Result<Variant> audio_state(World& world, const SyscallArgs& args) {
    const auto channel = arg_index(args, 0, kMaxChannel);
    if (!channel) return Variant();
    // A valid channel gives a boolean. Nil is kept for a bad channel, so a script can tell the two
    // apart.
    return Variant::from_bool(world.bgm_player.backend->is_playing(world.bgm_player.id(*channel)));
}

Result<Variant> audio_type(World& world, const SyscallArgs& args) {
    return set_slot_type(world.bgm_player, args, kMaxChannel);
}

Result<Variant> audio_vol(World& world, const SyscallArgs& args) {
    // Both limits are the same, so the two-argument form reaches every channel and differs only in
    // having no fade.
    return set_slot_volume(world.bgm_player, args, kMaxChannel, kMaxChannel);
}

// Stands after the handlers because they have no earlier declaration. AudioLoad and AudioLoad2
// share one function, and the size must match the number of rows.
constexpr std::array<SyscallEntry, 15> kEntries = {{
    {"SoundLoad", sound_load},
    {"SoundPlay", sound_play},
    {"SoundStop", sound_stop},
    {"SoundVol", sound_vol},
    {"SoundPan", sound_pan},
    {"SoundType", sound_type},
    {"SoundTypeVol", sound_type_vol},
    {"SoundMasterVol", sound_master_vol},
    {"AudioLoad", audio_load},
    {"AudioLoad2", audio_load},
    {"AudioPlay", audio_play},
    {"AudioStop", audio_stop},
    {"AudioState", audio_state},
    {"AudioType", audio_type},
    {"AudioVol", audio_vol},
}};

}  // namespace

// The span views a table with static lifetime, so callers may keep it.
std::span<const SyscallEntry> sound_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls

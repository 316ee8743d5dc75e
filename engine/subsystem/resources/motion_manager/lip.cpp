/*
 * Animates mouths by switching a prim's `graph_id` through four frames while its sound channel
 * plays. An entry is set up first, then switched to running by lip_sync, and only then does the
 * per-frame update move it. The table of entries is never grown here; freed entries are used
 * again.
 */
#include "engine/subsystem/resources/motion_manager/lip.h"

#include <algorithm>

namespace lumo::subsystem::resources::motion_manager {

namespace {

// Shows frame `index` of the entry on its prim (no write for a prim outside the table).
void show_frame(PrimManager& prims, const LipMotion& lip, size_t index) {
    if (!prim_id_valid(lip.prim_id)) return;
    // The modulo keeps a stray index within the four frames.
    prims.borrow_mut(lip.prim_id)->graph_id = static_cast<int16_t>(static_cast<uint16_t>(lip.frames[index % 4].graph));
}

// Leaves `state` alone, so a running entry can speak again later.
void close_mouth(PrimManager& prims, LipMotion& lip) {
    lip.frame = 0;
    lip.speaking = false;
    lip.elapsed = 0;
    show_frame(prims, lip, 0);
}

}  // namespace

void set_lip(LipMotions& lips, int32_t prim_id, int32_t channel, LipFrame a, LipFrame b, std::optional<LipFrame> c) {
    LipMotion* target = nullptr;
    for (auto& lip : lips) {
        if (lip.prim_id == prim_id) {
            target = &lip;
            break;
        }
    }
    if (target == nullptr) {
        // Reached only if the prim has no entry yet, so setting it up again reuses its own and
        // does not take a second.
        for (auto& lip : lips) {
            if (lip.prim_id < 0 || lip.state == kLipFree) {
                target = &lip;
                break;
            }
        }
    }
    // With no entry to take, the request is dropped silently.
    if (target == nullptr) return;
    // The cycle is a, b, c, b; without c it becomes a, b, a, b.
    target->frames = {a, b, c.value_or(a), b};
    target->channel = channel;
    target->elapsed = 0;
    target->prim_id = static_cast<int16_t>(prim_id);
    target->state = kLipSetUp;
    target->frame = 0;
    target->speaking = false;
}

// Resets the entry only; the prim keeps the graph it shows.
void clear_lip(LipMotions& lips, int32_t prim_id) {
    for (auto& lip : lips) {
        if (lip.prim_id == prim_id) lip = LipMotion{};
    }
}

void lip_sync(LipMotions& lips, PrimManager& prims, int32_t prim_id, bool on) {
    for (auto& lip : lips) {
        if (lip.prim_id != prim_id || lip.state == kLipFree) continue;
        if (on) {
            lip.state = kLipRunning;
        } else {
            // Only a running entry may have changed the prim, so switching off one merely set up
            // writes nothing.
            if (lip.state == kLipRunning) show_frame(prims, lip, 0);
            lip.state = kLipSetUp;
        }
        lip.frame = 0;
        lip.speaking = false;
        lip.elapsed = 0;
        return;
    }
}

void update_lips(LipMotions& lips, PrimManager& prims, int64_t delta_ms, std::span<const bool> playing) {
    if (delta_ms == 0) return;
    // Skipping closes the mouths, also of entries only set up, but running ones stay running.
    if (delta_ms < 0) {
        for (auto& lip : lips) {
            if (lip.prim_id >= 0 && lip.state != kLipFree) close_mouth(prims, lip);
        }
        return;
    }
    const uint32_t delta = delta_ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(delta_ms);
    for (auto& lip : lips) {
        if (lip.prim_id < 0 || lip.state != kLipRunning) continue;
        // A channel outside `playing` counts as silent.
        const bool channel_playing =
            lip.channel >= 0 && static_cast<size_t>(lip.channel) < playing.size() && playing[lip.channel];
        if (!channel_playing) {
            // The `speaking` test limits the write to the moment the sound stops.
            if (lip.speaking) close_mouth(prims, lip);
            continue;
        }
        if (!lip.speaking) {
            lip.speaking = true;
            lip.frame = 0;
            lip.elapsed = 0;
            show_frame(prims, lip, 0);
        }
        lip.elapsed = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lip.elapsed} + delta, 0xFFFFFFFFull));
        lip.frame %= 4;  // a restored frame index beyond the four frames starts over
        // Frames of 100 and 80 ms, elapsed 90 and delta 100: 190 - 100 - 80 leaves 10 ms in frame
        // 2, if the cap allows two advances. Time left at the cap stays in `elapsed` for the next
        // update.
        for (uint32_t i = 0; i < kLipMaxAdvancesPerFrame; ++i) {
            // Counting at least 1 ms makes each advance use up time.
            const uint32_t d = static_cast<uint32_t>(std::max<int32_t>(lip.frames[lip.frame].duration, 1));
            if (lip.elapsed < d) break;
            lip.elapsed -= d;
            lip.frame = static_cast<uint8_t>((lip.frame + 1) % 4);
            show_frame(prims, lip, lip.frame);
        }
    }
}

}  // namespace lumo::subsystem::resources::motion_manager

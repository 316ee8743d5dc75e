// Lip sync: four entries, each cycling a prim's graph_id through four mouth images (A, B, C, B) while
// a chosen music channel plays, and closing the mouth (image A) when it stops. LipAnim and LipSync set
// them up; the per-frame scene update advances them with the music channels' playing states.
// Everything here runs under the World lock.
#pragma once

#include "engine/subsystem/resources/prim.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumo::subsystem::resources::motion_manager {

inline constexpr size_t kLipEntries = 4;
// Most mouth frames one update advances; milliseconds beyond them wait for the next frame.
inline constexpr uint32_t kLipMaxAdvancesPerFrame = 8;

// Entry states.
inline constexpr uint8_t kLipFree = 0;
inline constexpr uint8_t kLipSetUp = 1;
inline constexpr uint8_t kLipRunning = 2;

struct LipFrame {
    int32_t graph = 0;     // graph id (written to the prim as its low 16 bits)
    int32_t duration = 0;  // milliseconds
    bool operator==(const LipFrame&) const = default;
};

struct LipMotion {
    std::array<LipFrame, 4> frames{};  // A, B, C, B
    int32_t channel = 0;               // music channel 0..3 that drives the mouth
    uint32_t elapsed = 0;              // milliseconds into the current frame
    int16_t prim_id = kNoPrim;         // -1 = free
    uint8_t state = kLipFree;
    uint8_t frame = 0;                 // current frame 0..3
    bool speaking = false;             // the channel played at the last advance
    bool operator==(const LipMotion&) const = default;
};

// The MotionManager's four entries; a default-constructed array is all free.
using LipMotions = std::array<LipMotion, kLipEntries>;

// Sets up the prim's entry (the first whose prim is this one, whatever its state; else the first free
// one; when all four are busy nothing happens): frames A, B, C (A again without C), B; the channel;
// set up, frame 0, not speaking, elapsed 0. A running entry goes back to set up.
void set_lip(LipMotions& lips, int32_t prim_id, int32_t channel, LipFrame a, LipFrame b, std::optional<LipFrame> c);

// Frees every entry of the prim.
void clear_lip(LipMotions& lips, int32_t prim_id);

// Starts (on) or stops the first set-up or running entry of the prim (none: nothing happens). Stopping
// a running entry shows frame A; both reset the frame, speaking flag and elapsed time.
void lip_sync(LipMotions& lips, PrimManager& prims, int32_t prim_id, bool on);

// The per-frame step, after the music channels reported whether they play (`playing`[n] for channel
// n; a channel beyond the span counts as silent). Delta 0 does nothing; a negative delta (skipping)
// closes every set-up or running mouth (frame A); otherwise running entries on a playing channel
// advance by delta (at most kLipMaxAdvancesPerFrame frames), and those whose channel went silent close
// their mouth. Prim ids outside 0..4095 get no writes.
void update_lips(LipMotions& lips, PrimManager& prims, int64_t delta_ms, std::span<const bool> playing);

}  // namespace lumo::subsystem::resources::motion_manager

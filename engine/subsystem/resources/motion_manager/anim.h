// Sprite animations: a prim's `sprt` (the prim drawn in its place) switched through a list of timed
// steps, once or in a loop. The MotionManager keeps them in a growable array in start order
// (`std::vector<AnimMotion>`); MotionAnim and its siblings set them up and the per-frame scene update
// advances them. Everything here runs under the World lock.
#pragma once

#include "engine/subsystem/resources/prim.h"
#include "engine/utils/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {

enum class AnimMode : uint8_t {
    Loop = 0,
    Once = 1,
};

// "Loop", "Once"; "?" for a value outside the enum.
std::string_view anim_mode_name(AnimMode mode);

// Longest step a script may ask for, in milliseconds.
inline constexpr int32_t kMaxAnimStepMs = 300000;
// Most steps one animation keeps; further steps are ignored (scripts add them one call at a time).
inline constexpr size_t kMaxAnimSteps = 65536;

struct AnimStep {
    int32_t time = 0;  // milliseconds
    int16_t sprt = 0;  // prim shown in the animated prim's place
    bool operator==(const AnimStep&) const = default;
};

struct AnimMotion {
    std::vector<AnimStep> steps;
    uint64_t current = 0;      // index of the current step
    int32_t prim_id = 0;       // the animated prim
    int32_t time_left_ms = 0;  // left in the current step
    AnimMode mode = AnimMode::Loop;
    bool active = false;
    bool operator==(const AnimMotion&) const = default;
};

using AnimMotions = std::vector<AnimMotion>;

// Starts an animation of `prim_id` showing `sprt_id` for `time_ms` (its first step), replacing every
// animation of that prim. Prim id 0xFFFFFFFF does nothing (success). Errors, checked in this order:
// "MotionAnim: invalid prim_id {}" (outside 1..4095), "MotionAnim: invalid sprt prim id {}" (outside
// 1..4095), "MotionAnim: invalid time {}" (outside 1..300000); nothing changes on an error.
VoidResult start_anim(AnimMotions& anims, uint32_t prim_id, uint32_t sprt_id, int32_t time_ms, AnimMode mode);

// Appends a step to the first active animation of the prim (none: nothing happens). The same checks
// and errors as start_anim.
VoidResult add_anim_step(AnimMotions& anims, uint32_t prim_id, uint32_t sprt_id, int32_t time_ms);

// Removes every animation of the prim; the prim's sprt keeps its value.
void stop_anim(AnimMotions& anims, int32_t prim_id);

// Whether an active animation of the prim exists.
bool anim_running(const AnimMotions& anims, int32_t prim_id);

// The per-frame step: advances every active animation with steps by |delta_ms| (skipping does not
// shorten them), skipping animations whose prim or an ancestor is paused, marks each advanced prim
// changed and writes its sprt; a Once animation that passes its last step leaves the last step's sprt
// and is removed (with every other animation of its prim) after the pass. Prim ids outside 0..4095
// are skipped. Delta 0 does nothing.
void update_anims(AnimMotions& anims, PrimManager& prims, int64_t delta_ms);

}  // namespace lumo::subsystem::resources::motion_manager

/*
 * Keeps sprite animations as entries of one vector and plays them by writing the current step's
 * `sprt` into the animated prim. A script call creates an entry with its first step and later
 * calls append more, so the start must come first. The per-frame update then spends the elapsed
 * time on each entry's steps. Finished entries leave the vector only after the whole pass.
 */
#include "engine/subsystem/resources/motion_manager/anim.h"

#include <algorithm>

namespace lumo::subsystem::resources::motion_manager {

namespace {

// The ids arrive unsigned, so a negative script value turns into a huge one and fails the upper
// bound. Passing these ranges is what makes the later casts to int16_t and int32_t lossless.
VoidResult check_anim_args(uint32_t prim_id, uint32_t sprt_id, int32_t time_ms) {
    if (prim_id < 1 || prim_id > 4095) return Error::format("MotionAnim: invalid prim_id {}", prim_id);
    if (sprt_id < 1 || sprt_id > 4095) return Error::format("MotionAnim: invalid sprt prim id {}", sprt_id);
    if (time_ms < 1 || time_ms > kMaxAnimStepMs) return Error::format("MotionAnim: invalid time {}", time_ms);
    return {};
}

// A step's time as the advance uses it: at least 1 ms, so that a step list that did not come through
// start_anim (restored or hand-made) can never stall the advance loop.
int64_t step_time(const AnimStep& step) { return std::max<int64_t>(step.time, 1); }

}  // namespace

std::string_view anim_mode_name(AnimMode mode) {
    switch (mode) {
        case AnimMode::Loop: return "Loop";
        case AnimMode::Once: return "Once";
    }
    return "?";
}

VoidResult start_anim(AnimMotions& anims, uint32_t prim_id, uint32_t sprt_id, int32_t time_ms, AnimMode mode) {
    if (prim_id == 0xFFFFFFFFu) return {};
    TRY(check_anim_args(prim_id, sprt_id, time_ms));
    // Runs only after the checks, so a rejected call leaves the old animation playing. Without it
    // add_anim_step could append to the older entry, as it takes the first active match.
    stop_anim(anims, static_cast<int32_t>(prim_id));
    AnimMotion m;
    m.steps.push_back(AnimStep{time_ms, static_cast<int16_t>(sprt_id)});
    m.current = 0;
    m.prim_id = static_cast<int32_t>(prim_id);
    m.time_left_ms = time_ms;
    m.mode = mode;
    m.active = true;
    anims.push_back(std::move(m));
    return {};
}

VoidResult add_anim_step(AnimMotions& anims, uint32_t prim_id, uint32_t sprt_id, int32_t time_ms) {
    if (prim_id == 0xFFFFFFFFu) return {};
    TRY(check_anim_args(prim_id, sprt_id, time_ms));
    for (auto& m : anims) {
        if (m.active && m.prim_id == static_cast<int32_t>(prim_id)) {
            // A full list drops the step, and the call still reports success.
            if (m.steps.size() < kMaxAnimSteps) m.steps.push_back(AnimStep{time_ms, static_cast<int16_t>(sprt_id)});
            return {};
        }
    }
    return {};
}

void stop_anim(AnimMotions& anims, int32_t prim_id) {
    std::erase_if(anims, [prim_id](const AnimMotion& m) { return m.prim_id == prim_id; });
}

bool anim_running(const AnimMotions& anims, int32_t prim_id) {
    return std::any_of(anims.begin(), anims.end(),
                       [prim_id](const AnimMotion& m) { return m.active && m.prim_id == prim_id; });
}

void update_anims(AnimMotions& anims, PrimManager& prims, int64_t delta_ms) {
    if (delta_ms == 0) return;
    // |delta| in 64 bits: no overflow for any input.
    const int64_t c = delta_ms < 0 ? -(delta_ms + 1) + 1 : delta_ms;
    std::vector<int32_t> finished;
    for (auto& m : anims) {
        // The code below reads steps[0] and steps.back(), so an empty list must not get past here.
        if (!m.active || m.steps.empty()) continue;
        if (!prim_id_valid(m.prim_id)) continue;
        const auto id = static_cast<int16_t>(m.prim_id);
        if (prims.chain_paused(id)) continue;
        prims.borrow_mut(id)->attr |= kPrimAttrChanged;

        const uint64_t count = m.steps.size();
        if (m.current >= count) m.current = 0;  // a step index that no longer exists starts over
        bool done = false;
        // With exactly the remaining time elapsed the step is over: 100 ms left and c = 100 takes
        // the other branch and shows the next step at its full time.
        if (c < m.time_left_ms) {
            m.time_left_ms = static_cast<int32_t>(m.time_left_ms - c);
        } else {
            // Sum of all step times, to cut whole loops short: from step 0 with at least a whole
            // cycle left, a cycle ends exactly where it began.
            int64_t cycle = 0;
            for (const auto& s : m.steps) cycle += step_time(s);
            int64_t r = c;
            int64_t left = std::max<int64_t>(m.time_left_ms, 0);
            while (true) {
                // From here r is the time spent beyond the step just left. Looping steps of 100
                // and 50 ms, 30 ms left in step 0, c = 400: r = 370 enters step 1, r = 320 wraps
                // to step 0, 320 % 150 = 20, and 100 - 20 leaves 80 ms.
                r -= left;
                m.current += 1;
                if (m.current < count) {
                    left = step_time(m.steps[m.current]);
                } else if (m.mode == AnimMode::Once) {
                    done = true;
                    break;
                } else {
                    m.current = 0;
                    if (r >= cycle) r %= cycle;
                    left = step_time(m.steps[0]);
                }
                if (r < left) break;
            }
            if (!done) m.time_left_ms = static_cast<int32_t>(left - r);
        }
        if (done) {
            prims.borrow_mut(id)->sprt = m.steps.back().sprt;
            m.active = false;
            // Erasing here would invalidate the running loop over the vector, so the id is only
            // noted for the removal below.
            finished.push_back(m.prim_id);
        } else {
            prims.borrow_mut(id)->sprt = m.steps[m.current].sprt;
        }
    }
    if (finished.empty()) return;
    std::erase_if(anims, [&finished](const AnimMotion& m) {
        return std::find(finished.begin(), finished.end(), m.prim_id) != finished.end();
    });
}

}  // namespace lumo::subsystem::resources::motion_manager

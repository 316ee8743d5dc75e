/*
 * Steps an animated cursor by at most one frame per call, however long the gap, because each
 * switch restarts the timing from now.
 */
#include "engine/utils/ani.h"

#include "engine/utils/forbidden.h"

namespace lumo::utils {

const AniFrame* AniCursor::current_frame(Clock::time_point now) {
    if (frames.empty()) return nullptr;
    auto elapsed = now > last_switch ? now - last_switch : Clock::duration::zero();
    float due = static_cast<float>(rate) / 60.0f;
    if (std::chrono::duration<float>(elapsed).count() >= due) {
        index = (index + 1) % frames.size();
        last_switch = now;
    }
    // The public index may start out of range.
    if (index >= frames.size()) index = 0;
    return &frames[index];
}

}  // namespace lumo::utils

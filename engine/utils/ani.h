// Frame timing of an animated mouse cursor. Each frame stays for rate / 60 seconds (the rate is in
// jiffies); the frame loop asks for the current frame once per frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace lumo::utils {

// One picture of an animated cursor (RGBA, rows packed).
struct AniFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t hotspot_x = 0;
    int32_t hotspot_y = 0;
    std::vector<uint8_t> rgba;
};

struct AniCursor {
    using Clock = std::chrono::steady_clock;

    std::vector<AniFrame> frames;
    uint32_t rate = 0;  // jiffies (1/60 s) per frame
    Clock::time_point last_switch = Clock::now();
    size_t index = 0;

    // Advances to the next frame (wrapping) when rate / 60 s have passed since the last switch, and
    // returns the current frame; null for a cursor without frames, which never advances.
    const AniFrame* current_frame() { return current_frame(Clock::now()); }
    const AniFrame* current_frame(Clock::time_point now);
};

}  // namespace lumo::utils

// The engine's scene: once per host step, after the VM's tick slice and before rendering, it advances
// the text typing and every animated part of the scene by the frame's elapsed time, in a fixed order.
// While the player skips (Control held, or the frame after ControlPulse) the delta is negative: text
// completes, motions without `reverse` finish at their destination, dissolves finish.
#pragma once

#include "engine/subsystem/scene.h"

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace lumo::audio_player {
struct BgmPlayer;
}

namespace lumo::subsystem {

class World;
namespace resources::text_manager::inline fonts {
struct FontRegistry;
}

// The text manager's per-frame step: advances typing by delta (negative: every typing slot completes
// at once) with the typing value (the first volatile script global), re-rasterises what needs it and
// returns the script threads whose text wait is over. Called with the script-globals mutex held (it
// must not take it again).
using TextFrameUpdate = std::function<std::vector<uint32_t>(World& world, int64_t delta, int32_t typing, bool skip,
                                                            resources::text_manager::FontRegistry& fonts)>;

// The text manager's frame step on the World's scene (text_manager/layout/frame.h): typing, slot refresh and
// the threads whose text waits ended.
std::vector<uint32_t> update_world_text(World& world, int64_t delta, int32_t typing, bool skip,
                                        resources::text_manager::FontRegistry& fonts);

// Frame duration in whole milliseconds: microseconds rounded up (0 only below one microsecond).
uint64_t frame_duration_ms(uint64_t secs, uint32_t nanos);

// Whether each music channel 0..3 is playing, as its audio backend reports it.
std::array<bool, 4> music_playing_states(const audio_player::BgmPlayer& bgm);

// The script canvas size: window size divided by the integer part of the scale factor (clamped to
// 1 .. 2^32 - 1; a factor below 1 or not a number counts as 1).
std::pair<uint32_t, uint32_t> logical_screen_size(const World& world);

class TasmoScene : public Scene {
public:
    TasmoScene();
    explicit TasmoScene(TextFrameUpdate text_update);

    // Once per host step, with the World write-locked (never with the script-globals mutex held), in
    // this order: text typing (threads whose text wait ended get a TextResume request), the control
    // pulse cleared, alpha, move, rotation, scale and z motions, the camera, sprite animations, lip sync
    // fed by the music channels' playing states, parts motions, snow over the logical screen, then the
    // screen dissolve and the load transition.
    void update_after_vm(World& world) override;

    // Whether the frame-duration trace line is written (the VM trace switch, read at construction).
    bool trace_frames = false;

private:
    TextFrameUpdate text_update_;
};

}  // namespace lumo::subsystem

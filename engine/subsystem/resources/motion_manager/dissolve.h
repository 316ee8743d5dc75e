// The two full-screen transitions drawn over the scene:
// - `Dissolve`, the script's screen dissolve: a fade to or from a colour of the colour table, or a fade
//   through a greyscale mask image;
// - `Dissolve2`, the load transition: a fade to colour 1 and back around the load of a saved game.
//
// The MotionManager holds one of each (plus the mask graph and the overlay prim whose rectangle the
// coloured fade-out sets); the per-frame scene update advances them, the renderer draws them from the
// values kept here and the frame loop watches them to tell the VM when a dissolve has ended.
// Everything here runs under the World lock.
#pragma once

#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/prim.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::subsystem::resources::motion_manager {

// 0 none, 1 static (the colour covers the screen), 2..6 a transition in progress.
enum class DissolveType : uint8_t {
    None = 0,
    Static = 1,
    ColoredFadeIn = 2,   // alpha 1 - x, then None
    ColoredFadeOut = 3,  // alpha x, then Static
    MaskFadeIn = 4,      // alpha 1 - x, then None
    MaskFadeInOut = 5,   // alpha 1 - x, then None
    MaskFadeOut = 6,     // alpha x, then None
};

// "None", "Static", "ColoredFadeIn", ...; "?" for a value outside the enum (a restored byte).
std::string_view dissolve_type_name(DissolveType type);

// Longest dissolve a script may ask for, in milliseconds.
inline constexpr uint32_t kMaxDissolveMs = 300000;
// The millisecond value that finishes a dissolve at once (the scene update passes it when skipping).
inline constexpr uint32_t kDissolveFinishNow = 0xFFFFFFFF;

// The script's screen dissolve. Fields in saved order. Its colour (the colour table index of the
// coloured dissolves) is not kept here but just in front of it, beside the MotionManager's overlay prim,
// which also holds the fade-out's rectangle; the functions that set them take both.
struct Dissolve {
    uint32_t duration = 0;       // milliseconds
    uint32_t elapsed = 0;        // milliseconds (saturating)
    float alpha = 0.0f;          // overlay opacity 0..1 the renderer uses
    uint32_t start_counter = 0;  // +1 for every started dissolve (the renderer notices new ones by it)
    DissolveType type = DissolveType::None;

    // Whether the screen is not free: the type is not None (Static counts; DissolveWait uses this).
    bool running() const { return type != DissolveType::None; }

    // Coloured fade-out to colour `color` over the rectangle x, y, w, h: ColoredFadeOut, elapsed 0,
    // alpha 0, counter + 1; the colour goes to `overlay_color_id` and the rectangle to the overlay prim.
    void start_color_out(uint32_t duration_ms, uint32_t color, Prim& overlay, uint32_t& overlay_color_id, int16_t x,
                         int16_t y, int16_t w, int16_t h);
    // Coloured fade-in from the current colour (normally the one that covered the screen):
    // ColoredFadeIn, elapsed 0, alpha 0, counter + 1; the overlay's colour id stays.
    void start_color_in(uint32_t duration_ms);
    // Mask fade: reads `path` through the Vfs (with the image size limit) and decodes it as an 8-bit
    // mask into a new graph, which replaces `mask_graph` with generation = old generation + 1; then
    // MaskFadeInOut (in_out) or MaskFadeIn, elapsed 0, alpha 1, counter + 1. A read or decode failure
    // is returned and nothing changes (dissolve, mask graph and counter stay).
    VoidResult start_mask(uint32_t duration_ms, std::string_view path, bool in_out, GraphBuff& mask_graph,
                          const Vfs& vfs);
    // The same with the file's bytes already read (the Vfs overload reads them, then calls this).
    VoidResult start_mask_from_bytes(uint32_t duration_ms, std::string_view path, std::span<const uint8_t> bytes,
                                     bool in_out, GraphBuff& mask_graph);

    // Advances by `ms` (kDissolveFinishNow finishes at once): None keeps alpha 0, Static alpha 1;
    // others add ms (saturating), set alpha from the progress x = min(1, elapsed / max(duration, 1))
    // and at the end become Static with alpha 1 (ColoredFadeOut) or None with alpha 0.
    // With `trace_motion` it first logs "tick_dissolve: elapsed_ms={}" at info level (lumo::trace).
    void tick(uint32_t ms, bool trace_motion);
    // The same with the process's motion trace switch.
    void tick(uint32_t ms);
};

// The load transition. Modes: 0 off (alpha 0), 1 covered (alpha 1), 2 fading away (alpha 1 - x),
// 3 fading up (alpha x); with `chain`, the end of mode 3 continues with mode 2.
struct Dissolve2 {
    uint32_t color_id = 0;
    uint32_t duration = 1;  // milliseconds; 0 (restored values) counts as 1
    uint32_t elapsed = 0;
    float alpha = 0.0f;
    uint8_t mode = 0;
    bool chain = false;

    // What Load starts: colour 1, 600 ms, elapsed 0, alpha 0, mode 3, chained.
    void start_load_transition();
    // Advances by `ms` (kDissolveFinishNow finishes the current mode at once). An unknown mode
    // becomes 0.
    void advance(uint32_t ms);
};

// Duration of each half of the load transition.
inline constexpr uint32_t kLoadTransitionMs = 600;

// The dissolve step of the per-frame scene update: a negative delta (skipping) finishes both at once,
// a positive one advances both by it (saturated to 32 bits, which also finishes them), zero leaves
// both alone.
void advance_dissolves(Dissolve& dissolve, Dissolve2& dissolve2, int64_t delta_ms);

}  // namespace lumo::subsystem::resources::motion_manager

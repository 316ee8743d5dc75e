/*
 * Runs the two screen transitions as small state machines over elapsed time. A start call sets
 * type, duration and a zero elapsed time; each later advance adds milliseconds, derives alpha from
 * the progress and switches state at the end. The scene update drives both through
 * advance_dissolves, which turns its signed delta into plain milliseconds or the finish-now value.
 * The two share no state, only the arithmetic helpers.
 */
#include "engine/subsystem/resources/motion_manager/dissolve.h"

#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <limits>

namespace lumo::subsystem::resources::motion_manager {

namespace {

// Added in 64 bits and clamped: 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF. A wrapped sum would be small
// and throw a nearly finished fade back to its beginning.
constexpr uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint64_t sum = uint64_t{a} + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// min(1, elapsed / max(duration, 1)) in single precision.
float progress(uint32_t elapsed, uint32_t duration) {
    // A duration of 0 counts as 1, which avoids dividing by zero; elapsed 0 then gives 0 and
    // elapsed 1 gives 1.
    uint32_t d = std::max<uint32_t>(duration, 1);
    return std::min(1.0f, static_cast<float>(elapsed) / static_cast<float>(d));
}

}  // namespace

std::string_view dissolve_type_name(DissolveType type) {
    switch (type) {
        case DissolveType::None: return "None";
        case DissolveType::Static: return "Static";
        case DissolveType::ColoredFadeIn: return "ColoredFadeIn";
        case DissolveType::ColoredFadeOut: return "ColoredFadeOut";
        case DissolveType::MaskFadeIn: return "MaskFadeIn";
        case DissolveType::MaskFadeInOut: return "MaskFadeInOut";
        case DissolveType::MaskFadeOut: return "MaskFadeOut";
    }
    return "?";
}

// The colour and the rectangle are stored outside this struct, so a later fade-in finds them still
// in place.
void Dissolve::start_color_out(uint32_t duration_ms, uint32_t color, Prim& overlay, uint32_t& overlay_color_id,
                               int16_t x, int16_t y, int16_t w, int16_t h) {
    type = DissolveType::ColoredFadeOut;
    duration = duration_ms;
    elapsed = 0;
    alpha = 0.0f;
    start_counter += 1;
    overlay_color_id = color;
    overlay.x = x;
    overlay.y = y;
    overlay.w = w;
    overlay.h = h;
}

// The alpha of 0 lasts until the first tick, which sets 1 - x: 30 of 300 ms gives 0.9.
void Dissolve::start_color_in(uint32_t duration_ms) {
    type = DissolveType::ColoredFadeIn;
    duration = duration_ms;
    elapsed = 0;
    alpha = 0.0f;
    start_counter += 1;
}

VoidResult Dissolve::start_mask_from_bytes(uint32_t duration_ms, std::string_view path, std::span<const uint8_t> bytes,
                                           bool in_out, GraphBuff& mask_graph) {
    // Decoding goes into a local graph, so a failure returns before the mask or a field of the
    // dissolve has changed.
    GraphBuff fresh;
    TRY(load_mask_graph(fresh, path, bytes));
    // Must precede the move, which overwrites the old generation.
    fresh.generation = mask_graph.generation + 1;
    mask_graph = std::move(fresh);
    duration = duration_ms;
    elapsed = 0;
    alpha = 1.0f;
    type = in_out ? DissolveType::MaskFadeInOut : DissolveType::MaskFadeIn;
    start_counter += 1;
    return {};
}

VoidResult Dissolve::start_mask(uint32_t duration_ms, std::string_view path, bool in_out, GraphBuff& mask_graph,
                                const Vfs& vfs) {
    auto bytes = TRY(read_image_file(vfs, path));
    return start_mask_from_bytes(duration_ms, path, bytes, in_out, mask_graph);
}

void Dissolve::tick(uint32_t ms) { tick(ms, trace::config().motion()); }

void Dissolve::tick(uint32_t ms, bool trace_motion) {
    if (trace_motion) LOG_INFO("lumo::trace", "tick_dissolve: elapsed_ms={}", ms);
    switch (type) {
        case DissolveType::None: alpha = 0.0f; return;
        case DissolveType::Static: alpha = 1.0f; return;
        case DissolveType::ColoredFadeIn:
        case DissolveType::MaskFadeIn:
        case DissolveType::MaskFadeInOut:
        case DissolveType::ColoredFadeOut:
        case DissolveType::MaskFadeOut: break;
        default:
            // A byte outside the enum (restored state): nothing to advance.
            return;
    }
    // The finish-now value needs no case of its own: adding it saturates elapsed at the maximum,
    // which no duration exceeds.
    elapsed = saturating_add(elapsed, ms);
    float x = progress(elapsed, duration);
    bool fades_in = type == DissolveType::ColoredFadeIn || type == DissolveType::MaskFadeIn ||
                    type == DissolveType::MaskFadeInOut;
    alpha = fades_in ? 1.0f - x : x;
    if (elapsed >= std::max<uint32_t>(duration, 1)) {
        // Only the coloured fade-out stays on screen. It ends as Static, so running() remains true
        // until another dissolve is started and ends; the other types end as None.
        if (type == DissolveType::ColoredFadeOut) {
            type = DissolveType::Static;
            alpha = 1.0f;
        } else {
            type = DissolveType::None;
            alpha = 0.0f;
        }
    }
}

// Sets up both halves: 600 ms of mode 3, then through `chain` 600 ms of mode 2, ending in mode 0.
void Dissolve2::start_load_transition() {
    color_id = 1;
    duration = kLoadTransitionMs;
    elapsed = 0;
    alpha = 0.0f;
    mode = 3;
    chain = true;
}

void Dissolve2::advance(uint32_t ms) {
    switch (mode) {
        case 0:
            alpha = 0.0f;
            chain = false;
            return;
        case 1:
            alpha = 1.0f;
            chain = false;
            return;
        case 2:
        case 3: break;
        default:
            mode = 0;
            chain = false;
            alpha = 0.0f;
            return;
    }
    // "Finish now" jumps to the end; a duration of 0 counts as 1 there too, so that a skip frame
    // always ends the mode.
    elapsed = ms == kDissolveFinishNow ? std::max<uint32_t>(duration, 1) : saturating_add(elapsed, ms);
    float x = progress(elapsed, duration);
    // Compared in integers, so the end does not depend on the rounding of x.
    bool end = elapsed >= std::max<uint32_t>(duration, 1);
    if (mode == 2) {
        alpha = 1.0f - x;
        if (end) {
            mode = 0;
            chain = false;
            alpha = 0.0f;
        }
        return;
    }
    alpha = x;
    if (end) {
        // Time beyond the end is dropped: elapsed 590 plus 30 ms starts mode 2 at 0, not at 20.
        // Finish-now likewise ends only the current half, so a chained transition needs two such
        // calls to reach mode 0.
        if (chain) {
            mode = 2;
            chain = false;
            elapsed = 0;
        } else {
            mode = 1;
        }
        alpha = 1.0f;
    }
}

void advance_dissolves(Dissolve& dissolve, Dissolve2& dissolve2, int64_t delta_ms) {
    if (delta_ms < 0) {
        dissolve.tick(kDissolveFinishNow);
        dissolve2.advance(kDissolveFinishNow);
    } else if (delta_ms > 0) {
        // The delta is positive here, so the unsigned cast keeps its value; 4294967296 ms or more
        // becomes finish-now.
        uint32_t ms = static_cast<uint64_t>(delta_ms) > 0xFFFFFFFFull ? kDissolveFinishNow
                                                                       : static_cast<uint32_t>(delta_ms);
        dissolve.tick(ms);
        dissolve2.advance(ms);
    }
}

}  // namespace lumo::subsystem::resources::motion_manager

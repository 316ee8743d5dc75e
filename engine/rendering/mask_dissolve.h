// The picture of a mask dissolve: the mask graph's alpha bytes turned into per-pixel opacity
// through a 256-entry table that depends on the dissolve's alpha, laid over the screen as it was when
// the dissolve began (mask fade-in, mask fade-in-out) or over black (mask fade-out).
//
// The table follows the dissolve's own alpha (1 - progress for the fade-ins, the progress for the
// fade-out), the opacity of what lies over the new scene: a fade-in starts with the old screen whole
// and wipes it away as it runs, the lowest mask values first; a fade-out covers the scene with black,
// the highest mask values first.
//
// `MaskDissolve` keeps the CPU side across frames: the base image is rebuilt only when the mask
// graph, its generation or the snapshot changes, the table is re-applied only when its code
// changes, and `version` moves whenever the image does, so the renderer re-uploads only then.
//
// A fade-in's image is the screen capture itself: its pixels move out of the snapshot into the image
// (only the alpha bytes are rewritten), so one copy of the screen is held while the dissolve runs; the
// mask's values stay at the mask's own size, reached through a row and a column index table.
// When the quad stops being drawn before the dissolve ends, or the image is rebuilt, they go back
// into the snapshot they came from.
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/prim_content.h"
#include "engine/subsystem/resources/motion_manager/dissolve.h"
#include "engine/utils/page_buffer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::rendering {

inline constexpr uint8_t DISSOLVE_MASK_FADE_IN = 4;
inline constexpr uint8_t DISSOLVE_MASK_FADE_IN_OUT = 5;
inline constexpr uint8_t DISSOLVE_MASK_FADE_OUT = 6;

constexpr bool is_mask_dissolve(uint8_t type) { return type >= DISSOLVE_MASK_FADE_IN && type <= DISSOLVE_MASK_FADE_OUT; }

// The renderer's view of the script's dissolve: its type, alpha, start counter as serial, and the mask
// graph.
DissolveView dissolve_view(const subsystem::resources::motion_manager::Dissolve& dissolve, const GraphBuff& mask);

// The screen captured when a mask fade-in began: RGBA8 bytes (rows tight, top row first) for the CPU
// image of `MaskDissolve`, or a copy of the render target on the GPU (`screen`, `rgba` empty) that the
// renderer draws the dissolve from without a CPU image.
struct DissolveSnapshot {
    uint32_t serial = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    utils::PageBytes rgba;
    std::optional<lumo_render::RenderTarget> screen;
};

// Table code of a mask dissolve at alpha a (clamped to 0..1, NaN as 0): fade-in trunc((1 - a) · 255) |
// 0x8000 (a hard threshold); fade-in-out and fade-out trunc(a · 510 + 0.5) (a ramp).
uint16_t mask_threshold_code(uint8_t type, float alpha);
// The table of a code: threshold codes give 255 for mask values at or above the low byte, else 0;
// ramp codes give clamp(i + code - 255, 0, 255).
std::array<uint8_t, 256> mask_threshold_table(uint16_t code);

class MaskDissolve {
public:
    // One frame. Returns true when a mask quad is to be drawn this frame (image() holds its pixels).
    // `snapshot` is the stored screen capture, if any; while the image is built from it, its `rgba`
    // is empty (the image holds the pixels). Clears everything when there is nothing to draw.
    bool update(const DissolveView& dissolve, DissolveSnapshot* snapshot);
    // Forgets the built image and frees its memory (the next update rebuilds).
    void clear();

    bool has_image() const { return image_.has_value(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // RGBA8 pixels of width() × height().
    const utils::PageBytes& image() const { return *image_; }
    // Raised every time the table is applied to the image.
    uint64_t version() const { return version_; }
    uint16_t threshold_code() const { return code_; }
    bool uses_snapshot() const { return uses_snapshot_; }
    // Bytes held for the mask's values and their index tables.
    size_t held_mask_bytes() const {
        return alpha_.capacity() + (row_index_.capacity() + column_index_.capacity()) * sizeof(uint32_t);
    }

private:
    bool rebuild(const GraphBuff& mask, DissolveSnapshot* snapshot);
    // Moves the image back into the snapshot it was taken from (when that is `snapshot`).
    void give_back(DissolveSnapshot* snapshot);
    // give_back, then clear.
    void drop(DissolveSnapshot* snapshot);

    std::optional<utils::PageBytes> image_;
    uint32_t width_ = 0, height_ = 0;
    // The mask's alpha bytes at the mask's own size, and for each row and column of the image the
    // index of the mask byte it shows (the row's as an offset into alpha_).
    std::vector<uint8_t> alpha_;
    std::vector<uint32_t> row_index_, column_index_;
    std::optional<std::string> source_path_;
    uint64_t generation_ = 0;
    bool uses_snapshot_ = false;
    uint32_t snapshot_serial_ = 0;
    uint16_t code_ = 0;
    uint64_t version_ = 0;
};

}  // namespace lumo::rendering

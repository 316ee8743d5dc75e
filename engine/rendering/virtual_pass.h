// The virtual pass: the prim tree's batches and the colour fades drawn into the render target, again
// only where the picture can have changed since the last frame drawn into the same target.
//
// Each draw of a frame is kept as a record (source texture and the version of its content, blend,
// the six vertices, or the colour of a full-target fill). The next frame compares its records with
// the last frame's, index by index: the damage is the union of the bounds, old and new, of every
// record that differs or has no counterpart. A pixel outside the damage is touched by the same draws
// in the same order in both frames, so it keeps its value; inside the damage (a scissor) the pass
// starts again from opaque black and draws every record whose bounds meet it. No damage: no pass.
// A record whose content cannot be known from the record (the previous frame's picture), a new
// target or a frame after a failed submission draw the whole target.
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/pipelines.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::rendering {

class GpuPrimRenderer;

// A rectangle of target pixels, row 0 at the top.
struct PixelRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const PixelRect&) const = default;
};

// The smallest rectangle holding both (an empty one adds nothing).
PixelRect unite(const PixelRect& a, const PixelRect& b);
bool intersects(const PixelRect& a, const PixelRect& b);

// One draw of the virtual pass.
struct DrawRecord {
    enum class Kind : uint8_t { Batch, Fill };
    Kind kind = Kind::Batch;
    size_t batch = 0;               // Batch: index into the renderer's batches
    const void* source = nullptr;   // Batch: the bind group drawn with
    uint64_t version = 0;           // Batch: the version of the texture's content
    bool volatile_content = false;  // Batch: the texture's content is not known from the record
    SpriteBlend blend = SpriteBlend::Alpha;
    std::array<SpriteVertex, 6> vertices{};  // Batch, in canvas coordinates
    std::array<float, 4> color{};            // Fill (over the whole target)

    // The same pixels drawn: everything but the batch index, compared bit for bit.
    bool same_draw(const DrawRecord& other) const;
    // The target pixels the draw may touch: the vertices' box scaled to the target and widened by
    // a pixel each way, clamped (the whole target for a fill or a box that is not finite).
    PixelRect bounds(uint32_t logical_width, uint32_t logical_height, uint32_t physical_width, uint32_t physical_height) const;
};

// Which target a frame is drawn into: its texture and its sizes.
struct TargetKey {
    const void* texture = nullptr;
    uint32_t logical_width = 0, logical_height = 0, physical_width = 0, physical_height = 0;
    bool operator==(const TargetKey&) const = default;
    static TargetKey of(const lumo_render::RenderTarget& target);
};

// The damage of a frame against the last one drawn into the same target.
class FrameDamage {
public:
    // The rectangle to draw again for `records` drawn into `target` (the whole target when the last
    // frame went into another one or nothing is known); the records wait for commit.
    PixelRect update(const TargetKey& target, std::vector<DrawRecord> records);
    // The waiting records were drawn (the frame was submitted).
    void commit();
    // Nothing is known of the target any more: the next frame draws it whole.
    void forget();

private:
    struct Frame {
        TargetKey target;
        std::vector<DrawRecord> records;
    };
    std::optional<Frame> last_, pending_;
};

class VirtualPass {
public:
    // Records the frame's pass into `encoder`: the batches before the renderer's overlay start, the
    // dissolve fill and the fade fill (over `fill_quad`, the whole canvas), then the overlay
    // batches. Returns the rectangle drawn (empty: no pass was recorded, the target keeps its picture).
    PixelRect record(GpuContext& gpu, gpu::CommandEncoder& encoder, const GpuPrimRenderer& prims,
                     const lumo_render::RenderTarget& target, const Mesh& fill_quad,
                     const std::optional<std::array<float, 4>>& dissolve_fill, const std::optional<std::array<float, 4>>& fade_fill);
    // After the frame's submission: whether it was submitted (false: the whole target next frame).
    void submitted(bool ok);

    // False: every frame clears and draws the whole target (the reference the damage is tested
    // against); true by default.
    void set_incremental(bool incremental);
    bool incremental() const { return incremental_; }

private:
    FrameDamage damage_;
    bool incremental_ = true;
};

}  // namespace lumo::rendering

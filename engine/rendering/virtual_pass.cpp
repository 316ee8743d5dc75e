/*
 * Redraws just the area of a render target that changed since the last successful frame.
 * VirtualPass::record lists the batches and fills as DrawRecords, and FrameDamage compares that
 * list with the committed one to get a damage rectangle. The pass then either clears and draws
 * everything, or keeps the old pixels and redraws inside a scissor. Each record call needs a
 * matching submitted call: success makes the new list the baseline, failure discards both lists so
 * that the next frame is drawn in full.
 */
#include "engine/rendering/virtual_pass.h"

#include "engine/rendering/gpu_prim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::rendering {

namespace {

// Must equal the clear colour used in record, or a partial redraw would start from a different
// background than a full one.
constexpr std::array<float, 4> OPAQUE_BLACK = {0.0f, 0.0f, 0.0f, 1.0f};

// [lo, hi) of one axis in target pixels, widened by a pixel each way and clamped to [0, side).
std::pair<uint32_t, uint32_t> pixel_span(float lo, float hi, double scale, uint32_t side) {
    // Example: 10.25 to 20.5 at scale 2 becomes 20 - 1 = 19 to 41 + 1 = 42. The clamp comes before
    // the cast because converting a negative double to unsigned is undefined.
    const double a = std::floor(static_cast<double>(lo) * scale) - 1.0;
    const double b = std::ceil(static_cast<double>(hi) * scale) + 1.0;
    const double s = static_cast<double>(side);
    return {static_cast<uint32_t>(std::clamp(a, 0.0, s)), static_cast<uint32_t>(std::clamp(b, 0.0, s))};
}

}  // namespace

// An empty rectangle is neutral, so its coordinates never stretch the box. Otherwise the result is
// the smallest box around both, including any gap between them.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const uint32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Edges are half-open: a rectangle ending at x 10 does not intersect one starting at x 10.
bool intersects(const PixelRect& a, const PixelRect& b) {
    return !a.empty() && !b.empty() && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// Floats are compared bit for bit, so the slightest vertex change counts as a new draw. Volatile
// content never matches, not even itself, because its pixels may differ under the same source and
// version. The batch index is left out since it does not affect the picture.
bool DrawRecord::same_draw(const DrawRecord& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::Fill) return std::memcmp(color.data(), other.color.data(), sizeof color) == 0;
    return source == other.source && version == other.version && !volatile_content && !other.volatile_content &&
           blend == other.blend && std::memcmp(vertices.data(), other.vertices.data(), sizeof vertices) == 0;
}

PixelRect DrawRecord::bounds(uint32_t logical_width, uint32_t logical_height, uint32_t physical_width,
                             uint32_t physical_height) const {
    const PixelRect whole{0, 0, physical_width, physical_height};
    if (kind == Kind::Fill) return whole;
    float x0 = vertices[0].x, x1 = x0, y0 = vertices[0].y, y1 = y0;
    for (const SpriteVertex& v : vertices) {
        // A box cannot be trusted with NaN or infinite corners, so the whole target is assumed.
        if (!std::isfinite(v.x) || !std::isfinite(v.y)) return whole;
        x0 = std::min(x0, v.x);
        x1 = std::max(x1, v.x);
        y0 = std::min(y0, v.y);
        y1 = std::max(y1, v.y);
    }
    const double sx = static_cast<double>(physical_width) / std::max<uint32_t>(logical_width, 1);
    const double sy = static_cast<double>(physical_height) / std::max<uint32_t>(logical_height, 1);
    const auto [left, right] = pixel_span(x0, x1, sx, physical_width);
    const auto [top, bottom] = pixel_span(y0, y1, sy, physical_height);
    return {left, top, right - left, bottom - top};
}

// ---------------------------------------------------------------------------------------------

TargetKey TargetKey::of(const lumo_render::RenderTarget& target) {
    // The texture pointer serves as an identity and does not keep the texture alive. The sizes are
    // part of the key so that a resize also forces a full redraw.
    return {target.texture().get(), target.logical_width(), target.logical_height(), target.physical_width(),
            target.physical_height()};
}

PixelRect FrameDamage::update(const TargetKey& target, std::vector<DrawRecord> records) {
    Frame now{target, std::move(records)};
    const PixelRect whole{0, 0, target.physical_width, target.physical_height};
    PixelRect damage;
    // With no baseline, another target or no texture, there are no known old pixels to keep.
    if (!last_ || last_->target != target || target.texture == nullptr) {
        damage = whole;
    } else {
        const auto bounds = [&](const DrawRecord& r) {
            return r.bounds(target.logical_width, target.logical_height, target.physical_width, target.physical_height);
        };
        const size_t n = std::max(last_->records.size(), now.records.size());
        // Records are paired by position, so one inserted early shifts the later ones and usually
        // damages them too. The loop stops once the damage covers the target.
        for (size_t i = 0; i < n && damage != whole; ++i) {
            const DrawRecord* before = i < last_->records.size() ? &last_->records[i] : nullptr;
            const DrawRecord* after = i < now.records.size() ? &now.records[i] : nullptr;
            if (before != nullptr && after != nullptr && before->same_draw(*after)) continue;
            // Both places count: the old one must be erased and the new one painted. At scale 1, a
            // quad moving from x 10..20 to 30..40 damages 9..41.
            if (before != nullptr) damage = unite(damage, bounds(*before));
            if (after != nullptr) damage = unite(damage, bounds(*after));
        }
    }
    // Kept apart from last_ until commit, since the frame has not reached the target yet.
    pending_ = std::move(now);
    return damage;
}

void FrameDamage::commit() {
    // Moving out of an optional leaves it engaged, hence the reset below; without it a second
    // commit would store a moved-from frame.
    if (pending_) last_ = std::move(pending_);
    pending_.reset();
}

void FrameDamage::forget() {
    last_.reset();
    pending_.reset();
}

// ---------------------------------------------------------------------------------------------

PixelRect VirtualPass::record(GpuContext& gpu, gpu::CommandEncoder& encoder, const GpuPrimRenderer& prims,
                              const lumo_render::RenderTarget& target, const Mesh& fill_quad,
                              const std::optional<std::array<float, 4>>& dissolve_fill,
                              const std::optional<std::array<float, 4>>& fade_fill) {
    const auto& batches = prims.batches();
    const auto& vertices = prims.vertices();
    const uint32_t lw = target.logical_width(), lh = target.logical_height();
    const PixelGrid grid{static_cast<float>(target.physical_width()) / static_cast<float>(std::max<uint32_t>(lw, 1)),
                         static_cast<float>(target.physical_height()) / static_cast<float>(std::max<uint32_t>(lh, 1))};
    std::vector<DrawRecord> records;
    records.reserve(batches.size() + 2);
    // Each record's bind group for this frame (null for fills), drawn with below.
    std::vector<const std::shared_ptr<gpu::BindGroup>*> groups;
    groups.reserve(batches.size() + 2);
    // Appends to groups and records together or to neither, because the draw loop uses one index
    // for both.
    const auto add_batch = [&](size_t i) {
        const GpuPrimRenderer::BatchSource source = prims.batch_source(i, grid);
        if (source.group == nullptr) return;  // draws nothing
        groups.push_back(source.group);
        DrawRecord r;
        r.batch = i;
        r.source = source.group->get();
        r.version = source.version;
        r.volatile_content = source.volatile_content;
        r.blend = prims.batch_blend(i);
        const DrawBatch& b = batches[i];
        if (b.end - b.start == r.vertices.size() && b.end <= vertices.size()) {
            std::copy(vertices.begin() + b.start, vertices.begin() + b.end, r.vertices.begin());
        } else {
            // A batch that does not fit the fixed vertex array cannot be compared. NaN corners
            // make its bounds the whole target and the volatile flag forces a full redraw; it is
            // still drawn through its batch index.
            r.volatile_content = true;
            r.vertices.fill(SpriteVertex{NAN, NAN, 0, 0, 0, 0, 0, 0, 0});
        }
        records.push_back(r);
    };
    const auto add_fill = [&](const std::optional<std::array<float, 4>>& color) {
        if (!color) return;
        groups.push_back(nullptr);
        DrawRecord r;
        r.kind = DrawRecord::Kind::Fill;
        r.color = *color;
        records.push_back(r);
    };
    // Paint order is scene batches, dissolve fill, fade fill, then overlay batches, so neither
    // fill covers the overlay. The min guards against an overlay start past the last batch.
    const size_t split = std::min(prims.overlay_batch_start(), batches.size());
    for (size_t i = 0; i < split; ++i) add_batch(i);
    add_fill(dissolve_fill);
    add_fill(fade_fill);
    for (size_t i = split; i < batches.size(); ++i) add_batch(i);
    const bool any_volatile = std::any_of(records.begin(), records.end(), [](const DrawRecord& r) { return r.volatile_content; });

    const PixelRect whole{0, 0, target.physical_width(), target.physical_height()};
    // Runs even when its result is overridden below, so the baseline is current if incremental
    // drawing is switched on later. The records are copied because the draw loop still needs them.
    PixelRect damage = damage_.update(TargetKey::of(target), records);
    if (!incremental_ || any_volatile) damage = whole;
    // Nothing changed, so no pass is begun and the target keeps its picture.
    if (damage.empty()) return damage;

    const bool partial = damage != whole;
    gpu::RenderPassDescriptor desc;
    desc.label = "lumo virtual pass";
    // Load preserves the pixels outside the damage; a full redraw has none to preserve and clears.
    desc.color_attachments.push_back(
        {target.view(), partial ? gpu::LoadOp::Load : gpu::LoadOp::Clear, {0, 0, 0, 1}, gpu::StoreOp::Store});
    auto pass = encoder.begin_render_pass(desc);
    const auto projection = canvas_projection(lw, lh);
    if (partial) {
        // Inside the damage the picture starts again from the clear colour.
        pass.set_scissor_rect(damage.x, damage.y, damage.width, damage.height);
        gpu.pipelines.fill.draw(pass, fill_quad, projection, OPAQUE_BLACK);
    }
    for (size_t k = 0; k < records.size(); ++k) {
        const DrawRecord& r = records[k];
        // Every record touching the damage is redrawn, changed or not, because the black fill has
        // erased it there.
        if (partial && !intersects(r.bounds(lw, lh, whole.width, whole.height), damage)) continue;
        if (r.kind == DrawRecord::Kind::Fill) {
            gpu.pipelines.fill.draw(pass, fill_quad, projection, r.color);
        } else {
            prims.draw_with(pass, gpu.pipelines.sprite, projection, r.batch, *groups[k], r.blend);
        }
    }
    pass.end();
    return damage;
}

void VirtualPass::submitted(bool ok) {
    if (ok) {
        damage_.commit();
    } else {
        // After a failure the target's content is unknown, so no baseline may survive.
        damage_.forget();
    }
}

void VirtualPass::set_incremental(bool incremental) { incremental_ = incremental; }

}  // namespace lumo::rendering

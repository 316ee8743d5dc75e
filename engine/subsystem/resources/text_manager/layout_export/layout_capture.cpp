/*
 * Turns the scene's text prims into a snapshot of text blocks with canvas rectangles.
 * capture_text_layout reads the camera once, walks the prims from the fixed root and then from a
 * differing custom root, and hands each visit to collect_prim. That drops prims with nothing to
 * show, finds where the drawn quad starts within the slot's layout, and maps the shown clusters
 * through the prim's transform. The resulting text and rectangles go to collect_block, which
 * updates the snapshot's block list.
 */
#include "engine/subsystem/resources/text_manager/layout_export/layout_capture.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout_export {

namespace {

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Camera {
    float x = 0, y = 0, z = 0;
};

// The block of one text prim (walked prim `visit.id`, drawn as `visit.draw_id`), when it shows text.
void collect_prim(const motion_manager::MotionManager& mm, const PrimVisit& visit, float cw, float ch,
                  const Camera& cam, std::vector<TextLayoutBlock>& blocks) {
    const Prim& walked = mm.prims.get(visit.id);
    const Prim& d = mm.prims.get(visit.draw_id);
    // Visibility comes from the walked prim, while type, text and attributes come from the drawn
    // one. Alpha 2 gives about 0.008 and is skipped; alpha 3 gives about 0.012 and passes.
    if (!(static_cast<float>(walked.alpha) / 255.0f > 0.01f)) return;
    if (d.type != PrimTypeText || d.text_index < 0 || d.text_index >= static_cast<int16_t>(kTextSlotCount)) return;
    const auto k = static_cast<uint32_t>(d.text_index);
    const size_t g = kTextGraphBase + k;
    if (g >= mm.graphs.size() || k >= mm.text_manager.slots.size()) return;
    const TextSlot& slot = mm.text_manager.slots[k];
    if (!slot.active || slot.layout_clusters.empty()) return;
    // Typing has not revealed anything yet. A slot whose total is 0 still passes, since it has no
    // units to wait for.
    if (slot.visible_units == 0 && slot.total_units != 0) return;
    const GraphBuff& graph = mm.graphs[g];

    uint32_t tw = 0, th = 0;
    if (graph.image) {
        tw = graph.image->width;
        th = graph.image->height;
    } else if (graph.evicted) {
        tw = graph.hit_mask_width;
        th = graph.hit_mask_height;
    } else {
        return;
    }
    const bool windowed = (d.attr & kPrimAttrSourceWindow) != 0;
    std::optional<RectF> window;
    if (windowed) window = RectF{static_cast<float>(d.u), static_cast<float>(d.v), static_cast<float>(d.w),
                                 static_cast<float>(d.h)};
    const auto placement = graph.draw_rect(tw, th, window);
    // A zero source width would make the scale below 0, and the start offsets divide by it.
    if (!placement || placement->src.w <= 0.0f) return;
    const RectF& dest = placement->dest;
    // Box units per texel, and where the drawn quad starts in the slot's box.
    const float scale = placement->src.w / placement->dest.w;
    const float start_x = static_cast<float>(graph.origin_x) / scale + placement->src.x / scale;
    const float start_y = static_cast<float>(graph.origin_y) / scale + placement->src.y / scale;
    const bool own_origin = (d.attr & kPrimAttrOwnOrigin) != 0;
    const float ox = own_origin ? d.op.x : graph.origin_x, oy = own_origin ? d.op.y : graph.origin_y;
    // The position comes from the walked prim and its accumulated offsets. Adding dest.x and
    // dest.y makes local (0, 0) the quad's top-left corner, which is why start_x and start_y are
    // subtracted from each cluster.
    const utils::Mat4 m =
        node_transform(cw, ch, d, cam.x, cam.y, cam.z, static_cast<float>(visit.acc_x), static_cast<float>(visit.acc_y),
                       walked.x, walked.y, graph.offset_x + dest.x, graph.offset_y + dest.y, ox, oy);

    const bool typing = slot.visible_units < slot.total_units;
    std::string text;
    std::vector<TextLayoutRect> rects;
    std::optional<float> last_y;
    for (const TextLayoutCluster& c : slot.layout_clusters) {
        // Stops at the first cluster not yet typed, so this relies on clusters being in ascending
        // start order.
        if (typing && c.start >= slot.visible_units) break;
        // A vertical jump above 2 counts as a new line. Words split there get a space, so "end"
        // and "of" become "end of"; the space belongs to no cluster, and "of" starts at byte 4.
        if (last_y && std::fabs(c.y - *last_y) > 2.0f && !text.empty() && !c.text.empty() && ascii_alnum(text.back()) &&
            ascii_alnum(c.text.front()))
            text.push_back(' ');
        last_y = c.y;
        const auto s = static_cast<uint32_t>(text.size());
        text += c.text;
        const auto e = static_cast<uint32_t>(text.size());
        if (c.text.empty()) continue;
        const RectF local{c.x - start_x, c.y - start_y, c.w, c.h};
        // A cluster wholly outside the source window loses its rectangle but its text stays, so
        // the byte offsets of later clusters still match.
        if (windowed && (local.x + local.w <= 0.0f || local.y + local.h <= 0.0f || local.x >= dest.w ||
                         local.y >= dest.h))
            continue;
        const RectF r = map_rect_bounds(m, local);
        rects.push_back({s, e, r.x, r.y, r.w, r.h});
    }
    if (rects.empty()) return;
    // Slot 0 is always dialogue. Another slot counts as a speaker label only when its box is below
    // both limits, such as 360 by 64.
    const bool label = k != 0 && slot.box_w < 361 && slot.box_h < 65;
    collect_block(blocks, fmt::format("slot-{}-p{}", k, visit.draw_id), label ? LayoutRole::Speaker : LayoutRole::Dialogue,
                  slot.rtl ? WritingMode::Rtl : WritingMode::Ltr, text, std::move(rects));
}

}  // namespace

TextLayoutSnapshot capture_text_layout(const motion_manager::MotionManager& mm, uint32_t canvas_width,
                                       uint32_t canvas_height) {
    TextLayoutSnapshot snap;
    snap.canvas_width = canvas_width;
    snap.canvas_height = canvas_height;
    const Camera cam{static_cast<float>(mm.v3d.current.x), static_cast<float>(mm.v3d.current.y),
                     static_cast<float>(mm.v3d.current.z)};
    const auto cw = static_cast<float>(canvas_width), ch = static_cast<float>(canvas_height);
    auto walk = [&](int16_t root) {
        walk_prims(mm.prims, root, [&](const PrimVisit& v) {
            collect_prim(mm, v, cw, ch, cam, snap.blocks);
            return WalkAction::Continue;
        });
    };
    walk(kPrimRoot);
    // The comparison avoids a second walk of the same tree.
    if (mm.prims.custom_root != kPrimRoot) walk(mm.prims.custom_root);
    return snap;
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout_export

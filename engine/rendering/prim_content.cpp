/*
 * Turns one visible prim into quads and hands them to a ContentSink. emit_prim_content packs its
 * arguments into a Ctx and picks an emitter by Q's type. The graph-based emitters check the graph
 * index, report the graph to the HUD, ask the sink for a texture and then for its size, and push
 * quads with UVs measured against that size. Bad indices and empty sizes produce no quad instead
 * of an error.
 */
#include "engine/rendering/prim_content.h"

#include <algorithm>
#include <cmath>

namespace lumo::rendering {

using utils::Mat4;
using utils::mat4_translation;
using subsystem::resources::kPrimAttrOwnOrigin;
using subsystem::resources::kPrimAttrSourceWindow;
using subsystem::resources::PrimType;
using subsystem::resources::RectF;
using subsystem::resources::motion_manager::SnowParams;
using subsystem::resources::motion_manager::SnowSystem;

Mat4 prim_transform(float canvas_width, float canvas_height, const Prim& q, float camera_x, float camera_y, float parent_x,
                    float parent_y, float prim_x, float prim_y, float offset_x, float offset_y, float origin_x,
                    float origin_y, float camera_z) {
    // One definition of the per-prim transform: the prim module's, which the layout walk and the hit
    // queries use too.
    return subsystem::resources::node_transform(canvas_width, canvas_height, q, camera_x, camera_y, camera_z, parent_x,
                                                parent_y, prim_x, prim_y, offset_x, offset_y, origin_x, origin_y);
}

// Example: with period_min 100, period_max 500 and colours 0 and 255, a depth of 300 gives 0 + 200
// · 255 / 400 = 127.5. The result is not clamped here; emit_snow does that.
float snow_depth_alpha(const SnowParams& params, float z) {
    float d0 = static_cast<float>(params.period_min), d1 = static_cast<float>(params.period_max);
    float d2 = static_cast<float>(params.period_mid);
    float a0 = static_cast<float>(params.color[0]), a1 = static_cast<float>(params.color[1]);
    float a2 = static_cast<float>(params.color[2]);
    // When period_max does not exceed period_min the first segment is empty: a0 then holds at
    // every depth, and the division below never sees zero.
    if (z <= d0 || d1 <= d0) return a0;
    if (z <= d1) return a0 + (z - d0) * (a1 - a0) / (d1 - d0);
    // A period_mid at or before period_max drops this segment, so the opacity steps straight from
    // a1 to a2 just past d1.
    if (d2 > d1 && z <= d2) return a1 + (z - d1) * (a2 - a1) / (d2 - d1);
    return a2;
}

namespace {

constexpr std::array<float, 4> white(float a) { return {1.0f, 1.0f, 1.0f, a}; }

// Arguments shared by the emitters for one call. It holds references, so it must not outlive
// emit_prim_content.
struct Ctx {
    const PrimScene& scene;
    float cw, ch;
    int16_t p_id;
    const Prim& p;
    const Prim& q;
    float px, py, a;
    ContentSink& sink;

    Mat4 transform(float off_x, float off_y, float origin_x, float origin_y) const {
        return prim_transform(cw, ch, q, scene.camera_x, scene.camera_y, px, py, p.x, p.y, off_x, off_y, origin_x,
                              origin_y, scene.camera_z);
    }
    uint8_t blend() const { return q.blend ? 1 : 0; }
};

void emit_tile(const Ctx& c) {
    if (c.q.w < 1 || c.q.h < 1 || c.scene.colors == nullptr) return;
    // The low byte is red and the high byte alpha: 0x80FF0000 gives blue 1 and alpha 128 / 255,
    // about 0.5, which is then multiplied by the prim's alpha.
    uint32_t rgba = c.scene.colors->color(c.q.tile);
    std::array<float, 4> color{static_cast<float>(rgba & 0xff) / 255.0f, static_cast<float>((rgba >> 8) & 0xff) / 255.0f,
                               static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
                               static_cast<float>(rgba >> 24) / 255.0f * c.a};
    // A plain translation, unlike the sprites: Q's scale and rotation and the camera have no
    // effect on a tile.
    Mat4 m = mat4_translation(c.px + c.p.x, c.py + c.p.y);
    c.sink.push_quad(m, color, QuadKind::White, 0, c.blend(), c.q.w, c.q.h, 0.5f, 0.5f, 0.5f, 0.5f);
}

void emit_prev_frame(const Ctx& c) {
    bool own = (c.q.attr & kPrimAttrSourceWindow) != 0;
    float w = own ? c.q.w : c.cw, h = own ? c.q.h : c.ch;
    // The negated comparisons also reject NaN, and a fully transparent prim leaves before it can
    // request the previous frame.
    if (!(w > 0.0f) || !(h > 0.0f) || !(c.a > 0.0f)) return;
    bool own_origin = (c.q.attr & kPrimAttrOwnOrigin) != 0;
    float ox = own_origin ? c.q.op.x : 0.0f, oy = own_origin ? c.q.op.y : 0.0f;
    c.sink.push_quad(c.transform(0.0f, 0.0f, ox, oy), white(c.a), QuadKind::PrevFrame, 0, c.blend(), w, h, 0.0f, 0.0f,
                     1.0f, 1.0f);
    c.sink.want_prev_frame();
}

void emit_graph_sprite(const Ctx& c, uint16_t g) {
    if (g >= c.scene.graphs.size()) return;
    const GraphBuff& graph = c.scene.graphs[g];
    // Recorded before the texture is requested, so the HUD also lists graphs that end up drawing
    // nothing.
    c.sink.record_hud_tile(c.p_id, static_cast<int16_t>(g), HudKind::Sprite, graph);
    if (!c.sink.texture_for_graph(g, graph)) return;
    auto [tw, th] = c.sink.graph_size(g, graph);
    if (tw == 0 || th == 0) return;

    // Without a source window the quad takes the graph's own size and starts at texel 0. The
    // 64-bit values keep the window arithmetic below from overflowing.
    int64_t w = graph.width, h = graph.height, sx = 0, sy = 0, clip_x = 0, clip_y = 0;
    if ((c.q.attr & kPrimAttrSourceWindow) != 0) {
        w = c.q.w > 0 ? c.q.w : graph.width;
        h = c.q.h > 0 ? c.q.h : graph.height;
        // The window is measured in the graph's frame, where the texture begins at the graph's
        // offset. A negative start is cut from the size and added to the quad's offset, so the
        // picture stays in place within the window. With offset_x 10, u 4, w 20 and tw 64, rx is
        // -6: clip_x is 6, the width 14 and the quad's offset 16.
        int64_t rx = int64_t{c.q.u} - graph.offset_x, ry = int64_t{c.q.v} - graph.offset_y;
        clip_x = std::max<int64_t>(-rx, 0);
        clip_y = std::max<int64_t>(-ry, 0);
        sx = std::max<int64_t>(rx, 0);
        sy = std::max<int64_t>(ry, 0);
        w = std::min<int64_t>(w - clip_x, int64_t{tw} - sx);
        h = std::min<int64_t>(h - clip_y, int64_t{th} - sy);
    }
    // A window lying wholly beside the texture leaves a zero or negative size here.
    if (w <= 0 || h <= 0) return;
    float ftw = static_cast<float>(tw), fth = static_cast<float>(th);
    float off_x = static_cast<float>(graph.offset_x + clip_x), off_y = static_cast<float>(graph.offset_y + clip_y);
    bool own_origin = (c.q.attr & kPrimAttrOwnOrigin) != 0;
    // The pivot comes from the prim when its attribute asks for it, otherwise from the graph.
    float ox = own_origin ? c.q.op.x : graph.origin_x, oy = own_origin ? c.q.op.y : graph.origin_y;
    c.sink.push_quad(c.transform(off_x, off_y, ox, oy), white(c.a), QuadKind::Graph, g, c.blend(), static_cast<float>(w),
                     static_cast<float>(h), static_cast<float>(sx) / ftw, static_cast<float>(sy) / fth,
                     static_cast<float>(sx + w) / ftw, static_cast<float>(sy + h) / fth);
}

void emit_text(const Ctx& c) {
    int16_t slot = c.q.text_index;
    if (slot < 0 || slot >= static_cast<int32_t>(kTextSlotCount)) return;
    uint16_t g = static_cast<uint16_t>(kTextGraphBase + slot);
    // A valid slot is not enough: the span may hold fewer graphs than the text slots need.
    if (g >= c.scene.graphs.size()) return;
    const GraphBuff& graph = c.scene.graphs[g];
    c.sink.record_hud_tile(c.p_id, static_cast<int16_t>(g), HudKind::Text, graph);
    if (!c.sink.texture_for_graph(g, graph)) return;
    auto [tw, th] = c.sink.graph_size(g, graph);
    if (tw == 0 || th == 0) return;
    std::optional<RectF> window;
    // The window goes to draw_rect as it stands; a zero width or height does not fall back to the
    // graph's size as it does for sprites.
    if ((c.q.attr & kPrimAttrSourceWindow) != 0)
        window = RectF{static_cast<float>(c.q.u), static_cast<float>(c.q.v), static_cast<float>(c.q.w),
                       static_cast<float>(c.q.h)};
    auto placement = graph.draw_rect(tw, th, window);
    if (!placement) return;
    const RectF& d = placement->dest;
    const RectF& s = placement->src;
    float ftw = static_cast<float>(tw), fth = static_cast<float>(th);
    bool own_origin = (c.q.attr & kPrimAttrOwnOrigin) != 0;
    float ox = own_origin ? c.q.op.x : graph.origin_x, oy = own_origin ? c.q.op.y : graph.origin_y;
    Mat4 m = c.transform(graph.offset_x + d.x, graph.offset_y + d.y, ox, oy);
    c.sink.push_quad(m, white(c.a), QuadKind::Graph, g, c.blend(), d.w, d.h, s.x / ftw, s.y / fth, (s.x + s.w) / ftw,
                     (s.y + s.h) / fth);
}

void emit_snow(const Ctx& c) {
    // For a snow prim graph_id selects a snow system; the flake pictures come from that system's
    // own params.graph_id.
    int16_t n = c.q.graph_id;
    if (n < 0 || static_cast<size_t>(n) >= c.scene.snow.size()) return;
    const SnowSystem& sys = c.scene.snow[static_cast<size_t>(n)];
    const SnowParams& params = sys.params;
    // Flakes are drawn one texel smaller than their size, so anything below 2 would have no area.
    if (!sys.running || params.flake_count <= 0 || params.graph_id < 0 || params.flake_w < 2 || params.flake_h < 2) return;
    size_t count = std::min<size_t>(static_cast<size_t>(params.flake_count), SNOW_DRAW_LIMIT);
    uint32_t variants = static_cast<uint32_t>(std::max(params.variants, 1));
    bool recorded = false;
    for (size_t i = 0; i < count; ++i) {
        // Flakes are drawn in the sequence given by order. An entry that points past the flakes is
        // skipped but still uses up one of the count.
        uint64_t index = sys.order[i];
        if (index >= sys.flakes.size()) continue;
        const auto& flake = sys.flakes[index];
        float z = flake.depth;
        float alpha = std::clamp(snow_depth_alpha(params, z), 0.0f, 255.0f) / 255.0f * c.a;
        // clamp lets NaN through, so it is turned into full transparency before it reaches the
        // vertices.
        if (std::isnan(alpha)) alpha = 0.0f;
        // The unsigned cast keeps the remainder non-negative even for a negative variant. With
        // graph_id 40 and 3 variants, variant 5 picks graph 42.
        int64_t g = int64_t{params.graph_id} + static_cast<uint32_t>(flake.variant) % variants;
        if (g < 0 || static_cast<uint64_t>(g) >= c.scene.graphs.size()) continue;
        uint16_t gid = static_cast<uint16_t>(g);
        const GraphBuff& graph = c.scene.graphs[gid];
        // One HUD entry stands for the whole field: the graph of the first flake that has a valid
        // one.
        if (!recorded) {
            c.sink.record_hud_tile(c.p_id, static_cast<int16_t>(gid), HudKind::SnowFlake, graph);
            recorded = true;
        }
        if (!c.sink.texture_for_graph(gid, graph)) continue;
        auto [tw, th] = c.sink.graph_size(gid, graph);
        if (tw == 0 || th == 0) continue;
        // Perspective size: depth 1000 is natural size, 2000 half, 500 double. Depths of zero or
        // less draw at natural size.
        float k = z > 0.0f ? 1000.0f / z : 1.0f;
        float sx = static_cast<float>(std::max<int64_t>(std::min<int64_t>(int64_t{tw} - 1, params.flake_w - 1), 0));
        float sy = static_cast<float>(std::max<int64_t>(std::min<int64_t>(int64_t{th} - 1, params.flake_h - 1), 0));
        // Half the scaled size is subtracted so that the flake is centred on its position. With sx
        // 32 and k 0.5 the quad is 16 wide and starts 8 to the left.
        Mat4 m = mat4_translation(c.px + c.p.x + flake.x - k * sx / 2.0f, c.py + c.p.y + flake.y - k * sy / 2.0f);
        c.sink.push_quad(m, white(alpha), QuadKind::Graph, gid, c.blend(), k * sx, k * sy, 0.0f, 0.0f,
                         sx / static_cast<float>(tw), sy / static_cast<float>(th));
    }
}

}  // namespace

void emit_prim_content(const PrimScene& scene, uint32_t canvas_width, uint32_t canvas_height, int16_t p_id, const Prim& p,
                       const Prim& q, float px, float py, ContentSink& sink) {
    Ctx c{scene, static_cast<float>(canvas_width), static_cast<float>(canvas_height), p_id, p, q, px, py,
          static_cast<float>(p.alpha) / 255.0f, sink};
    switch (q.type) {
    case PrimType::PrimTypeTile:
        emit_tile(c);
        break;
    case PrimType::PrimTypeSprt:
        // Negative ids other than -1 and -2 match no branch and draw nothing.
        if (q.graph_id == -1) {
            emit_prev_frame(c);
        } else if (q.graph_id == -2) {
            emit_graph_sprite(c, MOVIE_GRAPH_ID);
        } else if (q.graph_id >= 0) {
            emit_graph_sprite(c, static_cast<uint16_t>(q.graph_id));
        }
        break;
    case PrimType::PrimTypeText:
        emit_text(c);
        break;
    case PrimType::PrimTypeSnow:
        emit_snow(c);
        break;
    default:
        break;  // none, group, and bytes that name no type: nothing of their own
    }
}

}  // namespace lumo::rendering

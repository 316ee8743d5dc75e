// What one visible prim turns into: the quads of a colour tile, a graph sprite with an optional
// source window, the previous frame, a text slot or a field of snow flakes, and the matrix that
// places a quad.
//
// A prim P met by the tree walk is drawn through the prim Q at the end of its sprt chain: P gives
// the position and the alpha, Q everything else. The content code only reads the scene; textures,
// diagnostics and vertices go through a `ContentSink` (the prim renderer, or a recording fake in
// tests), so the geometry can be checked without a GPU.
#pragma once

#include "engine/subsystem/resources/color_manager.h"
#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/motion_manager/snow.h"
#include "engine/subsystem/resources/prim.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/utils/mat4.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace lumo::rendering {

using subsystem::resources::GraphBuff;
using subsystem::resources::Prim;

// The graph shown by a sprite with graph -2, and the graphs of the text slots.
using subsystem::resources::kTextGraphBase;
using subsystem::resources::kTextSlotCount;
using subsystem::resources::MOVIE_GRAPH_ID;
// Flakes drawn per snow prim at most.
inline constexpr size_t SNOW_DRAW_LIMIT = 1024;

// What a quad samples.
enum class QuadKind : uint16_t {
    Graph = 0,      // the cached texture of its graph
    White = 1,      // the 1 × 1 white texture (colour tiles)
    Mask = 2,       // the dissolve mask texture
    PrevFrame = 3,  // the previous frame
};

// Diagnostic kinds of a HUD tile.
enum class HudKind : uint8_t { Sprite = 0, Text = 1, SnowFlake = 2 };

// The dissolve as the renderer sees it.
struct DissolveView {
    uint8_t type = 0;        // 0 none, 1 static, 2..3 colour fades, 4..6 mask dissolves
    float alpha = 0.0f;      // the dissolve's alpha 0..1 (what covers the new scene)
    uint32_t serial = 0;     // changes with every started dissolve
    const GraphBuff* mask = nullptr;  // the mask graph (none: no mask)
};

// The parts of the scene the renderer reads, borrowed for one frame (under the World lock).
struct PrimScene {
    const subsystem::resources::PrimManager* prims = nullptr;
    std::span<const GraphBuff> graphs;
    const subsystem::resources::ColorManager* colors = nullptr;
    std::span<const subsystem::resources::motion_manager::SnowSystem> snow;
    float camera_x = 0.0f;
    float camera_y = 0.0f;
    float camera_z = 0.0f;
    DissolveView dissolve;
};

// Where the content of one prim goes.
class ContentSink {
public:
    virtual ~ContentSink() = default;
    // Makes sure graph g has a current texture; true when one is cached afterwards.
    virtual bool texture_for_graph(uint16_t graph_id, const GraphBuff& graph) = 0;
    // The texture size to draw graph g with ((0, 0): nothing to draw).
    virtual std::pair<uint32_t, uint32_t> graph_size(uint16_t graph_id, const GraphBuff& graph) const = 0;
    virtual void record_hud_tile(int16_t prim_id, int16_t graph_id, HudKind kind, const GraphBuff& graph) = 0;
    // A quad of width × height under the matrix; six vertices, one batch.
    virtual void push_quad(const utils::Mat4& matrix, const std::array<float, 4>& color, QuadKind kind, uint16_t graph_id,
                           uint8_t blend, float width, float height, float u0, float v0, float u1, float v1) = 0;
    // A previous-frame quad was pushed.
    virtual void want_prev_frame() = 0;
};

// The model matrix of a quad of prim Q drawn at prim position (prim_x, prim_y) under the parent
// offset, with the quad's own offset and origin (pivot), in canvas coordinates:
// flat:  T(pos + origin) · S(scale / 1000) · R(θ) · T(offset - origin);
// 3-D (attr 0x04): T(canvas / 2) · S(scale / dz) · T(pos - 1000 · camera / scale) · R(θ) · T(offset - origin),
// with θ = rotation · (-2π / 3600), pos = parent + prim, dz = z - camera z (1 when |dz| < 0.001) and a
// raw scale below 1e-6 in magnitude taken as 1.
utils::Mat4 prim_transform(float canvas_width, float canvas_height, const Prim& q, float camera_x, float camera_y, float parent_x,
                    float parent_y, float prim_x, float prim_y, float offset_x, float offset_y, float origin_x,
                    float origin_y, float camera_z);

// Snow flake opacity (0..255 before scaling) at depth z, piecewise linear through the system's
// three (depth, value) pairs in stored order: (period min, colour 0), (period max, colour 1),
// (period mid, colour 2).
float snow_depth_alpha(const subsystem::resources::motion_manager::SnowParams& params, float z);

// Appends the quads of prim `p_id` (P) drawn through Q at parent offset (px, py).
void emit_prim_content(const PrimScene& scene, uint32_t canvas_width, uint32_t canvas_height, int16_t p_id, const Prim& p,
                       const Prim& q, float px, float py, ContentSink& sink);

}  // namespace lumo::rendering

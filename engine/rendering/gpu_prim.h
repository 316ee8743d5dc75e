// The prim renderer: turns the prim tree into textured quads once per frame.
//
// `prepare` walks the tree on the CPU (the main tree, then the mask dissolve quad, then the tree
// under the custom root), keeps one GPU texture per graph buffer on screen (uploaded again only
// when the graph's generation changes; buffer graphs of unchanged size in place), builds the
// vertices of every visible prim into one vertex buffer and records one draw batch per quad. The
// frame sequence then records the batches with `draw_batches`: those of the main tree, its own
// colour-fade fills, then the rest (from `overlay_batch_start`).
//
// Bad trees never fail a frame: invalid ids, depth overflow, cycles, over-long sprt and sibling
// chains are logged (target "lumo::rendering::gpu_prim") and the offending subtree is cut. A
// texture that cannot be made (larger than the device allows, or refused by the GPU) is logged once
// per graph and generation and the prim is skipped. One frame holds at most MAX_FRAME_QUADS quads.
//
// Everything runs on the stepping thread; `prepare` reads the scene under the World lock.
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/mask_dissolve.h"
#include "engine/rendering/pipelines.h"
#include "engine/rendering/prim_content.h"
#include "engine/subsystem/resources/graph_buff.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::rendering {

inline constexpr uint32_t INITIAL_VERTEX_CAPACITY = 6144;
// Quads one frame may hold (a script can ask for millions of snow quads through shared sprt links).
inline constexpr uint32_t MAX_FRAME_QUADS = 65536;

struct DrawBatch {
    QuadKind kind = QuadKind::Graph;
    uint16_t graph = 0;   // for QuadKind::Graph
    uint32_t start = 0;   // vertex range, always 6 vertices
    uint32_t end = 0;
    uint8_t blend = 0;    // 0 normal alpha blending, else additive
    bool operator==(const DrawBatch&) const = default;
};

// A diagnostic record of what the tree walk drew (ORVO_TEST=1 only).
struct HudTile {
    int16_t prim_id = 0;
    int16_t graph_id = 0;
    uint64_t generation = 0;
    uint16_t width = 0, height = 0, display_width = 0, display_height = 0;
    std::array<uint8_t, 3> tone{};
    HudKind kind = HudKind::Sprite;
    bool loaded = false;
    bool has_pixels = false;
};

// The texels [x0, x1) × [y0, y1) of an image outside which every alpha is 0 (empty when all are).
struct VisibleBox {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool operator==(const VisibleBox&) const = default;
};

struct CachedTexture {
    lumo_render::GpuTexture texture;
    uint64_t generation = 0;
    bool opaque = false;  // every texel has alpha 255
    VisibleBox visible;   // where alpha is not 0
    bool file_picture = false;  // the graph's pixels came from a file (not a buffer the engine made)
};

// Whether every pixel of tightly packed RGBA rows has alpha 255; `opaque_rgba_plain` is the
// byte-wise form it is tested against.
bool opaque_rgba(std::span<const uint8_t> rgba);
bool opaque_rgba_plain(std::span<const uint8_t> rgba);
// The smallest box holding every texel whose alpha is not 0; `visible_box_plain` visits every
// texel and is the form it is tested against.
VisibleBox visible_box(const lumo_render::RgbaImageView& image);
VisibleBox visible_box_plain(const lumo_render::RgbaImageView& image);

// How many target pixels one canvas unit spans across and down.
struct PixelGrid {
    float x = 1.0f, y = 1.0f;
};

// Whether a quad's six vertices (canvas coordinates, in push order) put its texels one for one on
// the target's pixels: an axis-aligned rectangle whose corners sit on pixel corners, over a texture
// window of whole texels as wide and as high as the rectangle is in pixels (mirrored or not). Every
// pixel centre then falls on a texel centre, where linear and nearest sampling both give the texel.
bool texel_aligned(std::span<const lumo_render::SpriteVertex> quad, PixelGrid grid, uint32_t texture_width,
                   uint32_t texture_height);

// The scene view of a motion manager (its prim tree, graphs, colours, snow systems, 3-D camera,
// dissolve and mask graph), borrowed for one frame under the World lock.
template <typename MotionManagerT>
PrimScene prim_scene_of(const MotionManagerT& mm) {
    PrimScene scene;
    scene.prims = &mm.prims;
    scene.graphs = mm.graphs;
    scene.colors = &mm.colors;
    scene.snow = mm.snow;
    scene.camera_x = static_cast<float>(mm.v3d.current.x);
    scene.camera_y = static_cast<float>(mm.v3d.current.y);
    scene.camera_z = static_cast<float>(mm.v3d.current.z);
    scene.dissolve = dissolve_view(mm.dissolve, mm.dissolve_mask);
    return scene;
}

class GpuPrimRenderer final : private ContentSink {
public:
    // The vertex buffer "GpuPrimRenderer.vertex_buffer" (6144 vertices), the white texture
    // "white_1x1" and empty caches.
    static Result<std::unique_ptr<GpuPrimRenderer>> create(const GpuContext& gpu, uint32_t canvas_width,
                                                           uint32_t canvas_height);
    ~GpuPrimRenderer() override;

    // The whole per-frame CPU step: walks the scene, uploads changed textures, builds the vertices
    // and batches, writes the vertex buffer.
    void prepare(const GpuContext& gpu, const PrimScene& scene);
    // The same over a motion manager (see prim_scene_of).
    template <typename MotionManagerT>
    void prepare_motion_manager(const GpuContext& gpu, const MotionManagerT& mm) {
        prepare(gpu, prim_scene_of(mm));
    }

    // Whether the quads of graph textures are cut down to their visible box (with a texel of margin
    // for filtering): a texel of alpha 0 leaves the target as it was under every blend a sprite
    // uses, so only fragments that change nothing are left out. On by default.
    void set_trim_invisible(bool trim) { trim_invisible_ = trim; }

    // Whether quads whose texels land one for one on target pixels (and colour tiles, whose one
    // texel is read everywhere) sample their texture nearest: the same picture for far fewer
    // operations on a software rasteriser. On by default.
    void set_texel_sampling(bool on) { texel_sampling_ = on; }
    // Whether a mask fade-in's screen is captured on the GPU and its dissolve drawn there (the
    // default), or captured into CPU memory and drawn from `MaskDissolve`'s CPU image: the plain
    // form the GPU one is compared with. The frame sequence reads it when it captures the screen.
    void set_gpu_mask(bool on) { gpu_mask_ = on; }
    bool gpu_mask() const { return gpu_mask_; }

    // Records batches [begin, end) (clamped to the batches held) with the sprite pipeline, into a
    // target with `grid` pixels per canvas unit. A batch drawn with normal blending whose texture
    // is opaque and whose colour has alpha 1 is drawn with the opaque pipeline: the same picture
    // without reading the target.
    void draw_batches(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection, PixelGrid grid,
                      size_t begin, size_t end) const;
    // Batch i alone, the same way (nothing for a batch past the end or without a texture).
    void draw_batch(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection, PixelGrid grid,
                    size_t i) const;
    // Batch i with the bind group and blend a caller has already chosen by `batch_source` and
    // `batch_blend` for this frame (nothing for a batch past the end).
    void draw_with(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection, size_t i,
                   const std::shared_ptr<gpu::BindGroup>& group, SpriteBlend blend) const;
    // The texture batch i is drawn with into a target of that grid (null group: the batch draws
    // nothing) and the version of its content: the graph's generation, the mask's version; the
    // previous frame's picture is volatile (known only by drawing it).
    struct BatchSource {
        const std::shared_ptr<gpu::BindGroup>* group = nullptr;
        uint64_t version = 0;
        bool volatile_content = false;
    };
    BatchSource batch_source(size_t i, PixelGrid grid) const;
    // Before the frame's drawing: keeps "lumo prev frame" (same sizes as `source`) and records a
    // copy of `source` into it when this frame draws the previous frame; releases it otherwise.
    void ensure_prev_frame_texture(const GpuContext& gpu, gpu::CommandEncoder& encoder,
                                   const lumo_render::RenderTarget& source);

    // Drops the cached texture of one graph.
    void evict_texture(uint16_t graph_id);

    // ---- the renderer's side of the graph buffers' CPU pixel upkeep (the frame sequence calls these)

    // Takes the released-graph list (leaving it empty) and drops the textures of the listed graphs.
    void drop_released_graphs(std::vector<uint16_t>& released);
    // Before drawing: restores the CPU pixels of every evicted graph whose texture is missing or of
    // another generation. A failure is logged "restore_evicted_cpu_pixels: graph {}: {}" (target
    // "lumo::subsystem::resources::motion_manager") and the next graph goes on.
    void restore_evicted_pixels(std::span<GraphBuff> graphs, const subsystem::resources::Vfs& vfs) const;
    void restore_evicted_pixels(std::span<GraphBuff> graphs, const subsystem::resources::ImageFileReader& read) const;
    // After the frame: drops the CPU pixels of every loaded, restorable graph or mask graph with
    // pixels and a path whose texture is cached at its current generation.
    void evict_uploaded_pixels(std::span<GraphBuff> graphs) const;
    // Whether graph g's texture is cached at this generation.
    bool caches_generation(uint16_t graph_id, uint64_t generation) const;
    // How batch i of the last prepare is drawn (Alpha also for a batch past the end).
    SpriteBlend batch_blend(size_t i) const;

    // ---- the mask dissolve's screen capture (stored by the frame sequence)

    bool has_dissolve_snapshot(uint32_t serial) const { return snapshot_ && snapshot_->serial == serial; }
    void set_dissolve_snapshot(DissolveSnapshot snapshot) { snapshot_ = std::move(snapshot); }
    const std::optional<DissolveSnapshot>& dissolve_snapshot() const { return snapshot_; }

    // ---- state of the last prepare

    bool wants_prev_frame() const { return wants_prev_frame_; }
    void clear_wants_prev_frame() { wants_prev_frame_ = false; }
    const std::vector<SpriteVertex>& vertices() const { return vertices_; }
    const std::vector<DrawBatch>& batches() const { return batches_; }
    size_t overlay_batch_start() const { return overlay_batch_start_; }
    uint32_t vertex_capacity() const { return vertex_capacity_; }
    const std::vector<HudTile>& hud_tiles() const { return hud_tiles_; }
    bool hud_tiles_enabled() const { return hud_tiles_enabled_; }
    size_t hud_tiles_max() const { return hud_tiles_max_; }
    const std::unordered_map<uint16_t, CachedTexture>& textures() const { return textures_; }
    const MaskDissolve& mask() const { return mask_; }
    bool has_mask_texture() const { return mask_texture_.has_value(); }
    // Whether this frame's mask quad is drawn on the GPU from the captured screen.
    bool draws_mask_on_gpu() const { return gpu_mask_state_.has_value(); }
    // Restarts the mask pipeline's uniform ring (see UniformRing::restart).
    void restart_uniforms() {
        if (mask_pipeline_) mask_pipeline_->restart_uniforms();
    }
    const MaskPipeline* mask_pipeline() const { return mask_pipeline_ ? &*mask_pipeline_ : nullptr; }
    bool has_prev_frame() const { return prev_frame_.has_value(); }
    uint32_t canvas_width() const { return canvas_width_; }
    uint32_t canvas_height() const { return canvas_height_; }

    // ---- content sink (public for the content code and tests)

    bool texture_for_graph(uint16_t graph_id, const GraphBuff& graph) override;
    std::pair<uint32_t, uint32_t> graph_size(uint16_t graph_id, const GraphBuff& graph) const override;
    void record_hud_tile(int16_t prim_id, int16_t graph_id, HudKind kind, const GraphBuff& graph) override;
    void push_quad(const utils::Mat4& matrix, const std::array<float, 4>& color, QuadKind kind, uint16_t graph_id, uint8_t blend,
                   float width, float height, float u0, float v0, float u1, float v1) override;

private:
    GpuPrimRenderer(uint32_t canvas_width, uint32_t canvas_height, lumo_render::GpuTexture white,
                    std::shared_ptr<gpu::Buffer> vertex_buffer);
    void want_prev_frame() override { wants_prev_frame_ = true; }

    void collect_tree(const PrimScene& scene, int16_t root);
    void mask_step(const GpuContext& gpu, const PrimScene& scene);
    // The GPU form of a mask fade-in over a screen captured on the GPU; false when no quad is drawn.
    bool gpu_mask_step(const GpuContext& gpu, const DissolveView& d);
    void upload_vertices(const GpuContext& gpu);
    void restore_evicted(std::span<GraphBuff> graphs, const std::function<VoidResult(GraphBuff&)>& restore) const;
    // Logs a failure for (graph, generation) once; false when already logged.
    bool note_failure(uint16_t graph_id, uint64_t generation);

    uint32_t canvas_width_, canvas_height_;
    lumo_render::GpuTexture white_texture_;
    std::shared_ptr<gpu::Buffer> vertex_buffer_;
    uint32_t vertex_capacity_ = INITIAL_VERTEX_CAPACITY;
    std::vector<SpriteVertex> vertices_;
    std::vector<DrawBatch> batches_;
    size_t overlay_batch_start_ = 0;
    bool quad_limit_logged_ = false;
    std::unordered_map<uint16_t, CachedTexture> textures_;
    std::unordered_map<uint16_t, uint64_t> failed_;  // graph → generation whose texture failed
    // The textures of file pictures take at most the scene's picture budget (kPictureBudget): graphs
    // that share one decode still get a texture each, so a game showing one picture under every
    // graph id would otherwise take gigabytes here. A graph past it is not drawn, logged once until a
    // texture fits again.
    bool texture_budget_logged_ = false;
    std::optional<lumo_render::RenderTarget> prev_frame_;
    bool wants_prev_frame_ = false;
    MaskDissolve mask_;
    std::optional<lumo_render::GpuTexture> mask_texture_;
    uint64_t mask_texture_version_ = 0;
    bool mask_failure_logged_ = false;
    std::optional<DissolveSnapshot> snapshot_;
    // The GPU form: the mask's values (alpha bytes at the mask's size), where they came from, the
    // table code and the captured screen drawn this frame; the version moves when any of them does.
    struct GpuMask {
        lumo_render::GpuTexture values;
        std::string path;
        uint64_t generation = 0;
        uint32_t width = 0, height = 0;
        uint16_t code = 0;
        const gpu::BindGroup* screen = nullptr;
    };
    bool gpu_mask_ = true;
    std::optional<GpuMask> gpu_mask_state_;
    uint64_t gpu_mask_version_ = 0;
    mutable std::optional<MaskPipeline> mask_pipeline_;  // made at the first GPU mask dissolve
    std::vector<HudTile> hud_tiles_;
    bool hud_tiles_enabled_ = false;
    size_t hud_tiles_max_ = 0;
    std::vector<uint8_t> walk_state_;  // per prim: 0 unvisited, 1 on the current path, 2 done
    const GpuContext* frame_gpu_ = nullptr;  // set during prepare
    bool trim_invisible_ = true;
    bool texel_sampling_ = true;
};

}  // namespace lumo::rendering

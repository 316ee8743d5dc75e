/*
 * Flattens a tree of prims into a list of textured quads once a frame and then draws that list.
 * prepare rebuilds the vertices and batches in drawing order (main tree, dissolve mask, overlay
 * tree) and uploads the vertices last; the draw methods only read what it left, so it has to run
 * before them. Graph textures outlive the frame in a cache keyed by graph id and checked by
 * generation. The upkeep methods at the end consult the same cache to decide when a graph's CPU
 * pixels can be dropped and when they must be read back.
 */
#include "engine/rendering/gpu_prim.h"

#include "engine/rendering/frame_readback.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <cstring>
#include <bitset>
#include <cmath>
#include <optional>

namespace lumo::rendering {

using lumo_render::GpuTexture;
using lumo_render::RenderTarget;
using lumo_render::RgbaImageView;
using subsystem::resources::GraphSourceKind;
using subsystem::resources::Image;
using subsystem::resources::kPrimCount;
using subsystem::resources::kPrimLinkLimit;
using subsystem::resources::PixelFormat;

namespace {

constexpr const char* TARGET = "lumo::rendering::gpu_prim";
constexpr const char* VERTEX_BUFFER_LABEL = "GpuPrimRenderer.vertex_buffer";
constexpr uint32_t VERTEX_USAGE = gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST;
// Bounds for the tree walk on damaged links. The root has depth 0 and depth 4096 is still entered;
// a prim has at most 4096 children visited.
constexpr uint32_t MAX_DEPTH = 4096;
constexpr uint32_t MAX_CHILDREN = 4096;

// OnPath marks a prim whose children are still being walked, so meeting it again is a cycle and is
// logged. A Done prim is skipped without a message, so one reached by two routes is emitted once
// per walk.
enum WalkState : uint8_t { Unvisited = 0, OnPath = 1, Done = 2 };

// An RGBA8 view of a graph image; LumaAlpha images are converted into `scratch`. Nothing for an
// image whose bytes do not match its size.
std::optional<RgbaImageView> rgba_view(const Image& image, std::vector<uint8_t>& scratch) {
    if (!image.well_formed()) return std::nullopt;
    // The view borrows its bytes, here from the image and below from `scratch`, so both must
    // outlive it.
    if (image.format == PixelFormat::Rgba8) return RgbaImageView{image.width, image.height, image.pixels};
    scratch = image.to_rgba().pixels;
    return RgbaImageView{image.width, image.height, scratch};
}

}  // namespace

// walk_state_ gets one entry for each possible prim id, so collect_tree can index it by id after
// its range check.
GpuPrimRenderer::GpuPrimRenderer(uint32_t canvas_width, uint32_t canvas_height, GpuTexture white,
                                 std::shared_ptr<gpu::Buffer> vertex_buffer)
    : canvas_width_(canvas_width),
      canvas_height_(canvas_height),
      white_texture_(std::move(white)),
      vertex_buffer_(std::move(vertex_buffer)),
      walk_state_(kPrimCount, Unvisited) {
    vertices_.reserve(INITIAL_VERTEX_CAPACITY);
}

GpuPrimRenderer::~GpuPrimRenderer() = default;

// Both GPU resources are made before the object, so a failure returns an error with context and
// never a half-built renderer.
Result<std::unique_ptr<GpuPrimRenderer>> GpuPrimRenderer::create(const GpuContext& gpu, uint32_t canvas_width,
                                                                 uint32_t canvas_height) {
    auto scope = gpu.device->enter_scope();
    auto buffer = gpu.device->create_buffer(
        {VERTEX_BUFFER_LABEL, uint64_t{INITIAL_VERTEX_CAPACITY} * sizeof(SpriteVertex), VERTEX_USAGE, false});
    if (buffer.is_error()) return buffer.error().with_context("GpuPrimRenderer: vertex buffer");
    // White quads bind this single texel, which lets them go through the same sprite pipeline as
    // graph quads. Its alpha of 255 is why batch_blend can count them as opaque.
    static constexpr uint8_t WHITE[4] = {255, 255, 255, 255};
    auto white = GpuTexture::create(gpu, {1, 1, WHITE}, "white_1x1", gpu::TextureFormat::Rgba8UnormSrgb, false);
    if (white.is_error()) return white.error().with_context("GpuPrimRenderer: white texture");
    return std::unique_ptr<GpuPrimRenderer>(
        new GpuPrimRenderer(canvas_width, canvas_height, white.release_value(), buffer.release_value()));
}

// ---- per-frame step ------------------------------------------------------------------------------

void GpuPrimRenderer::prepare(const GpuContext& gpu, const PrimScene& scene) {
    auto scope = gpu.device->enter_scope();
    // Set only while prepare runs: texture_for_graph takes no context parameter and uploads
    // through this pointer. Outside prepare it is null, and texture_for_graph then answers from
    // the cache alone.
    frame_gpu_ = &gpu;
    vertices_.clear();
    batches_.clear();
    quad_limit_logged_ = false;

    // Tiles are recorded only when the variable is exactly "1". The limit is read again each frame
    // and is at least 1, so a setting of 0 still records one tile.
    hud_tiles_enabled_ = trace::process_env("ORVO_TEST") == std::optional<std::string>("1");
    hud_tiles_max_ = hud_tiles_enabled_ ? std::max<size_t>(trace::env_usize("LUMO_HUD_PRIM_TILES_MAX", 128), 1) : 0;
    hud_tiles_.clear();

    // A texture stays while its graph is loaded and has pixels or is marked evicted. The evicted
    // case matters because the CPU copy is gone and the texture is what can still be drawn. Ids
    // past the end of `graphs` are dropped.
    for (auto it = textures_.begin(); it != textures_.end();) {
        uint16_t g = it->first;
        bool keep = g < scene.graphs.size() && scene.graphs[g].loaded &&
                    (scene.graphs[g].image.has_value() || scene.graphs[g].evicted);
        it = keep ? std::next(it) : textures_.erase(it);
    }

    if (scene.prims != nullptr) collect_tree(scene, subsystem::resources::kPrimRoot);
    // Batches are drawn in list order, so the mask covers the main tree and the overlay tree lies
    // above the mask. overlay_batch_start_ marks the split: with 40 main batches and one mask quad
    // it is 41, and the overlay begins there.
    mask_step(gpu, scene);
    overlay_batch_start_ = batches_.size();
    if (scene.prims != nullptr && scene.prims->custom_root != 0) collect_tree(scene, scene.prims->custom_root);

    // The upload waits for both trees because the buffer is sized once for the final vertex count.
    upload_vertices(gpu);
    frame_gpu_ = nullptr;
}

// Walks depth first with its own stack, so a deep tree cannot exhaust the call stack. Content is
// emitted on entering a prim, which puts parents beneath their children and siblings in link
// order. The states are cleared for each call, so a prim reachable from both roots can appear in
// both walks.
void GpuPrimRenderer::collect_tree(const PrimScene& scene, int16_t root) {
    const auto& prims = *scene.prims;
    std::fill(walk_state_.begin(), walk_state_.end(), Unvisited);
    struct Frame {
        int16_t prim;         // P, set Done when the frame ends
        int16_t next_child;   // next child of Q to visit
        uint32_t depth;
        uint32_t taken;       // children visited so far
        float child_x, child_y;  // the children's parent offset
    };
    std::vector<Frame> stack;

    // Steps 1 to 6 for one prim; the frame of its children when they are to be walked.
    auto enter = [&](int16_t p_id, uint32_t depth, float px, float py) -> std::optional<Frame> {
        // A negative id simply means there is no prim; an id at or above kPrimCount is bad data
        // and is logged.
        if (p_id < 0) return std::nullopt;
        if (p_id >= static_cast<int32_t>(kPrimCount)) {
            LOG_ERROR(TARGET, "collect_tree: invalid prim_id {}", p_id);
            return std::nullopt;
        }
        if (depth > MAX_DEPTH) {
            LOG_ERROR(TARGET, "collect_tree: depth overflow at prim_id {}", p_id);
            return std::nullopt;
        }
        uint8_t& state = walk_state_[static_cast<size_t>(p_id)];
        if (state == Done) return std::nullopt;
        if (state == OnPath) {
            LOG_ERROR(TARGET, "collect_tree: cycle detected at prim_id {}", p_id);
            return std::nullopt;
        }
        // From here on every return without a frame has to set Done itself. A state left at OnPath
        // would make a later visit report a cycle that does not exist.
        state = OnPath;
        const Prim& p = prims.get(p_id);
        // Without a frame the children are never visited, so a prim that is not drawn hides its
        // whole subtree.
        if (!p.draw) {
            state = Done;
            return std::nullopt;
        }
        // Follows the sprt links from P to the last prim of the chain, Q. With 5 linked to 9 and 9
        // to 12, P is 5 and Q is 12: the children of 12 are walked, but they are placed by the
        // position of 5.
        int16_t q_id = p_id;
        uint32_t steps = 0;
        while (prims.get(q_id).sprt != subsystem::resources::kNoPrim) {
            int16_t link = prims.get(q_id).sprt;
            // The chain has no visited marks, so a count ends a loop. Exactly kPrimLinkLimit links
            // are accepted; the next one gives up on P.
            if (++steps > kPrimLinkLimit) {
                LOG_ERROR(TARGET, "collect_tree: sprt chain loops under prim_id {}", p_id);
                state = Done;
                return std::nullopt;
            }
            if (!subsystem::resources::prim_id_valid(link)) {
                LOG_ERROR(TARGET, "collect_tree: invalid sprt id {}", link);
                state = Done;
                return std::nullopt;
            }
            // One undrawn prim anywhere along the chain hides P and what would hang below it.
            if (!prims.get(link).draw) {
                state = Done;
                return std::nullopt;
            }
            q_id = link;
        }
        const Prim& q = prims.get(q_id);
        if (trace::config().render()) {
            trace::log_trace(fmt::format("[prim] depth={} id={} draw_id={} parent=({}, {}) pos=({}, {}) alpha={} type={} attr=0x{:x}",
                                         depth, p_id, q_id, px, py, px + p.x, py + p.y, p.alpha,
                                         static_cast<unsigned>(q.type), q.attr));
        }
        emit_prim_content(scene, canvas_width_, canvas_height_, p_id, p, q, px, py, *this);
        // The frame names P, since P is the prim marked OnPath. Offsets add up down the tree: a
        // parent at (100, 50) and P at (10, -5) give the children (110, 45).
        return Frame{p_id, q.first_child, depth, 0, px + p.x, py + p.y};
    };

    if (auto f = enter(root, 0, 0.0f, 0.0f)) stack.push_back(*f);
    while (!stack.empty()) {
        Frame& f = stack.back();
        int16_t child = f.next_child;
        bool end = child < 0;
        if (!end && child >= static_cast<int32_t>(kPrimCount)) {
            LOG_ERROR(TARGET, "collect_tree: invalid child id {}", child);
            end = true;
        }
        // The states cannot end a looping sibling chain, because enter passes over Done prims
        // quietly and the walk goes on to their next link. For siblings A, B, A and so on, this
        // count is what stops it.
        if (!end && f.taken >= MAX_CHILDREN) {
            LOG_ERROR(TARGET, "collect_tree: child sibling chain too long (possible cycle) at prim_id {}", f.prim);
            end = true;
        }
        if (end) {
            // P becomes Done only after its last child, so it stays OnPath for its whole subtree.
            walk_state_[static_cast<size_t>(f.prim)] = Done;
            stack.pop_back();
            continue;
        }
        ++f.taken;
        // The next link is stored and the offsets are copied before the push, because `f` may
        // dangle once the stack has grown.
        f.next_child = prims.get(child).next;
        uint32_t depth = f.depth + 1;
        float cx = f.child_x, cy = f.child_y;
        if (auto nf = enter(child, depth, cx, cy)) stack.push_back(*nf);  // may move `f`
    }
}

// Adds at most one quad over the whole canvas for a mask dissolve. It takes one of two routes: the
// mask pipeline working on the snapshot's screen texture, or an image computed on the CPU and
// uploaded. Each route drops the other's state, because batch_source and draw_with choose the
// route by whether gpu_mask_state_ is set.
void GpuPrimRenderer::mask_step(const GpuContext& gpu, const PrimScene& scene) {
    const DissolveView& d = scene.dissolve;
    // With no mask dissolve running the snapshot and both routes' textures are released. Clearing
    // the failure flag lets the next mask dissolve log its first failure again.
    if (!is_mask_dissolve(d.type)) {
        mask_.clear();
        mask_texture_.reset();
        gpu_mask_state_.reset();
        snapshot_.reset();
        mask_failure_logged_ = false;
        return;
    }
    if (d.type != DISSOLVE_MASK_FADE_OUT && snapshot_ && snapshot_->screen) {
        mask_.clear();
        mask_texture_.reset();
        // A failure here leaves the frame without a mask quad; it does not fall through to the CPU
        // route.
        if (!gpu_mask_step(gpu, d)) {
            gpu_mask_state_.reset();
            return;
        }
        push_quad(utils::mat4_identity(), {1.0f, 1.0f, 1.0f, 1.0f}, QuadKind::Mask, 0, 0, static_cast<float>(canvas_width_),
                  static_cast<float>(canvas_height_), 0.0f, 0.0f, 1.0f, 1.0f);
        return;
    }
    gpu_mask_state_.reset();
    // When update returns false there is no mask to show, so the old texture goes and no quad is
    // pushed.
    if (!mask_.update(d, snapshot_ ? &*snapshot_ : nullptr)) {
        mask_texture_.reset();
        return;
    }
    // The version limits uploads to frames in which the mask image changed. A write into the
    // existing texture is tried first, and a new texture is made only when there is none or the
    // write fails.
    if (!mask_texture_ || mask_texture_version_ != mask_.version()) {
        RgbaImageView view{mask_.width(), mask_.height(), mask_.image()};
        if (mask_texture_ && mask_texture_->write_image(gpu, view)) {
            mask_texture_version_ = mask_.version();
        } else {
            // The old texture is released first, so a failure on the way out cannot leave an
            // outdated mask behind.
            mask_texture_.reset();
            uint32_t max_side = gpu.device->limits().max_texture_dimension_2d;
            if (view.width > max_side || view.height > max_side) {
                if (!mask_failure_logged_)
                    LOG_ERROR(TARGET, "dissolve mask: {}x{} is larger than the device's maximum texture size {}", view.width,
                              view.height, max_side);
                mask_failure_logged_ = true;
                return;
            }
            auto texture = GpuTexture::create(gpu, view, "dissolve_mask", gpu::TextureFormat::Rgba8UnormSrgb, false);
            if (texture.is_error()) {
                if (!mask_failure_logged_) LOG_ERROR(TARGET, "dissolve mask: {}", texture.error().to_string());
                mask_failure_logged_ = true;
                return;
            }
            mask_texture_ = texture.release_value();
            mask_texture_version_ = mask_.version();
        }
    }
    // The identity matrix leaves the corners in canvas coordinates. The graph id of 0 is a filler,
    // as a Mask batch never looks it up.
    push_quad(utils::mat4_identity(), {1.0f, 1.0f, 1.0f, 1.0f}, QuadKind::Mask, 0, 0, static_cast<float>(canvas_width_),
              static_cast<float>(canvas_height_), 0.0f, 0.0f, 1.0f, 1.0f);
}

// Brings the mask values, the pipeline and the threshold up to date, and returns whether the quad
// can be drawn. snapshot_ is read without a test, so the caller must have checked that it is set
// and has a screen.
bool GpuPrimRenderer::gpu_mask_step(const GpuContext& gpu, const DissolveView& d) {
    // The serial ties the snapshot to this dissolve; one taken for another dissolve is refused,
    // without a log line.
    if (d.mask == nullptr || !d.mask->image || snapshot_->serial != d.serial) return false;
    const GraphBuff& mask = *d.mask;
    const auto fail = [&](const std::string& why) {
        if (!mask_failure_logged_) LOG_ERROR(TARGET, "dissolve mask: {}", why);
        mask_failure_logged_ = true;
        return false;
    };
    // The values go up once per mask picture. Later frames of the same dissolve change only the
    // threshold code, which needs no new texture.
    if (!gpu_mask_state_ || gpu_mask_state_->path != mask.path || gpu_mask_state_->generation != mask.generation) {
        gpu_mask_state_.reset();
        auto plane = mask.alpha_plane();
        if (!plane || plane->width == 0 || plane->height == 0) return false;
        // Four values to a texel, a row's values in its row; a short plane reads as zeros past its end,
        // as in the CPU image.
        const uint32_t mw = plane->width, texel_width = (mw + 3) / 4;
        const uint32_t max_side = gpu.device->limits().max_texture_dimension_2d;
        if (texel_width > max_side || plane->height > max_side) {
            return fail(fmt::format("{}x{} is larger than the device's maximum texture size {} allows", plane->width, plane->height,
                                    max_side));
        }
        // A plane 10 wide and 2 high takes 3 texels, or 12 bytes, per row and 24 bytes in all; the
        // two spare bytes of each row stay 0.
        std::vector<uint8_t> values(size_t{texel_width} * 4 * plane->height, 0);
        const size_t n = std::min<size_t>(plane->alpha.size(), size_t{mw} * plane->height);
        // Rows are copied one by one because the strides differ: in that example row 1 starts at
        // 10 in the plane and at 12 in `values`. The inner min handles a plane that ends in the
        // middle of a row.
        for (size_t row = 0, i = 0; i < n; ++row, i += mw) {
            std::copy_n(plane->alpha.begin() + static_cast<std::ptrdiff_t>(i), std::min<size_t>(mw, n - i),
                        values.begin() + static_cast<std::ptrdiff_t>(row * texel_width * 4));
        }
        // The format is linear, as an sRGB one would decode the stored values when they are
        // sampled. Nearest sampling keeps values that merely share neighbouring texels from being
        // blended.
        auto texture = GpuTexture::create(gpu, RgbaImageView{texel_width, plane->height, values}, "dissolve_mask_values",
                                          gpu::TextureFormat::Rgba8Unorm, true);
        if (texture.is_error()) return fail(texture.error().to_string());
        // The null screen differs from a live bind group, so the comparison further down fills in
        // the code and the screen in the same call.
        gpu_mask_state_ = GpuMask{texture.release_value(), mask.path, mask.generation, plane->width, plane->height, 0, nullptr};
        ++gpu_mask_version_;
    }
    // Built at the first dissolve that needs it and then kept, since mask_step does not reset it
    // with the other mask state.
    if (!mask_pipeline_) {
        auto pipeline = MaskPipeline::create(*gpu.device, gpu.texture_layout, gpu::TextureFormat::Rgba8UnormSrgb);
        if (pipeline.is_error()) return fail(pipeline.error().to_string());
        mask_pipeline_ = pipeline.release_value();
    }
    const uint16_t code = mask_threshold_code(d.type, d.alpha);
    const gpu::BindGroup* screen = snapshot_->screen->bind_group().get();
    // The raw pointer serves only as an identity, here and in draw_with. The version goes up when
    // the code or the screen changes, and batch_source reports it as the batch's generation, so a
    // change in the threshold alone is visible there too.
    if (code != gpu_mask_state_->code || screen != gpu_mask_state_->screen) {
        gpu_mask_state_->code = code;
        gpu_mask_state_->screen = screen;
        ++gpu_mask_version_;
    }
    return true;
}

// Makes the buffer large enough for the frame and writes the vertices from offset 0. If it cannot
// grow, the frame is cut to what the old buffer holds.
void GpuPrimRenderer::upload_vertices(const GpuContext& gpu) {
    if (vertices_.size() > vertex_capacity_) {
        // Capacity doubles until it fits: from 1000, a frame of 3500 vertices gives 4000. Starting
        // at 1 or more matters because doubling 0 would never end, and the cap keeps the result
        // within the 32-bit vertex_capacity_.
        uint64_t capacity = std::max<uint64_t>(vertex_capacity_, 1);
        while (capacity < vertices_.size()) capacity = std::min<uint64_t>(capacity * 2, UINT32_MAX);
        auto buffer = gpu.device->create_buffer({VERTEX_BUFFER_LABEL, capacity * sizeof(SpriteVertex), VERTEX_USAGE, false});
        if (buffer.is_error()) {
            LOG_ERROR(TARGET, "vertex buffer of {} vertices: {}; the frame keeps the first {}", capacity,
                      buffer.error().to_string(), vertex_capacity_);
            // Rounds down to whole quads: a capacity of 1000 keeps 166 quads, or 996 vertices.
            vertices_.resize(vertex_capacity_ / 6 * 6);
            // Batches follow vertex order, so this removes only the tail and the indices of the
            // remaining ones hold. overlay_batch_start_ is then clamped, as the overlay may have
            // been cut away entirely.
            std::erase_if(batches_, [&](const DrawBatch& b) { return b.end > vertices_.size(); });
            overlay_batch_start_ = std::min(overlay_batch_start_, batches_.size());
        } else {
            vertex_buffer_ = buffer.release_value();
            vertex_capacity_ = static_cast<uint32_t>(capacity);
            vertices_.reserve(capacity);
        }
    }
    if (vertices_.empty()) return;
    // The vertices go up byte for byte as they lie in memory, so the layout of SpriteVertex has to
    // match what the pipelines read.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(vertices_.data()), vertices_.size() * sizeof(SpriteVertex));
    auto written = gpu.queue->write_buffer(*vertex_buffer_, 0, bytes);
    if (written.is_error()) LOG_ERROR(TARGET, "vertex upload: {}", written.error().to_string());
}

// ---- content sink ----------------------------------------------------------------------------------

bool GpuPrimRenderer::note_failure(uint16_t graph_id, uint64_t generation) {
    // True only the first time a given generation of a graph fails, which keeps a graph asked for
    // every frame from logging every frame. A newer generation replaces the entry and may be
    // logged again.
    auto it = failed_.find(graph_id);
    if (it != failed_.end() && it->second == generation) return false;
    failed_[graph_id] = generation;
    return true;
}

// Returns whether textures_ holds something to draw for the graph, uploading when the cached
// generation is out of date. The cheap answers come first (no pixels, current texture, known
// failure), then the pixels are checked, then a write in place is tried, and a new texture is the
// last resort.
bool GpuPrimRenderer::texture_for_graph(uint16_t graph_id, const GraphBuff& graph) {
    auto it = textures_.find(graph_id);
    // Without CPU pixels nothing can be uploaded, so an existing texture serves whatever its
    // generation.
    if (!graph.image) return it != textures_.end();
    if (it != textures_.end() && it->second.generation == graph.generation) return true;
    if (frame_gpu_ == nullptr) return false;
    const GpuContext& gpu = *frame_gpu_;
    auto fail_it = failed_.find(graph_id);
    // A generation that failed is not tried again. The texture of an older generation is dropped
    // too, so the old picture is not shown in place of the new one.
    if (fail_it != failed_.end() && fail_it->second == graph.generation) {
        if (it != textures_.end()) textures_.erase(it);
        return false;
    }

    std::vector<uint8_t> scratch;
    auto view = rgba_view(*graph.image, scratch);
    if (!view) {
        if (note_failure(graph_id, graph.generation))
            LOG_ERROR(TARGET, "texture_for_graph: graph {}: {} bytes do not match {}x{} pixels", graph_id,
                      graph.image->pixels.size(), graph.image->width, graph.image->height);
        if (it != textures_.end()) textures_.erase(it);
        return false;
    }
    // An empty image is not an error: nothing is logged or noted in failed_, and the graph is just
    // not drawn.
    if (view->width == 0 || view->height == 0) {
        if (it != textures_.end()) textures_.erase(it);
        return false;
    }
    // Only Buffer graphs are rewritten in place. The opaque flag and the visible box describe the
    // pixels, so they are renewed with them; keeping old ones could cut off new content or draw it
    // without blending. A failed write falls through to a new texture.
    if (it != textures_.end() && graph.kind == GraphSourceKind::Buffer && it->second.texture.write_image(gpu, *view)) {
        it->second.generation = graph.generation;
        it->second.opaque = opaque_rgba(view->pixels);
        it->second.visible = it->second.opaque ? VisibleBox{0, 0, view->width, view->height} : visible_box(*view);
        return true;
    }
    // Erased before the budget is summed, so a picture being replaced is not counted twice. `it`
    // must not be used after this.
    if (it != textures_.end()) textures_.erase(it);

    uint32_t max_side = gpu.device->limits().max_texture_dimension_2d;
    if (view->width > max_side || view->height > max_side) {
        if (note_failure(graph_id, graph.generation))
            LOG_ERROR(TARGET, "texture_for_graph: graph {} is {}x{}, larger than the device's maximum texture size {}",
                      graph_id, view->width, view->height, max_side);
        return false;
    }
    const bool file_picture = graph.kind != GraphSourceKind::Buffer;
    // The budget covers pictures and leaves out Buffer graphs. The total is summed afresh from the
    // cache, so evictions count at once.
    if (file_picture) {
        uint64_t held = 0;
        for (const auto& [id, cached] : textures_)
            if (cached.file_picture) held += subsystem::resources::picture_bytes(cached.texture.width(), cached.texture.height());
        const uint64_t after = held + subsystem::resources::picture_bytes(view->width, view->height);
        if (after > subsystem::resources::motion_manager::kPictureBudget) {
            // A refusal is not entered in failed_, so the graph is tried again when next asked
            // for, by which time other pictures may have gone. The warning is given once and
            // rearmed when a picture fits.
            if (!texture_budget_logged_)
                LOG_WARN(TARGET,
                         "texture_for_graph: graph {} not drawn: the textures of pictures would take {} MiB, more than "
                         "the {} MiB they may hold",
                         graph_id, after >> 20, subsystem::resources::motion_manager::kPictureBudget >> 20);
            texture_budget_logged_ = true;
            return false;
        }
        texture_budget_logged_ = false;
    }
    // Text graphs, known by their id range, and Gaiji graphs are sampled with nearest filtering.
    bool nearest = (graph_id >= kTextGraphBase && graph_id <= subsystem::resources::kTextGraphLast) || graph.kind == GraphSourceKind::Gaiji;
    auto texture = GpuTexture::create(gpu, *view, fmt::format("graph_{}", graph_id), gpu::TextureFormat::Rgba8UnormSrgb,
                                      nearest);
    if (texture.is_error()) {
        if (note_failure(graph_id, graph.generation))
            LOG_ERROR(TARGET, "texture_for_graph: graph {}: {}", graph_id, texture.error().to_string());
        return false;
    }
    failed_.erase(graph_id);
    const bool opaque = opaque_rgba(view->pixels);
    // An opaque picture is visible everywhere, so the scan for its box is skipped.
    const VisibleBox visible = opaque ? VisibleBox{0, 0, view->width, view->height} : visible_box(*view);
    textures_.insert_or_assign(graph_id,
                               CachedTexture{texture.release_value(), graph.generation, opaque, visible, file_picture});
    return true;
}

// An evicted graph has no image to measure, so its size comes from the cached texture. Without
// either the size is 0 by 0.
std::pair<uint32_t, uint32_t> GpuPrimRenderer::graph_size(uint16_t graph_id, const GraphBuff& graph) const {
    if (graph.image) return {graph.image->width, graph.image->height};
    if (graph.evicted) {
        auto it = textures_.find(graph_id);
        if (it != textures_.end()) return {it->second.texture.width(), it->second.texture.height()};
    }
    return {0, 0};
}

void GpuPrimRenderer::record_hud_tile(int16_t prim_id, int16_t graph_id, HudKind kind, const GraphBuff& graph) {
    // At most hud_tiles_max_ tiles are kept, which also bounds the search below. For a prim
    // recorded twice the first tile stays.
    if (!hud_tiles_enabled_ || hud_tiles_.size() >= hud_tiles_max_) return;
    for (const HudTile& t : hud_tiles_)
        if (t.prim_id == prim_id) return;
    HudTile tile;
    tile.prim_id = prim_id;
    tile.graph_id = graph_id;
    tile.generation = graph.generation;
    tile.width = graph.width;
    tile.height = graph.height;
    tile.display_width = graph.display_width;
    tile.display_height = graph.display_height;
    tile.tone = {graph.tone_r, graph.tone_g, graph.tone_b};
    tile.kind = kind;
    tile.loaded = graph.loaded;
    // Tells whether CPU pixels are present at this moment, so an evicted graph reports false even
    // though its texture can be drawn.
    tile.has_pixels = graph.image.has_value();
    hud_tiles_.push_back(tile);
}

// Appends six vertices and one batch for a rectangle of the given size at the local origin, placed
// by `m`. Graph quads are first trimmed to the part of the texture that has visible texels, which
// changes the area drawn but not where each texel lands.
void GpuPrimRenderer::push_quad(const utils::Mat4& m, const std::array<float, 4>& color, QuadKind kind, uint16_t graph_id,
                                uint8_t blend, float width, float height, float u0, float v0, float u1, float v1) {
    // Each quad adds exactly one batch, so the batch count is the quad count. Past the limit quads
    // are dropped, with one log line per frame.
    if (batches_.size() >= MAX_FRAME_QUADS) {
        if (!quad_limit_logged_)
            LOG_ERROR(TARGET, "push_quad: the frame holds {} quads already; the rest are not drawn", MAX_FRAME_QUADS);
        quad_limit_logged_ = true;
        return;
    }
    auto vertex = [&](float x, float y, float u, float v) {
        // The corners are transformed here, so quads with different matrices can share one vertex
        // buffer. The w of the result is not kept, so a perspective matrix would lose its divide.
        utils::Vec4 p = utils::mat4_mul_vec4(m, {x, y, 0.0f, 1.0f});
        return SpriteVertex{p[0], p[1], p[2], color[0], color[1], color[2], color[3], u, v};
    };
    // The quad's own rectangle and texture window, cut down to the texture's visible box.
    float x0 = 0.0f, y0 = 0.0f, x1 = width, y1 = height;
    float tu0 = u0, tv0 = v0, tu1 = u1, tv1 = v1;
    // Mirrored or empty windows are left whole: the arithmetic below divides by u1 - u0 and v1 -
    // v0 and assumes that both grow.
    if (kind == QuadKind::Graph && trim_invisible_ && u1 > u0 && v1 > v0 && width > 0.0f && height > 0.0f) {
        auto it = textures_.find(graph_id);
        if (it != textures_.end() && !it->second.visible.empty()) {
            const VisibleBox& b = it->second.visible;
            const float tw = static_cast<float>(it->second.texture.width());
            const float th = static_cast<float>(it->second.texture.height());
            // One texel of margin: linear filtering reads a texel's neighbours.
            const float cu0 = static_cast<float>(b.x0 > 0 ? b.x0 - 1 : 0) / tw;
            const float cv0 = static_cast<float>(b.y0 > 0 ? b.y0 - 1 : 0) / th;
            // The sum is made in 64 bits so that adding the margin cannot wrap, then limited to
            // the texture's edge.
            const float cu1 = static_cast<float>(std::min<uint64_t>(uint64_t{b.x1} + 1, it->second.texture.width())) / tw;
            const float cv1 = static_cast<float>(std::min<uint64_t>(uint64_t{b.y1} + 1, it->second.texture.height())) / th;
            const float nu0 = std::max(u0, cu0), nv0 = std::max(v0, cv0);
            const float nu1 = std::min(u1, cu1), nv1 = std::min(v1, cv1);
            // If the window and the visible box do not overlap, the quad keeps its full size.
            if (nu0 < nu1 && nv0 < nv1) {
                // The rectangle shrinks in proportion to the window. For a texture 100 wide with
                // visible columns 20 up to 60, the margin gives u from 0.19 to 0.61; a quad 200
                // wide showing the whole texture then spans x from 38 to 122.
                x0 = (nu0 - u0) / (u1 - u0) * width;
                x1 = (nu1 - u0) / (u1 - u0) * width;
                y0 = (nv0 - v0) / (v1 - v0) * height;
                y1 = (nv1 - v0) / (v1 - v0) * height;
                tu0 = nu0, tv0 = nv0, tu1 = nu1, tv1 = nv1;
            }
        }
    }
    uint32_t start = static_cast<uint32_t>(vertices_.size());
    // Two triangles sharing the diagonal from (x0, y0) to (x1, y1). texel_aligned relies on this
    // exact order, and batch_blend on all six having one colour.
    vertices_.push_back(vertex(x0, y1, tu0, tv1));
    vertices_.push_back(vertex(x0, y0, tu0, tv0));
    vertices_.push_back(vertex(x1, y1, tu1, tv1));
    vertices_.push_back(vertices_[start + 2]);
    vertices_.push_back(vertices_[start + 1]);
    vertices_.push_back(vertex(x1, y0, tu1, tv0));
    batches_.push_back(DrawBatch{kind, graph_id, start, start + 6, blend});
}

// ---- drawing -------------------------------------------------------------------------------------

bool opaque_rgba_plain(std::span<const uint8_t> rgba) {
    // Alpha is the fourth byte of each pixel. Empty input counts as opaque.
    for (size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return false;
    }
    return true;
}

bool opaque_rgba(std::span<const uint8_t> rgba) {
    // Eight pixels at a time: the AND of their words keeps every alpha byte at 255 only when all are.
    const size_t whole = rgba.size() / 32 * 32;
    uint64_t all = ~uint64_t{0};
    for (size_t i = 0; i < whole; i += 32) {
        uint64_t w[4];
        // memcpy reads the words without requiring the pixel data to be aligned for 64-bit access.
        std::memcpy(w, rgba.data() + i, sizeof w);
        all &= w[0] & w[1] & w[2] & w[3];
        // The early exit is tested only once every 4096 bytes, starting with the first block, so a
        // picture with transparency usually ends soon while the loop stays cheap.
        if ((i & 4095) == 0 && (all & RGBA_ALPHA_BYTES) != RGBA_ALPHA_BYTES) return false;
    }
    // The words cover whole blocks of 32 bytes: of 10 pixels, 8 are checked by the mask and the
    // last 2 one by one.
    return (all & RGBA_ALPHA_BYTES) == RGBA_ALPHA_BYTES && opaque_rgba_plain(rgba.subspan(whole));
}

namespace {

uint8_t alpha_at(const RgbaImageView& image, uint32_t x, uint32_t y) {
    return image.pixels[(size_t{y} * image.width + x) * 4 + 3];
}

// Whether row y has a texel whose alpha is not 0 (eight texels at a time, then the rest).
bool row_visible(const RgbaImageView& image, uint32_t y) {
    const uint8_t* row = image.pixels.data() + size_t{y} * image.width * 4;
    // A row 10 wide has 40 bytes, of which 32 go through the words; the tail loop then starts at
    // byte 35, the alpha of the ninth texel.
    const size_t bytes = size_t{image.width} * 4, whole = bytes / 32 * 32;
    uint64_t any = 0;
    for (size_t i = 0; i < whole; i += 32) {
        uint64_t w[4];
        std::memcpy(w, row + i, sizeof w);
        any |= w[0] | w[1] | w[2] | w[3];
    }
    if ((any & RGBA_ALPHA_BYTES) != 0) return true;
    for (size_t i = whole + 3; i < bytes; i += 4)
        if (row[i] != 0) return true;
    return false;
}

bool well_formed(const RgbaImageView& image) {
    // Zero sizes are refused, which the row searches in visible_box depend on. More bytes than
    // needed are accepted.
    return image.width > 0 && image.height > 0 && image.pixels.size() >= size_t{image.width} * image.height * 4;
}

}  // namespace

// Reads each texel in turn and gives the same box as visible_box, which skips most of the
// interior.
VisibleBox visible_box_plain(const RgbaImageView& image) {
    if (!well_formed(image)) return {};
    // The box starts inside out, so the first visible texel sets all four sides. The far sides are
    // exclusive: a lone texel at (3, 2) gives 3, 2, 4, 3. If nothing is visible the box stays
    // inside out and is replaced by an empty one.
    VisibleBox b{image.width, image.height, 0, 0};
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            if (alpha_at(image, x, y) == 0) continue;
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x + 1);
            b.y1 = std::max(b.y1, y + 1);
        }
    }
    return b.empty() ? VisibleBox{} : b;
}

VisibleBox visible_box(const RgbaImageView& image) {
    if (!well_formed(image)) return {};
    // The first and last rows with a visible texel, a word at a time.
    uint32_t top = 0;
    while (top < image.height && !row_visible(image, top)) ++top;
    if (top == image.height) return {};
    // Row `top` is known to be visible, so the search upwards stops there at the latest.
    uint32_t bottom = image.height;
    while (!row_visible(image, bottom - 1)) --bottom;
    // Between them only the margins left of the leftmost and right of the rightmost texel found so far
    // are read.
    uint32_t left = image.width, right = 0;
    // The two margins only shrink. Once a row has given left 20 and right 60, later rows are read
    // in columns 0 to 19 and from the right edge down to column 60.
    for (uint32_t y = top; y < bottom; ++y) {
        for (uint32_t x = 0; x < left; ++x) {
            if (alpha_at(image, x, y) != 0) {
                left = x;
                break;
            }
        }
        // x is one past the texel tested, which suits the exclusive right side and lets the
        // unsigned counter stop at 0.
        for (uint32_t x = image.width; x > right && x > 0; --x) {
            if (alpha_at(image, x - 1, y) != 0) {
                right = x;
                break;
            }
        }
    }
    return {left, top, right, bottom};
}

namespace {

// The whole number v is within a 1/1024 of, if any.
std::optional<float> near_whole(float v) {
    // Near the 1e7 limit neighbouring floats are a whole unit apart, so being close to a whole
    // number would mean nothing beyond it.
    if (!std::isfinite(v) || std::fabs(v) > 1e7f) return std::nullopt;
    const float r = std::round(v);
    // 1/1024 is about 0.00098: 12.0005 is taken as 12, while 12.01 gives nothing.
    return std::fabs(v - r) <= 1.0f / 1024.0f ? std::optional<float>(r) : std::nullopt;
}

// Whether [a0, a1] in pixels and [t0, t1] in texels are the same whole length on whole boundaries.
bool one_for_one(float a0, float a1, float t0, float t1) {
    const auto pa0 = near_whole(a0), pa1 = near_whole(a1), pt0 = near_whole(t0), pt1 = near_whole(t1);
    if (!pa0 || !pa1 || !pt0 || !pt1) return false;
    const float pixels = std::fabs(*pa1 - *pa0);
    // The lengths are taken without sign, so a mirrored quad passes: pixels 0 to 64 match texels
    // 64 to 0. Comparing floats exactly works because the ends were rounded to whole numbers.
    return pixels >= 1.0f && pixels == std::fabs(*pt1 - *pt0);
}

}  // namespace

// Tells whether a quad shows its texture one texel to one pixel on whole pixel boundaries, the
// case in which batch_source selects the texel bind group.
bool texel_aligned(std::span<const lumo_render::SpriteVertex> quad, PixelGrid grid, uint32_t texture_width,
                   uint32_t texture_height) {
    if (quad.size() != 6 || texture_width == 0 || texture_height == 0) return false;
    // Push order: (x0, y1), (x0, y0), (x1, y1), (x1, y1), (x0, y0), (x1, y0).
    const lumo_render::SpriteVertex &a = quad[0], &b = quad[1], &c = quad[2], &d = quad[5];
    // The comparison is exact, so a rotated or sheared quad fails. An upright one passes because
    // its shared corners come from the same numbers.
    const bool rectangle = a.x == b.x && c.x == d.x && b.y == d.y && a.y == c.y && a.u == b.u && c.u == d.u &&
                           b.v == d.v && a.v == c.v && quad[3].x == c.x && quad[3].y == c.y && quad[3].u == c.u &&
                           quad[3].v == c.v && quad[4].x == b.x && quad[4].y == b.y && quad[4].u == b.u && quad[4].v == b.v;
    if (!rectangle) return false;
    const float tw = static_cast<float>(texture_width), th = static_cast<float>(texture_height);
    // The grid scales positions to pixels. A quad 100 units wide showing 100 texels passes with a
    // grid of 1, but with a grid of 2 it covers 200 pixels and fails.
    return one_for_one(b.x * grid.x, d.x * grid.x, b.u * tw, d.u * tw) &&
           one_for_one(b.y * grid.y, a.y * grid.y, b.v * th, a.v * th);
}

SpriteBlend GpuPrimRenderer::batch_blend(size_t i) const {
    // An index out of range gets the general blend. The blend flag is tested first, so an additive
    // quad stays additive even when its picture is opaque.
    if (i >= batches_.size()) return SpriteBlend::Alpha;
    const DrawBatch& b = batches_[i];
    if (b.blend != 0) return SpriteBlend::Additive;
    // The six vertices of a quad share one colour.
    if (b.start >= vertices_.size() || vertices_[b.start].a != 1.0f) return SpriteBlend::Alpha;
    // Opaque needs both a vertex alpha of exactly 1 and a source without transparency. Mask and
    // PrevFrame quads never qualify and stay at Alpha.
    bool opaque = false;
    if (b.kind == QuadKind::White) {
        opaque = true;
    } else if (b.kind == QuadKind::Graph) {
        auto it = textures_.find(b.graph);
        opaque = it != textures_.end() && it->second.opaque;
    }
    return opaque ? SpriteBlend::Opaque : SpriteBlend::Alpha;
}

// Finds what a batch samples. A null group means it cannot be drawn, as when its texture is not
// cached. The group points into the renderer's own textures, so the result must not be kept past a
// call that can replace or erase them.
GpuPrimRenderer::BatchSource GpuPrimRenderer::batch_source(size_t i, PixelGrid grid) const {
    if (i >= batches_.size()) return {};
    const DrawBatch& b = batches_[i];
    BatchSource source;
    switch (b.kind) {
    case QuadKind::Graph: {
        auto it = textures_.find(b.graph);
        if (it == textures_.end()) break;
        const lumo_render::GpuTexture& texture = it->second.texture;
        // The range is tested before subspan, which requires it to lie inside the vertices.
        const bool aligned = texel_sampling_ && b.end - b.start == 6 && b.end <= vertices_.size() &&
                             texel_aligned(std::span(vertices_).subspan(b.start, 6), grid, texture.width(), texture.height());
        source = {aligned ? &texture.texel_bind_group() : &texture.bind_group(), it->second.generation, false};
        break;
    }
    case QuadKind::White:
        // One texel, clamped at every edge: every filter reads it alone.
        source.group = texel_sampling_ ? &white_texture_.texel_bind_group() : &white_texture_.bind_group();
        break;
    case QuadKind::Mask:
        // On the GPU route the quad samples the snapshot's screen; draw_with adds the mask values.
        if (gpu_mask_state_ && snapshot_ && snapshot_->screen) {
            source = {&snapshot_->screen->bind_group(), gpu_mask_version_, false};
        } else if (mask_texture_) {
            source = {&mask_texture_->bind_group(), mask_texture_version_, false};
        }
        break;
    case QuadKind::PrevFrame:
        if (prev_frame_) source = {&prev_frame_->bind_group(), 0, true};
        break;
    }
    // A texture can be present while its bind group pointer is empty. Folding that into null
    // leaves callers a single test.
    if (source.group != nullptr && !*source.group) source.group = nullptr;
    return source;
}

void GpuPrimRenderer::draw_batch(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection,
                                 PixelGrid grid, size_t i) const {
    const BatchSource source = batch_source(i, grid);
    if (source.group == nullptr) return;
    draw_with(pass, pipeline, projection, i, *source.group, batch_blend(i));
}

// The group and the blend are parameters, so a caller can draw a batch with others than
// batch_source and batch_blend would choose.
void GpuPrimRenderer::draw_with(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection, size_t i,
                                const std::shared_ptr<gpu::BindGroup>& group, SpriteBlend blend) const {
    if (i >= batches_.size()) return;
    Mesh mesh;
    mesh.vertex_buffer = vertex_buffer_;
    mesh.first = batches_[i].start;
    mesh.end = batches_[i].end;
    // The mask pipeline is used only when the group handed in is the very screen that
    // gpu_mask_step recorded. A Mask batch with another group, such as the uploaded CPU image,
    // goes through the sprite pipeline.
    if (batches_[i].kind == QuadKind::Mask && gpu_mask_state_ && mask_pipeline_ && group.get() == gpu_mask_state_->screen) {
        mask_pipeline_->draw(pass, mesh, group, gpu_mask_state_->values.bind_group(), projection, gpu_mask_state_->code,
                             gpu_mask_state_->width, gpu_mask_state_->height);
        return;
    }
    pipeline.draw(pass, mesh, group, projection, blend);
}

void GpuPrimRenderer::draw_batches(gpu::RenderPass& pass, SpritePipeline& pipeline, const utils::Mat4& projection,
                                   PixelGrid grid, size_t begin, size_t end) const {
    // Clamping allows an end beyond the list, and a begin at or past the end draws nothing. Going
    // in order matters because later quads cover or blend over earlier ones.
    end = std::min(end, batches_.size());
    for (size_t i = begin; i < end; ++i) draw_batch(pass, pipeline, projection, grid, i);
}

// Copies `source` into a texture of the renderer's own, which PrevFrame quads sample, and frees
// that texture when it is not wanted.
void GpuPrimRenderer::ensure_prev_frame_texture(const GpuContext& gpu, gpu::CommandEncoder& encoder,
                                                const RenderTarget& source) {
    if (!wants_prev_frame_) {
        prev_frame_.reset();
        return;
    }
    auto scope = gpu.device->enter_scope();
    // The copy below covers the full physical size, so a target of another size cannot be reused.
    if (!prev_frame_ || prev_frame_->logical_width() != source.logical_width() ||
        prev_frame_->logical_height() != source.logical_height() ||
        prev_frame_->physical_width() != source.physical_width() ||
        prev_frame_->physical_height() != source.physical_height()) {
        // Released before the new one is made. If that fails, PrevFrame batches have no group and
        // draw_batch skips them.
        prev_frame_.reset();
        auto target = RenderTarget::create(gpu, source.logical_width(), source.logical_height(), source.physical_width(),
                                           source.physical_height(), "lumo prev frame");
        if (target.is_error()) {
            LOG_ERROR(TARGET, "previous frame: {}", target.error().to_string());
            return;
        }
        prev_frame_.emplace(target.release_value());
    }
    // This only records the copy; it takes effect when the encoder's commands are submitted.
    encoder.copy_texture_to_texture({source.texture(), 0, {}}, {prev_frame_->texture(), 0, {}},
                                    {source.physical_width(), source.physical_height(), 1});
}

// ---- graph upkeep ----------------------------------------------------------------------------------

void GpuPrimRenderer::evict_texture(uint16_t graph_id) {
    // The failure note goes with the texture, so a graph later loaded under the same id is tried
    // afresh.
    textures_.erase(graph_id);
    failed_.erase(graph_id);
}

void GpuPrimRenderer::drop_released_graphs(std::vector<uint16_t>& released) {
    std::vector<uint16_t> ids;
    // The swap leaves the caller's list empty, so no id is handled twice.
    ids.swap(released);
    for (uint16_t g : ids) evict_texture(g);
}

bool GpuPrimRenderer::caches_generation(uint16_t graph_id, uint64_t generation) const {
    auto it = textures_.find(graph_id);
    return it != textures_.end() && it->second.generation == generation;
}

void GpuPrimRenderer::restore_evicted(std::span<GraphBuff> graphs,
                                      const std::function<VoidResult(GraphBuff&)>& restore) const {
    // The cap also keeps g within the 16-bit ids used by the cache.
    size_t n = std::min<size_t>(graphs.size(), 4096);
    for (size_t g = 0; g < n; ++g) {
        GraphBuff& graph = graphs[g];
        // A texture of the same generation can still be drawn, so its pixels are not read back.
        // One that failed is logged and the loop goes on to the next graph.
        if (!graph.evicted || caches_generation(static_cast<uint16_t>(g), graph.generation)) continue;
        auto restored = restore(graph);
        if (restored.is_error())
            LOG_ERROR("lumo::subsystem::resources::motion_manager", "restore_evicted_cpu_pixels: graph {}: {}", g,
                      restored.error().to_string());
    }
}

void GpuPrimRenderer::restore_evicted_pixels(std::span<GraphBuff> graphs,
                                             const subsystem::resources::ImageFileReader& read) const {
    restore_evicted(graphs, [&](GraphBuff& graph) { return graph.restore_pixels(read); });
}

void GpuPrimRenderer::restore_evicted_pixels(std::span<GraphBuff> graphs, const subsystem::resources::Vfs& vfs) const {
    restore_evicted(graphs, [&](GraphBuff& graph) { return graph.restore_pixels(vfs); });
}

// Frees CPU pixels that are held twice. The graph must be restorable from a path, and its texture
// must hold this very generation; otherwise the only copy of the current picture would be lost.
// Buffer graphs keep their pixels.
void GpuPrimRenderer::evict_uploaded_pixels(std::span<GraphBuff> graphs) const {
    size_t n = std::min<size_t>(graphs.size(), 4096);
    for (size_t g = 0; g < n; ++g) {
        GraphBuff& graph = graphs[g];
        bool file_kind = graph.kind == GraphSourceKind::Graph || graph.kind == GraphSourceKind::Mask;
        if (graph.loaded && graph.restorable && file_kind && graph.image && !graph.path.empty() &&
            caches_generation(static_cast<uint16_t>(g), graph.generation))
            graph.evict_cpu_pixels();
    }
}

}  // namespace lumo::rendering

/*
 * Checks how GpuPrimRenderer turns a tree of prims into batches of quads and then into pixels, and
 * compares the helper functions beside it with plain twins or tables. A test fills a Scene, which
 * owns all the data, and the fixture's frame() prepares it, draws it in two ranges and reads the
 * target back; tests about the tree walk call prepare alone and look at batches, vertices and log
 * lines. Renderer and target live through a whole test, so cached textures, the dissolve snapshot
 * and the last picture carry over from one frame() to the next, and several tests depend on that
 * order.
 */
#include "engine/rendering/gpu_prim.h"

#include "engine/utils/logger.h"
#include "tests/engine/rendering/render_test_support.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <cmath>
#include <cstdlib>

namespace lumo::rendering {
namespace {

using lumo_render::RenderTarget;
using subsystem::resources::ColorManager;
using subsystem::resources::GraphBuff;
using subsystem::resources::GraphSourceKind;
using subsystem::resources::Image;
using subsystem::resources::PixelFormat;
using subsystem::resources::Prim;
using subsystem::resources::PrimManager;
using subsystem::resources::PrimType;
using subsystem::resources::motion_manager::SnowSystem;
using test_gpu::ctx;
using test_gpu::device;
using utils::LogLevel;

constexpr const char* TARGET = "lumo::rendering::gpu_prim";
// Canvas and target have the same size, so one canvas unit is one pixel. The pixel positions
// checked below and the texel-aligned cases rely on it.
constexpr uint32_t W = 64, H = 64;

// An environment variable set for one scope.
class ScopedEnv {
public:
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv need not survive setenv. A null value removes the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // A variable that was not set before is removed again rather than left empty, so code that
    // asks only whether it exists sees the former state.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Kept as a pointer and used again in the destructor, so the name has to outlive the object;
    // the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Owns everything a PrimScene refers to. The dissolve's mask pointer is set by the tests and
// usually points at the mask member of the same Scene, so a copied Scene would still point at the
// mask of the first.
struct Scene {
    PrimManager prims;
    // As many slots as the motion manager has; a prim's graph id is an index into them.
    std::vector<GraphBuff> graphs = std::vector<GraphBuff>(4096);
    ColorManager colors;
    std::vector<SnowSystem> snow = std::vector<SnowSystem>(2);
    DissolveView dissolve;
    GraphBuff mask;

    // The result holds pointers and spans into this object and must not outlive it. The mask
    // travels only through the dissolve's pointer.
    PrimScene view() const {
        PrimScene s;
        s.prims = &prims;
        s.graphs = graphs;
        s.colors = &colors;
        s.snow = snow;
        s.dissolve = dissolve;
        return s;
    }
    // Appends prim id to parent and makes it drawn with full alpha.
    Prim& add(int16_t id, PrimType type, int16_t parent = 0) {
        prims.set_type(id, type);
        prims.add_child(parent, id);
        Prim& p = prims.get_mut(id);
        p.draw = true;
        p.alpha = 255;
        return p;
    }
    // The colour is an index into the colour table, not a colour. Several tests use entry 2
    // without setting it; the vertex buffer test sees it drawn as opaque white.
    Prim& tile(int16_t id, int16_t color, int16_t x, int16_t y, int16_t w, int16_t h, uint8_t alpha = 255) {
        Prim& p = add(id, PrimType::PrimTypeTile);
        p.tile = color;
        p.x = x;
        p.y = y;
        p.w = w;
        p.h = h;
        p.alpha = alpha;
        return p;
    }
};

// An RGBA graph from a pixel function.
template <typename F>
GraphBuff make_graph(uint32_t w, uint32_t h, F&& pixel, GraphSourceKind kind = GraphSourceKind::Graph) {
    // The pixel function is called once per texel, row by row from the top left. Callers that draw
    // from a random generator depend on this order for a repeatable image.
    GraphBuff g;
    Image img{PixelFormat::Rgba8, w, h, {}};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            std::array<uint8_t, 4> c = pixel(x, y);
            img.pixels.insert(img.pixels.end(), c.begin(), c.end());
        }
    g.image = std::move(img);
    // The header sizes have 16 bits and the image sizes 32, so a width above 65535 would wrap here
    // but not in the image.
    g.width = static_cast<uint16_t>(w);
    g.height = static_cast<uint16_t>(h);
    g.loaded = true;
    g.kind = kind;
    // Each graph starts at generation 1. A test that swaps the pixels of a slot already drawn and
    // wants them uploaded raises it by hand, as the texture cached at an equal generation is kept.
    g.generation = 1;
    return g;
}

// The test framework builds a new fixture for each test, so every test starts with an empty
// texture cache, no snapshot and a fresh target.
class GpuPrim : public ::testing::Test {
protected:
    void SetUp() override {
        LUMO_REQUIRE_GPU_CONTEXT();
        auto r = GpuPrimRenderer::create(ctx(), W, H);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        renderer = r.release_value();
        auto t = RenderTarget::create(ctx(), W, H, W, H, "test target");
        ASSERT_TRUE(t.ok());
        target.emplace(t.release_value());
    }

    // One frame as the frame sequence draws it: prepare, previous-frame copy, the main tree, an
    // optional colour fill, the custom-root tree. Returns the picture.
    testing::RgbaPicture frame(const Scene& scene, std::optional<std::array<float, 4>> fill = std::nullopt) {
        // The wish for the previous picture belongs to one frame: prepare raises it when it meets
        // such a sprite. Without the reset, a wish from an earlier frame would keep the copy
        // alive.
        renderer->clear_wants_prev_frame();
        renderer->prepare(ctx(), scene.view());
        auto encoder = device().create_command_encoder("test frame");
        // Recorded before the render pass, because the pass clears the target and the copy has to
        // take the picture of the last frame while it is still there.
        renderer->ensure_prev_frame_texture(ctx(), encoder, *target);
        utils::Mat4 projection = canvas_projection(W, H);
        // Declared outside the block so that the buffer is still owned here when the commands that
        // use it are submitted.
        std::shared_ptr<gpu::Buffer> fill_buffer;
        {
            // The pass ends with the enclosing block, which has to happen before the encoder is
            // finished.
            gpu::RenderPass pass =
                encoder.begin_render_pass({"test pass", {{target->view(), gpu::LoadOp::Clear, {0, 0, 0, 1}, gpu::StoreOp::Store}}});
            // The batches fall into two ranges: up to overlay_batch_start the main tree, from
            // there on the custom root's tree. The fill goes between them, so it tints only the
            // first.
            renderer->draw_batches(pass, ctx().pipelines.sprite, projection, {}, 0, renderer->overlay_batch_start());
            if (fill) {
                // Two triangles that cover the canvas from (0, 0) to (W, H).
                std::vector<FillVertex> quad{{0, H, 0}, {0, 0, 0}, {W, H, 0}, {W, H, 0}, {0, 0, 0}, {W, 0, 0}};
                fill_buffer = device()
                                  .create_buffer_init("test fill", gpu::BufferUsage::VERTEX,
                                                      {reinterpret_cast<const uint8_t*>(quad.data()), quad.size() * sizeof(FillVertex)})
                                  .release_value();
                Mesh mesh;
                mesh.vertex_buffer = fill_buffer;
                mesh.end = 6;
                ctx().pipelines.fill.draw(pass, mesh, projection, *fill);
            }
            renderer->draw_batches(pass, ctx().pipelines.sprite, projection, {}, renderer->overlay_batch_start(),
                                   renderer->batches().size());
        }
        // Read before finish, since the encoder is moved from on the next line.
        EXPECT_FALSE(encoder.error()) << encoder.error()->to_string();
        auto submitted = ctx().queue->submit(std::move(encoder).finish());
        EXPECT_TRUE(submitted.ok()) << (submitted.ok() ? "" : submitted.error().to_string());
        return {W, H, test_gpu::read_target(*target)};
    }

    test_gpu::Px at(const testing::RgbaPicture& pic, uint32_t x, uint32_t y) { return test_gpu::pixel(pic.rgba, W, x, y); }

    std::unique_ptr<GpuPrimRenderer> renderer;
    std::optional<RenderTarget> target;
};

// ---- golden pictures --------------------------------------------------------------------------------

TEST_F(GpuPrim, GoldenColourTilesWithAlpha) {
    Scene s;
    s.colors.set(10, subsystem::resources::pack_rgba(255, 255, 255, 255));
    s.colors.set(11, subsystem::resources::pack_rgba(255, 0, 0, 255));
    s.colors.set(12, subsystem::resources::pack_rgba(0, 255, 0, 128));
    s.tile(1, 10, 4, 4, 40, 40);
    s.tile(2, 11, 20, 20, 40, 20, 128);  // half alpha red over white and black
    s.tile(3, 12, 8, 36, 24, 24);        // colour alpha 128
    auto pic = frame(s);
    EXPECT_TRUE(testing::matches_golden("tile_alpha", pic));
    // (1, 1) lies outside all three tiles and keeps the clear colour. (10, 10) is covered by the
    // first alone, which spans 4 to 44 both ways: the second starts at 20 and the third at row 36.
    EXPECT_EQ(at(pic, 1, 1), (test_gpu::Px{0, 0, 0, 255}));
    EXPECT_EQ(at(pic, 10, 10), (test_gpu::Px{255, 255, 255, 255}));
}

TEST_F(GpuPrim, GoldenRotatedScaledSpriteWithSourceWindow) {
    Scene s;
    s.graphs[5] = make_graph(16, 16, [](uint32_t x, uint32_t y) {
        // Red rises with x, green with y, and blue alternates in squares of four texels, so a
        // flipped axis or a shifted window shows in the picture.
        return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 16),
                                      static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 255 : 0), 255};
    });
    Prim& p = s.add(1, PrimType::PrimTypeSprt);
    p.graph_id = 5;
    p.attr = 0x03;
    // The window takes texels 2 to 13 across and 4 to 11 down, well inside the 16 × 16 graph, and
    // op below is half its size.
    p.u = 2;
    p.v = 4;
    p.w = 12;
    p.h = 8;
    p.op = {6, 4};
    p.x = 26;
    p.y = 28;
    p.angle = 300;
    // Factors count in thousandths, with 1000 for unscaled, so the 12 × 8 window is drawn 30 × 16
    // before it is turned.
    p.factor = {2500, 2000};
    auto pic = frame(s);
    EXPECT_TRUE(testing::matches_golden("sprite_rotated_window", pic));
}

TEST_F(GpuPrim, GoldenAdditiveBlending) {
    Scene s;
    s.colors.set(10, subsystem::resources::pack_rgba(128, 0, 0, 255));
    s.tile(1, 10, 0, 0, 64, 32);
    s.graphs[7] = make_graph(8, 8, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 128, 255, 255}; });
    Prim& a = s.add(2, PrimType::PrimTypeSprt);
    a.graph_id = 7;
    a.blend = true;
    a.x = 8;
    a.y = 16;
    a.factor = {4000, 4000};
    a.alpha = 192;
    auto pic = frame(s);
    EXPECT_TRUE(testing::matches_golden("additive", pic));
    // Additive keeps the destination alpha and adds the source scaled by its alpha.
    EXPECT_EQ(at(pic, 20, 20).a, 255);
    // (2, 2) shows the red tile alone, as the sprite starts at (8, 16), while (20, 20) lies under
    // both.
    EXPECT_EQ(at(pic, 20, 20).r, at(pic, 2, 2).r);  // the sprite adds no red
    EXPECT_GT(at(pic, 20, 20).b, 200);
}

TEST_F(GpuPrim, GoldenMaskDissolveAtHalfProgress) {
    Scene s;
    s.colors.set(10, subsystem::resources::pack_rgba(255, 255, 0, 255));
    s.tile(1, 10, 0, 0, 64, 64);
    // A horizontal ramp mask, 8 × 2.
    s.mask = make_graph(8, 2, [](uint32_t x, uint32_t) { return std::array<uint8_t, 4>{0, 0, 0, static_cast<uint8_t>(x * 36)}; },
                        GraphSourceKind::Mask);
    s.mask.path = "mask.msk";
    // The values are type, alpha, serial and mask. The mask's eight columns hold 0, 36 and so on
    // up to 252 and are stretched over 64 pixels, so x = 2 below falls in the first column, where
    // the value is 0.
    s.dissolve = {6, 0.5f, 3, &s.mask};
    auto pic = frame(s);
    EXPECT_TRUE(testing::matches_golden("mask_dissolve_half", pic));
    EXPECT_EQ(at(pic, 2, 30), (test_gpu::Px{255, 255, 0, 255}));  // mask 0: scene shows
    EXPECT_TRUE(renderer->has_mask_texture());

    // Fade-in over a captured screen: no quad until the capture of this serial exists.
    s.dissolve = {4, 0.5f, 9, &s.mask};
    // No snapshot has been set for serial 9, so this frame has nothing to mask and also drops the
    // texture the dissolve before it left behind.
    frame(s);
    EXPECT_FALSE(renderer->has_mask_texture());
    // The serial has to equal the dissolve's for the snapshot to be used. Its 64 bytes are 4 × 4
    // RGBA texels, a captured screen smaller than the canvas; the empty last member means there is
    // no capture on the GPU.
    renderer->set_dissolve_snapshot({9, 4, 4, utils::PageBytes(64, 200), {}});
    frame(s);
    EXPECT_TRUE(renderer->has_mask_texture());
    // The dissolve ended: mask, texture and snapshot go.
    s.dissolve = {};
    frame(s);
    EXPECT_FALSE(renderer->has_mask_texture());
    EXPECT_FALSE(renderer->dissolve_snapshot().has_value());
}

// A mask fade-in over a screen captured on the GPU is drawn by the mask pipeline from the capture and
// the mask's values at the mask's own size, and gives the very pixels the CPU image gives for the same
// capture: every texel's mask value (a 5 × 3 mask over the 64 × 64 image), the threshold of the
// fade-in and the ramp of the fade-in-out at several alphas, over a scene that shows through.
TEST_F(GpuPrim, MaskOverAGpuCaptureGivesTheCpuImagesPixels) {
    Scene s;
    s.graphs[1] = make_graph(W, H, [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 128, 255};
    });
    Prim& p = s.add(1, PrimType::PrimTypeSprt);
    p.graph_id = 1;
    // Both ends of the range and the values next to the middle (127, 128, 129) are in the list, so
    // a comparison that is off by one on either path would give different pixels.
    const std::array<uint8_t, 15> values = {0, 17, 64, 100, 127, 128, 129, 200, 254, 255, 3, 90, 180, 250, 1};
    s.mask = make_graph(5, 3, [&](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{0, 0, 0, values[y * 5 + x]}; },
                        GraphSourceKind::Mask);
    s.mask.path = "mask.msk";
    std::mt19937 rng(44);
    std::vector<uint8_t> screen(size_t{W} * H * 4);
    for (auto& b : screen) b = static_cast<uint8_t>(rng());
    auto captured = RenderTarget::create(ctx(), W, H, W, H, "test capture");
    ASSERT_TRUE(captured.ok());
    // The random screen is uploaded once and kept as the source; the same bytes serve as the CPU
    // snapshot, so both paths start from equal pixels.
    ASSERT_TRUE(ctx().queue->write_texture({captured->texture(), 0, {0, 0, 0}}, screen, {0, W * 4, H}, {W, H, 1}).ok());

    uint32_t serial = 100;
    for (uint8_t type : {DISSOLVE_MASK_FADE_IN, DISSOLVE_MASK_FADE_IN_OUT}) {
        for (float alpha : {0.0f, 0.2f, 0.5f, 0.61f, 0.9f, 1.0f}) {
            SCOPED_TRACE(::testing::Message() << "type " << int{type} << " alpha " << alpha);
            // The serial grows before every drawing, so a mask or snapshot made for an earlier
            // combination of type and alpha cannot match this one.
            s.dissolve = {type, alpha, ++serial, &s.mask};
            // Which member is filled decides the path: pixels and no screen here lead to a CPU
            // image, no pixels and a screen below lead to the mask pipeline.
            renderer->set_dissolve_snapshot({serial, W, H, utils::PageBytes(screen.begin(), screen.end()), {}});
            const auto cpu = frame(s);
            EXPECT_TRUE(renderer->has_mask_texture());
            EXPECT_FALSE(renderer->draws_mask_on_gpu());

            s.dissolve.serial = ++serial;
            renderer->set_dissolve_snapshot({serial, W, H, {}, RenderTarget::create(ctx(), W, H, W, H, "capture").release_value()});
            {
                // The snapshot owns its target, so each round fills a new one from the fixed
                // source. The copy has to be submitted before frame() draws from it.
                auto encoder = device().create_command_encoder("copy capture");
                encoder.copy_texture_to_texture({captured->texture(), 0, {}}, {renderer->dissolve_snapshot()->screen->texture(), 0, {}},
                                                {W, H, 1});
                ASSERT_TRUE(ctx().queue->submit(std::move(encoder).finish()).ok());
            }
            const auto gpu_frame = frame(s);
            EXPECT_TRUE(renderer->draws_mask_on_gpu());
            EXPECT_FALSE(renderer->has_mask_texture());
            EXPECT_FALSE(renderer->mask().has_image()) << "no CPU image is made of a GPU capture";
            // Compared byte for byte with no tolerance: which path a capture takes must not be
            // visible.
            EXPECT_EQ(gpu_frame.rgba, cpu.rgba);
        }
    }
    // The dissolve ended: the capture and the mask's values go.
    s.dissolve = {};
    frame(s);
    EXPECT_FALSE(renderer->draws_mask_on_gpu());
    EXPECT_FALSE(renderer->dissolve_snapshot().has_value());
}

// The mask's values lie four to a texel: a mask wider than the device's largest texture, but not
// four times as wide, is still drawn on the GPU, with the CPU image's pixels.
TEST_F(GpuPrim, AMaskWiderThanTheLargestTextureIsDrawnOnTheGpu) {
    Scene s;
    s.graphs[1] = make_graph(W, H, [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 128, 255};
    });
    s.add(1, PrimType::PrimTypeSprt).graph_id = 1;
    // One texel more than a texture may be wide, so a mask stored with one value per texel would
    // not fit. Four values to a texel need only about a quarter of that width.
    const uint32_t wide = device().limits().max_texture_dimension_2d + 1;
    // Modulo 256, 251 is a step of -5, so neighbouring values always differ and a value read from
    // the wrong channel or texel can move the threshold.
    s.mask = make_graph(wide, 1, [](uint32_t x, uint32_t) { return std::array<uint8_t, 4>{0, 0, 0, static_cast<uint8_t>(x * 251 % 256)}; },
                        GraphSourceKind::Mask);
    s.mask.path = "wide.msk";
    std::vector<uint8_t> screen(size_t{W} * H * 4);
    for (size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<uint8_t>(i * 13);
    s.dissolve = {DISSOLVE_MASK_FADE_IN, 0.5f, 1, &s.mask};
    renderer->set_dissolve_snapshot({1, W, H, utils::PageBytes(screen.begin(), screen.end()), {}});
    const auto cpu = frame(s);
    ASSERT_TRUE(renderer->has_mask_texture());

    s.dissolve.serial = 2;
    auto capture = RenderTarget::create(ctx(), W, H, W, H, "capture");
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(ctx().queue->write_texture({capture->texture(), 0, {0, 0, 0}}, screen, {0, W * 4, H}, {W, H, 1}).ok());
    renderer->set_dissolve_snapshot({2, W, H, {}, capture.release_value()});
    utils::ScopedLogCapture cap;
    const auto gpu_frame = frame(s);
    EXPECT_TRUE(renderer->draws_mask_on_gpu());
    // A mask that was refused or had to take another way could still give a plausible picture, so
    // the log has to stay free of lines about it as well.
    EXPECT_EQ(cap->count_containing("dissolve mask"), 0u);
    EXPECT_EQ(gpu_frame.rgba, cpu.rgba);
}

TEST_F(GpuPrim, GoldenColourFadeBetweenTheTrees) {
    Scene s;
    s.colors.set(10, subsystem::resources::pack_rgba(255, 255, 255, 255));
    s.colors.set(11, subsystem::resources::pack_rgba(255, 0, 0, 255));
    s.tile(1, 10, 0, 0, 64, 64);
    s.add(100, PrimType::PrimTypeGroup);
    s.tile(101, 11, 16, 16, 32, 32);
    // Move 101 under the custom root 100, which hangs in no tree.
    s.prims.unlink(101);
    // The tile was added under the root and is unlinked first, so that it hangs in one child list
    // only. The group is then unlinked too and can be reached through custom_root alone.
    s.prims.add_child(100, 101);
    s.prims.unlink(100);
    s.prims.custom_root = 100;
    auto pic = frame(s, std::array<float, 4>{0.0f, 0.0f, 1.0f, 0.5f});
    // The white tile is batch 0 and the custom root's red tile batch 1, so the second range starts
    // at 1.
    EXPECT_EQ(renderer->overlay_batch_start(), 1u);
    EXPECT_EQ(renderer->batches().size(), 2u);
    EXPECT_TRUE(testing::matches_golden("colour_fade", pic));
    EXPECT_EQ(at(pic, 32, 32), (test_gpu::Px{255, 0, 0, 255}));  // the custom root draws above the fade
}

TEST_F(GpuPrim, GoldenSnow) {
    Scene s;
    s.graphs[20] = make_graph(8, 8, [](uint32_t x, uint32_t y) {
        // An opaque disc of radius 3 around texel (3, 3). Outside it the texels are white but
        // transparent, so an edge that ignored alpha would show a square.
        int dx = int(x) - 3, dy = int(y) - 3;
        return std::array<uint8_t, 4>{255, 255, 255, static_cast<uint8_t>(dx * dx + dy * dy <= 9 ? 255 : 0)};
    });
    SnowSystem& sys = s.snow[0];
    sys.running = true;
    sys.params.graph_id = 20;
    sys.params.flake_w = 8;
    sys.params.flake_h = 8;
    sys.params.flake_count = 4;
    sys.params.period_min = 500;
    sys.params.period_max = 2000;
    sys.params.color = {255, 64, 0};
    sys.flakes[0] = {0, 500.0f, 16.0f, 16.0f};
    sys.flakes[1] = {0, 1000.0f, 40.0f, 20.0f};
    sys.flakes[2] = {0, 2000.0f, 20.0f, 44.0f};
    sys.flakes[3] = {0, 1250.0f, 48.0f, 48.0f};
    // The order lists flake indexes; here each flake stands at its own place.
    for (uint64_t i = 0; i < 4; ++i) sys.order[i] = i;
    Prim& p = s.add(1, PrimType::PrimTypeSnow);
    // For a snow prim this is the index of the snow system, here s.snow[0]. The flakes' texture
    // comes from the system's own graph id, 20.
    p.graph_id = 0;
    auto pic = frame(s);
    // Each flake is a batch of its own.
    EXPECT_EQ(renderer->batches().size(), 4u);
    EXPECT_TRUE(testing::matches_golden("snow", pic));
}

TEST_F(GpuPrim, GoldenTextSlotDrawnNearest) {
    Scene s;
    // A text prim finds its graph at kTextGraphBase plus its text index, so the 2 here and the
    // text_index of 2 below belong together.
    GraphBuff& g = s.graphs[kTextGraphBase + 2];
    g = make_graph(8, 8, [](uint32_t x, uint32_t y) {
        return (x + y) % 2 ? std::array<uint8_t, 4>{255, 255, 255, 255} : std::array<uint8_t, 4>{0, 0, 0, 0};
    }, GraphSourceKind::Buffer);
    // Eight texels shown over 32 units make four units per texel, and texel_scale is the inverse,
    // 8 / 32 = 0.25.
    g.display_width = 32;  // 4 display units per texel
    g.display_height = 32;
    g.texel_scale = 0.25f;
    Prim& p = s.add(1, PrimType::PrimTypeText);
    p.text_index = 2;
    p.x = 16;
    p.y = 16;
    auto pic = frame(s);
    EXPECT_TRUE(testing::matches_golden("text_nearest", pic));
    // Nearest sampling: every 4 × 4 block is flat.
    EXPECT_EQ(at(pic, 16, 16), (test_gpu::Px{0, 0, 0, 255}));
    // (16, 16) and (19, 19) are opposite corners of the block of texel (0, 0), which is
    // transparent; (20, 16) and (23, 19) are those of texel (1, 0), which is white. Linear
    // sampling would blend at just these corners.
    EXPECT_EQ(at(pic, 19, 19), (test_gpu::Px{0, 0, 0, 255}));
    EXPECT_EQ(at(pic, 20, 16), (test_gpu::Px{255, 255, 255, 255}));
    EXPECT_EQ(at(pic, 23, 19), (test_gpu::Px{255, 255, 255, 255}));
}

// ---- tree walk ---------------------------------------------------------------------------------------

// The word-wise opacity scan against the byte-wise one, on random rows (lengths, start addresses,
// one translucent pixel or none, anywhere).
TEST(OpaqueRgba, MatchesThePlainScanOnRandomRows) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        // Every tenth row is long, 1024 to 5119 pixels; the others have 0 to 79, so empty rows and
        // rows shorter than a word step are scanned too.
        const size_t pixels = round % 10 == 0 ? 1024 + rng() % 4096 : rng() % 80;
        // Moves the start of the row by 0 to 7 bytes inside the buffer, so the scan meets words at
        // every alignment.
        const size_t skew = rng() % 8;
        std::vector<uint8_t> buf(skew + pixels * 4);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        std::span<uint8_t> rgba(buf.data() + skew, pixels * 4);
        for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
        // The remainder by 255 gives 0 to 254 and never 255, so the chosen pixel really is
        // translucent. It falls anywhere in the row, also in a tail that the word steps leave
        // over.
        if (pixels > 0 && rng() % 2 == 0) rgba[(rng() % pixels) * 4 + 3] = static_cast<uint8_t>(rng() % 255);
        ASSERT_EQ(opaque_rgba(rgba), opaque_rgba_plain(rgba)) << "round " << round << ", " << pixels << " pixels";
    }
    // A row without pixels counts as opaque, since it holds no translucent one.
    EXPECT_TRUE(opaque_rgba({}));
}

// The visible-box scan against the plain one on random images: nothing visible, scattered visible
// texels, a filled box, a fully opaque image; widths around the eight-texel steps of the row scan.
TEST(VisibleBox, MatchesThePlainScanOnRandomImages) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 30;
        std::vector<uint8_t> px(size_t{w} * h * 4);
        for (auto& b : px) b = static_cast<uint8_t>(rng());
        const int kind = static_cast<int>(rng() % 4);
        const uint32_t bx0 = rng() % w, by0 = rng() % h;
        // The box is never empty and stays inside the image: with w = 10 and bx0 = 7, the right
        // edge falls between 8 and 10.
        const uint32_t bx1 = bx0 + 1 + rng() % (w - bx0), by1 = by0 + 1 + rng() % (h - by0);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t& a = px[(size_t{y} * w + x) * 4 + 3];
                // In the third kind a texel inside the box may also get alpha 0, so the visible
                // box can be smaller than the one drawn here. The two scans are compared with each
                // other, not with this box.
                const bool inside = x >= bx0 && x < bx1 && y >= by0 && y < by1;
                if (kind == 0) a = 0;                                        // nothing visible
                else if (kind == 1) a = rng() % 17 == 0 ? 1 + rng() % 255 : 0;  // scattered texels
                else if (kind == 2) a = inside ? static_cast<uint8_t>(rng() % 256) : 0;
                else a = 255;
            }
        }
        const lumo_render::RgbaImageView view{w, h, px};
        ASSERT_EQ(visible_box(view), visible_box_plain(view)) << "round " << round << ", " << w << "x" << h;
    }
    EXPECT_TRUE(visible_box({0, 0, {}}).empty());
    // A 2 × 2 image needs 16 bytes and gets 12. The scan has to answer with an empty box instead
    // of reading past the end.
    const std::vector<uint8_t> short_pixels(12);
    EXPECT_TRUE(visible_box({2, 2, short_pixels}).empty());
}

// Quads cut to their texture's visible box draw what the whole quads draw: random sprites with
// transparent margins or scattered texels, at random alpha, scale and angle, blended or additive,
// some through a source window, over a random background. The cut quads cover less of the target.
TEST_F(GpuPrim, QuadsCutToTheVisibleBoxDrawTheSamePicture) {
    std::mt19937 rng(23);
    size_t cut_rounds = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scene s;
        s.graphs[1] = make_graph(W, H, [&](uint32_t, uint32_t) {
            return std::array<uint8_t, 4>{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
        });
        s.add(1, PrimType::PrimTypeSprt).graph_id = 1;
        const int sprites = 1 + static_cast<int>(rng() % 5);
        // Odd rounds neither turn nor scale, so they can ask for equal bytes. Even rounds may do
        // both and get the tolerance.
        const bool may_transform = round % 2 == 0;
        bool transformed = false;
        for (int i = 0; i < sprites; ++i) {
            const auto g = static_cast<uint16_t>(2 + i);
            const uint32_t gw = 2 + rng() % 48, gh = 2 + rng() % 48;
            const uint32_t mx0 = rng() % (gw / 2 + 1), my0 = rng() % (gh / 2 + 1);
            // The right and lower bounds lie at least one texel beyond the left and upper ones:
            // with gw = 10 and mx0 = 5, mx1 is 6 to 10. So the inner box is not empty, though
            // scattered texels may leave much of it invisible.
            const uint32_t mx1 = gw - rng() % (gw - mx0), my1 = gh - rng() % (gh - my0);
            const bool scattered = rng() % 4 == 0;
            s.graphs[g] = make_graph(gw, gh, [&](uint32_t x, uint32_t y) {
                const bool inside = x >= mx0 && x < mx1 && y >= my0 && y < my1 && (!scattered || rng() % 5 == 0);
                return std::array<uint8_t, 4>{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                              inside ? static_cast<uint8_t>(1 + rng() % 255) : uint8_t{0}};
            });
            Prim& p = s.add(static_cast<int16_t>(2 + i), PrimType::PrimTypeSprt);
            p.graph_id = static_cast<int16_t>(g);
            // Positions run from -20 to the last column, so sprites also hang over the edges. The
            // remainder becomes an int before 20 is taken off, since an unsigned one would wrap.
            p.x = static_cast<int16_t>(static_cast<int>(rng() % (W + 20)) - 20);
            p.y = static_cast<int16_t>(static_cast<int>(rng() % (H + 20)) - 20);
            p.alpha = rng() % 2 == 0 ? 255 : static_cast<uint8_t>(rng());
            p.blend = rng() % 4 == 0;
            if (may_transform && rng() % 3 == 0) p.angle = static_cast<int16_t>(rng() % 3600);
            if (may_transform && rng() % 3 == 0)
                p.factor = {static_cast<int16_t>(300 + rng() % 2000), static_cast<int16_t>(300 + rng() % 2000)};
            transformed = transformed || p.angle != 0 || p.factor.x != 1000 || p.factor.y != 1000;
            // Offset and size are drawn independently, so a window may reach past the edge of its
            // graph, for example u = 9 and w = 10 in a graph 10 texels wide.
            if (rng() % 4 == 0) {
                p.attr |= subsystem::resources::kPrimAttrSourceWindow;
                p.u = static_cast<int16_t>(rng() % gw);
                p.v = static_cast<int16_t>(rng() % gh);
                p.w = static_cast<int16_t>(1 + rng() % gw);
                p.h = static_cast<int16_t>(1 + rng() % gh);
            }
        }
        renderer->set_trim_invisible(true);
        const auto cut = frame(s);
        // Taken before the second frame, whose prepare builds the vertex list anew without
        // cutting.
        const auto cut_vertices = renderer->vertices();
        renderer->set_trim_invisible(false);
        const auto whole = frame(s);
        // Sprites drawn texel for texel give the same bytes; turned or scaled ones may differ by one
        // step where the texture coordinate, interpolated over another triangle, rounds the other way.
        size_t differing = 0;
        int largest = 0;
        for (size_t i = 0; i < cut.rgba.size(); ++i) {
            differing += cut.rgba[i] != whole.rgba[i];
            largest = std::max(largest, std::abs(int{cut.rgba[i]} - int{whole.rgba[i]}));
        }
        if (!transformed) {
            EXPECT_EQ(differing, 0u) << "of " << cut.rgba.size() << " bytes";
        }
        EXPECT_LE(largest, 1);
        // The target has 64 × 64 × 4 = 16384 bytes, so at most 16 of them may differ, and each by
        // one step only.
        EXPECT_LE(differing, cut.rgba.size() / 1000);
        bool any_cut = false;
        for (size_t i = 0; i < cut_vertices.size(); ++i)
            any_cut = any_cut || cut_vertices[i].x != renderer->vertices()[i].x || cut_vertices[i].y != renderer->vertices()[i].y;
        cut_rounds += any_cut;
    }
    // Equal pictures mean little if nothing was cut. More than 30 of the 40 rounds must have moved
    // at least one corner.
    EXPECT_GT(cut_rounds, 30u);
}

// Which quads put their texels one for one on target pixels.
TEST(TexelAligned, OnlyWholeTexelsOnWholePixelsOneForOne) {
    // A quad in push order from its rectangle and texture window.
    const auto quad = [](float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
        // Six vertices with plain white colour: (x0, y1), (x0, y0), (x1, y1), then (x1, y1), (x0,
        // y0), (x1, y0). Vertices 1 and 4 are the same corner, which is why the skewed quad below
        // moves both.
        const auto v = [](float x, float y, float u, float t) { return SpriteVertex{x, y, 0, 1, 1, 1, 1, u, t}; };
        return std::vector<SpriteVertex>{v(x0, y1, u0, v1), v(x0, y0, u0, v0), v(x1, y1, u1, v1),
                                         v(x1, y1, u1, v1), v(x0, y0, u0, v0), v(x1, y0, u1, v0)};
    };
    struct Case {
        const char* what;
        std::vector<SpriteVertex> quad;
        // Target pixels per canvas unit, one to one by default. At {2, 2} a 32 × 16 quad covers 64
        // × 32 pixels and fits its texture; at {1.5, 1.5} a 64 × 32 quad covers 96 × 48 and does
        // not.
        PixelGrid grid;
        uint32_t tw, th;
        bool aligned;
    };
    // The case of a third of a texture also needs some tolerance: 213 / 640 has no exact float,
    // yet 213 texels on 213 pixels must count as aligned.
    const std::vector<Case> cases = {
        {"whole texture at the origin", quad(0, 0, 64, 32, 0, 0, 1, 1), {}, 64, 32, true},
        {"moved by whole pixels, partly off the target", quad(-17, 300, 47, 332, 0, 0, 1, 1), {}, 64, 32, true},
        {"a window of whole texels", quad(5, 6, 21, 10, 8.0f / 64, 4.0f / 32, 24.0f / 64, 8.0f / 32), {}, 64, 32, true},
        {"a third of a 640-texel texture", quad(100, 0, 313, 900, 0, 0, 213.0f / 640, 1), {}, 640, 900, true},
        {"mirrored across", quad(10, 10, 74, 42, 1, 0, 0, 1), {}, 64, 32, true},
        {"mirrored down", quad(10, 10, 74, 42, 0, 1, 1, 0), {}, 64, 32, true},
        {"half a pixel off across", quad(0.5f, 0, 64.5f, 32, 0, 0, 1, 1), {}, 64, 32, false},
        {"half a pixel off down", quad(0, 0.5f, 64, 32.5f, 0, 0, 1, 1), {}, 64, 32, false},
        {"a window starting inside a texel", quad(0, 0, 16, 16, 0.5f / 64, 0, 16.5f / 64, 0.5f), {}, 64, 32, false},
        {"scaled up twice", quad(0, 0, 128, 64, 0, 0, 1, 1), {}, 64, 32, false},
        {"scaled down across only", quad(0, 0, 32, 32, 0, 0, 1, 1), {}, 64, 32, false},
        {"a target of twice the canvas", quad(0, 0, 32, 16, 0, 0, 1, 1), {2, 2}, 64, 32, true},
        {"a target one and a half times the canvas", quad(0, 0, 64, 32, 0, 0, 1, 1), {1.5f, 1.5f}, 64, 32, false},
        {"one texel stretched over a tile", quad(0, 0, 40, 40, 0.5f, 0.5f, 0.5f, 0.5f), {}, 1, 1, false},
        {"no area", quad(3, 3, 3, 3, 0, 0, 0, 0), {}, 64, 32, false},
        {"no texture", quad(0, 0, 64, 32, 0, 0, 1, 1), {}, 0, 32, false},
        {"not a number", quad(NAN, 0, 64, 32, 0, 0, 1, 1), {}, 64, 32, false},
    };
    for (const Case& c : cases) EXPECT_EQ(texel_aligned(c.quad, c.grid, c.tw, c.th), c.aligned) << c.what;

    // Turned by 90 degrees: an axis-aligned box, but texels run down the screen.
    const auto v = [](float x, float y, float u, float t) { return SpriteVertex{x, y, 0, 1, 1, 1, 1, u, t}; };
    const std::vector<SpriteVertex> turned{v(0, 0, 0, 1), v(32, 0, 0, 0), v(0, 64, 1, 1), v(0, 64, 1, 1), v(32, 0, 0, 0), v(32, 64, 1, 0)};
    EXPECT_FALSE(texel_aligned(turned, {}, 64, 32));
    // A skewed quad and a short list.
    auto skewed = quad(0, 0, 64, 32, 0, 0, 1, 1);
    skewed[1].x = 1;
    skewed[4].x = 1;
    EXPECT_FALSE(texel_aligned(skewed, {}, 64, 32));
    const auto whole = quad(0, 0, 64, 32, 0, 0, 1, 1);
    // A quad has six vertices, so five are refused before any corner is compared.
    EXPECT_FALSE(texel_aligned(std::span(whole).first(5), {}, 64, 32));
}

// Sprites whose texels land one for one on pixels are read nearest, and show their texels exactly;
// everything else keeps its own filter.
TEST_F(GpuPrim, TexelAlignedSpritesShowTheirTexelsExactly) {
    std::mt19937 rng(7);
    const auto random_graph = [&](uint32_t w, uint32_t h, bool opaque) {
        return make_graph(w, h, [&](uint32_t, uint32_t) {
            return std::array<uint8_t, 4>{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                          opaque ? uint8_t{255} : static_cast<uint8_t>(rng())};
        });
    };
    Scene s;
    s.graphs[1] = random_graph(37, 23, true);
    s.graphs[2] = random_graph(29, 31, false);
    s.graphs[3] = random_graph(16, 16, false);
    Prim& a = s.add(1, PrimType::PrimTypeSprt);
    a.graph_id = 1, a.x = 3, a.y = 5;
    Prim& b = s.add(2, PrimType::PrimTypeSprt);
    b.graph_id = 2, b.x = 30, b.y = 11, b.alpha = 160;
    Prim& c = s.add(3, PrimType::PrimTypeSprt);  // scaled: keeps linear sampling
    // 16 texels cover 24 pixels, so no one-to-one mapping exists. The sprite also starts at x =
    // 44, clear of the first one, whose texels are compared below.
    c.graph_id = 3, c.x = 44, c.y = 40, c.factor = {1500, 1500};
    s.colors.set(9, subsystem::resources::pack_rgba(90, 200, 30, 255));
    s.tile(4, 9, 50, 2, 10, 6, 200);

    renderer->set_texel_sampling(true);
    const auto nearest = frame(s);
    // The group a batch takes on a grid where nothing is aligned, against the whole-pixel grid: the
    // aligned sprites change to their nearest group, the scaled sprite keeps its own, and the tile
    // reads its one texel nearest on every grid.
    const auto changes_with_the_grid = [&] {
        // Asks for each batch's bind group under two grids. At 1.5 pixels per unit no sprite of
        // this scene is aligned, so a different group means the whole-pixel grid switched that
        // batch to nearest sampling.
        std::vector<bool> changed;
        for (size_t i = 0; i < renderer->batches().size(); ++i) {
            const auto* group = renderer->batch_source(i, {}).group;
            EXPECT_NE(group, nullptr);
            changed.push_back(renderer->batch_source(i, {1.5f, 1.5f}).group != group);
        }
        return changed;
    };
    EXPECT_EQ(changes_with_the_grid(), (std::vector<bool>{true, true, false, false}));

    // The opaque sprite's pixels are its texels.
    const auto& g1 = *s.graphs[1].image;
    size_t wrong = 0;
    for (uint32_t y = 0; y < 23; ++y)
        for (uint32_t x = 0; x < 37; ++x) {
            // The second sprite starts at (30, 11) and reaches 59 across and 42 down, past the
            // first one's ends at 40 and 28. Testing its left and upper edges is therefore enough.
            if (x + 3 >= 30 && y + 5 >= 11) continue;  // under the translucent sprite
            const uint8_t* t = &g1.pixels[(size_t{y} * 37 + x) * 4];
            wrong += at(nearest, x + 3, y + 5) != test_gpu::Px{t[0], t[1], t[2], 255};
        }
    EXPECT_EQ(wrong, 0u);

    // Linear sampling draws the same picture, give or take a rounding step.
    renderer->set_texel_sampling(false);
    const auto linear = frame(s);
    // With the setting off, the grid no longer plays a part and every batch keeps one group.
    EXPECT_EQ(changes_with_the_grid(), (std::vector<bool>{false, false, false, false}));
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < nearest.rgba.size(); ++i) {
        differing += nearest.rgba[i] != linear.rgba[i];
        largest = std::max(largest, std::abs(int{nearest.rgba[i]} - int{linear.rgba[i]}));
    }
    EXPECT_LE(largest, 1);
    EXPECT_LE(differing, nearest.rgba.size() / 100);
}

// Which batches skip blending: only normal-blended quads of alpha 1 over an opaque texture (or the
// white texture of colour tiles).
TEST_F(GpuPrim, OnlyOpaqueQuadsSkipBlending) {
    Scene s;
    auto solid = [](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 40), 9, 255}; };
    auto one_translucent = [&](uint32_t x, uint32_t y) {
        auto px = solid(x, y);
        // A single texel one step below opaque makes the whole texture need blending.
        if (x == 3 && y == 2) px[3] = 254;
        return px;
    };
    s.graphs[1] = make_graph(4, 4, solid);
    s.graphs[2] = make_graph(4, 4, one_translucent);
    s.colors.set(5, subsystem::resources::pack_rgba(200, 100, 50, 255));
    struct Case {
        const char* name;
        std::function<void(Scene&, int16_t)> add;
        SpriteBlend expected;
    };
    const std::vector<Case> cases = {
        {"opaque graph", [](Scene& sc, int16_t id) { sc.add(id, PrimType::PrimTypeSprt).graph_id = 1; }, SpriteBlend::Opaque},
        {"opaque graph at alpha 254",
         [](Scene& sc, int16_t id) {
             Prim& p = sc.add(id, PrimType::PrimTypeSprt);
             p.graph_id = 1;
             p.alpha = 254;
         },
         SpriteBlend::Alpha},
        {"graph with one translucent texel", [](Scene& sc, int16_t id) { sc.add(id, PrimType::PrimTypeSprt).graph_id = 2; }, SpriteBlend::Alpha},
        {"additive opaque graph",
         [](Scene& sc, int16_t id) {
             Prim& p = sc.add(id, PrimType::PrimTypeSprt);
             p.graph_id = 1;
             p.blend = true;
         },
         SpriteBlend::Additive},
        {"colour tile", [](Scene& sc, int16_t id) { sc.tile(id, 5, 0, 0, 8, 8); }, SpriteBlend::Opaque},
        {"colour tile at alpha 100", [](Scene& sc, int16_t id) { sc.tile(id, 5, 0, 0, 8, 8, 100); }, SpriteBlend::Alpha},
    };
    // The prims are added in table order and each gives one batch, so batch i belongs to case i.
    // The size check below guards that pairing.
    for (size_t i = 0; i < cases.size(); ++i) cases[i].add(s, static_cast<int16_t>(10 + i));
    frame(s);
    ASSERT_EQ(renderer->batches().size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(renderer->batch_blend(i), cases[i].expected) << cases[i].name;
    // An index without a batch answers with ordinary blending instead of reading past the list.
    EXPECT_EQ(renderer->batch_blend(cases.size()), SpriteBlend::Alpha);  // past the end
}

TEST_F(GpuPrim, SelfSprtLinkLogsAndDrawsNothing) {
    Scene s;
    s.tile(1, 2, 0, 0, 8, 8);
    // The sprt link makes a prim draw another prim in its place. One that leads to itself would be
    // followed for ever, so the walk has to notice it and leave the prim out; only prim 1 is
    // drawn.
    s.tile(2, 2, 0, 0, 8, 8).sprt = 2;
    utils::ScopedLogCapture cap;
    renderer->prepare(ctx(), s.view());
    EXPECT_TRUE(cap->contains(LogLevel::Error, TARGET, "collect_tree: sprt chain loops under prim_id 2"));
    EXPECT_EQ(renderer->batches().size(), 1u);
}

TEST_F(GpuPrim, CyclesAreCutOnceAndSharedPrimsDrawOnce) {
    Scene s;
    s.add(1, PrimType::PrimTypeGroup);
    s.tile(2, 2, 0, 0, 8, 8, 255);
    s.prims.unlink(2);
    s.prims.add_child(1, 2);
    // Prim 3 is a group whose child list leads back to prim 1 (its own ancestor).
    s.add(3, PrimType::PrimTypeGroup, 1);
    // Written straight into the field to close the ring of 1, its child 3 and 1 again, a shape
    // that is not built by hanging prims with add_child.
    s.prims.get_mut(3).first_child = 1;
    s.tile(4, 2, 0, 0, 8, 8);  // a later sibling at the root still draws
    utils::ScopedLogCapture cap;
    renderer->prepare(ctx(), s.view());
    EXPECT_EQ(cap->count(LogLevel::Error, TARGET, "collect_tree: cycle detected at prim_id 1"), 1u);
    // Prim 2 is drawn before the ring is met. Cutting the ring costs only the way back, so the
    // rest of the tree is still walked.
    EXPECT_EQ(renderer->batches().size(), 2u);  // prims 2 and 4

    // A prim reached from two parents draws only the first time.
    Scene t;
    t.add(1, PrimType::PrimTypeGroup);
    t.add(2, PrimType::PrimTypeGroup);
    t.tile(3, 2, 0, 0, 8, 8);
    t.prims.unlink(3);
    t.prims.add_child(1, 3);
    // Prim 3 already hangs under prim 1, and this second link reaches it again without forming a
    // ring. The walk remembers prims across the whole tree, not just along the current path.
    t.prims.get_mut(2).first_child = 3;
    renderer->prepare(ctx(), t.view());
    EXPECT_EQ(renderer->batches().size(), 1u);
}

TEST_F(GpuPrim, HiddenPrimsCutTheirSubtreeAndAlphaIsNotInherited) {
    Scene s;
    Prim& group = s.add(1, PrimType::PrimTypeGroup);
    group.alpha = 10;
    group.x = 5;
    s.tile(2, 2, 1, 1, 4, 4);  // full alpha under a nearly transparent group
    s.prims.unlink(2);
    s.prims.add_child(1, 2);
    // Hides the group only. Prim 4 stays drawable itself but can be reached through this group
    // alone, so it disappears with it.
    s.add(3, PrimType::PrimTypeGroup).draw = false;
    s.tile(4, 2, 0, 0, 4, 4);
    s.prims.unlink(4);
    s.prims.add_child(3, 4);
    renderer->prepare(ctx(), s.view());
    ASSERT_EQ(renderer->batches().size(), 1u);
    // Vertex 1 is the quad's (x0, y0) corner, so its x is the group's 5 plus the tile's 1.
    EXPECT_EQ(renderer->vertices()[1].x, 6.0f);  // parent offset + own position
    EXPECT_EQ(renderer->vertices()[0].a, 1.0f);
}

TEST_F(GpuPrim, InvalidLinksAreLoggedAndCut) {
    Scene s;
    s.tile(1, 2, 0, 0, 8, 8).sprt = 5000;
    s.tile(2, 2, 0, 0, 8, 8);
    // The field is written directly to leave a broken sibling link. Prim 2 is drawn before its
    // next is followed, so it is the one batch left; prim 1 is lost to its bad sprt link.
    s.prims.get_mut(2).next = 4500;
    utils::ScopedLogCapture cap;
    renderer->prepare(ctx(), s.view());
    EXPECT_TRUE(cap->contains(LogLevel::Error, TARGET, "collect_tree: invalid sprt id 5000"));
    EXPECT_TRUE(cap->contains(LogLevel::Error, TARGET, "collect_tree: invalid child id 4500"));
    EXPECT_EQ(renderer->batches().size(), 1u);
}

TEST_F(GpuPrim, VertexBufferGrowsByDoubling) {
    Scene s;
    for (int16_t i = 1; i <= 1024; ++i) s.tile(i, 2, 0, 0, 1, 1);
    renderer->prepare(ctx(), s.view());
    EXPECT_EQ(renderer->vertices().size(), 6144u);
    // 1024 quads of six vertices fill the buffer exactly and do not make it grow. One more needs
    // 6150 and doubles it to 12288.
    EXPECT_EQ(renderer->vertex_capacity(), 6144u);
    s.tile(1025, 2, 0, 0, 1, 1);
    renderer->prepare(ctx(), s.view());
    EXPECT_EQ(renderer->vertex_capacity(), 12288u);
    // Draws once from the grown buffer, so the test covers its contents as well as its size.
    auto pic = frame(s);
    EXPECT_EQ(at(pic, 0, 0), (test_gpu::Px{255, 255, 255, 255}));
}

TEST_F(GpuPrim, QuadsOfOneFrameAreCapped) {
    Scene s;
    s.graphs[20] = make_graph(4, 4, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{255, 255, 255, 255}; });
    SnowSystem& sys = s.snow[0];
    sys.running = true;
    sys.params.graph_id = 20;
    sys.params.flake_w = 4;
    sys.params.flake_h = 4;
    sys.params.flake_count = 1024;
    for (uint64_t i = 0; i < 1024; ++i) {
        sys.order[i] = i;
        sys.flakes[i] = {0, 1000.0f, float(i % 64), float(i / 64)};
    }
    s.add(1, PrimType::PrimTypeSnow).graph_id = 0;
    // 69 groups stand in for the snow prim beside the prim itself, so the scene asks for 70 × 1024
    // = 71680 quads, more than the cap allows.
    for (int16_t i = 2; i <= 70; ++i) s.add(i, PrimType::PrimTypeGroup).sprt = 1;
    utils::ScopedLogCapture cap;
    renderer->prepare(ctx(), s.view());
    EXPECT_EQ(renderer->batches().size(), MAX_FRAME_QUADS);
    // The cap is reported once for the frame and not for every quad refused.
    EXPECT_EQ(cap->count_containing("push_quad: the frame holds"), 1u);
}

// ---- textures ----------------------------------------------------------------------------------------

TEST_F(GpuPrim, BufferGraphsUpdateInPlaceFileGraphsAreRemade) {
    Scene s;
    auto red = [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{255, 0, 0, 255}; };
    auto green = [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 255, 0, 255}; };
    s.graphs[1] = make_graph(4, 4, red, GraphSourceKind::Buffer);
    s.graphs[2] = make_graph(4, 4, red, GraphSourceKind::Graph);
    s.add(1, PrimType::PrimTypeSprt).graph_id = 1;
    Prim& b = s.add(2, PrimType::PrimTypeSprt);
    b.graph_id = 2;
    b.x = 8;
    frame(s);
    // The counters run on from earlier work, so the test compares readings before and after
    // instead of fixed values.
    auto before = lumo_render::gpu_memory_counters();
    s.graphs[1] = make_graph(4, 4, green, GraphSourceKind::Buffer);
    // The higher generation announces new pixels. For a buffer graph of the same size they go into
    // the existing texture, so none is created; the file graph below gets a new one.
    s.graphs[1].generation = 2;
    auto pic = frame(s);
    auto after = lumo_render::gpu_memory_counters();
    EXPECT_EQ(after.textures_created, before.textures_created);
    EXPECT_EQ(at(pic, 1, 1), (test_gpu::Px{0, 255, 0, 255}));
    s.graphs[2] = make_graph(4, 4, green, GraphSourceKind::Graph);
    s.graphs[2].generation = 3;
    pic = frame(s);
    EXPECT_EQ(lumo_render::gpu_memory_counters().textures_created, after.textures_created + 1);
    EXPECT_EQ(at(pic, 9, 1), (test_gpu::Px{0, 255, 0, 255}));
    // Same generation: nothing is uploaded.
    auto uploaded = lumo_render::gpu_memory_counters().uploaded_bytes;
    frame(s);
    EXPECT_EQ(lumo_render::gpu_memory_counters().uploaded_bytes, uploaded);

    // A released graph loses its texture and stops drawing.
    std::vector<uint16_t> released{1};
    renderer->drop_released_graphs(released);
    EXPECT_TRUE(released.empty());
    EXPECT_FALSE(renderer->textures().contains(1));
    // Empties the slot as a release would. Otherwise the next prepare would find loaded pixels and
    // upload them again.
    s.graphs[1] = GraphBuff{};
    pic = frame(s);
    EXPECT_EQ(at(pic, 1, 1), (test_gpu::Px{0, 0, 0, 255}));
}

TEST_F(GpuPrim, EvictedPixelsKeepDrawingAndComeBackWhenTheTextureIsGone) {
    Scene s;
    auto blue = [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 0, 255, 255}; };
    s.graphs[3] = make_graph(4, 4, blue);
    s.graphs[3].path = "bg/blue.nvsg";
    s.graphs[3].restorable = true;
    s.add(1, PrimType::PrimTypeSprt).graph_id = 3;
    frame(s);
    // Only pixels that have already reached a texture may go, so a frame has to be drawn first.
    // The path and the restorable flag set above mark the graph as one that can be read again.
    renderer->evict_uploaded_pixels(s.graphs);
    ASSERT_TRUE(s.graphs[3].evicted);
    ASSERT_FALSE(s.graphs[3].image);
    auto pic = frame(s);
    EXPECT_EQ(at(pic, 2, 2), (test_gpu::Px{0, 0, 255, 255}));  // drawn from the cached texture

    // Cached at the current generation: nothing to restore.
    int reads = 0;
    // Counts its calls and always fails, so the test can tell whether a file was asked for without
    // needing one.
    subsystem::resources::ImageFileReader fail = [&](std::string_view) -> Result<std::vector<uint8_t>> {
        ++reads;
        return Error("no such file");
    };
    renderer->restore_evicted_pixels(s.graphs, fail);
    EXPECT_EQ(reads, 0);
    // Now the pixels are in neither place, and the next restore has to turn to the file.
    renderer->evict_texture(3);
    utils::ScopedLogCapture cap;
    renderer->restore_evicted_pixels(s.graphs, fail);
    EXPECT_EQ(reads, 1);
    // A failed read is logged and the call returns; it does not stop the frame.
    EXPECT_EQ(cap->count_containing("restore_evicted_cpu_pixels: graph 3: "), 1u);
}

TEST_F(GpuPrim, OversizedGraphIsSkippedWithOneLogLine) {
    Scene s;
    uint32_t max_side = device().limits().max_texture_dimension_2d;
    GraphBuff& g = s.graphs[4];
    // One row, one texel wider than the device allows. The sum is made in size_t, so the byte
    // count cannot overflow 32 bits.
    g.image = Image{PixelFormat::Rgba8, max_side + 1, 1, std::vector<uint8_t>((size_t{max_side} + 1) * 4, 255)};
    g.width = 1;  // the header may say anything
    g.height = 1;
    g.loaded = true;
    g.kind = GraphSourceKind::Buffer;
    s.add(1, PrimType::PrimTypeSprt).graph_id = 4;
    s.tile(2, 2, 0, 0, 4, 4);
    utils::ScopedLogCapture cap;
    frame(s);
    // The second frame meets the same graph again and must stay silent, or the log would gain a
    // line for every frame. The one batch left is the tile.
    frame(s);
    EXPECT_EQ(cap->count_containing("larger than the device's maximum texture size"), 1u);
    EXPECT_EQ(renderer->batches().size(), 1u);
}

TEST_F(GpuPrim, PreviousFrameQuadShowsTheLastPicture) {
    Scene s;
    s.colors.set(11, subsystem::resources::pack_rgba(255, 0, 0, 255));
    s.tile(1, 11, 0, 0, 16, 16);
    frame(s);
    EXPECT_FALSE(renderer->has_prev_frame());
    // Next frame: no tile, a previous-frame sprite of 32 × 32 shifted by 32.
    Scene t;
    Prim& p = t.add(1, PrimType::PrimTypeSprt);
    // A graph id of -1 stands for the previous picture instead of a slot in the graph table.
    p.graph_id = -1;
    p.attr = 0x01;
    p.w = 32;
    p.h = 32;
    p.x = 32;
    p.y = 32;
    // Works because both scenes are drawn to the same target: it still holds the red tile when
    // frame() takes the copy, before the pass clears it.
    auto pic = frame(t);
    EXPECT_TRUE(renderer->wants_prev_frame());
    EXPECT_TRUE(renderer->has_prev_frame());
    // The 32 × 32 quad samples the whole 64 × 64 picture: the red 16 × 16 shows at 8 × 8 from (32, 32).
    EXPECT_EQ(at(pic, 34, 34), (test_gpu::Px{255, 0, 0, 255}));
    EXPECT_EQ(at(pic, 2, 2), (test_gpu::Px{0, 0, 0, 255}));
    frame(s);
    // The copy is kept only while a scene asks for it; one frame without such a sprite lets it go.
    EXPECT_FALSE(renderer->has_prev_frame());
}

TEST_F(GpuPrim, HudTilesOnlyUnderOrvoTest) {
    Scene s;
    s.graphs[1] = make_graph(2, 2, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 4}; });
    for (int16_t i = 1; i <= 3; ++i) s.add(i, PrimType::PrimTypeSprt).graph_id = 1;
    {
        ScopedEnv test("ORVO_TEST", nullptr);
        // A limit alone switches nothing on: with ORVO_TEST unset the list stays empty.
        ScopedEnv max("LUMO_HUD_PRIM_TILES_MAX", "2");
        renderer->prepare(ctx(), s.view());
        EXPECT_TRUE(renderer->hud_tiles().empty());
    }
    {
        ScopedEnv test("ORVO_TEST", "1");
        // A leading plus sign is accepted and reads as 2. The tiles are taken from the front,
        // prims 1 and 2, and the third is left out.
        ScopedEnv max("LUMO_HUD_PRIM_TILES_MAX", "+2");
        renderer->prepare(ctx(), s.view());
        ASSERT_EQ(renderer->hud_tiles().size(), 2u);
        EXPECT_EQ(renderer->hud_tiles()[0].prim_id, 1);
        EXPECT_EQ(renderer->hud_tiles()[1].prim_id, 2);
        EXPECT_TRUE(renderer->hud_tiles()[0].has_pixels);
    }
    {
        ScopedEnv test("ORVO_TEST", "1");
        ScopedEnv max("LUMO_HUD_PRIM_TILES_MAX", "0");
        renderer->prepare(ctx(), s.view());
        // A limit of 0 is raised to 1, so it does not switch the list off.
        EXPECT_EQ(renderer->hud_tiles().size(), 1u);
    }
}

}  // namespace
}  // namespace lumo::rendering

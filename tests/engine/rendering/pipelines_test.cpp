#include "engine/rendering/pipelines.h"

#include "engine/gpu/setup_timings.h"

#include "engine/lumo_render/render_target.h"
#include "tests/engine/rendering/render_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace lumo::rendering {
namespace {

using lumo_render::GpuTexture;
using lumo_render::RenderTarget;
using lumo_render::RgbaImageView;
using test_gpu::ctx;
using test_gpu::device;
using test_gpu::pixel;
using test_gpu::Px;

std::shared_ptr<gpu::Buffer> vertex_buffer(std::span<const uint8_t> bytes) {
    auto b = device().create_buffer_init("test vertices", gpu::BufferUsage::VERTEX, bytes);
    EXPECT_TRUE(b.ok());
    return b.release_value();
}

template <typename V>
Mesh mesh_of(const std::vector<V>& vertices) {
    Mesh m;
    m.vertex_buffer = vertex_buffer({reinterpret_cast<const uint8_t*>(vertices.data()), vertices.size() * sizeof(V)});
    m.first = 0;
    m.end = static_cast<uint32_t>(vertices.size());
    return m;
}

// Two triangles covering (x0, y0)..(x1, y1) in canvas units.
std::vector<FillVertex> fill_rect(float x0, float y0, float x1, float y1) {
    return {{x0, y1, 0}, {x0, y0, 0}, {x1, y1, 0}, {x1, y1, 0}, {x0, y0, 0}, {x1, y0, 0}};
}

std::vector<SpriteVertex> sprite_rect(float x0, float y0, float x1, float y1, std::array<float, 4> c) {
    auto v = [&](float x, float y, float u, float vv) { return SpriteVertex{x, y, 0, c[0], c[1], c[2], c[3], u, vv}; };
    return {v(x0, y1, 0, 1), v(x0, y0, 0, 0), v(x1, y1, 1, 1), v(x1, y1, 1, 1), v(x0, y0, 0, 0), v(x1, y0, 1, 0)};
}

RenderTarget make_target(uint32_t w, uint32_t h) {
    auto t = RenderTarget::create(ctx(), w, h, w, h, "test target");
    EXPECT_TRUE(t.ok());
    return t.release_value();
}

// Runs `draw` in one pass over the target, cleared to `clear`, and submits.
template <typename F>
void render(const RenderTarget& target, gpu::Color clear, F&& draw) {
    auto encoder = device().create_command_encoder("test frame");
    {
        gpu::RenderPass pass = encoder.begin_render_pass({"test pass", {{target.view(), gpu::LoadOp::Clear, clear, gpu::StoreOp::Store}}});
        draw(pass);
    }
    ASSERT_FALSE(encoder.error()) << encoder.error()->to_string();
    auto submitted = ctx().queue->submit(std::move(encoder).finish());
    ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
}

// sRGB encoding of a linear value, as the GPU stores it.
int srgb_byte(double linear) {
    double s = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(s * 255.0));
}

TEST(CanvasProjection, MapsCanvasCornersToClipCorners) {
    utils::Mat4 p = canvas_projection(640, 480);
    auto apply = [&](float x, float y) {
        return std::array<float, 2>{p[0] * x + p[4] * y + p[12], p[1] * x + p[5] * y + p[13]};
    };
    EXPECT_EQ(apply(0, 0), (std::array<float, 2>{-1, 1}));
    EXPECT_EQ(apply(640, 480), (std::array<float, 2>{1, -1}));
    utils::Mat4 zero = canvas_projection(0, 0);
    EXPECT_EQ(zero[0], 2.0f);
    EXPECT_EQ(utils::mat4_mul(utils::mat4_identity(), p), p);
}

TEST(FillPipeline, QuadAtTheCanvasTopLeftLandsInRowZero) {
    LUMO_REQUIRE_GPU_CONTEXT();
    RenderTarget target = make_target(8, 4);
    Mesh marker = mesh_of(fill_rect(0, 0, 2, 1));
    render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.fill.draw(pass, marker, canvas_projection(8, 4), {1, 0, 0, 1});
    });
    auto px = test_gpu::read_target(target);
    ASSERT_EQ(px.size(), 8u * 4 * 4);
    EXPECT_EQ(pixel(px, 8, 0, 0), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(px, 8, 1, 0), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(px, 8, 2, 0), (Px{0, 0, 0, 255}));
    EXPECT_EQ(pixel(px, 8, 0, 1), (Px{0, 0, 0, 255}));
    EXPECT_EQ(pixel(px, 8, 0, 3), (Px{0, 0, 0, 255}));
}

TEST(FillPipeline, IndexedMeshCoversTheCanvas) {
    LUMO_REQUIRE_GPU_CONTEXT();
    RenderTarget target = make_target(4, 4);
    const float quad[] = {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0};
    const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    Mesh mesh;
    mesh.vertex_buffer = vertex_buffer({reinterpret_cast<const uint8_t*>(quad), sizeof(quad)});
    auto ib = device().create_buffer_init("test indices", gpu::BufferUsage::INDEX,
                                          {reinterpret_cast<const uint8_t*>(indices), sizeof(indices)});
    ASSERT_TRUE(ib.ok());
    mesh.indices = MeshIndices{ib.release_value(), gpu::IndexFormat::Uint16, 0, 0};
    mesh.end = 6;
    render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.fill.draw(pass, mesh, canvas_projection(4, 4), {0, 0, 1, 1});
    });
    auto px = test_gpu::read_target(target);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(px, 4, x, y), (Px{0, 0, 255, 255})) << x << "," << y;
    }
}

TEST(FillPipeline, HalfWhiteOverBlackBlendsInLinearSpace) {
    LUMO_REQUIRE_GPU_CONTEXT();
    RenderTarget target = make_target(2, 2);
    Mesh all = mesh_of(fill_rect(0, 0, 2, 2));
    render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.fill.draw(pass, all, canvas_projection(2, 2), {1, 1, 1, 0.5f});
    });
    auto px = test_gpu::read_target(target);
    Px p = pixel(px, 2, 1, 1);
    // Linear 0.5 is sRGB 188; a blend of the stored sRGB bytes would give 128.
    EXPECT_NEAR(p.r, srgb_byte(0.5), 1);
    EXPECT_NEAR(p.g, srgb_byte(0.5), 1);
    EXPECT_NEAR(p.b, srgb_byte(0.5), 1);
    EXPECT_EQ(p.a, 255);  // 0.5 + 1 × (1 − 0.5)
}

TEST(SpritePipeline, TextureKeepsItsOrientation) {
    LUMO_REQUIRE_GPU_CONTEXT();
    // Row 0: red, green; row 1: blue, white.
    const std::vector<uint8_t> image = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    auto tex = GpuTexture::create(ctx(), {2, 2, image}, "test sprite", gpu::TextureFormat::Rgba8UnormSrgb, true);
    ASSERT_TRUE(tex.ok());
    RenderTarget target = make_target(2, 2);
    Mesh quad = mesh_of(sprite_rect(0, 0, 2, 2, {1, 1, 1, 1}));
    render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.sprite.draw(pass, quad, tex->bind_group(), canvas_projection(2, 2), false);
    });
    EXPECT_EQ(test_gpu::read_target(target), image);
}

TEST(SpritePipeline, VertexColourScalesTheTexel) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const std::vector<uint8_t> red = {255, 0, 0, 255};
    auto tex = GpuTexture::create(ctx(), {1, 1, red}, "red", gpu::TextureFormat::Rgba8UnormSrgb, false);
    ASSERT_TRUE(tex.ok());
    RenderTarget target = make_target(1, 1);
    Mesh quad = mesh_of(sprite_rect(0, 0, 1, 1, {1, 1, 1, 0.5f}));
    // Fragment (1, 0, 0, 0.5) over transparent black: colour 0.5 linear, alpha 0.5.
    render(target, {0, 0, 0, 0}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.sprite.draw(pass, quad, tex->bind_group(), canvas_projection(1, 1), false);
    });
    Px p = pixel(test_gpu::read_target(target), 1, 0, 0);
    EXPECT_NEAR(p.r, srgb_byte(0.5), 1);
    EXPECT_EQ(p.g, 0);
    EXPECT_EQ(p.b, 0);
    EXPECT_NEAR(p.a, 128, 1);
}

TEST(SpritePipeline, AdditiveKeepsTheDestinationAlpha) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const std::vector<uint8_t> red = {255, 0, 0, 255};
    auto tex = GpuTexture::create(ctx(), {1, 1, red}, "red", gpu::TextureFormat::Rgba8UnormSrgb, false);
    ASSERT_TRUE(tex.ok());
    RenderTarget target = make_target(1, 1);
    Mesh quad = mesh_of(sprite_rect(0, 0, 1, 1, {1, 1, 1, 1}));
    render(target, {0, 0, 0.25, 0.25}, [&](gpu::RenderPass& pass) {
        ctx().pipelines.sprite.draw(pass, quad, tex->bind_group(), canvas_projection(1, 1), true);
    });
    Px p = pixel(test_gpu::read_target(target), 1, 0, 0);
    EXPECT_EQ(p.r, 255);
    EXPECT_NEAR(p.b, srgb_byte(0.25), 1);
    EXPECT_NEAR(p.a, 64, 1);
}

// The opaque pipeline is the alpha pipeline's fast twin for geometry whose fragments all have alpha
// 1: random opaque textures, scaled and filtered over a random picture, give the same bytes both ways.
TEST(SpritePipeline, OpaqueDrawsMatchAlphaBlendingOfOpaqueTexels) {
    LUMO_REQUIRE_GPU_CONTEXT();
    std::mt19937 rng(11);
    auto bytes = [&](size_t n, bool opaque) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = (opaque && i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
        return out;
    };
    constexpr uint32_t kSide = 24;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const uint32_t tw = 1 + rng() % 9, th = 1 + rng() % 9;
        const bool nearest = round % 2 == 0;
        auto tex = GpuTexture::create(ctx(), {tw, th, bytes(size_t{tw} * th * 4, true)}, "opaque", gpu::TextureFormat::Rgba8UnormSrgb,
                                      nearest);
        auto under = GpuTexture::create(ctx(), {kSide, kSide, bytes(size_t{kSide} * kSide * 4, false)}, "under",
                                        gpu::TextureFormat::Rgba8UnormSrgb, true);
        ASSERT_TRUE(tex.ok() && under.ok());
        Mesh background = mesh_of(sprite_rect(0, 0, kSide, kSide, {1, 1, 1, 1}));
        const float x0 = static_cast<float>(rng() % 800) / 100.0f, y0 = static_cast<float>(rng() % 800) / 100.0f;
        Mesh quad = mesh_of(sprite_rect(x0, y0, x0 + 3.7f + static_cast<float>(rng() % 12), y0 + 2.3f + static_cast<float>(rng() % 12),
                                        {static_cast<float>(rng() % 256) / 255.0f, 1, static_cast<float>(rng() % 256) / 255.0f, 1}));
        std::vector<uint8_t> pictures[2];
        for (int i = 0; i < 2; ++i) {
            RenderTarget target = make_target(kSide, kSide);
            render(target, {0.1, 0.2, 0.3, 1}, [&](gpu::RenderPass& pass) {
                ctx().pipelines.sprite.draw(pass, background, under->bind_group(), canvas_projection(kSide, kSide), false);
                ctx().pipelines.sprite.draw(pass, quad, tex->bind_group(), canvas_projection(kSide, kSide),
                                            i == 0 ? SpriteBlend::Alpha : SpriteBlend::Opaque);
            });
            pictures[i] = test_gpu::read_target(target);
        }
        EXPECT_EQ(pictures[0], pictures[1]);
    }
}

TEST(FillPipeline, StrideFollowsTheUniformAlignment) {
    LUMO_REQUIRE_GPU_CONTEXT();
    EXPECT_EQ(ctx().pipelines.fill.stride(), 256u);
    EXPECT_EQ(ctx().pipelines.fill.uniforms().buffer()->size(), 256u * ctx().pipelines.fill.uniforms().capacity());
    EXPECT_EQ(ctx().pipelines.sprite.uniforms().buffer()->size(), 256u * ctx().pipelines.sprite.uniforms().capacity());

    gpu::Limits limits = headless_device_limits(test_gpu::shared_gpu().gpu->adapter->limits());
    limits.min_uniform_buffer_offset_alignment = 512;
    auto coarse = test_gpu::shared_gpu().gpu->adapter->request_device({"coarse", 0, limits});
    ASSERT_TRUE(coarse.ok()) << coarse.error().to_string();
    auto fill = FillPipeline::create(**coarse, gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(fill.ok()) << fill.error().to_string();
    EXPECT_EQ(fill->stride(), 512u);
    EXPECT_EQ(fill->uniforms().buffer()->size(), 512u * UNIFORM_FIRST_SLOTS);
}

// The ring starts small and doubles; every draw, before and after each growth and across the wrap,
// gives the pixels a ring of full size gives for the same slots.
TEST(FillPipeline, AGrowingRingDrawsWhatAFullSizeRingDraws) {
    LUMO_REQUIRE_GPU_CONTEXT();
    constexpr uint32_t kWide = 16;
    auto colour = [](uint32_t n) {
        return std::array<float, 4>{static_cast<float>(n % 7) / 6, static_cast<float>(n % 5) / 4, static_cast<float>(n % 3) / 2, 1};
    };
    // One submission per case: column x gets the draw numbered `draws[x]`, the draws between are
    // empty. The first case grows the ring and crosses the wrap in one submission (draws 4096 and
    // 4097 rewrite the slots of draws 0 and 1, bound to the first, outgrown buffer); the second
    // runs across the release of the outgrown buffers; the third long after.
    const std::vector<std::vector<uint32_t>> cases = {{0, 1, 63, 64, 65, 127, 128, 1000, 2047, 2048, 4095, 4096, 4097, 4160, 5000},
                                                       {8000, 8191, 8192, 8300},
                                                       {12000, 16384, 16500}};
    std::vector<Mesh> columns;
    for (uint32_t x = 0; x < kWide; ++x) {
        columns.push_back(mesh_of(fill_rect(static_cast<float>(x), 0, static_cast<float>(x) + 1, 1)));
    }
    Mesh empty = columns[0];
    empty.end = 0;
    const utils::Mat4 proj = canvas_projection(kWide, 1);
    // Draws the case with numbers offset by `base` (a multiple of the slot count: the same slots).
    auto run = [&](FillPipeline& fill, const std::vector<uint32_t>& draws, uint32_t base) {
        RenderTarget target = make_target(kWide, 1);
        auto scope = device().enter_scope();
        render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
            for (uint32_t x = 0; x < draws.size(); ++x) {
                while (fill.uniforms().counter() < base + draws[x]) fill.draw(pass, empty, proj, {0, 0, 0, 1});
                fill.draw(pass, columns[x], proj, colour(draws[x]));
            }
        });
        return test_gpu::read_target(target);
    };
    auto grown = FillPipeline::create(device(), gpu::TextureFormat::Rgba8UnormSrgb);
    auto full = FillPipeline::create(device(), gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(grown.ok() && full.ok());
    EXPECT_EQ(grown->uniforms().capacity(), UNIFORM_FIRST_SLOTS);
    // The twin is brought to full size (and past the release of its outgrown buffers) first.
    constexpr uint32_t kBase = 4 * UNIFORM_SLOTS;
    {
        RenderTarget sink = make_target(1, 1);
        render(sink, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
            while (full->uniforms().counter() < kBase) full->draw(pass, empty, proj, {0, 0, 0, 1});
        });
    }
    ASSERT_EQ(full->uniforms().capacity(), UNIFORM_SLOTS);
    bool saw_colour = false;
    for (const auto& draws : cases) {
        auto want = run(*full, draws, kBase);
        auto got = run(*grown, draws, 0);
        EXPECT_EQ(got, want) << "the case starting at draw " << draws.front();
        for (uint32_t x = 0; x < draws.size(); ++x) saw_colour |= pixel(want, kWide, x, 0) != (Px{0, 0, 0, 255});
    }
    EXPECT_TRUE(saw_colour);
    EXPECT_EQ(grown->uniforms().capacity(), UNIFORM_SLOTS);
}

// Restarted after each submission, a ring stays as large as one submission's draws, and the draws
// after a restart give the pixels a fresh ring gives.
TEST(FillPipeline, ARingRestartedAfterEachSubmissionKeepsTheSizeOfOne) {
    LUMO_REQUIRE_GPU_CONTEXT();
    constexpr uint32_t kWide = 8;
    constexpr uint32_t kDraws = 100;
    std::vector<Mesh> columns;
    for (uint32_t x = 0; x < kWide; ++x) columns.push_back(mesh_of(fill_rect(static_cast<float>(x), 0, static_cast<float>(x) + 1, 1)));
    Mesh empty = columns[0];
    empty.end = 0;
    const utils::Mat4 proj = canvas_projection(kWide, 1);
    // Draw n of a submission lands in column n % kWide with a colour of its own; the last
    // submission's colours differ from the earlier ones' in every slot.
    auto submit = [&](FillPipeline& fill, uint32_t round) {
        RenderTarget target = make_target(kWide, 1);
        auto scope = device().enter_scope();
        render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
            for (uint32_t n = 0; n < kDraws; ++n) {
                const float v = static_cast<float>((n * 7 + round * 3) % 11) / 10;
                fill.draw(pass, n + kWide >= kDraws ? columns[n % kWide] : empty, proj, {v, 1 - v, static_cast<float>(round % 2), 1});
            }
        });
        return test_gpu::read_target(target);
    };
    auto restarted = FillPipeline::create(device(), gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(restarted.ok());
    for (uint32_t round = 0; round < 60; ++round) {
        submit(*restarted, round);
        restarted->restart_uniforms();
        EXPECT_EQ(restarted->uniforms().counter(), 0u);
    }
    EXPECT_EQ(restarted->uniforms().capacity(), 128u);
    auto fresh = FillPipeline::create(device(), gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(submit(*restarted, 61), submit(*fresh, 61));
    // Without restarts the count runs on and the ring grows to its full size.
    for (uint32_t round = 0; round < 41; ++round) submit(*fresh, round);
    EXPECT_EQ(fresh->uniforms().capacity(), UNIFORM_SLOTS);
}

TEST(FillPipeline, The4097thDrawReusesSlotZeroWithinOneSubmission) {
    LUMO_REQUIRE_GPU_CONTEXT();
    auto fill = FillPipeline::create(device(), gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(fill.ok());
    RenderTarget target = make_target(2, 1);
    Mesh left = mesh_of(fill_rect(0, 0, 1, 1));
    Mesh right = mesh_of(fill_rect(1, 0, 2, 1));
    Mesh empty = left;
    empty.end = 0;
    utils::Mat4 proj = canvas_projection(2, 1);
    auto scope = device().enter_scope();
    render(target, {0, 0, 0, 1}, [&](gpu::RenderPass& pass) {
        fill->draw(pass, left, proj, {1, 0, 0, 1});
        for (int i = 1; i < 4096; ++i) fill->draw(pass, empty, proj, {0, 0, 1, 1});
        EXPECT_EQ(fill->uniforms().next_slot(), 0u);
        fill->draw(pass, right, proj, {0, 1, 0, 1});
    });
    EXPECT_EQ(fill->uniforms().counter(), 4097u);
    auto px = test_gpu::read_target(target);
    // Slot 0 holds the last write when the submission runs: both quads are green.
    EXPECT_EQ(pixel(px, 2, 0, 0), (Px{0, 255, 0, 255}));
    EXPECT_EQ(pixel(px, 2, 1, 0), (Px{0, 255, 0, 255}));
}

}  // namespace
}  // namespace lumo::rendering

namespace lumo::rendering {
namespace {

TEST(RenderPipelines, TheSpritePipelinesCompileTheirShaderOnceAndShareOneProgram) {
    LUMO_REQUIRE_GPU();
    // A device of its own: programs are shared per device, and the test's shared one has made them.
    auto gpu = request_headless_gpu(std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    auto layout = create_texture_layout(*gpu->device);
    ASSERT_TRUE(layout.ok());
    const gpu::SetupTimings before = gpu::setup_timings();
    auto made = RenderPipelines::create(*gpu->device, *layout, gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const gpu::SetupTimings work = gpu::setup_timings() - before;
    // The sprite shader and the fill shader: two stages each, one program each, for the six sprite
    // pipelines (three blends for two targets) and the fill pipeline.
    EXPECT_EQ(work.shader_stages, 4u);
    EXPECT_EQ(work.programs, 2u);
    const auto& s = made->sprite;
    EXPECT_NE(s.alpha_pipeline(), s.opaque_pipeline());
    EXPECT_NE(s.alpha_pipeline(), s.additive_pipeline());
    EXPECT_NE(s.alpha_pipeline(), made->sprite_output.alpha_pipeline());
}

}  // namespace
}  // namespace lumo::rendering

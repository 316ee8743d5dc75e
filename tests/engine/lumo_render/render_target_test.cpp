/*
 * Checks render targets, textures, read-back and the present target on a real GPU device, mostly
 * by drawing or writing known pixels and comparing the bytes that come back. Work is recorded in
 * an encoder, submitted to the shared queue and only then read. The memory counters are shared by
 * the whole process, so each test takes a snapshot first and compares differences, and objects
 * live in inner blocks so that their release can be seen. Tests that need a device begin with the
 * context check; the quad geometry is tested without one.
 */
#include "engine/lumo_render/render_target.h"

#include "tests/engine/rendering/render_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace lumo::lumo_render {
namespace {

using rendering::Mesh;
using rendering::SpriteVertex;
using test_gpu::ctx;
using test_gpu::device;
using test_gpu::pixel;
using test_gpu::Px;
using utils::LogLevel;
using utils::ScopedLogCapture;

// Log target under which the creation errors are expected; the log checks compare it exactly.
constexpr const char* TARGET = "lumo::lumo_render::render_target";

// Gives the change since a snapshot, because earlier tests may have left the running totals above
// zero. The values are filled in by position, so their order must follow the fields of
// GpuMemoryCounters.
GpuMemoryCounters delta(const GpuMemoryCounters& before) {
    GpuMemoryCounters now = gpu_memory_counters();
    return {now.render_target_bytes - before.render_target_bytes,
            now.render_target_objects - before.render_target_objects,
            now.texture_bytes - before.texture_bytes,
            now.texture_objects - before.texture_objects,
            now.textures_created - before.textures_created,
            now.uploaded_bytes - before.uploaded_bytes};
}

void clear(const RenderTarget& target, gpu::Color color) {
    // The pass lives in a block of its own so that it ends before the encoder is finished; an
    // encoder cannot be finished while a pass is still open.
    auto encoder = device().create_command_encoder("clear");
    { auto pass = encoder.begin_render_pass({"clear", {{target.view(), gpu::LoadOp::Clear, color, gpu::StoreOp::Store}}}); }
    ASSERT_TRUE(ctx().queue->submit(std::move(encoder).finish()).ok());
}

// Draws the texture over the whole target with the sprite pipeline and reads the target back.
std::vector<uint8_t> draw_texture(const GpuTexture& texture, uint32_t w, uint32_t h) {
    // The target has the same size as the texture, so each texel lands on one pixel and the result
    // can be compared byte for byte with the uploaded image.
    auto target = RenderTarget::create(ctx(), w, h, w, h, "draw texture");
    EXPECT_TRUE(target.ok());
    auto quad = RenderTarget::quad_vertices(w, h);
    auto vb = device().create_buffer_init("quad", gpu::BufferUsage::VERTEX,
                                          {reinterpret_cast<const uint8_t*>(quad.data()), sizeof(quad)});
    Mesh mesh;
    mesh.vertex_buffer = vb.release_value();
    // The quad is two triangles, which makes six vertices.
    mesh.end = 6;
    auto encoder = device().create_command_encoder("draw texture");
    {
        auto pass = encoder.begin_render_pass({"p", {{target->view(), gpu::LoadOp::Clear, {0, 0, 0, 1}, gpu::StoreOp::Store}}});
        ctx().pipelines.sprite.draw(pass, mesh, texture.bind_group(), rendering::canvas_projection(w, h), false);
    }
    EXPECT_TRUE(ctx().queue->submit(std::move(encoder).finish()).ok());
    return test_gpu::read_target(*target);
}

TEST(RenderTarget, QuadCoversTheLogicalSizeWithRowZeroAtTheTop) {
    auto q = RenderTarget::quad_vertices(640, 480);
    // Each row is x, y, u, v. Both y and v are 0 at the top, so the first row of the image is
    // drawn at the top edge without a flip.
    const float expected[6][4] = {{0, 480, 0, 1}, {0, 0, 0, 0}, {640, 480, 1, 1}, {640, 480, 1, 1}, {0, 0, 0, 0}, {640, 0, 1, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(q[i].x, expected[i][0]) << i;
        EXPECT_EQ(q[i].y, expected[i][1]) << i;
        EXPECT_EQ(q[i].u, expected[i][2]) << i;
        EXPECT_EQ(q[i].v, expected[i][3]) << i;
        EXPECT_EQ(q[i].z, 0.0f);
        // The sum is 4 when all four channels are 1: a white, opaque vertex colour that leaves the
        // texture's colours as they are.
        EXPECT_EQ(q[i].r + q[i].g + q[i].b + q[i].a, 4.0f);
    }
    // A zero size is raised to one unit, since a quad without area would draw nothing.
    auto unit = RenderTarget::quad_vertices(0, 0);
    EXPECT_EQ(unit[2].x, 1.0f);
    EXPECT_EQ(unit[2].y, 1.0f);
}

TEST(RenderTarget, ZeroSizeMakesOnePixelAndCountsIt) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const GpuMemoryCounters before = gpu_memory_counters();
    {
        auto target = RenderTarget::create(ctx(), 0, 0, 0, 0, "Nodwell RenderTarget");
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(target->texture()->width(), 1u);
        EXPECT_EQ(target->texture()->height(), 1u);
        EXPECT_EQ(target->texture()->label(), "Nodwell RenderTarget");
        // The logical size stays as asked, at 0, while the physical size is raised to 1 because a
        // texture cannot have a zero side.
        EXPECT_EQ(target->logical_width(), 0u);
        EXPECT_EQ(target->physical_width(), 1u);
        // One pixel of four bytes and one object. Render targets have counters of their own, so
        // the texture counts stay at zero.
        EXPECT_EQ(delta(before), (GpuMemoryCounters{4, 1, 0, 0, 0, 0}));
        RenderTarget moved = std::move(*target);  // moving does not count twice
        EXPECT_EQ(delta(before), (GpuMemoryCounters{4, 1, 0, 0, 0, 0}));
    }
    // Both the moved-from object and its successor are gone by now, yet the count has dropped just
    // once, back to where it began.
    EXPECT_EQ(delta(before), GpuMemoryCounters{});
}

// A new target holds zeros, also where the memory of an earlier, painted target of the same size
// is handed out again.
TEST(RenderTarget, AFreshTargetReadsBackAsZeros) {
    LUMO_REQUIRE_GPU_CONTEXT();
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {37, 5}, {320, 180}}) {
        for (int round = 0; round < 2; ++round) {
            auto target = RenderTarget::create(ctx(), w, h, w, h, "fresh");
            ASSERT_TRUE(target.ok());
            auto px = test_gpu::read_target(*target);
            ASSERT_EQ(px.size(), size_t{w} * h * 4);
            // Counting the zero bytes covers alpha as well: a target cleared to opaque black would
            // fail here.
            EXPECT_EQ(std::count(px.begin(), px.end(), 0), static_cast<std::ptrdiff_t>(px.size())) << w << "x" << h << " round " << round;
            clear(*target, {1, 0.5, 0.25, 1});  // paint it before it is released
        }
    }
}

TEST(RenderTarget, ReadbackUnpadsRowsAndKeepsAlpha) {
    LUMO_REQUIRE_GPU_CONTEXT();
    struct Case {
        uint32_t width;
        uint32_t padded;
    };
    // Rows in the buffer are padded to a multiple of 256 bytes: 400 becomes 512, 256 stays as it
    // is, and 20 becomes 256. The cases cover some, no and mostly padding.
    for (Case c : {Case{100, 512}, Case{64, 256}, Case{5, 256}}) {
        auto target = RenderTarget::create(ctx(), c.width, 3, c.width, 3, "readback");
        ASSERT_TRUE(target.ok());
        clear(*target, {0, 0, 0, 0.5});
        // A red marker pixel at the top-left and a green one at the bottom-right.
        ASSERT_TRUE(ctx().queue->write_texture({target->texture(), 0, {0, 0, 0}}, std::vector<uint8_t>{255, 0, 0, 255}, {0, 4, 1},
                                               {1, 1, 1}).ok());
        ASSERT_TRUE(ctx().queue->write_texture({target->texture(), 0, {c.width - 1, 2, 0}}, std::vector<uint8_t>{0, 255, 0, 255},
                                               {0, 4, 1}, {1, 1, 1}).ok());
        auto encoder = device().create_command_encoder("readback");
        // This only records the copy. The buffer has its pixels once the encoder has been
        // submitted, so read_pixels must come after the submit.
        auto req = target->copy_to_readback(ctx(), encoder);
        ASSERT_TRUE(req.ok());
        EXPECT_EQ(req->padded_row(), c.padded) << c.width;
        EXPECT_EQ(req->row_bytes(), c.width * 4);
        // The last row is padded too, so a width of 100 takes 3 * 512 = 1536 bytes.
        EXPECT_EQ(req->buffer()->size(), uint64_t{c.padded} * 3);
        EXPECT_EQ(req->buffer()->label(), "lumo_render.render_target.readback");
        ASSERT_TRUE(ctx().queue->submit(std::move(encoder).finish()).ok());
        auto px = req->read_pixels(ctx());
        ASSERT_TRUE(px.ok()) << px.error().to_string();
        ASSERT_EQ(px->size(), size_t{c.width} * 3 * 4);
        EXPECT_EQ(pixel(*px, c.width, 0, 0), (Px{255, 0, 0, 255})) << c.width;
        EXPECT_EQ(pixel(*px, c.width, c.width - 1, 2), (Px{0, 255, 0, 255})) << c.width;
        // An alpha of 0.5 is 127.5 in eight bits and is stored as 128.
        EXPECT_EQ(pixel(*px, c.width, 1, 1), (Px{0, 0, 0, 128})) << c.width;  // alpha as stored
    }
}

// A full frame at backing scale 2, a wide short target and a tiny one: the bytes a buffer read-back
// gives, with no GPU buffer made for them.
TEST(ReadTargetPages, ReadsTheBytesOfAWholeReadbackStraightFromTheTexture) {
    LUMO_REQUIRE_GPU_CONTEXT();
    for (auto [width, height] : {std::pair<uint32_t, uint32_t>{1280, 960}, {1600, 7}, {5, 3}}) {
        auto target = RenderTarget::create(ctx(), width, height, width, height, "capture");
        ASSERT_TRUE(target.ok());
        std::vector<uint8_t> pattern(size_t{width} * height * 4);
        // The first term repeats every 256 bytes, and the rows of the two larger sizes are
        // multiples of that (5120 and 6400 bytes), so alone it would make all their rows equal.
        // The slow second term makes rows differ, and a shifted or swapped row is noticed.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>((i * 7 + i / 4093) & 0xff);
        ASSERT_TRUE(ctx().queue->write_texture({target->texture(), 0, {0, 0, 0}}, pattern, {0, width * 4, height},
                                               {width, height, 1}).ok());
        // Taken after the target is made and filled, so a difference can come just from the
        // capture itself.
        const GpuMemoryCounters before = gpu_memory_counters();
        const int64_t mappings = utils::live_page_mappings();
        auto px = read_target_pages(ctx(), *target);
        ASSERT_TRUE(px.ok()) << px.error().to_string();
        EXPECT_EQ(gpu_memory_counters(), before);
        EXPECT_TRUE(std::equal(px->begin(), px->end(), pattern.begin(), pattern.end())) << width << "x" << height;
        EXPECT_EQ(std::vector<uint8_t>(px->begin(), px->end()), test_gpu::read_target(*target)) << width << "x" << height;
        // A frame-sized capture lives in pages of its own.
        EXPECT_EQ(utils::live_page_mappings() - mappings, pattern.size() >= utils::PAGE_BUFFER_MIN_BYTES ? 1 : 0);
    }
}

TEST(GpuTexture, WriteImageReplacesSameSizeImagesOnly) {
    LUMO_REQUIRE_GPU_CONTEXT();
    // The channels are just 0 or 255, values that sRGB conversion maps to themselves, so the drawn
    // bytes can be compared exactly.
    const std::vector<uint8_t> first = {255, 0, 0, 255, 0, 255, 0, 255};
    const std::vector<uint8_t> second = {0, 0, 255, 255, 255, 255, 255, 255};
    const GpuMemoryCounters before = gpu_memory_counters();
    auto tex = GpuTexture::create(ctx(), {2, 1, first}, "graph_5", gpu::TextureFormat::Rgba8UnormSrgb, true);
    ASSERT_TRUE(tex.ok());
    // Two pixels make 8 bytes. The image given at creation does not count as uploaded; that
    // counter rises with write_image.
    EXPECT_EQ(delta(before), (GpuMemoryCounters{0, 0, 8, 1, 1, 0}));
    EXPECT_EQ(draw_texture(*tex, 2, 1), first);

    EXPECT_TRUE(tex->write_image(ctx(), {2, 1, second}));
    EXPECT_EQ(delta(before).uploaded_bytes, 8u);
    EXPECT_EQ(draw_texture(*tex, 2, 1), second);

    const std::vector<uint8_t> bigger(3 * 2 * 4, 9);
    // A refused write returns false and changes neither the picture nor the upload count. The
    // caller then has to create a new texture for an image of another size.
    EXPECT_FALSE(tex->write_image(ctx(), {3, 2, bigger}));
    EXPECT_FALSE(tex->write_image(ctx(), {2, 1, std::span(second).first(4)}));  // too few bytes
    EXPECT_EQ(delta(before).uploaded_bytes, 8u);
    EXPECT_EQ(draw_texture(*tex, 2, 1), second);
}

TEST(GpuTexture, FailedCreationIsAnErrorLoggedOnce) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const uint32_t max = device().limits().max_texture_dimension_2d;
    const GpuMemoryCounters before = gpu_memory_counters();
    // The row has the full number of bytes for its width, so the size limit is the one thing that
    // can make the creation fail.
    const std::vector<uint8_t> row(size_t{max + 1} * 4, 0);
    {
        ScopedLogCapture cap;
        auto tex = GpuTexture::create(ctx(), {max + 1, 1, row}, "graph_7", gpu::TextureFormat::Rgba8UnormSrgb, false);
        ASSERT_TRUE(tex.is_error());
        EXPECT_NE(tex.error().to_string().find("exceeds the device limit"), std::string::npos);
        EXPECT_EQ(cap->count_containing("could not be created"), 1u);
        // The total is checked as well as the match, so a second message with other words would
        // also fail the test.
        EXPECT_EQ(cap->lines().size(), 1u);
        EXPECT_EQ(cap->lines()[0].target, TARGET);
    }
    // A 4 x 4 image needs 64 bytes and gets 63.
    EXPECT_TRUE(GpuTexture::create(ctx(), {4, 4, std::span(row).first(63)}, "short", gpu::TextureFormat::Rgba8UnormSrgb, false).is_error());
    // An empty image is an error here, whereas a render target of zero size is raised to one
    // pixel.
    EXPECT_TRUE(GpuTexture::create(ctx(), {0, 0, {}}, "empty", gpu::TextureFormat::Rgba8UnormSrgb, false).is_error());
    {
        ScopedLogCapture cap;
        // The logical size is fine and just the physical width is too large. The logged message
        // names the physical size, the one that failed.
        auto rt = RenderTarget::create(ctx(), 10, 10, max + 1, 10, "Window RenderTarget");
        ASSERT_TRUE(rt.is_error());
        EXPECT_EQ(cap->count(LogLevel::Error, TARGET, fmt::format("render target \"Window RenderTarget\" ({}x10) could not be created: {}",
                                                                  max + 1, rt.error().to_string())),
                  1u);
    }
    EXPECT_EQ(delta(before), GpuMemoryCounters{});
}

TEST(GpuMemoryCounters, ReturnToTheirEarlierValues) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const GpuMemoryCounters before = gpu_memory_counters();
    const std::vector<uint8_t> pixels(16 * 8 * 4, 200);
    {
        std::vector<RenderTarget> targets;
        std::vector<GpuTexture> textures;
        for (uint32_t i = 1; i <= 3; ++i) {
            targets.push_back(RenderTarget::create(ctx(), 8 * i, 4, 8 * i, 4, "rt").release_value());
            // The last argument is true for the first and third texture, as in the write test
            // above, so textures[0] can be written below.
            textures.push_back(GpuTexture::create(ctx(), {16, 8, pixels}, "tex", gpu::TextureFormat::Rgba8UnormSrgb, i % 2).release_value());
        }
        EXPECT_TRUE(textures[0].write_image(ctx(), {16, 8, pixels}));
        targets.erase(targets.begin());
        GpuMemoryCounters d = delta(before);
        // The 8-wide target was erased, which leaves widths 16 and 24 at height 4: 640 bytes.
        // Growing the vector and erasing from its front both move targets, and these moves must
        // not change the counts.
        EXPECT_EQ(d.render_target_bytes, (16 + 24) * 4 * 4);
        EXPECT_EQ(d.render_target_objects, 2);
        EXPECT_EQ(d.texture_bytes, 3 * 16 * 8 * 4);
        EXPECT_EQ(d.texture_objects, 3);
    }
    GpuMemoryCounters d = delta(before);
    EXPECT_EQ(d.render_target_bytes, 0);
    EXPECT_EQ(d.render_target_objects, 0);
    EXPECT_EQ(d.texture_bytes, 0);
    EXPECT_EQ(d.texture_objects, 0);
    EXPECT_EQ(d.textures_created, 3u);  // never lowered
    // One write_image of 16 x 8 pixels gives 512 bytes. This total also stays after the textures
    // are released.
    EXPECT_EQ(d.uploaded_bytes, 16u * 8 * 4);
}

TEST(PresentTarget, ConfigureRecreatesOnlyOnASizeChange) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const GpuMemoryCounters before = gpu_memory_counters();
    PresentTarget present;
    EXPECT_FALSE(present.offscreen());
    EXPECT_FALSE(present.has_surface());
    gpu::SurfaceConfiguration config;
    config.format = gpu::TextureFormat::Rgba8Unorm;  // the target keeps its own format
    config.width = 0;
    config.height = 0;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    auto first = present.offscreen();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 1u);
    EXPECT_EQ(first->height(), 1u);
    EXPECT_EQ(first->format(), gpu::TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(first->label(), "nodwell offscreen present");
    EXPECT_EQ(first->usage(), gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT);

    // The earlier size of 0 x 0 was raised to 1 x 1, so asking for 1 x 1 is no change and must
    // keep the same texture.
    config.width = 1;
    config.height = 1;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    EXPECT_EQ(present.offscreen(), first);

    config.width = 320;
    config.height = 200;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    EXPECT_NE(present.offscreen(), first);
    EXPECT_EQ(present.width(), 320u);
    EXPECT_EQ(first->width(), 1u);  // still alive for its holder

    // A size over the device limit fails without touching the current texture, so the target still
    // has its width of 320 and can go on being used.
    config.width = device().limits().max_texture_dimension_2d + 1;
    EXPECT_TRUE(present.configure(ctx(), config).is_error());
    EXPECT_EQ(present.width(), 320u);
    EXPECT_EQ(delta(before), GpuMemoryCounters{});  // the present texture is not counted
}

}  // namespace
}  // namespace lumo::lumo_render

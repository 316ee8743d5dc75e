/*
 * Checks the GPU layer end to end: resources are made on one shared device, filled, copied or
 * drawn into, and the resulting bytes are compared with expected ones. In most tests a texture
 * gets its texels from a queue write, a copy or a draw and then goes through read_texture, which
 * copies it into a mappable buffer. The read-back order is fixed: submit, request the map, poll
 * until its callback has run, take the mapped range, unmap. Refusals are matched by a piece of
 * their error text, so rewording a message in the GPU layer can break a test here.
 */
#include "engine/gpu/device.h"
#include "engine/gpu/gles/resources.h"
#include "engine/gpu/instance.h"
#include "tests/engine/gpu/gpu_test_support.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace lumo::gpu {
namespace {

using test_gpu::device;
using utils::LogLevel;
using utils::ScopedLogCapture;

// COPY_SRC lets read_texture copy the texture out, COPY_DST lets write_texture fill it, and
// RENDER_ATTACHMENT lets a pass draw into it.
constexpr uint32_t RENDER_USAGE = TextureUsage::COPY_SRC | TextureUsage::COPY_DST | TextureUsage::RENDER_ATTACHMENT;

// A refused texture is recorded as a non-fatal failure and comes back as null, since GoogleTest's
// ASSERT macros only work in functions that return void.
std::shared_ptr<Texture> make_texture(uint32_t w, uint32_t h, TextureFormat format = TextureFormat::Rgba8UnormSrgb,
                                      uint32_t usage = RENDER_USAGE) {
    TextureDescriptor d;
    d.label = "test texture";
    d.size = {w, h, 1};
    d.format = format;
    d.usage = usage;
    auto t = device().create_texture(d);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().to_string());
    return t.ok() ? t.release_value() : nullptr;
}

// MAP_READ allows the host map and COPY_DST the copy that fills the buffer. The last field is
// false, so the buffer starts unmapped and can take a copy at once.
std::shared_ptr<Buffer> readback_buffer(uint64_t size) {
    auto b = device().create_buffer({"test readback", size, BufferUsage::MAP_READ | BufferUsage::COPY_DST, false});
    EXPECT_TRUE(b.ok());
    return b.release_value();
}

// Copies the texture into a buffer and returns its rows packed (w × 4 bytes each).
std::vector<uint8_t> read_texture(const std::shared_ptr<Texture>& tex) {
    const uint32_t w = tex->width(), h = tex->height();
    // A texture-to-buffer copy needs row strides that are a multiple of 256, so a 3-texel row of
    // 12 bytes occupies 256 bytes in the buffer.
    const uint32_t padded = static_cast<uint32_t>(padded_bytes_per_row(uint64_t{w} * 4));
    auto buf = readback_buffer(uint64_t{padded} * h);
    auto encoder = device().create_command_encoder("read texture");
    encoder.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, padded, h}}, {w, h, 1});
    auto index = device().queue()->submit(std::move(encoder).finish());
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().to_string());
    bool mapped = false;
    // Offset 0 with size 0 maps the whole buffer. The callback writes to a local by reference, so
    // it has to run before this function returns; the poll below sees to that.
    buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { mapped = r.ok(); });
    // Waiting for this submission's index makes sure the copy has finished and the map callback
    // has been called before the range is read.
    EXPECT_TRUE(device().poll(Maintain::wait_for(*index)).ok());
    EXPECT_TRUE(mapped);
    std::vector<uint8_t> out;
    auto range = buf->mapped_range();
    // An empty range, as after a failed map, ends the loop at once, so the caller gets an empty
    // vector and its comparison fails instead of reading out of bounds.
    for (uint32_t r = 0; r < h && !range.empty(); ++r) {
        out.insert(out.end(), range.begin() + size_t{r} * padded, range.begin() + size_t{r} * padded + size_t{w} * 4);
    }
    // The range is gone after unmap, so the rows have to be copied out before this call.
    buf->unmap();
    return out;
}

// A pipeline that fills its triangles with opaque red; positions are clip-space (x, y).
std::shared_ptr<RenderPipeline> red_pipeline(TextureFormat format) {
    // The entry points are called vs_main and fs_main because the module refuses one named main,
    // as BadSourcesAreErrors checks.
    GlslEsSource src;
    src.vertex = "#version 300 es\nlayout(location = 0) in vec2 pos;\nvoid vs_main() { gl_Position = vec4(pos, 0.5, 1.0); }\n";
    src.fragment = "#version 300 es\nprecision mediump float;\nlayout(location = 0) out vec4 c;\nvoid fs_main() { c = vec4(1.0, 0.0, 0.0, 1.0); }\n";
    auto module = device().create_shader_module({"red", src});
    EXPECT_TRUE(module.ok()) << (module.ok() ? "" : module.error().to_string());
    auto layout = device().create_pipeline_layout({"red layout", {}});
    RenderPipelineDescriptor d;
    d.label = "red";
    d.layout = layout.release_value();
    // One vertex is 8 bytes, two 32-bit floats, read at offset 0 into shader location 0; this has
    // to agree with what vertices() uploads.
    d.vertex = {*module, "vs_main", {{8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}}}};
    // The colour target's format has to equal that of the texture the pass draws into, which is
    // why callers pass it in.
    d.fragment = FragmentState{*module, "fs_main", {{format, std::nullopt, ColorWrite::ALL}}};
    auto p = device().create_render_pipeline(d);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().to_string());
    return p.ok() ? p.release_value() : nullptr;
}

// Takes a flat list of x, y pairs, so six floats make the three corners of a triangle. The byte
// length is the float count times 4.
std::shared_ptr<Buffer> vertices(std::vector<float> v) {
    auto b = device().create_buffer_init("test vb", BufferUsage::VERTEX, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    EXPECT_TRUE(b.ok());
    return b.release_value();
}

TEST(GpuDevice, HeadlessDeviceRunsOnOpenGlEs) {
    LUMO_REQUIRE_GPU();
    const auto& gpu = *test_gpu::shared_gpu().gpu;
    EXPECT_EQ(gpu.device->label(), "lumo headless device (android)");
    EXPECT_EQ(gpu.device->adapter_info().backend, Backend::Gl);
    EXPECT_FALSE(gpu.device->adapter_info().name.empty());
    // The texture limit must come through from the adapter unchanged, while the two uniform buffer
    // limits below are expected at fixed values whatever the driver offers.
    EXPECT_EQ(gpu.device->limits().max_texture_dimension_2d, gpu.adapter->limits().max_texture_dimension_2d);
    EXPECT_EQ(gpu.device->limits().min_uniform_buffer_offset_alignment, 256u);
    EXPECT_EQ(gpu.device->limits().max_uniform_buffer_binding_size, 16384u);
}

TEST(GpuInstance, FallbackAdapterIsMesasSoftwareRasteriser) {
    LUMO_REQUIRE_GPU();
    // The second field of the request asks for the fallback adapter, so a hardware adapter does
    // not satisfy this test.
    auto adapter = Instance::create({Backends::gl(), 0})->request_adapter({PowerPreference::None, true});
    if (adapter.is_error()) LUMO_NO_GPU("no software EGL device here: " + adapter.error().to_string());
    EXPECT_EQ((*adapter)->info().device_type, DeviceType::Cpu);
    auto dev = (*adapter)->request_device({"fallback", 0, Limits::downlevel_webgl2_defaults()});
    EXPECT_TRUE(dev.ok());
}

// Needs no GPU, since both requests have to fail: one for a back end that is unavailable, one with
// no back end selected at all. The error must name Vulkan, so that a caller can tell why no
// adapter was found.
TEST(GpuInstance, VulkanIsReportedUnavailable) {
    auto adapter = Instance::create({Backends::vulkan(), 0})->request_adapter({});
    ASSERT_TRUE(adapter.is_error());
    EXPECT_NE(adapter.error().to_string().find("Vulkan: unavailable"), std::string::npos) << adapter.error().to_string();
    EXPECT_TRUE(Instance::create({Backends::none(), 0})->request_adapter({}).is_error());
}

TEST(GpuDevice, TextureDescriptorsAreCheckedAgainstTheLimits) {
    LUMO_REQUIRE_GPU();
    const uint32_t max = device().limits().max_texture_dimension_2d;
    struct Case {
        const char* what;
        Extent3d size;
        uint32_t mips;
        uint32_t usage;
        const char* message;
    };
    // Each case breaks one rule and keeps the rest valid, so the message can only come from the
    // check it is meant for. A 4 × 4 texture has three mip levels (4, 2 and 1), which makes a
    // count of 4 the first one too many.
    const Case cases[] = {
        {"too wide", {max + 1, 1, 1}, 1, RENDER_USAGE, "exceeds the device limit"},
        {"too tall", {1, max + 1, 1}, 1, RENDER_USAGE, "exceeds the device limit"},
        {"empty", {0, 4, 1}, 1, RENDER_USAGE, "is empty"},
        {"too many mips", {4, 4, 1}, 4, RENDER_USAGE, "mip levels are invalid"},
        {"no usage", {4, 4, 1}, 1, 0, "usage 0x0 is invalid"},
        {"storage", {4, 4, 1}, 1, TextureUsage::STORAGE_BINDING, "storage textures are not available"},
    };
    for (const Case& c : cases) {
        TextureDescriptor d;
        d.label = c.what;
        d.size = c.size;
        d.mip_level_count = c.mips;
        d.usage = c.usage;
        auto t = device().create_texture(d);
        ASSERT_TRUE(t.is_error()) << c.what;
        EXPECT_NE(t.error().to_string().find(c.message), std::string::npos) << c.what << ": " << t.error().to_string();
    }
    // The limit itself is still allowed. A height of 1 keeps this widest texture small in memory.
    EXPECT_TRUE(make_texture(max, 1));
}

// The texture is read without any earlier write, so the zeros must come from its creation and not
// from leftover driver memory.
TEST(GpuDevice, NewTexturesHoldZeros) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(3, 2);
    EXPECT_EQ(read_texture(tex), std::vector<uint8_t>(3 * 2 * 4, 0));
}

TEST(GpuQueue, WriteTextureUpdatesARegionFromPaddedRows) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(4, 3, TextureFormat::Rgba8Unorm);
    // A 2 × 2 block at (1, 1), given with 12-byte rows (4 bytes of padding each).
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99};
    // The layout reads as offset 0, 12 bytes per row, 2 rows. If the padding were taken for
    // texels, a 99 would land in the block or beside it.
    ASSERT_TRUE(device().queue()->write_texture({tex, 0, {1, 1, 0}}, data, {0, 12, 2}, {2, 2, 1}).ok());
    auto px = read_texture(tex);
    // The read-back rows are packed, 4 texels of 4 bytes each, so texel (2, 1) starts at byte (1 ×
    // 4 + 2) × 4 = 24.
    auto at = [&](uint32_t x, uint32_t y) { return std::vector<uint8_t>(px.begin() + (y * 4 + x) * 4, px.begin() + (y * 4 + x) * 4 + 4); };
    EXPECT_EQ(at(1, 1), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(at(2, 1), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(at(1, 2), (std::vector<uint8_t>{9, 10, 11, 12}));
    EXPECT_EQ(at(2, 2), (std::vector<uint8_t>{13, 14, 15, 16}));
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(at(3, 2), (std::vector<uint8_t>{0, 0, 0, 0}));

    // Too little data, or a region outside the texture, is refused.
    EXPECT_TRUE(device().queue()->write_texture({tex, 0, {1, 1, 0}}, std::span(data).first(19), {0, 12, 2}, {2, 2, 1}).is_error());
    // From (3, 2) a 2 × 2 block would reach x 5 and y 4 in a texture that is only 4 × 3.
    EXPECT_TRUE(device().queue()->write_texture({tex, 0, {3, 2, 0}}, data, {0, 12, 2}, {2, 2, 1}).is_error());
}

// The read into host memory is write_texture's mirror: a region of a texture into rows of a given
// pitch, every sRGB byte as stored, and nothing written when the call is refused.
TEST(GpuQueue, ReadTextureCopiesARegionIntoPaddedRows) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(4, 3);
    std::vector<uint8_t> texels(4 * 3 * 4);
    // Because 13 is odd, the 48 values are all different modulo 256, so a byte read from the wrong
    // texel or channel cannot match by chance.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_TRUE(device().queue()->write_texture({tex, 0, {}}, texels, {0, 16, 3}, {4, 3, 1}).ok());

    // A 2 × 2 block at (1, 1) into 12-byte rows: the 4 bytes of padding after each row stay.
    std::vector<uint8_t> out(24, 99);
    ASSERT_TRUE(device().queue()->read_texture({tex, 0, {1, 1, 0}}, out, {0, 12, 2}, {2, 2, 1}).ok());
    for (uint32_t y = 0; y < 2; ++y) {
        // Row y of the block starts at texel (1, 1 + y) of the source, which for y = 0 is byte (1
        // × 4 + 1) × 4 = 20.
        for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ(out[y * 12 + b], texels[((1 + y) * 4 + 1) * 4 + b]) << y << "," << b;
        for (uint32_t b = 8; b < 12; ++b) EXPECT_EQ(out[y * 12 + b], 99);
    }
    // The whole texture, tight rows.
    std::vector<uint8_t> whole(texels.size());
    ASSERT_TRUE(device().queue()->read_texture({tex, 0, {}}, whole, {0, 16, 3}, {4, 3, 1}).ok());
    EXPECT_EQ(whole, texels);

    struct Refused {
        const char* what;
        std::shared_ptr<Texture> texture;
        Origin3d origin;
        size_t bytes;
        uint32_t row;
        const char* message;
    };
    // The last row needs no padding, so a 2 × 2 block in 12-byte rows takes 12 + 8 = 20 bytes and
    // 19 is one short. A row of 4 bytes is too short for two texels, which need 8.
    const Refused refused[] = {
        {"too few bytes", tex, {1, 1, 0}, 19, 12, "read_texture: 20 bytes at offset 0 needed, 19 given"},
        {"outside", tex, {3, 2, 0}, 24, 12, "is outside its 4x3x1 texels"},
        {"short rows", tex, {0, 0, 0}, 24, 4, "bytes_per_row 4 is invalid"},
        {"no COPY_SRC", make_texture(4, 3, TextureFormat::Rgba8UnormSrgb, TextureUsage::COPY_DST | TextureUsage::TEXTURE_BINDING),
         {0, 0, 0}, 24, 12, "lacks COPY_SRC usage"},
        {"no texture", nullptr, {0, 0, 0}, 24, 12, "the texture is missing"},
    };
    for (const Refused& c : refused) {
        // The filler value 7 shows whether a refused call wrote anything before it noticed the
        // error.
        std::vector<uint8_t> untouched(c.bytes, 7);
        auto r = device().queue()->read_texture({c.texture, 0, c.origin}, untouched, {0, c.row, 2}, {2, 2, 1});
        ASSERT_TRUE(r.is_error()) << c.what;
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(untouched, std::vector<uint8_t>(c.bytes, 7)) << c.what;
    }
}

TEST(GpuEncoder, TextureCopiesKeepEverySrgbByte) {
    LUMO_REQUIRE_GPU();
    std::vector<uint8_t> ramp(16 * 16 * 4);
    // The first channel runs through 0 to 255 once over the 256 texels, and the other channels do
    // the same shifted by 61, 122 and 183. Each channel thus holds all byte values, and a copy
    // that decoded and re-encoded sRGB with rounding would show up.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i / 4 + i % 4 * 61);
    TextureDescriptor d;
    d.label = "ramp";
    d.size = {16, 16, 1};
    d.usage = RENDER_USAGE;
    auto src = device().create_texture_with_data(d, ramp);
    ASSERT_TRUE(src.ok());
    auto dst = make_texture(16, 16);
    auto encoder = device().create_command_encoder("copy");
    encoder.copy_texture_to_texture({*src, 0, {}}, {dst, 0, {}}, {16, 16, 1});
    ASSERT_TRUE(device().queue()->submit(std::move(encoder).finish()).ok());
    EXPECT_EQ(read_texture(dst), ramp);
    // The source is read as well, to show that being copied from left it unchanged.
    EXPECT_EQ(read_texture(*src), ramp);
}

TEST(GpuBuffer, MapRequestsAnswerOnceWithTheirOutcome) {
    LUMO_REQUIRE_GPU();
    auto vb = vertices({0, 0, 0, 0});
    std::optional<std::string> refused;
    vb->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { refused = r.ok() ? "ok" : r.error().to_string(); });
    // A refused request is answered inside map_async itself, so the outcome is already here
    // without a poll.
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("lacks MAP_READ"), std::string::npos);

    auto buf = readback_buffer(256);
    // Counts answers to the three requests on this buffer that are accepted: one ends by unmap,
    // one succeeds and one ends by release. The overlapping request has its own callback and is
    // not counted.
    int calls = 0;
    std::string outcome;
    buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { ++calls; outcome = r.ok() ? "ok" : r.error().to_string(); });
    // An accepted request stays pending, with no bytes to see, until a poll completes it or unmap
    // cancels it.
    EXPECT_EQ(buf->map_state(), MapState::Pending);
    EXPECT_TRUE(buf->mapped_range().empty());
    std::string second;
    // A second request during a pending one is turned down at once and must not disturb the first,
    // whose callback has still not run.
    buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { second = r.ok() ? "ok" : r.error().to_string(); });
    EXPECT_NE(second.find("already mapped"), std::string::npos);
    // Unmapping a pending buffer cancels the request and calls its callback with an error. The
    // buffer can then be mapped again, as the next request shows.
    buf->unmap();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(outcome.find("aborted"), std::string::npos);

    buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { ++calls; outcome = r.ok() ? "ok" : r.error().to_string(); });
    ASSERT_TRUE(device().poll(Maintain::wait()).ok());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(buf->mapped_range().size(), 256u);
    EXPECT_EQ(buf->mapped_range()[0], 0);  // buffers start zeroed
    buf->unmap();

    buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { ++calls; outcome = r.ok() ? "ok" : r.error().to_string(); });
    // This drops the last reference, and the pending callback must run during it: the count is
    // checked right afterwards with no poll between.
    buf.reset();  // released with the map pending
    EXPECT_EQ(calls, 3);
    EXPECT_NE(outcome.find("released"), std::string::npos);
}

TEST(GpuBuffer, MappedAtCreationUploadsOnUnmap) {
    LUMO_REQUIRE_GPU();
    auto buf = device().create_buffer({"staged", 16, BufferUsage::MAP_READ | BufferUsage::COPY_DST, true});
    ASSERT_TRUE(buf.ok());
    ASSERT_EQ((*buf)->map_state(), MapState::Mapped);
    auto bytes = (*buf)->mapped_range_mut();
    ASSERT_EQ(bytes.size(), 16u);
    // The bytes hold 1 to 16, so each value tells its own position in the partial map below.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    (*buf)->unmap();
    EXPECT_TRUE((*buf)->mapped_range_mut().empty());
    bool mapped = false;
    (*buf)->map_async(MapMode::Read, 8, 8, [&](VoidResult r) { mapped = r.ok(); });
    // A poll that does not wait is enough here, as no submitted work uses this buffer.
    ASSERT_TRUE(device().poll(Maintain::poll()).ok());
    ASSERT_TRUE(mapped);
    auto range = (*buf)->mapped_range();
    // The map asked for 8 bytes from offset 8, and the range starts at that offset, so its first
    // byte is 9 and not 1.
    EXPECT_EQ(std::vector<uint8_t>(range.begin(), range.end()), (std::vector<uint8_t>{9, 10, 11, 12, 13, 14, 15, 16}));
    (*buf)->unmap();
    // A buffer mapped at creation needs a size that is a multiple of 4, so 6 bytes are refused.
    EXPECT_TRUE(device().create_buffer({"odd", 6, BufferUsage::MAP_READ | BufferUsage::COPY_DST, true}).is_error());
}

TEST(GpuQueue, SubmitRefusesCopiesIntoAMappedBuffer) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(4, 4);
    auto buf = readback_buffer(256 * 4);
    // There is no poll after this, so the map is only pending. That alone must block the copy,
    // because the buffer already belongs to the host from the request on.
    buf->map_async(MapMode::Read, 0, 0, [](VoidResult) {});
    auto encoder = device().create_command_encoder("copy into pending");
    encoder.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, 256, 4}}, {4, 4, 1});
    // Recording the copy is allowed; the buffer's map state is looked at when the work is
    // submitted.
    auto submitted = device().queue()->submit(std::move(encoder).finish());
    ASSERT_TRUE(submitted.is_error());
    EXPECT_NE(submitted.error().to_string().find("is mapped or being mapped"), std::string::npos);
    buf->unmap();
}

// A new read-back buffer owes its zeros until something could see them: a copy that fills it whole
// takes their place; every other write, and a map, writes them first. Each case checks the bytes
// the map shows (texels where written, zeros elsewhere) and, on the OpenGL ES back end, that no
// zeros are left owed once the buffer was mapped.
TEST(GpuBuffer, ReadBackBuffersStartZeroedWhateverTheirFirstWrite) {
    LUMO_REQUIRE_GPU();
    constexpr uint64_t kSize = 256 * 4;
    // A row of 64 texels is exactly 256 bytes, so a full copy leaves no gaps between rows and
    // covers all 1024 bytes of the buffer.
    auto tex = make_texture(64, 4);
    std::vector<uint8_t> texels(64 * 4 * 4);
    // The pattern repeats after 251 bytes, not 256, so the rows differ: row 0 starts with 1 and
    // row 1 with 256 % 251 + 1 = 6. Swapped or repeated rows are therefore noticed.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i % 251 + 1);  // never zero
    ASSERT_TRUE(device().queue()->write_texture({tex, 0, {}}, texels, {0, 256, 4}, {64, 4, 1}).ok());
    // Expected bytes of a copy of `w` × `h` texels to `offset` with rows `stride` apart.
    auto copied = [&](uint64_t offset, uint32_t stride, uint32_t w, uint32_t h) {
        std::vector<uint8_t> out(kSize, 0);
        for (uint32_t r = 0; r < h; ++r) {
            std::copy_n(texels.begin() + r * 256, w * 4, out.begin() + static_cast<ptrdiff_t>(offset + uint64_t{r} * stride));
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Buffer>&)> write;  // empty: mapped as made
        std::vector<uint8_t> expected;
    };
    auto copy = [&](uint64_t offset, uint32_t stride, uint32_t w, uint32_t h) {
        // Captures by value because the returned function runs after copy() has ended, when
        // references to its parameters would dangle.
        return [=](const std::shared_ptr<Buffer>& buf) {
            auto encoder = device().create_command_encoder("first write");
            encoder.copy_texture_to_buffer({tex, 0, {}}, {buf, {offset, stride, h}}, {w, h, 1});
            ASSERT_TRUE(device().queue()->submit(std::move(encoder).finish()).ok());
        };
    };
    std::vector<uint8_t> written(kSize, 0);
    std::fill_n(written.begin() + 16, 8, uint8_t{0xab});
    // Only the second case covers the whole buffer. With 16-texel rows, for example, 64 bytes of
    // each 256-byte row are written and the other 192 must read as zeros; the copy at offset 256
    // leaves the first row zero.
    const std::vector<Case> cases = {
        {"mapped as made", {}, std::vector<uint8_t>(kSize, 0)},
        {"copy filling the buffer whole", copy(0, 256, 64, 4), copied(0, 256, 64, 4)},
        {"copy of fewer rows", copy(0, 256, 64, 2), copied(0, 256, 64, 2)},
        {"copy of rows narrower than their stride", copy(0, 256, 16, 4), copied(0, 256, 16, 4)},
        {"copy at an offset", copy(256, 256, 64, 3), copied(256, 256, 64, 3)},
        {"queue write of a few bytes",
         [&](const std::shared_ptr<Buffer>& buf) {
             const std::vector<uint8_t> bytes(8, 0xab);
             ASSERT_TRUE(device().queue()->write_buffer(*buf, 16, bytes).ok());
         },
         written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new buffer, since the zeros are owed only until the first write or
        // map.
        auto buf = readback_buffer(kSize);
        // Calling an empty std::function throws, so the case without a write has to skip this.
        if (c.write) c.write(buf);
        bool mapped = false;
        buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { mapped = r.ok(); });
        ASSERT_TRUE(device().poll(Maintain::wait()).ok());
        ASSERT_TRUE(mapped);
        auto range = buf->mapped_range();
        EXPECT_EQ(std::vector<uint8_t>(range.begin(), range.end()), c.expected);
        // On another back end the cast gives null and only the bytes are checked.
        if (auto* gl = dynamic_cast<gles::GlesBuffer*>(buf.get())) {
            EXPECT_FALSE(gl->zeros_pending());
        }
        buf->unmap();
    }
}

// A read map shows the driver's bytes in place: while one buffer stays mapped another is copied and
// mapped, and after unmap the same buffer takes a new copy and maps it with the new bytes.
TEST(GpuBuffer, ReadMapsStayOpenUntilUnmapAndSeeEachNewCopy) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(2, 1);
    auto first = readback_buffer(256);
    auto second = readback_buffer(256);
    auto copy_and_map = [&](const std::vector<uint8_t>& px, const std::shared_ptr<Buffer>& buf) {
        // Each call overwrites the same texture, so a buffer that followed the texture instead of
        // keeping its own copy would show the later texels.
        ASSERT_TRUE(device().queue()->write_texture({tex, 0, {}}, px, {0, 8, 1}, {2, 1, 1}).ok());
        auto encoder = device().create_command_encoder("copy and map");
        encoder.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, 256, 1}}, {2, 1, 1});
        auto index = device().queue()->submit(std::move(encoder).finish());
        ASSERT_TRUE(index.ok()) << index.error().to_string();
        bool mapped = false;
        buf->map_async(MapMode::Read, 0, 0, [&](VoidResult r) { mapped = r.ok(); });
        ASSERT_TRUE(device().poll(Maintain::wait_for(*index)).ok());
        ASSERT_TRUE(mapped);
    };
    auto head = [](const std::shared_ptr<Buffer>& buf) {
        auto range = buf->mapped_range();
        // A buffer that is not mapped has an empty range; returning an empty vector makes the
        // comparison fail without reading past the end.
        return range.size() < 8 ? std::vector<uint8_t>{} : std::vector<uint8_t>(range.begin(), range.begin() + 8);
    };
    const std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8}, b = {9, 10, 11, 12, 13, 14, 15, 16}, c = {17, 18, 19, 20, 21, 22, 23, 24};
    copy_and_map(a, first);
    copy_and_map(b, second);  // the first buffer is still mapped meanwhile
    // The texture holds b by now, so seeing a proves that the open map was not touched by the
    // second copy.
    EXPECT_EQ(head(first), a);
    EXPECT_EQ(head(second), b);
    first->unmap();
    EXPECT_TRUE(first->mapped_range().empty());
    copy_and_map(c, first);
    EXPECT_EQ(head(first), c);
    EXPECT_EQ(head(second), b);
    first->unmap();
    second->unmap();
}

TEST(GpuEncoder, InvalidCommandsFailTheSubmission) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(4, 4);
    auto buf = readback_buffer(512 * 4);
    struct Case {
        const char* what;
        std::function<void(CommandEncoder&)> record;
        const char* message;
    };
    // The buffer has 2048 bytes. A stride of 1024 is a valid multiple of 256, but the fourth row
    // would start at 3072, so only the size check can refuse it. In the third case the region runs
    // from x 2 to 6 in a texture 4 texels wide.
    const Case cases[] = {
        {"unpadded rows", [&](CommandEncoder& e) { e.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, 100, 4}}, {4, 4, 1}); },
         "multiple of 256"},
        {"copy past the buffer", [&](CommandEncoder& e) { e.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, 1024, 4}}, {4, 4, 1}); },
         "do not fit"},
        {"region outside", [&](CommandEncoder& e) { e.copy_texture_to_buffer({tex, 0, {2, 0, 0}}, {buf, {0, 256, 4}}, {4, 4, 1}); },
         "outside"},
        {"draw without pipeline",
         [&](CommandEncoder& e) {
             RenderPass pass = e.begin_render_pass({"p", {{tex->create_view(), LoadOp::Clear, {}, StoreOp::Store}}});
             pass.draw(3);
         },
         "without a pipeline"},
        {"copy inside a pass",
         [&](CommandEncoder& e) {
             // The pass object lives until the end of the lambda, so the copy on the next line is
             // recorded while the pass is still open.
             RenderPass pass = e.begin_render_pass({"p", {{tex->create_view(), LoadOp::Clear, {}, StoreOp::Store}}});
             e.copy_texture_to_buffer({tex, 0, {}}, {buf, {0, 256, 4}}, {4, 4, 1});
         },
         "render pass is open"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count below free of messages from the cases before
        // it.
        ScopedLogCapture cap;
        auto encoder = device().create_command_encoder(c.what);
        // Recording reports nothing to the caller; the encoder keeps the error, and submit returns
        // it.
        c.record(encoder);
        auto submitted = device().queue()->submit(std::move(encoder).finish());
        ASSERT_TRUE(submitted.is_error()) << c.what;
        EXPECT_NE(submitted.error().to_string().find(c.message), std::string::npos) << c.what << ": " << submitted.error().to_string();
        EXPECT_EQ(cap->count_containing(c.message), 1u) << c.what;  // logged once, by the encoder
    }
}

TEST(GpuRenderPass, ClipSpaceTopIsRowZero) {
    // OpenGL counts framebuffer rows from the bottom, while this API puts clip-space y = 1 at row
    // 0. The test pins that orientation for a linear and an sRGB target.
    LUMO_REQUIRE_GPU();
    for (TextureFormat format : {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb}) {
        auto tex = make_texture(4, 4, format);
        auto pipeline = red_pipeline(format);
        // A triangle over the top-left pixel only: clip (-1, 1) is the top-left corner.
        auto vb = vertices({-1.0f, 1.0f, -0.25f, 1.0f, -1.0f, 0.25f});
        // One pixel spans 0.5 in clip space, so the triangle's corners lie at pixels (0, 0), (1.5,
        // 0) and (0, 1.5). The centre of the first pixel, (0.5, 0.5), is inside, while its
        // neighbours' centres at 1.5 are outside.
        auto encoder = device().create_command_encoder("top left");
        {
            // The pass ends when it leaves this block, which has to happen before the encoder is
            // finished.
            RenderPass pass = encoder.begin_render_pass({"p", {{tex->create_view(), LoadOp::Clear, {0, 0, 0, 1}, StoreOp::Store}}});
            pass.set_pipeline(pipeline);
            pass.set_vertex_buffer(0, vb);
            pass.draw(3);
        }
        ASSERT_TRUE(device().queue()->submit(std::move(encoder).finish()).ok());
        auto px = read_texture(tex);
        // The colours use only 0 and 1, which sRGB encoding leaves as they are, so both formats
        // give the same bytes.
        EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
        EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{0, 0, 0, 255}));
    }
}

TEST(GpuRenderPass, IndicesPastTheVertexBufferSkipTheDraw) {
    LUMO_REQUIRE_GPU();
    auto tex = make_texture(2, 2);
    auto pipeline = red_pipeline(TextureFormat::Rgba8UnormSrgb);
    // Four vertices, one at each corner of the target, so valid indices are 0 to 3 and the 200
    // below is far past the end.
    auto vb = vertices({-1, 1, 1, 1, -1, -1, 1, -1});
    const uint16_t indices[] = {0, 1, 2, 1, 3, 200};
    auto ib = device().create_buffer_init("ib", BufferUsage::INDEX, {reinterpret_cast<const uint8_t*>(indices), sizeof(indices)});
    ASSERT_TRUE(ib.ok());
    ScopedLogCapture cap;
    auto encoder = device().create_command_encoder("bad indices");
    {
        RenderPass pass = encoder.begin_render_pass({"p", {{tex->create_view(), LoadOp::Clear, {0, 0, 0, 1}, StoreOp::Store}}});
        pass.set_pipeline(pipeline);
        pass.set_vertex_buffer(0, vb);
        pass.set_index_buffer(*ib, IndexFormat::Uint16);
        // The bad index is in the second triangle, yet the whole draw is dropped, its valid first
        // triangle included.
        pass.draw_indexed(6);
        pass.draw_indexed(3);  // the valid first triangle still draws
    }
    // An index out of range is logged and its draw skipped; it does not fail the submission, so
    // the other draw still reaches the texture.
    ASSERT_TRUE(device().queue()->submit(std::move(encoder).finish()).ok());
    EXPECT_EQ(cap->count(LogLevel::Error, "lumo::gpu::gles", "draw_indexed skipped: an index reaches past the bound vertex buffers"), 1u);
    auto px = read_texture(tex);
    EXPECT_EQ(px[0], 255);            // top-left is in the first triangle
    // Byte 12 starts the fourth texel. The two texels not checked have their centres exactly on
    // the triangle's diagonal edge.
    EXPECT_EQ(px[3 * 4 + 0], 0);      // bottom-right is not
}

TEST(GpuRenderPass, APassMayNotSampleItsOwnTarget) {
    LUMO_REQUIRE_GPU();
    // The texture has both usages, so drawing into it and sampling it are each allowed alone and
    // only their combination can be the error.
    auto tex = make_texture(2, 2, TextureFormat::Rgba8UnormSrgb, RENDER_USAGE | TextureUsage::TEXTURE_BINDING);
    auto layout = device().create_bind_group_layout(
        {"l", {BindGroupLayoutEntry::texture_2d(0, ShaderStage::FRAGMENT), BindGroupLayoutEntry::filtering_sampler(1, ShaderStage::FRAGMENT)}});
    ASSERT_TRUE(layout.ok());
    auto sampler = device().create_sampler({});
    ASSERT_TRUE(sampler.ok());
    auto view = tex->create_view();
    auto group = device().create_bind_group({"g", *layout, {{0, view}, {1, *sampler}}});
    ASSERT_TRUE(group.ok());
    auto encoder = device().create_command_encoder("feedback");
    {
        RenderPass pass = encoder.begin_render_pass({"p", {{view, LoadOp::Clear, {}, StoreOp::Store}}});
        // Sampling a texture while drawing into it is undefined in OpenGL ES, so the bind group is
        // refused when it is set. No draw is needed to trigger the error.
        pass.set_bind_group(0, *group);
    }
    // The encoder holds the error already, so the test reads it there and submits nothing.
    ASSERT_TRUE(encoder.error());
    EXPECT_NE(encoder.error()->to_string().find("which the pass draws into"), std::string::npos);
}

TEST(GpuShaderModule, BadSourcesAreErrors) {
    LUMO_REQUIRE_GPU();
    GlslEsSource ok;
    ok.vertex = "#version 300 es\nvoid vs_main() { gl_Position = vec4(0.0); }\n";
    ok.fragment = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid fs_main() { c = vec4(1.0); }\n";
    EXPECT_TRUE(device().create_shader_module({"ok", ok}).ok());

    // Each bad source below is a copy of the one just accepted with a single change, so that
    // change must be the cause of the refusal.
    GlslEsSource broken = ok;
    broken.fragment = "#version 300 es\nvoid fs_main() { this is not glsl }\n";
    auto m = device().create_shader_module({"broken", broken});
    ASSERT_TRUE(m.is_error());
    EXPECT_NE(m.error().to_string().find("the fragment stage does not compile"), std::string::npos);

    GlslEsSource no_version = ok;
    // The same shader without its #version line.
    no_version.vertex = "void vs_main() { gl_Position = vec4(0.0); }\n";
    EXPECT_TRUE(device().create_shader_module({"no version", no_version}).is_error());

    GlslEsSource named_main = ok;
    named_main.vertex_entry = "main";
    EXPECT_TRUE(device().create_shader_module({"main", named_main}).is_error());
    // A module with no source at all must also give an error.
    EXPECT_TRUE(device().create_shader_module({"none", std::nullopt}).is_error());
}

TEST(GpuDevice, AnotherThreadCanUseTheDeviceAfterwards) {
    LUMO_REQUIRE_GPU();
    std::shared_ptr<Texture> tex;
    {
        // The scope ends with this block, before the worker starts, because an EGL context can be
        // current on only one thread at a time.
        auto scope = device().enter_scope();
        tex = make_texture(2, 2, TextureFormat::Rgba8Unorm);
        const std::vector<uint8_t> px(16, 7);
        ASSERT_TRUE(device().queue()->write_texture({tex, 0, {}}, px, {0, 8, 2}, {2, 2, 1}).ok());
    }
    std::vector<uint8_t> seen;
    // The worker writes to seen by reference; join() ends it before this thread reads the result.
    std::thread worker([&] { seen = read_texture(tex); });
    worker.join();
    EXPECT_EQ(seen, std::vector<uint8_t>(16, 7));
    // Reading again here shows that the device also comes back to the first thread after the
    // worker has used it.
    EXPECT_EQ(read_texture(tex), std::vector<uint8_t>(16, 7));
}

}  // namespace
}  // namespace lumo::gpu

/*
 * Tests the disk cache of linked GL programs, first alone and then through a device. The direct
 * tests use a made-up driver and binary and need no GPU: an entry comes back only if driver, text
 * and contents all match, and the number of entries is bounded. make_and_draw runs the whole path
 * on a new device, from shader source to read-back pixels. One test calls it four times on the
 * same folder: link and store, load, link again after damage, load again. The tests that set the
 * process-wide cache folder clear it again.
 */
#include "engine/gpu/gles/program_cache.h"

#include "engine/gpu/device.h"
#include "engine/gpu/setup_timings.h"
#include "engine/rendering/gpu_context.h"
#include "engine/utils/file.h"

#include "tests/support/gpu_required.h"
#include "tests/support/temp_dir.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace lumo::gpu::gles {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = driver_identity("Vendor", "Renderer 1", "OpenGL ES 3.2 test 1.0");
// The length is given because the text holds zero bytes, where a plain C string would end: 11 + 1
// + 13 + 1 + 8 = 34.
const std::string kText = std::string("vertex text\0fragment text\0block Pc", 34);
const ProgramBinary kBinary{0x8741, {1, 2, 3, 4, 5, 6, 7, 8, 9}};

// Counts whatever lies directly in the folder, so a leftover temporary file would show up. A
// folder that does not exist gives 0, as the error code stops the loop before its first step.
size_t files_in(const fs::path& folder) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

TEST(ProgramCache, AStoredBinaryComesBackForTheSameDriverAndTextOnly) {
    testing::TempDir dir;
    const fs::path folder = dir / "host cache" / std::string(kProgramCacheFolder);
    ProgramCache cache(folder.string(), kDriver);
    EXPECT_FALSE(cache.load(kText).has_value());  // nothing kept yet
    cache.store(kText, kBinary);
    EXPECT_EQ(cache.load(kText), kBinary);
    EXPECT_TRUE(fs::is_regular_file(cache.entry_path(kText)));
    EXPECT_EQ(files_in(folder), 1u);  // the entry only: the temporary file was renamed into place

    // Another text, or another driver (a different version text is enough), finds nothing.
    EXPECT_FALSE(cache.load(kText + " ").has_value());
    ProgramCache updated(folder.string(), driver_identity("Vendor", "Renderer 1", "OpenGL ES 3.2 test 1.1"));
    EXPECT_FALSE(updated.load(kText).has_value());
    // Even the other driver's entry put in place of this driver's is not taken.
    fs::copy_file(cache.entry_path(kText), updated.entry_path(kText));
    // The entry itself records its driver, so a matching file name is not enough.
    EXPECT_FALSE(updated.load(kText).has_value());

    // Storing again replaces the entry.
    const ProgramBinary newer{0x8741, {9, 9, 9}};
    cache.store(kText, newer);
    EXPECT_EQ(cache.load(kText), newer);
}

TEST(ProgramCache, EntriesThatDoNotCheckOutAreIgnored) {
    const std::vector<uint8_t> good = encode_program_entry(kDriver, kText, kBinary);
    ASSERT_EQ(decode_program_entry(good, kDriver, kText), kBinary);
    // The offsets used below follow from this size: bytes 0 to 35 are the header, ending with the
    // checksum, then come the driver, the text and the binary. So header + kDriver.size() + 3 is
    // the fourth byte of the text.
    const size_t header = 36;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Each case spoils its own copy of the entry in one way, so a refusal can be traced to that
    // one check.
    const Case cases[] = {
        {"empty", [](auto& e) { e.clear(); }},
        {"half a header", [](auto& e) { e.resize(20); }},
        {"header only", [&](auto& e) { e.resize(header); }},
        {"one byte short", [](auto& e) { e.pop_back(); }},
        {"one byte more", [](auto& e) { e.push_back(0); }},
        {"another magic", [](auto& e) { e[0] = 'X'; }},
        {"another version", [](auto& e) { e[8] = 2; }},
        {"a binary length past the limit",
         [](auto& e) {
             // Read with the low byte first, these four bytes make 0x7FFFFFFF, far more than the
             // entry holds.
             e[24] = 0xFF;
             e[25] = 0xFF;
             e[26] = 0xFF;
             e[27] = 0x7F;
         }},
        {"a driver length that does not match", [](auto& e) { e[12] += 1; }},
        {"a changed checksum", [&](auto& e) { e[header - 1] ^= 0x40; }},
        {"a changed driver byte", [&](auto& e) { e[header] ^= 0x01; }},
        {"a changed text byte", [&](auto& e) { e[header + kDriver.size() + 3] ^= 0x01; }},
        {"a changed binary byte", [](auto& e) { e.back() ^= 0x80; }},
        {"an empty binary", [&](auto&) {}},
    };
    testing::TempDir dir;
    ProgramCache cache((dir / "programs").string(), kDriver);
    cache.store(kText, kBinary);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This entry is well formed but has no binary bytes, so its spoil step does nothing. The
        // case is picked by its name, which must stay the same here and in the table.
        std::vector<uint8_t> entry = std::string_view(c.what) == "an empty binary"
                                         ? encode_program_entry(kDriver, kText, ProgramBinary{0x8741, {}})
                                         : good;
        c.spoil(entry);
        EXPECT_FALSE(decode_program_entry(entry, kDriver, kText).has_value());
        // The same through the folder: the spoilt file is passed over.
        dir.write("programs/" + fs::path(cache.entry_path(kText)).filename().string(), entry);
        EXPECT_FALSE(cache.load(kText).has_value());
    }
    // A folder where the entry should be is no entry either.
    fs::remove(cache.entry_path(kText));
    fs::create_directories(cache.entry_path(kText));
    EXPECT_FALSE(cache.load(kText).has_value());
}

TEST(ProgramCache, TheFolderKeepsABoundedNumberOfEntries) {
    testing::TempDir dir;
    const fs::path folder = dir / "programs";
    ProgramCache cache(folder.string(), kDriver);
    const size_t made = kMaxProgramCacheEntries + 5;
    // Entry i is dated made - i hours back: entry 0 is the oldest and the last one is an hour old.
    // The date is set right after each store, before a later store has to choose what to drop.
    for (size_t i = 0; i < made; ++i) {
        cache.store(kText + std::to_string(i), kBinary);
        // Distinct modification times, so "oldest" is well defined on coarse clocks.
        fs::last_write_time(cache.entry_path(kText + std::to_string(i)),
                            fs::file_time_type::clock::now() - std::chrono::hours(made - i));
    }
    EXPECT_EQ(files_in(folder), kMaxProgramCacheEntries);
    EXPECT_FALSE(cache.load(kText + "0").has_value());  // the oldest went
    EXPECT_EQ(cache.load(kText + std::to_string(made - 1)), kBinary);
}

// ---- through the OpenGL ES back end

struct Phase {
    SetupTimings made;  // the set-up work of making the pipelines
    std::vector<uint8_t> pixels;
};

// On a new device: two pipelines of one shader that differ in blending, then a draw with the second.
std::optional<Phase> make_and_draw(std::string* why) {
    auto gpu = rendering::request_headless_gpu(std::nullopt);
    if (gpu.is_error()) {
        *why = gpu.error().to_string();
        return std::nullopt;
    }
    Device& device = *gpu->device;
    GlslEsSource src;
    src.vertex = "#version 300 es\nlayout(location = 0) in vec2 pos;\nvoid vs_main() { gl_Position = vec4(pos, 0.5, 1.0); }\n";
    src.fragment = "#version 300 es\nprecision mediump float;\nlayout(location = 0) out vec4 c;\n"
                   "void fs_main() { c = vec4(0.0, 1.0, 0.0, 1.0); }\n";
    // The timings run on across devices, so the work of this call is the difference from this
    // point.
    const SetupTimings before = setup_timings();
    auto module = device.create_shader_module({"green", src});
    auto layout = device.create_pipeline_layout({"green layout", {}});
    if (module.is_error() || layout.is_error()) return std::nullopt;
    std::shared_ptr<RenderPipeline> last;
    // The first pipeline has no blending, the second the default BlendState. Blending is GL state
    // outside the linked program, so one program can serve both.
    for (std::optional<BlendState> blend : {std::optional<BlendState>{}, std::optional<BlendState>{BlendState{}}}) {
        RenderPipelineDescriptor d;
        d.label = "green";
        d.layout = *layout;
        // One vertex is two 4-byte floats, hence the stride of 8; they feed location 0 from offset
        // 0.
        d.vertex = {*module, "vs_main", {{8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}}}};
        d.fragment = FragmentState{*module, "fs_main", {{TextureFormat::Rgba8Unorm, blend, ColorWrite::ALL}}};
        auto p = device.create_render_pipeline(d);
        // A pipeline that cannot be made is recorded as a failure here, so it is not lost when the
        // caller takes the empty result for a missing device.
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().to_string());
        if (p.is_error()) return std::nullopt;
        last = p.release_value();
    }
    Phase phase;
    // Taken before the texture and buffers are made, so only shader, layout and pipeline work is
    // counted.
    phase.made = setup_timings() - before;

    TextureDescriptor td;
    td.label = "target";
    td.size = {4, 4, 1};
    td.format = TextureFormat::Rgba8Unorm;
    td.usage = TextureUsage::COPY_SRC | TextureUsage::RENDER_ATTACHMENT;
    auto tex = device.create_texture(td).release_value();
    // The corners (-1, -1), (3, -1) and (-1, 3) make a triangle that covers the whole clip square,
    // so each of the 4 × 4 pixels is drawn.
    const std::vector<float> tri = {-1, -1, 3, -1, -1, 3};
    auto vb = device.create_buffer_init("vb", BufferUsage::VERTEX, {reinterpret_cast<const uint8_t*>(tri.data()), tri.size() * 4});
    // The copy below puts rows 256 bytes apart, so 4 rows take 1024 bytes, though the pixels of a
    // row fill only 16.
    auto rb = device.create_buffer({"rb", 256 * 4, BufferUsage::MAP_READ | BufferUsage::COPY_DST, false});
    if (vb.is_error() || rb.is_error()) return std::nullopt;
    auto encoder = device.create_command_encoder("draw");
    {
        // The clear colour is transparent black, so a pixel the draw missed cannot pass for green.
        // Leaving the block ends the pass before the encoder records the copy.
        RenderPass pass = encoder.begin_render_pass({"p", {{tex->create_view(), LoadOp::Clear, {0, 0, 0, 0}, StoreOp::Store}}});
        pass.set_pipeline(last);
        pass.set_vertex_buffer(0, *vb);
        pass.draw(3);
    }
    encoder.copy_texture_to_buffer({tex, 0, {}}, {*rb, {0, 256, 4}}, {4, 4, 1});
    auto index = device.queue()->submit(std::move(encoder).finish());
    if (index.is_error()) return std::nullopt;
    (*rb)->map_async(MapMode::Read, 0, 0, [](VoidResult) {});
    // The mapped range may be read only once the copy is done and the mapping has completed, so
    // this waits for the submission.
    if (device.poll(Maintain::wait_for(*index)).is_error()) return std::nullopt;
    auto range = (*rb)->mapped_range();
    // Keeps the first row only, 4 pixels of 4 bytes, copied out because the range ends with the
    // unmap.
    phase.pixels.assign(range.begin(), range.begin() + 16);
    (*rb)->unmap();
    return phase;
}

TEST(ProgramCache, PipelinesShareOneProgramAndLaterDevicesLoadItFromTheHostCacheUnlessTheEntryIsSpoilt) {
    testing::TempDir dir;
    utils::set_cache_dir(dir.path().string());
    struct Reset {
        // Runs on an early return from a skip or a failed assertion too, and before dir is
        // destroyed, so the setting never outlives the folder.
        ~Reset() { utils::clear_cache_dir(); }
    } reset;
    const std::vector<uint8_t> green = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    std::string why;
    auto first = make_and_draw(&why);
    if (!first) LUMO_NO_GPU("no OpenGL ES device: " + why);
    EXPECT_EQ(first->made.programs, 1u);  // one program for both pipelines
    EXPECT_EQ(first->made.programs_from_cache, 0u);
    EXPECT_EQ(first->pixels, green);
    const fs::path folder = dir / std::string(kProgramCacheFolder);
    // A driver may support no program binary formats. Then nothing is stored and the later steps
    // have nothing to load.
    if (files_in(folder) == 0) GTEST_SKIP() << "this driver hands out no program binaries";
    ASSERT_EQ(files_in(folder), 1u);

    auto second = make_and_draw(&why);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->made.programs, 1u);
    EXPECT_EQ(second->made.programs_from_cache, 1u);
    EXPECT_EQ(second->pixels, green);

    // A spoilt entry is linked again from source and rewritten.
    const fs::path entry = fs::directory_iterator(folder)->path();
    std::vector<uint8_t> bytes = testing::read_file_bytes(entry);
    // XOR with a nonzero value always changes the byte, so the entry differs from what was stored.
    bytes[bytes.size() / 2] ^= 0x5A;
    dir.write(fs::relative(entry, dir.path()).string(), bytes);
    auto third = make_and_draw(&why);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->made.programs, 1u);
    EXPECT_EQ(third->made.programs_from_cache, 0u);
    EXPECT_EQ(third->pixels, green);
    // A load from the cache here shows that the third run replaced the spoilt entry.
    auto fourth = make_and_draw(&why);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->made.programs_from_cache, 1u);
    EXPECT_EQ(fourth->pixels, green);
}

TEST(ProgramCache, WithoutAHostCacheFolderNothingIsKept) {
    testing::TempDir dir;
    utils::clear_cache_dir();
    EXPECT_FALSE(ProgramCache::in_host_cache(kDriver).has_value());
    utils::set_cache_dir(dir.path().string());
    auto cache = ProgramCache::in_host_cache(kDriver);
    // Cleared before the assertion, which could return early and leave the setting to later tests.
    // The cache keeps the folder it was made with.
    utils::clear_cache_dir();
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->folder(), (dir / std::string(kProgramCacheFolder)).string());
}

}  // namespace
}  // namespace lumo::gpu::gles

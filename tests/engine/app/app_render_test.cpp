// Frames of a scripted game read back from the software GPU: the script's tile and sprite (an image
// from a pack) move frame by frame; dissolve fills, the UI-scale render target, frame dumps, save
// captures through the save writer, a graph too large for the device, the double-buffered read-back,
// the device attempts, and the GPU memory given back when the App is dropped.
#include "engine/app.h"
#include "engine/app/save_wiring.h"

#include "engine/host_api/fs.h"
#include "engine/lumo_render/render_target.h"
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/utils/logger.h"
#include "tests/engine/app/app_test_support.h"
#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace lumo::app {
namespace {

using test::build_test_app;
using test::count_lines;
using test::pixel_at;
using test::TestAppOptions;
using testing::read_file_bytes;
using testing::TempDir;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;
using Px = std::array<uint8_t, 4>;
using Dt = subsystem::resources::motion_manager::DissolveType;

// Pixels are compared as four bytes in the order red, green, blue, alpha, which is also the order
// in which the tests build their image data.
constexpr Px kBlue = {0, 0, 255, 255};
constexpr Px kRed = {255, 0, 0, 255};

// A blue full-canvas tile and after it an 8 × 8 red sprite from bg.bin; every slice moves the
// sprite 8 pixels to the right (x = 8 × slice, y = 4). With `save_at`, the thread saves into slot 1
// in the slice that moves the sprite there, with a thumbnail of the canvas's size (the frame itself).
std::vector<uint8_t> scene_script(std::optional<int8_t> save_at = std::nullopt) {
    // The script has a setup part that runs once and a loop that runs once per slice. Global 0
    // holds the sprite's x, and ThreadNext at the end of the loop is what ends a slice, so the
    // first slice includes the whole setup and the first move.
    ScriptBuilder b;
    b.title("Render").globals(0, 4).entry("main");
    b.func("main");
    if (save_at) b.syscall("SaveThumbSize", {64, 36});
    b.syscall("ColorSet", {10, 0, 0, 255, 255});
    // Primitive 1, the tile, joins group 0 before primitive 2, the sprite. The tests rely on the
    // sprite showing on top of the tile where the two overlap.
    b.syscall("PrimSetTile", {1, 10, 0, 0, 64, 36});
    b.syscall("PrimSetDraw", {1, 1});
    b.syscall("PrimGroupIn", {1, 0});
    b.syscall("GraphLoad", {20, "bg/red.hzc"});
    b.syscall("PrimSetSprt", {2, 20, 0, 4});
    b.syscall("PrimSetDraw", {2, 1});
    b.syscall("PrimGroupIn", {2, 0});
    b.push_i8(0).pop_global(0);
    b.label("loop");
    // The addition comes before the drawing position is set, so the sprite is never shown at x =
    // 0: the first slice already puts it at 8, the second at 16, the third at 24.
    b.push_global(0).push_i8(8).add().pop_global(0);
    b.syscall("PrimSetXY", {2, ScriptBuilder::Arg::global(0), 4});
    if (save_at) {
        // The save runs only in the slice where x equals save_at; in the others the jump skips it.
        // A value that is not a positive multiple of 8 would never match. With 24 the save happens
        // in the third slice, after PrimSetXY has moved the sprite there.
        b.push_global(0).push_i8(*save_at).set_e().jz("next");
        b.syscall("SaveWrite", {1});
        b.label("next");
    }
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

TestAppOptions scene_options() {
    TestAppOptions o;
    tools::PackWriter bg;
    std::vector<uint8_t> red;
    // Each round appends one opaque red pixel, and 64 of them fill the 8 × 8 image. The pack
    // bg.bin with the entry red.hzc is what the script opens as bg/red.hzc.
    for (int i = 0; i < 64; ++i) red.insert(red.end(), {255, 0, 0, 255});
    bg.add("red.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(8, 8, red)));
    o.packs.emplace_back("bg.bin", std::move(bg));
    return o;
}

void expect_near(const Px& got, const Px& want, const std::string& where) {
    // Each channel may be off by one, which leaves room for rounding in the drawing. The text in
    // where tells which sample of a loop failed.
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], 1) << where << " channel " << c;
}

// The position is checked from both sides of each edge tested, so a sprite that is one pixel off
// or has the wrong size fails. In frame 2 the sprite fills columns 16 to 23 and rows 4 to 11: (16,
// 4) and (23, 11) must be red, while (15, 4), (24, 4) and (16, 12) must be blue.
TEST(AppRender, ScriptedSceneMovesFrameByFrame) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        ASSERT_FALSE(app.host_step(16));
        auto pixels = app.read_present_pixels();
        ASSERT_TRUE(pixels.ok()) << pixels.error().to_string();
        const uint32_t x = 8 * frame;
        const std::string at = "frame " + std::to_string(frame);
        expect_near(pixel_at(*pixels, 64, x, 4), kRed, at + " sprite top-left");
        expect_near(pixel_at(*pixels, 64, x + 7, 11), kRed, at + " sprite bottom-right");
        expect_near(pixel_at(*pixels, 64, x - 1, 4), kBlue, at + " left of the sprite");
        expect_near(pixel_at(*pixels, 64, x + 8, 4), kBlue, at + " right of the sprite");
        expect_near(pixel_at(*pixels, 64, x, 12), kBlue, at + " below the sprite");
        expect_near(pixel_at(*pixels, 64, 63, 35), kBlue, at + " corner");
    }
    // The render target holds the same picture (canvas size, scale 1).
    auto target = app.read_render_target_pixels();
    // After the loop the last frame drawn is the third, so the sprite's left edge is expected at 8
    // × 3 = 24.
    ASSERT_TRUE(target.ok());
    expect_near(pixel_at(*target, 64, 24, 4), kRed, "render target");
    EXPECT_EQ(app.render_target().texture()->label(), "Nodwell RenderTarget");
}

TEST(AppRender, StaticDissolveCoversTheScreenAndFadeAlphaZeroDrawsNothing) {
    auto o = scene_options();
    // The callback changes the World from inside a step, and the change already shows in that
    // step's picture: what it sets at counter 2 is read back after the second host_step, and what
    // it sets at counter 3 after the third.
    o.callbacks.push_back([](World& w) {
        auto& mm = w.motion_manager;
        if (w.frame_clock.frame_counter == 2) {
            mm.dissolve.type = Dt::Static;
            mm.dissolve.alpha = 1.0f;
            mm.overlay_color_id = 2;  // opaque white
        }
        // The first dissolve is switched off in the same frame in which the second gets a mode and
        // a colour. Only its alpha of 0 then keeps the white from showing, so a fill that ignored
        // the alpha would hide the sprite and the tile.
        if (w.frame_clock.frame_counter == 3) {
            mm.dissolve.type = Dt::None;
            mm.dissolve.alpha = 0.0f;
            mm.dissolve2.mode = 3;  // fading, but alpha 0
            mm.dissolve2.alpha = 0.0f;
            mm.dissolve2.color_id = 2;
        }
    });
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    app.host_step(16);
    app.host_step(16);
    auto covered = app.read_present_pixels();
    ASSERT_TRUE(covered.ok());
    expect_near(pixel_at(*covered, 64, 16, 4), Px{255, 255, 255, 255}, "sprite under the dissolve");
    expect_near(pixel_at(*covered, 64, 0, 0), Px{255, 255, 255, 255}, "tile under the dissolve");
    app.host_step(16);
    auto clear = app.read_present_pixels();
    ASSERT_TRUE(clear.ok());
    // The sprite went on moving while it was covered: it was at 16 in the second frame and is at
    // 24 in the third.
    expect_near(pixel_at(*clear, 64, 24, 4), kRed, "sprite");
    expect_near(pixel_at(*clear, 64, 0, 0), kBlue, "tile");
}

// A red screen (tile 1 in colour 10) turned into the tile in colour 11, `new_width` wide, under a
// 400 ms mask fade-in with the given mask, at the given backing scale.
test::TestGame wipe_game(double backing_scale, int32_t new_width, const tools::NvsgImage& mask_image) {
    ScriptBuilder b;
    b.title("Wipe").globals(0, 4).entry("main");
    b.func("main");
    b.syscall("ColorSet", {10, 255, 0, 0, 255});
    b.syscall("ColorSet", {11, 0, 0, 255, 255});
    b.syscall("PrimSetTile", {1, 10, 0, 0, 64, 36});
    b.syscall("PrimSetDraw", {1, 1});
    b.syscall("PrimGroupIn", {1, 0});
    // The slice ends here so that one frame with the red tile is drawn first. Without this the
    // tile would be replaced before anything was shown, and the wipe would have no red screen to
    // start from.
    b.syscall("ThreadNext", {});
    // The same primitive is set again, now in colour 11, so the red tile is gone from the scene
    // and can show only through the screen captured for the dissolve. A width of 48 leaves the
    // last 16 canvas columns without a tile.
    b.syscall("PrimSetTile", {1, 11, 0, 0, new_width, 36});
    b.syscall("Dissolve", {400, "mask/wipe.hzc", nullptr});
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    TestAppOptions o;
    o.scene = std::make_unique<subsystem::TasmoScene>();  // the scene update advances the dissolve
    o.backing_scale = backing_scale;
    tools::PackWriter mask;
    mask.add("wipe.hzc", tools::write_nvsg(mask_image));
    o.packs.emplace_back("mask.bin", std::move(mask));
    return build_test_app(b.build(), std::move(o));
}

// A red screen turns blue under a 400 ms mask fade-in whose mask rises from 0 at the left edge to 252
// at the right (4 per column). The wipe runs forward: a quarter, half and three quarters of the way in,
// the new blue scene shows in the left quarter, half and three quarters (the columns whose mask value
// lies below progress × 255), and the old red screen still covers the rest.
TEST(AppRender, MaskFadeInWipesTheOldScreenAwayAsItRuns) {
    std::vector<uint8_t> ramp;
    // The ramp puts a mask value on each side of every quarter. At 100 ms progress × 255 is 63.75,
    // so column 15 (60) has turned blue and column 16 (64) is still red. At 200 ms the limit is
    // 127.5, between columns 31 (124) and 32 (128), and at 300 ms it is 191.25, between columns 47
    // (188) and 48 (192).
    for (int x = 0; x < 64; ++x) ramp.push_back(static_cast<uint8_t>(4 * x));
    auto game = wipe_game(1.0, 64, tools::NvsgImage::mask(64, 1, ramp));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    ASSERT_FALSE(app.host_step(100));

    std::vector<uint32_t> seen;  // the elapsed times sampled
    // The test does not assume in which step the dissolve begins: it steps until it has three
    // samples and gives up after eight steps. Steps without a running fade-in, or with no time
    // elapsed yet, are passed over.
    for (int step = 0; step < 8 && seen.size() < 3; ++step) {
        ASSERT_FALSE(app.host_step(100));
        uint32_t elapsed = 0;
        {
            // Access to the World is held only inside this block. It ends before the pixels are
            // read back and before the next step, including when continue leaves the block early.
            auto w = app.world()->read();
            if (w->motion_manager.dissolve.type != Dt::MaskFadeIn) continue;
            elapsed = w->motion_manager.dissolve.elapsed;
        }
        if (elapsed == 0) continue;
        auto pixels = app.read_present_pixels();
        ASSERT_TRUE(pixels.ok()) << pixels.error().to_string();
        const uint32_t quarters = elapsed / 100;
        // The mask is one row high and has to be stretched over the whole canvas, so the top and
        // the bottom row must show the same wipe.
        for (uint32_t y : {0u, 35u}) {
            for (uint32_t x = 0; x < 64; ++x) {
                // At 200 ms quarters is 2, so columns 0 to 31 must be blue and columns 32 to 63
                // red.
                const Px want = x < 16 * quarters ? kBlue : kRed;
                expect_near(pixel_at(*pixels, 64, x, y), want, fmt::format("{} ms, pixel ({}, {})", elapsed, x, y));
            }
        }
        seen.push_back(elapsed);
    }
    // The exact list also guards the loop above: if the dissolve never ran or skipped a step, no
    // or fewer pixels would have been compared, and this check fails.
    EXPECT_EQ(seen, (std::vector<uint32_t>{100, 200, 300}));
}

// The wipe at backing scale 2 (a 128 × 72 image) under a 24 × 5 mask, neither the canvas's size nor
// a divisor of the image's, its screen captured on the GPU or in CPU memory: the same frames.
TEST(AppRender, MaskFadeInAtScaleTwoDrawsTheSameFramesOnTheGpuAsFromTheCpuImage) {
    std::vector<uint8_t> values;
    // Since 37 is odd, the 120 values are all different and jump from one cell to the next (0, 37,
    // 74 and so on, wrapping at 256). Neighbouring cells therefore turn at different times, and a
    // cell that is scaled or placed differently on one path changes the picture.
    for (int i = 0; i < 24 * 5; ++i) values.push_back(static_cast<uint8_t>((i * 37) % 256));
    // Index 0 holds the frames drawn with the GPU mask and index 1 those drawn from the CPU image.
    std::vector<std::vector<uint8_t>> frames[2];
    for (int k = 0; k < 2; ++k) {
        auto game = wipe_game(2.0, 48, tools::NvsgImage::mask(24, 5, values));
        LUMO_REQUIRE_APP(game);
        App& app = *game.app;
        // The path is chosen before the first step, so the whole run, with the capture of the old
        // screen, uses one path. A fresh game is built for each path, and both start from the same
        // state and get the same step times.
        app.prim_renderer().set_gpu_mask(k == 0);
        for (int step = 0; step < 7; ++step) {
            ASSERT_FALSE(app.host_step(70));
            auto pixels = app.read_present_pixels();
            ASSERT_TRUE(pixels.ok()) << pixels.error().to_string();
            frames[k].push_back(pixels.release_value());
        }
    }
    const auto& gpu = frames[0];
    const auto& cpu = frames[1];
    ASSERT_EQ(gpu.size(), 7u);
    ASSERT_EQ(cpu.size(), gpu.size());
    for (size_t i = 0; i < gpu.size(); ++i) {
        ASSERT_EQ(gpu[i].size(), 128u * 72 * 4);
        // The frames must agree byte for byte. There is no tolerance of one here, unlike the
        // comparisons with expected colours.
        EXPECT_TRUE(gpu[i] == cpu[i]) << "frame " << i;
    }
    // The wipe shows both scenes while it runs: the frames are not all one colour.
    EXPECT_NE(gpu[2], gpu[0]);
    EXPECT_NE(gpu[2], gpu[6]);
}

// Each frame's draws start again at the first slot of the uniform rings: after a hundred frames of a
// wipe drawn on the GPU every ring still has the few slots it starts with.
TEST(AppRender, UniformRingsKeepTheSizeOfOneFrame) {
    auto game = wipe_game(2.0, 48, tools::NvsgImage::mask(24, 5, std::vector<uint8_t>(24 * 5, 128)));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    app.prim_renderer().set_gpu_mask(true);
    bool masked = false;
    // A hundred steps of 4 ms make 400 ms, which is no more than the length of the wipe, so it
    // cannot be over before the loop ends. If the rings took new slots in each frame instead of
    // starting again, they would have to grow in that time.
    for (int step = 0; step < 100; ++step) {
        ASSERT_FALSE(app.host_step(4));
        // The flag stays set once any step has drawn the mask on the GPU. Without the check after
        // the loop, the capacities could be right merely because the mask pipeline was not used.
        masked |= app.prim_renderer().draws_mask_on_gpu();
    }
    ASSERT_TRUE(masked);
    const auto& p = app.gpu()->pipelines;
    EXPECT_EQ(p.sprite.uniforms().capacity(), rendering::UNIFORM_FIRST_SLOTS);
    EXPECT_EQ(p.sprite_output.uniforms().capacity(), rendering::UNIFORM_FIRST_SLOTS);
    EXPECT_EQ(p.fill.uniforms().capacity(), rendering::UNIFORM_FIRST_SLOTS);
    // The pipeline is reached through a pointer that may be null, so this check has to stop the
    // test before the next line follows it.
    ASSERT_NE(app.prim_renderer().mask_pipeline(), nullptr);
    EXPECT_EQ(app.prim_renderer().mask_pipeline()->uniforms().capacity(), rendering::UNIFORM_FIRST_SLOTS);
}

TEST(AppRender, UiScaleRecreatesTheRenderTarget) {
    auto o = scene_options();
    o.backing_scale = 1.5;
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    // The output has its scaled size as soon as the App is built: 64 × 1.5 = 96 and 36 × 1.5 = 54.
    // The render target still has the canvas's size at this point and is replaced during the first
    // step, under another label.
    EXPECT_EQ(app.output_size(), (std::pair<uint32_t, uint32_t>{96, 54}));
    EXPECT_EQ(app.render_target().physical_width(), 64u);
    app.host_step(16);
    EXPECT_EQ(app.render_target().physical_width(), 96u);
    EXPECT_EQ(app.render_target().physical_height(), 54u);
    EXPECT_EQ(app.render_target().texture()->label(), "Window RenderTarget");
    auto pixels = app.read_present_pixels();
    ASSERT_TRUE(pixels.ok());
    ASSERT_EQ(pixels->size(), 96u * 54 * 4);
    // The sprite at canvas (8..16, 4..12) is at output (12..24, 6..18).
    expect_near(pixel_at(*pixels, 96, 13, 7), kRed, "scaled sprite");
    expect_near(pixel_at(*pixels, 96, 10, 7), kBlue, "scaled tile");
}

TEST(AppRender, FrameDumpsWriteTheListedFrames) {
    TempDir dir;
    {
        ScopedLogCapture cap;
        auto game = build_test_app(scene_script(), scene_options());
        LUMO_REQUIRE_APP(game);
        const std::string dir_text = dir.path().string();
        // The lookup stands in for the process environment. The list mixes accepted and refused
        // forms: a number after a space and one with a plus sign count as frames 2 and 3, while -4
        // and x select nothing and do not spoil the rest of the list.
        game.app->set_env_lookup([&](std::string_view name) -> std::optional<std::string> {
            if (name == "LUMO_DUMP_FRAMES") return std::string(" 2,+3,-4,x");
            if (name == "LUMO_DUMP_DIR") return dir_text;
            return std::nullopt;
        });
        // Four steps are run so that frame 4 really is drawn. That its file is missing afterwards
        // then shows that -4 was not taken for 4.
        for (int i = 0; i < 4; ++i) game.app->host_step(16);
        const std::string frame2 = (dir.path() / "frame_00002.png").string();
        EXPECT_TRUE(cap->contains(LogLevel::Info, "lumo::app", "frame dumped to " + frame2));
    }
    for (const char* name : {"frame_00002.png", "frame_00003.png"}) {
        auto bytes = read_file_bytes(dir.path() / name);
        // A PNG file starts with an 8-byte signature whose second to fourth bytes are the letters
        // PNG. A longer file has at least something after that signature.
        ASSERT_GT(bytes.size(), 8u) << name;
        EXPECT_EQ(bytes[1], 'P');
        EXPECT_EQ(bytes[2], 'N');
        EXPECT_EQ(bytes[3], 'G');
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "frame_00001.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "frame_00004.png"));
}

// The application's save operations, noting where the sprite stands in each state it captures.
struct NotingSaveOps final : vm_runner::SaveOps {
    // This class forwards every operation to the real implementation held in real, so saves are
    // captured and written as usual. Only capture_save_state adds something of its own.
    Result<std::vector<uint8_t>> read_slot_file(World& w, uint32_t slot) override { return real->read_slot_file(w, slot); }
    VoidResult apply_loaded_header(World& w, uint32_t slot, utils::Nls code_page, std::span<const uint8_t> file) override {
        return real->apply_loaded_header(w, slot, code_page, file);
    }
    Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t> file) override {
        return real->deserialize_save_state_snapshot(file);
    }
    VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1& snapshot, World& w,
                                subsystem::resources::ThreadManager& threads) override {
        return real->apply_save_state(snapshot, w, threads);
    }
    void adopt_loaded_save(World& w, std::vector<uint8_t> file) override { real->adopt_loaded_save(w, std::move(file)); }
    subsystem::SaveStateSnapshotV1 capture_save_state(World& w, const subsystem::resources::ThreadManager& threads) override {
        // The position is taken from the same World, just before the real capture reads it, so it
        // is the one that goes into the saved state. It is stored before the count goes up:
        // whoever sees the new count also finds the position that belongs to it.
        sprite_x = w.motion_manager.prims.get(2).x;
        captures.fetch_add(1);
        return real->capture_save_state(w, threads);
    }
    std::shared_ptr<vm_runner::SaveOps> real = save_state_ops();
    // Both values are atomic, so the test can read them whichever thread made the capture.
    std::atomic<int32_t> sprite_x{0};  // where the last state captured has the sprite
    std::atomic<int> captures{0};
};

// The thumbnail of a slot file the game wrote into its folder.
std::vector<uint8_t> slot_thumbnail(const test::TestGame& game, uint32_t slot, uint32_t width, uint32_t height) {
    // The slot number is padded to three digits, so slot 1 is read from save/lumo_s001.bin under
    // the game's folder.
    const auto bytes = read_file_bytes(std::filesystem::path(game.folder->root()) / fmt::format("save/lumo_s{:03}.bin", slot));
    auto thumb = subsystem::resources::extract_save_thumbnail(bytes, width, height);
    // A failure is recorded here, and an empty vector is returned. The callers compare the size
    // next and stop there, before any pixel is indexed. The error is asked for its text only when
    // there is one.
    EXPECT_TRUE(thumb.ok()) << (thumb.ok() ? "" : thumb.error().to_string());
    return thumb.ok() ? thumb.release_value() : std::vector<uint8_t>{};
}

// The thumbnail shows the frame of the state it is saved with: the moving sprite stands where the
// state has it, not where the frame before showed it.
TEST(AppRender, SaveThumbnailShowsTheFrameOfTheSavedState) {
    auto ops = std::make_shared<NotingSaveOps>();
    auto o = scene_options();
    o.save_ops = ops;
    // With save_at = 24 the script saves in its third slice. The frame before it had the sprite at
    // 16, so a thumbnail taken from that older picture would be told apart by its columns.
    auto game = build_test_app(scene_script(24), std::move(o));
    LUMO_REQUIRE_APP(game);
    for (int i = 0; i < 4; ++i) game.app->host_step(16);
    // The sprite passes x = 24 once in these four steps, so exactly one capture is expected. A
    // second one would overwrite the noted position.
    ASSERT_EQ(ops->captures.load(), 1);
    const auto thumbnail = slot_thumbnail(game, 1, 64, 36);
    ASSERT_EQ(thumbnail.size(), 64u * 36 * 4);
    EXPECT_EQ(ops->sprite_x.load(), 24);
    int32_t red_from = -1;
    // Row 6 lies inside the sprite's rows 4 to 11. The blue tile has no red in it, so the first
    // column with a red value above 200 is the sprite's left edge; if none is found, red_from
    // stays -1 and the comparison fails.
    for (uint32_t x = 0; x < 64 && red_from < 0; ++x)
        if (pixel_at(thumbnail, 64, x, 6)[0] > 200) red_from = static_cast<int32_t>(x);
    EXPECT_EQ(red_from, ops->sprite_x.load()) << "the sprite in the thumbnail";
}

TEST(AppRender, SaveCaptureHandsTheWriterAThumbnail) {
    auto ops = std::make_shared<NotingSaveOps>();
    auto o = scene_options();
    o.save_ops = ops;
    o.callbacks.push_back([](World& w) {
        auto& sm = w.save_manager;
        // A request set by the callback is taken up in the following step. Slot 1000 from counter
        // 2 would be due in step 3 but is refused and stays pending; slot 3 from counter 3 is
        // captured in step 4; the request from counter 5 is captured in step 6.
        if (w.frame_clock.frame_counter == 2) {
            sm.write_requested = true;
            sm.target_slot = 1000;  // never captured
        }
        if (w.frame_clock.frame_counter == 3) {
            sm.target_slot = 3;
            sm.thumb_width = 8;
            sm.thumb_height = 6;
        }
        if (w.frame_clock.frame_counter == 5) sm.reset_pending_save();  // a capture, as SaveFile asks
    });
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    for (int i = 0; i < 3; ++i) app.host_step(16);
    EXPECT_EQ(ops->captures.load(), 0) << "no state is captured for a slot past the last";
    // The refused slot did not clear the request. It waits, and the valid slot number set in the
    // meantime lets the next step carry it out.
    EXPECT_TRUE(app.world()->read()->save_manager.write_requested);
    app.host_step(16);
    EXPECT_EQ(ops->captures.load(), 1);
    const auto thumbnail = slot_thumbnail(game, 3, 8, 6);
    ASSERT_EQ(thumbnail.size(), 8u * 6 * 4);
    // One thumbnail pixel stands for 64 / 8 = 8 canvas columns and 36 / 6 = 6 rows. The first
    // covers columns 0 to 7 and rows 0 to 5, where only the tile is left, as the sprite has moved
    // on to the right.
    expect_near({thumbnail[0], thumbnail[1], thumbnail[2], thumbnail[3]}, kBlue, "thumbnail");
    {
        auto w = app.world()->read();
        // Once the capture is done the request is cleared and the slot goes back to -1, so the
        // following step does not save again.
        EXPECT_FALSE(w->save_manager.write_requested);
        EXPECT_EQ(w->save_manager.target_slot, -1);
    }
    app.host_step(16);
    app.host_step(16);
    EXPECT_EQ(ops->captures.load(), 2);
    auto w = app.world()->read();
    const auto& staged = w->save_manager.staged_save;
    ASSERT_TRUE(staged) << "a capture without a slot is staged for a later write";
    // The staged save still records the size of the frame it came from, although the thumbnail is
    // smaller and the frame's pixels are gone.
    EXPECT_EQ(std::make_pair(staged->frame_width, staged->frame_height), std::make_pair(64u, 36u));
    // The 8 x 6 thumbnail is made at once; the larger frame is not kept.
    EXPECT_TRUE(staged->frame_rgba.empty());
    ASSERT_TRUE(staged->thumbnail);
    ASSERT_EQ(staged->thumbnail->size(), 8u * 6 * 4);
    expect_near({(*staged->thumbnail)[0], (*staged->thumbnail)[1], (*staged->thumbnail)[2], (*staged->thumbnail)[3]}, kBlue,
                "staged thumbnail");
}

TEST(AppRender, GraphLargerThanTheDeviceIsSkippedAndLoggedOnce) {
    auto o = scene_options();
    // The limit is known only after the device exists, but the callback must be handed over before
    // the App is built. The two share this number: the test fills it in after the build, and the
    // callback reads it in the first step.
    auto max_side = std::make_shared<uint32_t>(0);
    o.callbacks.push_back([max_side](World& w) {
        if (w.frame_clock.frame_counter != 1) return;
        auto& mm = w.motion_manager;
        // One pixel more than the limit is enough, and a height of 1 keeps the image small: with a
        // limit of 8192 it would be 8193 pixels, or 32772 bytes.
        const uint32_t width = *max_side + 1;
        EXPECT_TRUE(mm.load_graph_from_buff(30, std::vector<uint8_t>(size_t{width} * 4, 255), width, 1).ok());
        // Primitive 3 is made visible in the same group as the tile and stays there, so the
        // renderer meets the oversized graph in each of the three frames. One log line for three
        // frames shows that the error is not repeated.
        mm.prims.set_type(3, subsystem::resources::PrimTypeSprt);
        mm.prims.get_mut(3).graph_id = 30;
        mm.prims.get_mut(3).alpha = 255;
        mm.prims.get_mut(3).draw = true;
        mm.prims.add_child(0, 3);
    });
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    *max_side = app.gpu()->device->limits().max_texture_dimension_2d;
    ScopedLogCapture cap;
    for (int i = 0; i < 3; ++i) app.host_step(16);
    EXPECT_EQ(count_lines(cap, LogLevel::Error, "lumo::rendering::gpu_prim", "texture_for_graph: graph 30 "), 1u);
    auto pixels = app.read_present_pixels();
    ASSERT_TRUE(pixels.ok());
    expect_near(pixel_at(*pixels, 64, 0, 30), kBlue, "the rest of the frame");
}

TEST(AppRender, DoubleBufferedReadBackDeliversThePreviousFrame) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    rendering::FrameReadback readback;
    std::vector<uint8_t> frame;
    app.host_step(16);
    auto first = app.read_back_frame(readback, frame);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // The first call succeeds but has no frame to hand over, which is reported as an empty
    // optional and not as an error. The readback object carries the pending frame from one call to
    // the next, so the same one must be passed each time.
    EXPECT_FALSE(first->has_value());
    app.host_step(16);
    auto second = app.read_back_frame(readback, frame);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->width, 64u);
    // The two samples tell the frames apart: in frame 1 column 8 is red and column 16 is blue, and
    // in frame 2 it is the other way round.
    expect_near(pixel_at(frame, 64, 8, 4), kRed, "frame 1's sprite");
    expect_near(pixel_at(frame, 64, 16, 4), kBlue, "frame 2's sprite is not there yet");
}

TEST(AppRender, GpuMemoryIsGivenBackWhenTheAppIsDropped) {
    const auto before = lumo_render::gpu_memory_counters();
    // The counters are not tied to one App, so they must be at zero before this test builds its
    // own. GPU memory still held from an earlier test would show up here and not be blamed on this
    // one.
    EXPECT_EQ(before.render_target_bytes, 0);
    EXPECT_EQ(before.texture_bytes, 0);
    {
        auto o = scene_options();
        // At this scale the first render target is replaced by a larger one in the first step, so
        // the final zero also covers the target that was replaced.
        o.backing_scale = 1.5;
        auto game = build_test_app(scene_script(), std::move(o));
        LUMO_REQUIRE_APP(game);
        for (int i = 0; i < 3; ++i) game.app->host_step(16);
        const auto during = lumo_render::gpu_memory_counters();
        // The counters must rise while the game runs; otherwise the zeros at the end would prove
        // nothing.
        EXPECT_GT(during.render_target_bytes, 0);
        EXPECT_GT(during.texture_objects, 0);
        game.app.reset();
    }
    const auto after = lumo_render::gpu_memory_counters();
    EXPECT_EQ(after.render_target_bytes, 0);
    EXPECT_EQ(after.render_target_objects, 0);
    EXPECT_EQ(after.texture_bytes, 0);
    EXPECT_EQ(after.texture_objects, 0);
}

TEST(AppRender, EngineDialogIsDrawnOverTheOutputOnly) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    app.host_step(16);
    app.exit_confirm_ui().open_fresh();
    app.host_step(16);
    // The dialog was opened between two steps, and the one step since then painted it once.
    EXPECT_EQ(app.exit_confirm_ui().redraws, 1u);
    auto output = app.read_present_pixels();
    auto target = app.read_render_target_pixels();
    ASSERT_TRUE(output.ok() && target.ok());
    // The same point is read from both images. The render target keeps its plain blue, while in
    // the output the blue is dimmed and the red stays 0, so the scene shows through darkened and
    // is not replaced by another colour.
    expect_near(pixel_at(*target, 64, 0, 30), kBlue, "render target without the dialog");
    const Px dimmed = pixel_at(*output, 64, 0, 30);
    EXPECT_LT(dimmed[2], 200) << "the dialog's panel darkens the output";
    EXPECT_EQ(dimmed[0], 0);
}

// Opaque pixels of a dialog's own picture that the output does not show (channels off by more than 2).
size_t opaque_mismatches(const exit_confirm_ui::RgbaImage& picture, const std::vector<uint8_t>& output) {
    // The count goes by channel, so one wrong pixel can add up to three. The output must have the
    // picture's size, since both are indexed with the same coordinates.
    size_t bad = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            const auto want = picture.pixel(x, y);
            // A pixel that is not fully opaque is blended with the scene below it, so its colour
            // in the output cannot be foretold from the picture alone.
            if (want[3] != 255) continue;
            const Px got = pixel_at(output, picture.width, x, y);
            for (size_t c = 0; c < 3; ++c) bad += std::abs(int(got[c]) - int(want[c])) > 2;
        }
    return bad;
}

TEST(AppRender, EngineDialogPicturesReachTheOutput) {
    // With the host's fonts the dialogs draw their texts with the registry's current face.
    namespace tm = subsystem::resources::text_manager;
    auto gothic = testing::system_test_font("KonatuTohaba.ttf");
    auto mincho = testing::system_test_font("ume-tmo3.ttf");
    // The fonts are set only if both files are found; without them the pictures are still compared
    // and only the check for the label is left out. The setting is cleared right after the build,
    // before the macro that may leave the test, so it cannot reach other tests.
    if (gothic && mincho) tm::set_host_font_config({gothic->string(), mincho->string(), gothic->string(), mincho->string(), {}});
    auto o = scene_options();
    o.backing_scale = 4.0;  // a 256 × 144 output
    auto game = build_test_app(scene_script(), std::move(o));
    tm::clear_host_font_config();
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    app.host_step(16);
    const auto [cw, ch] = app.canvas_size();
    const auto [ow, oh] = app.output_size();
    ASSERT_EQ(ow, 256u);

    app.exit_confirm_ui().open_fresh();
    app.host_step(16);
    auto output = app.read_present_pixels();
    ASSERT_TRUE(output.ok());
    // The dialog is painted again with the sizes the App uses and compared with what reached the
    // screen. This checks the way from the picture to the output and not whether the picture
    // itself looks right, which is why the button is also sampled below.
    const auto quit = app.exit_confirm_ui().paint(cw, ch, ow, oh);
    EXPECT_EQ(opaque_mismatches(quit, *output), 0u);
    const auto no = exit_confirm_ui::button_rect(exit_confirm_ui::ExitButton::No, cw, ch, ow, oh);
    expect_near(pixel_at(*output, ow, static_cast<uint32_t>(no.x0 + 4), static_cast<uint32_t>(no.y0 + 3)),
                {132, 164, 224, 255}, "NO is selected");
    if (gothic && mincho) {
        size_t dark = 0;  // label pixels darken the NO button
        // The loop leaves out one pixel on each side, so the button's border is not counted. The
        // selected button has a blue value of 224, so pixels below 150 must come from the dark
        // strokes of the label.
        for (uint32_t y = static_cast<uint32_t>(no.y0) + 1; y + 1 < no.y1; ++y)
            for (uint32_t x = static_cast<uint32_t>(no.x0) + 1; x + 1 < no.x1; ++x)
                dark += pixel_at(*output, ow, x, y)[2] < 150;
        EXPECT_GT(dark, 5u) << "the label \"NO\" is drawn";
    }
    // The first dialog is closed so that the next output shows the save and load menu alone.
    app.exit_confirm_ui().open = false;

    // The write access to the World lasts only for this statement and is released before the next
    // step. The request just asks for the menu; it is the step that opens it.
    legacy_save_load_ui::request_menu(*app.world()->write(), 1);
    app.host_step(16);
    ASSERT_TRUE(app.save_load_ui().open);
    output = app.read_present_pixels();
    ASSERT_TRUE(output.ok());
    const auto list = app.save_load_ui().paint(*app.world()->read(), cw, ch, ow, oh);
    EXPECT_EQ(opaque_mismatches(list, *output), 0u);
}

// The screen a mask fade-in starts from is captured once per dissolve: a copy of the render target on
// the GPU (the default, no CPU bytes), or its bytes in CPU memory for the CPU image.
TEST(AppRender, MaskFadeInTakesOneSnapshotPerDissolve) {
    for (const bool on_gpu : {true, false}) {
        SCOPED_TRACE(on_gpu ? "captured on the GPU" : "captured into CPU memory");
        auto o = scene_options();
        o.callbacks.push_back([](World& w) {
            // Each dissolve is told apart by its start_counter: 6 for the fade-out and 7 for the
            // fade-in. The snapshot is looked up by that number below, so one taken for the
            // fade-out would not pass for the fade-in's.
            auto& d = w.motion_manager.dissolve;
            const uint64_t f = w.frame_clock.frame_counter;
            if (f == 2) {
                d.type = Dt::MaskFadeOut;
                d.start_counter = 6;
            }
            if (f == 3) {
                d.type = Dt::MaskFadeIn;
                d.start_counter = 7;
            }
            if (f == 4) d.type = Dt::None;
        });
        auto game = build_test_app(scene_script(), std::move(o));
        LUMO_REQUIRE_APP(game);
        App& app = *game.app;
        app.prim_renderer().set_gpu_mask(on_gpu);
        app.host_step(16);
        app.host_step(16);
        EXPECT_FALSE(app.prim_renderer().dissolve_snapshot().has_value());  // a mask fade-out takes none
        app.host_step(16);
        ASSERT_TRUE(app.prim_renderer().has_dissolve_snapshot(7));
        {
            const auto& snap = *app.prim_renderer().dissolve_snapshot();
            EXPECT_EQ(snap.width, 64u);
            // In CPU mode the bytes are already here. In GPU mode this copy is empty and is filled
            // further down from the texture, so that both modes share the same pixel checks.
            std::vector<uint8_t> pixels(snap.rgba.begin(), snap.rgba.end());
            EXPECT_EQ(snap.screen.has_value(), on_gpu);
            if (on_gpu) {
                EXPECT_TRUE(snap.rgba.empty());
                auto encoder = app.gpu()->device->create_command_encoder("test snapshot read");
                // The copy is only recorded at this point. The commands must be submitted to the
                // queue before read_pixels is called, or there would be nothing to read.
                auto request = snap.screen->copy_to_readback(*app.gpu(), encoder);
                ASSERT_TRUE(request.ok());
                ASSERT_TRUE(app.gpu()->queue->submit(std::move(encoder).finish()).ok());
                auto read = request->read_pixels(*app.gpu());
                ASSERT_TRUE(read.ok());
                pixels = read.release_value();
            }
            ASSERT_EQ(pixels.size(), 64u * 36 * 4);
            // The picture of the frame before: the sprite at x = 16.
            expect_near(pixel_at(pixels, 64, 16, 4), kRed, "snapshot sprite");
            // The snapshot was taken in the step that moved the sprite to 24. Blue in that column
            // shows that it holds the picture before the step and not the new scene.
            expect_near(pixel_at(pixels, 64, 24, 4), kBlue, "snapshot background");
        }
        // When the dissolve ends, the screen it held is dropped.
        app.host_step(16);
        EXPECT_FALSE(app.prim_renderer().dissolve_snapshot().has_value());
    }
}

TEST(AppRender, AnyHostThreadMayStep) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    app.host_step(16);
    // The thread works on the App through references. It is joined before the first thread steps
    // again, so the App is used by one thread at a time and the frames keep their order.
    std::thread other([&] {
        EXPECT_FALSE(app.host_step(16));
        auto pixels = app.read_present_pixels();
        ASSERT_TRUE(pixels.ok());
        expect_near(pixel_at(*pixels, 64, 16, 4), kRed, "frame 2 on another thread");
    });
    other.join();
    app.host_step(16);
    auto pixels = app.read_present_pixels();
    ASSERT_TRUE(pixels.ok());
    expect_near(pixel_at(*pixels, 64, 24, 4), kRed, "frame 3 back on the first thread");
}

TEST(AppBuild, CanvasBeyondTheDeviceLimitIsAnError) {
    TestAppOptions o;
    o.canvas = {100000, 8};
    auto game = build_test_app(scene_script(), std::move(o));
    EXPECT_FALSE(game.app);
    // The build also fails on a machine without a usable GPU, and then the canvas was never
    // checked against a limit. That case is sorted out by its message first, so that only a real
    // device has to give the expected error.
    if (game.skip_reason.find("no compatible GPU") != std::string::npos) LUMO_NO_GPU(game.skip_reason);
    EXPECT_NE(game.skip_reason.find("exceeds the device limit"), std::string::npos) << game.skip_reason;
}

TEST(AppBuild, EveryDeviceAttemptFailingIsAnError) {
    std::vector<std::pair<std::string, bool>> attempts;
    // The function stands in for the search for an adapter: it notes what was asked for and always
    // fails, so the test needs no GPU and every attempt is made.
    auto refuse = [&](gpu::Backends backends, bool fallback) -> Result<std::shared_ptr<gpu::Adapter>> {
        attempts.emplace_back(backends.debug_string(), fallback);
        return Error("none here");
    };
    AppBuilder b = App::builder(AppConfig::make("T", 64, 36));
    auto app = nodwell_host::build_headless_app(std::move(b), 1.0, std::nullopt, refuse);
    ASSERT_TRUE(app.is_error());
    EXPECT_EQ(app.error().to_string(), "no compatible GPU adapter is available (backends=Backends(VULKAN | GL), fallback=true)");
    // The order matters: first the default backends, then OpenGL alone, and last the default
    // backends again with the fallback adapter allowed. The error text names the settings of the
    // last attempt.
    EXPECT_EQ(attempts, (std::vector<std::pair<std::string, bool>>{
                            {"Backends(VULKAN | GL)", false}, {"Backends(GL)", false}, {"Backends(VULKAN | GL)", true}}));
}

TEST(AppBuild, VulkanOnlyFallsBackToOpenGlEs) {
    ScopedLogCapture cap;
    auto o = scene_options();
    o.backends = gpu::Backends::vulkan();
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    // The capture was started before the build, so it holds the messages of the device search. The
    // build must end with a single ready line and without a warning from the host.
    EXPECT_EQ(count_lines(cap, LogLevel::Warn, "lumo::app::nodwell_host", ""), 0u);
    EXPECT_TRUE(count_lines(cap, LogLevel::Info, "lumo::app::nodwell_host", "headless GPU ready") == 1);
    EXPECT_FALSE(game.app->host_step(16));
}

TEST(AppDrop, SavesGlobalDataAndClosesTheVm) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    game.app->host_step(16);
    // A weak pointer watches the World without keeping it alive, so it expires once the App and
    // the VM worker have both let go.
    std::weak_ptr<subsystem::LockedWorld> world = game.app->world();
    game.app.reset();
    // The native storage at the game root got the global file.
    EXPECT_TRUE(std::filesystem::exists(game.folder->path() / "save" / "lumo_global.bin"));
    // The VM worker lets go of the World once it sees the channel closed.
    for (int i = 0; i < 200 && !world.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(world.expired());
}

TEST(AppDrop, FailedGlobalSaveIsLoggedAndEverythingIsStillReleased) {
    auto game = build_test_app(scene_script(), scene_options());
    LUMO_REQUIRE_APP(game);
    game.app->host_step(16);
    // A storage rooted at a regular file: every write fails.
    auto blocker = game.folder->write("not-a-folder", std::string_view("x"));
    ASSERT_TRUE(blocker.ok());
    // The storage is swapped only after the game has started, so the start itself is normal and
    // the save on exit is the one that meets the broken folder.
    game.app->world()->write()->save_manager.storage = std::make_shared<host_api::NativeHostFs>(blocker->string());
    std::weak_ptr<subsystem::LockedWorld> world = game.app->world();
    ScopedLogCapture cap;
    // The save fails inside this call, and the App is destroyed all the same. The checks below
    // look for one error line, a World that is let go and no render target left.
    game.app.reset();
    EXPECT_EQ(count_lines(cap, LogLevel::Error, "lumo::app", "Failed to save global savedata on exit: "), 1u);
    for (int i = 0; i < 200 && !world.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(world.expired());
    EXPECT_EQ(lumo_render::gpu_memory_counters().render_target_objects, 0);
}

TEST(AppBuild, DamagedGlobalSaveStillStartsTheGame) {
    auto o = scene_options();
    // The file is in place before the build, so the game finds a text that cannot be read as
    // global data when it starts. It has to start and step as if there were no such file.
    o.files.emplace_back("save/lumo_global.bin", "not a global save");
    auto game = build_test_app(scene_script(), std::move(o));
    LUMO_REQUIRE_APP(game);
    EXPECT_FALSE(game.app->host_step(16));
    // The unusable file was kept aside before anything could replace it.
    EXPECT_TRUE(game.folder->exists("save/lumo_global.bin.unreadable-1"));
}

}  // namespace
}  // namespace lumo::app

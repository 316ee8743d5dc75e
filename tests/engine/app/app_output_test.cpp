// The output of a frame with no dialog open, at scale 1 or at backing scale 2, is the render target
// itself, without a present pass: on random scenes (sprites of random alpha, scale and angle, additive ones, colour tiles,
// a colour fade) its pixels and read-back hashes equal those of the present pass drawn as before.
// Where the present pass changes the picture (a dialog, a scale that does not map the render target
// one texel to one pixel) it is still drawn. Drawing only
// what changed since the last frame gives the picture of drawing everything, over random changes, and
// the read-back that skips unchanged frames delivers what one packing every frame does.
#include "engine/app.h"

#include "engine/rendering/frame_readback.h"
#include "tests/engine/app/app_test_support.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <random>

namespace lumo::app {
namespace {

using test::build_test_app;
using test::TestAppOptions;
using tools::ScriptBuilder;

// Thread 0 yields every slice and changes nothing.
std::vector<uint8_t> idle_script() {
    ScriptBuilder b;
    b.title("Output").globals(0, 1).entry("main");
    b.func("main");
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

// Pixels of every alpha class: fully transparent, fully opaque and in between.
std::vector<uint8_t> random_image(std::mt19937& rng, uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    const int alpha_kind = static_cast<int>(rng() % 3);  // 0 opaque, 1 mixed, 2 soft
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<uint8_t>(rng());
        px[i + 1] = static_cast<uint8_t>(rng());
        px[i + 2] = static_cast<uint8_t>(rng());
        const uint32_t r = rng();
        px[i + 3] = alpha_kind == 0 ? 255 : alpha_kind == 1 ? static_cast<uint8_t>(r % 3 == 0 ? 0 : r % 3 == 1 ? 255 : r) : static_cast<uint8_t>(r);
    }
    return px;
}

// A random scene of up to eight prims under the root, drawn into a w × h canvas.
void build_random_scene(World& w, std::mt19937& rng, uint32_t cw, uint32_t ch) {
    auto& mm = w.motion_manager;
    auto& prims = mm.prims;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
        const auto prim = static_cast<int16_t>(1 + i);
        const bool tile = rng() % 4 == 0;
        prims.set_type(prim, tile ? subsystem::resources::PrimTypeTile : subsystem::resources::PrimTypeSprt);
        auto& p = prims.get_mut(prim);
        p.draw = true;
        p.alpha = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng());
        p.blend = rng() % 4 == 0;
        p.x = static_cast<int16_t>(static_cast<int>(rng() % (cw + 20)) - 10);
        p.y = static_cast<int16_t>(static_cast<int>(rng() % (ch + 20)) - 10);
        if (rng() % 3 == 0) p.angle = static_cast<int16_t>(rng() % 3600);
        if (rng() % 3 == 0) p.factor = {static_cast<int16_t>(300 + rng() % 2000), static_cast<int16_t>(300 + rng() % 2000)};
        if (tile) {
            const auto color = static_cast<int16_t>(10 + i);
            mm.colors.colors[static_cast<size_t>(color)] = rng();
            p.tile = color;
            p.w = static_cast<int16_t>(1 + rng() % cw);
            p.h = static_cast<int16_t>(1 + rng() % ch);
        } else {
            const auto graph = static_cast<uint16_t>(100 + i);
            const uint32_t gw = 1 + rng() % cw, gh = 1 + rng() % ch;
            ASSERT_TRUE(mm.load_graph_from_buff(graph, random_image(rng, gw, gh), gw, gh).ok());
            p.graph_id = static_cast<int16_t>(graph);
        }
        prims.add_child(0, prim);
    }
    if (rng() % 3 == 0) {
        mm.colors.colors[30] = rng();
        mm.overlay_color_id = 30;
        mm.dissolve2.color_id = 30;
        mm.dissolve2.alpha = static_cast<float>(rng() % 1000) / 1000.0f;
    }
}

TEST(AppOutput, RenderTargetAsOutputEqualsThePresentPassOnRandomScenes) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TestAppOptions options;
        options.canvas = {static_cast<uint32_t>(40 + rng() % 60), static_cast<uint32_t>(30 + rng() % 50)};
        options.backing_scale = seed % 2 == 0 ? 2.0 : 1.0;  // the plug-in's default scale, and 1
        auto game = build_test_app(idle_script(), std::move(options));
        LUMO_REQUIRE_APP(game);
        App& app = *game.app;
        {
            auto w = app.world()->write();
            build_random_scene(*w, rng, app.canvas_size().first, app.canvas_size().second);
        }
        if (HasFatalFailure()) return;

        rendering::FrameReadback direct_readback, present_readback;
        std::vector<uint8_t> direct_frame, present_frame;
        app.host_step(16);  // the present texture is made
        std::vector<uint8_t> direct_pixels, present_pixels;
        std::optional<rendering::DeliveredFrame> direct, present;
        for (int step = 0; step < 2; ++step) {
            app.set_present_pass_optional(true);
            app.host_step(16);
            ASSERT_TRUE(app.output_is_render_target());
            auto pixels = app.read_present_pixels();
            ASSERT_TRUE(pixels.ok()) << pixels.error().to_string();
            direct_pixels = pixels.release_value();
            auto delivered = app.read_back_frame(direct_readback, direct_frame);
            ASSERT_TRUE(delivered.ok()) << delivered.error().to_string();
            direct = *delivered;

            app.set_present_pass_optional(false);
            app.host_step(16);
            ASSERT_FALSE(app.output_is_render_target());
            pixels = app.read_present_pixels();
            ASSERT_TRUE(pixels.ok()) << pixels.error().to_string();
            present_pixels = pixels.release_value();
            delivered = app.read_back_frame(present_readback, present_frame);
            ASSERT_TRUE(delivered.ok()) << delivered.error().to_string();
            present = *delivered;
        }
        ASSERT_EQ(direct_pixels.size(), present_pixels.size());
        ASSERT_EQ(direct_pixels.size(), size_t{app.output_size().first} * app.output_size().second * 4);
        size_t differing = 0;
        for (size_t i = 0; i < direct_pixels.size(); ++i) differing += direct_pixels[i] != present_pixels[i];
        EXPECT_EQ(differing, 0u) << "of " << direct_pixels.size() << " bytes";
        // The second read-back of each delivers the frame of the first round.
        ASSERT_TRUE(direct && present);
        EXPECT_EQ(direct->hash, present->hash);
        EXPECT_EQ(direct_frame, present_frame);
    }
}

// One random change of the scene: a prim moved, faded, hidden or shown, turned or scaled, a graph
// given new pixels, a colour changed, the fade changed; or nothing at all.
void change_scene(World& w, std::mt19937& rng) {
    auto& mm = w.motion_manager;
    const auto prim = static_cast<int16_t>(1 + rng() % 8);
    if (mm.prims.get(prim).type == subsystem::resources::PrimTypeNone) return;
    auto& p = mm.prims.get_mut(prim);
    switch (rng() % 9) {
    case 0:
        p.x = static_cast<int16_t>(p.x + static_cast<int>(rng() % 9) - 4);
        p.y = static_cast<int16_t>(p.y + static_cast<int>(rng() % 9) - 4);
        break;
    case 1:
        p.alpha = static_cast<uint8_t>(rng());
        break;
    case 2:
        p.draw = !p.draw;
        break;
    case 3:
        p.angle = static_cast<int16_t>(p.angle + 1 + rng() % 50);
        break;
    case 4:
        p.factor = {static_cast<int16_t>(500 + rng() % 1000), static_cast<int16_t>(500 + rng() % 1000)};
        break;
    case 5:
        if (p.type == subsystem::resources::PrimTypeSprt) {
            const auto graph = static_cast<uint16_t>(p.graph_id);
            const uint32_t gw = mm.graphs[graph].width, gh = mm.graphs[graph].height;
            ASSERT_TRUE(mm.load_graph_from_buff(graph, random_image(rng, gw, gh), gw, gh).ok());
        } else {
            mm.colors.colors[static_cast<size_t>(p.tile)] = rng();
        }
        break;
    case 6:
        mm.dissolve2.color_id = 30;
        mm.dissolve2.alpha = mm.dissolve2.alpha > 0.0f ? 0.0f : static_cast<float>(1 + rng() % 999) / 1000.0f;
        break;
    case 7:
        p.blend = !p.blend;
        break;
    default:
        break;  // nothing changes
    }
}

TEST(AppOutput, DrawingWhatChangedEqualsDrawingEverythingOnRandomSceneChanges) {
    size_t partial_frames = 0, unchanged_frames = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919);
        TestAppOptions options;
        options.canvas = {static_cast<uint32_t>(60 + rng() % 60), static_cast<uint32_t>(40 + rng() % 50)};
        options.backing_scale = seed % 4 == 0 ? 2.0 : 1.0;  // a render target of twice the canvas
        const auto [cw, ch] = options.canvas;
        const auto scale = static_cast<uint32_t>(options.backing_scale);
        auto game = build_test_app(idle_script(), std::move(options));
        LUMO_REQUIRE_APP(game);
        App& app = *game.app;
        {
            auto w = app.world()->write();
            build_random_scene(*w, rng, cw, ch);
        }
        if (HasFatalFailure()) return;
        app.host_step(16);
        // The App's read-back knows which frames are unchanged; a plain one packs every frame.
        rendering::FrameReadback versioned, plain;
        std::vector<uint8_t> versioned_frame, plain_frame;
        const auto read_back_both = [&] {
            auto a = app.read_back_frame(versioned, versioned_frame);
            auto b = plain.step(*app.gpu()->device, *app.gpu()->queue, app.output_texture(), plain_frame);
            ASSERT_TRUE(a.ok() && b.ok());
            ASSERT_EQ(a->has_value(), b->has_value());
            if (!a->has_value()) return;
            EXPECT_EQ((*a)->hash, (*b)->hash);
            EXPECT_EQ(versioned_frame, plain_frame);
        };
        for (int step = 0; step < 24; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            {
                auto w = app.world()->write();
                const int changes = static_cast<int>(rng() % 3);
                for (int i = 0; i < changes; ++i) change_scene(*w, rng);
            }
            if (HasFatalFailure()) return;
            app.virtual_pass().set_incremental(true);
            app.host_step(16);
            const rendering::PixelRect drawn = app.last_drawn();
            partial_frames += !drawn.empty() && drawn != rendering::PixelRect{0, 0, cw * scale, ch * scale};
            unchanged_frames += drawn.empty();
            auto incremental = app.read_render_target_pixels();
            ASSERT_TRUE(incremental.ok()) << incremental.error().to_string();
            read_back_both();

            app.virtual_pass().set_incremental(false);
            app.host_step(16);
            read_back_both();
            auto whole = app.read_render_target_pixels();
            ASSERT_TRUE(whole.ok()) << whole.error().to_string();
            ASSERT_EQ(incremental->size(), whole->size());
            size_t differing = 0;
            for (size_t i = 0; i < whole->size(); ++i) differing += (*incremental)[i] != (*whole)[i];
            ASSERT_EQ(differing, 0u) << "drawn " << drawn.x << "," << drawn.y << " " << drawn.width << "x" << drawn.height;

            // A step that changes nothing draws nothing into the render target, which is the output
            // at both scales: it keeps its version, and its copies are not packed again.
            app.virtual_pass().set_incremental(true);
            const uint64_t version = app.output_version();
            app.host_step(16);
            EXPECT_TRUE(app.last_drawn().empty());
            EXPECT_TRUE(app.output_is_render_target());
            EXPECT_EQ(app.output_version(), version);
            read_back_both();
            read_back_both();
        }
    }
    // The run went through both shortcuts.
    EXPECT_GT(partial_frames, 10u);
    EXPECT_GT(unchanged_frames, 5u);
}

TEST(AppOutput, PresentPassIsDrawnWhereItChangesThePicture) {
    struct Case {
        const char* name;
        std::pair<uint32_t, uint32_t> canvas;
        double backing_scale;
        int dialog;  // 0 none, 1 quit dialog, 2 save/load list
        bool direct;
    };
    const Case cases[] = {
        {"scale 1, no dialog", {64, 36}, 1.0, 0, true},
        {"backing scale 2, no dialog", {64, 36}, 2.0, 0, true},
        {"backing scale 1.5 on an even canvas", {64, 36}, 1.5, 0, true},
        {"scale 1, quit dialog open", {64, 36}, 1.0, 1, false},
        {"backing scale 2, quit dialog open", {64, 36}, 2.0, 1, false},
        {"backing scale 2, save list open", {64, 36}, 2.0, 2, false},
        // 65 × 37 at 1.5 is a 98 × 56 output and render target, but the picture is scaled by 98/65
        // to keep its shape: its rows do not land one on one.
        {"backing scale 1.5 on an odd canvas", {65, 37}, 1.5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAppOptions options;
        options.canvas = c.canvas;
        options.backing_scale = c.backing_scale;
        auto game = build_test_app(idle_script(), std::move(options));
        LUMO_REQUIRE_APP(game);
        App& app = *game.app;
        if (c.dialog == 1) app.exit_confirm_ui().open_fresh();
        if (c.dialog == 2) legacy_save_load_ui::request_menu(*app.world()->write(), 1);
        app.host_step(16);
        app.host_step(16);
        EXPECT_EQ(app.output_is_render_target(), c.direct);
        EXPECT_EQ(app.output_texture() == app.render_target().texture(), c.direct);
        EXPECT_EQ(app.output_texture() == app.present_target().offscreen(), !c.direct);
        // The present texture exists only where the pass has been drawn.
        EXPECT_EQ(app.present_target().offscreen() != nullptr, !c.direct);
        // The host reads the output at its full size either way.
        rendering::FrameReadback readback;
        std::vector<uint8_t> frame;
        ASSERT_TRUE(app.read_back_frame(readback, frame).ok());
        app.host_step(16);
        auto delivered = app.read_back_frame(readback, frame);
        ASSERT_TRUE(delivered.ok() && delivered->has_value());
        EXPECT_EQ((*delivered)->width, app.output_size().first);
        EXPECT_EQ((*delivered)->height, app.output_size().second);
    }
}

// At scale 1 the present texture is made by the first frame with a dialog open; when the dialog
// closes, the render target is the output again and the picture is the one before the dialog.
TEST(AppOutput, PresentTextureIsMadeWhenADialogFirstOpens) {
    auto game = build_test_app(idle_script(), TestAppOptions{});
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    rendering::FrameReadback readback;
    std::vector<uint8_t> frame;
    app.host_step(16);
    ASSERT_TRUE(app.read_back_frame(readback, frame).ok());
    const auto before = app.read_present_pixels();
    ASSERT_TRUE(before.ok());
    EXPECT_FALSE(app.present_target().offscreen());

    app.exit_confirm_ui().open_fresh();
    app.host_step(16);
    ASSERT_TRUE(app.present_target().offscreen());
    EXPECT_EQ(app.output_texture(), app.present_target().offscreen());
    const auto with_dialog = app.read_present_pixels();
    ASSERT_TRUE(with_dialog.ok());
    EXPECT_NE(*with_dialog, *before);
    ASSERT_TRUE(app.read_back_frame(readback, frame).ok());

    app.exit_confirm_ui().open = false;
    app.host_step(16);
    EXPECT_TRUE(app.output_is_render_target());
    const auto after = app.read_present_pixels();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
    ASSERT_TRUE(app.read_back_frame(readback, frame).ok());
}

}  // namespace
}  // namespace lumo::app

// The demo game as the engine sees it: the script parses and imports only engine syscalls with their
// argument counts, the pack mounts and every picture decodes through the game's file system, the
// configuration names the script, and the script runs in the VM to its exit request.
#include "tools/lib/demo_game.h"

#include "engine/app/process.h"
#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/components/syscalls/not_available.h"
#include "engine/subsystem/components/syscalls/registry.h"
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "plugin/inspect.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/demo_message_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace lumo::tools {
namespace {

using script::Parser;
using subsystem::World;
using subsystem::components::syscalls::syscall_descriptors;
using subsystem::resources::GraphSourceKind;
using subsystem::resources::Vfs;
using utils::Nls;

Vfs game_vfs(const std::filesystem::path& folder) {
    auto vfs = Vfs::create(Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(folder.string()));
    EXPECT_TRUE(vfs.ok()) << (vfs.ok() ? "" : vfs.error().to_string());
    return vfs.ok() ? std::move(vfs).value() : Vfs::empty();
}

TEST(DemoGame, ScriptParsesWithTitleCanvasAndOnlyEngineSyscalls) {
    auto parser = Parser::create(build_demo_script(), Nls::ShiftJIS);
    ASSERT_TRUE(parser.ok()) << parser.error().to_string();
    EXPECT_EQ(parser->get_title(), kDemoTitle);
    EXPECT_EQ(parser->get_screen_size().width, kDemoWidth);
    EXPECT_EQ(parser->get_screen_size().height, kDemoHeight);
    EXPECT_LT(parser->entry_point(), parser->code_end());
    ASSERT_GT(parser->syscall_count(), 20);
    auto descriptors = syscall_descriptors();
    for (const auto& entry : parser->syscalls()) {
        auto d = std::find_if(descriptors.begin(), descriptors.end(), [&](const auto& row) { return row.name == entry.name; });
        ASSERT_NE(d, descriptors.end()) << entry.name;
        // Every call pushes the engine's argument count, so the import's count must be that one.
        EXPECT_EQ(entry.argc, d->arg_count) << entry.name;
    }
}

TEST(DemoGame, BuildsAreIdentical) {
    EXPECT_EQ(build_demo_script(), build_demo_script());
    EXPECT_EQ(build_demo_graph_pack().build(), build_demo_graph_pack().build());
}

TEST(DemoGame, FolderHoldsTheScriptAPackOfDecodablePicturesAndItsConfiguration) {
    testing::TempDir dir;
    auto game = dir / "demo";
    ASSERT_TRUE(write_demo_game(game).ok());

    // The plug-in's inspection finds the script through config.toml, with its code page.
    auto config = ndlumo::inspect::read_game_config(game.string());
    ASSERT_TRUE(config.hcb.has_value());
    EXPECT_EQ(*config.hcb, kDemoScriptName);
    EXPECT_EQ(config.nls, Nls::ShiftJIS);
    auto script = ndlumo::inspect::inspect_game(game.string(), std::nullopt, config);
    ASSERT_TRUE(script.ok()) << script.error().to_string();
    EXPECT_EQ(std::filesystem::path(*script).filename(), kDemoScriptName);

    // Every picture comes out of the pack as drawn.
    Vfs vfs = game_vfs(game);
    EXPECT_EQ(vfs.pack_names(), std::vector<std::string>{std::string(kDemoGraphPack)});
    auto images = demo_images();
    ASSERT_EQ(images.size(), 7u);
    for (const DemoImage& img : images) {
        SCOPED_TRACE(img.name);
        auto bytes = subsystem::resources::read_image_file(vfs, "graph/" + img.name);
        ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
        auto kind = img.type == 3 ? GraphSourceKind::Mask : GraphSourceKind::Graph;
        auto decoded = subsystem::resources::decode_graph_file(*bytes, kind);
        ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
        EXPECT_EQ(decoded->image.width, img.width);
        EXPECT_EQ(decoded->image.height, img.height);
    }
}

TEST(DemoGame, PicturesAreDrawnNotBlank) {
    for (const DemoImage& img : demo_images()) {
        SCOPED_TRACE(img.name);
        size_t channels = img.type == 0 ? 3 : img.type == 3 ? 1 : 4;
        ASSERT_EQ(img.pixels.size(), size_t{img.width} * img.height * channels);
        auto [lo, hi] = std::minmax_element(img.pixels.begin(), img.pixels.end());
        EXPECT_GT(int(*hi) - int(*lo), 100);
        if (channels == 4) {
            // Sprites have transparent corners and an opaque middle.
            EXPECT_EQ(img.pixels[3], 0);
            size_t mid = (size_t{img.height} / 2 * img.width + img.width / 2) * 4;
            EXPECT_EQ(img.pixels[mid + 3], 255);
        }
    }
}

// Thread 0 runs the demo script against a World over the game folder; the timers advance by one
// frame per step as the frame loop does.
TEST(DemoGame, ScriptRunsToItsExitRequestWithoutErrors) {
    testing::TempDir dir;
    auto game = dir / "demo";
    ASSERT_TRUE(write_demo_game(game).ok());
    utils::ScopedLogCapture cap(utils::LogLevel::Warn);

    auto world = std::make_unique<World>();
    world->vfs = game_vfs(game);
    world->window_width = kDemoWidth;
    world->window_height = kDemoHeight;
    auto parser = Parser::create(build_demo_script(), Nls::ShiftJIS).release_value();
    script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    subsystem::resources::ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    app::process::reset_fault();

    constexpr uint64_t kFrameMs = 50;
    uint64_t frames = 0;
    uint32_t dissolves = 0;
    for (; frames < 2000 && !(world->exit_pending && world->exit_thread_done); ++frames) {
        world->advance_timers(kFrameMs);
        auto r = vm_runner::step(threads, *world, parser, kFrameMs);
        ASSERT_TRUE(r.ok()) << "frame " << frames << ": " << r.error().to_string();
        // The scene's text step (without faces: every page is typed at once) releases the thread
        // waiting on the message window.
        for (uint32_t t : subsystem::resources::text_manager::update_text_frame(world->motion_manager, kFrameMs, 0,
                                                                                false, nullptr))
            world->push_request(script::VmRequest::text_resume(t));
        // No scene update runs here: a dissolve ends at once, as a finished fade-out (the screen stays
        // covered, which releases the waiting thread) or fade-in.
        auto& dissolve = world->motion_manager.dissolve;
        using subsystem::resources::motion_manager::DissolveType;
        if (dissolve.type != DissolveType::None && dissolve.type != DissolveType::Static) {
            ++dissolves;
            dissolve.type = dissolve.type == DissolveType::ColoredFadeOut ? DissolveType::Static : DissolveType::None;
        }
    }
    EXPECT_TRUE(world->exit_pending);
    EXPECT_TRUE(world->exit_thread_done);
    // With the timers running the script takes its planned length, less the dissolves' time.
    EXPECT_LE(frames * kFrameMs, kDemoLengthMs + 500);
    EXPECT_GE(frames * kFrameMs, kDemoLengthMs - 2100 - 500);
    EXPECT_FALSE(app::process::first_fault().has_value());
    // To black, back in, the masked wipe (none while the effect family is not built).
    bool dissolve_built = dynamic_cast<const subsystem::components::syscalls::NotAvailableSyscall*>(
                              subsystem::components::syscalls::find_syscall("Dissolve")) == nullptr;
    EXPECT_EQ(dissolves, dissolve_built ? 3u : 0u);
    EXPECT_EQ(cap->count_containing("syscall error"), 0u);
    EXPECT_EQ(cap->count_containing("not found"), 0u);

    // The pictures are loaded and the scene holds the background, the title and the bar.
    const auto& mm = world->motion_manager;
    EXPECT_EQ(mm.graphs.at(1).width, kDemoWidth);
    EXPECT_TRUE(mm.graphs.at(3).loaded);
    EXPECT_EQ(mm.prims.get(1).type, subsystem::resources::PrimTypeSprt);
    EXPECT_EQ(mm.prims.get(1).graph_id, 1);  // back to dusk after the wipe
    EXPECT_EQ(mm.prims.get(2).alpha, 255);    // the title faded in fully
    EXPECT_EQ(mm.prims.get(30).type, subsystem::resources::PrimTypeTile);
    EXPECT_EQ(mm.prims.get(30).w, 596);        // the bar is full
    // The message window showed its pages and closed.
    EXPECT_EQ(mm.text_manager.slots[0].box_w, 560);
    EXPECT_TRUE(mm.text_manager.slots[0].source_text.empty());
    EXPECT_FALSE(mm.prims.get(kDemoWindowPrim).draw);
    app::process::reset_fault();
}

}  // namespace
}  // namespace lumo::tools

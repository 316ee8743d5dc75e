// One script builds a small scene end to end: tiles, sprites of hzc1 pictures read from a pack, a group
// prim moved with the Rebound easing while a sprite fades in, then a mask dissolve the script waits for.
// The frames run as the frame loop runs them (a dissolve-done slice when a dissolve has just ended,
// the VM's tick slice, then the scene update), and snapshots of the scene are compared with
// tests/data/scene/scripted_scene.txt (LUMO_UPDATE_GOLDEN=1 rewrites it).
#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/motion_manager/debug_dump.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace lumo::subsystem {
namespace {

using resources::motion_manager::DissolveType;
using tools::NvsgImage;
using tools::ScriptBuilder;
using Arg = tools::ScriptBuilder::Arg;

constexpr uint64_t kFrameMs = 16;
constexpr int kFrames = 48;

// w x h RGBA pixels: a red/green gradient, blue from `blue`, alpha from `alpha(x, y)`.
template <typename AlphaFn>
std::vector<uint8_t> picture(int w, int h, uint8_t blue, AlphaFn alpha) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h), blue,
                                     static_cast<uint8_t>(alpha(x, y))});
    return rgba;
}

// The game folder: bg.bin with the sky and the dissolve's rule mask, chara.bin with a character.
std::unique_ptr<tools::GameFolder> make_game() {
    auto game = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary("lumo-scripted-scene").release_value());
    tools::PackWriter bg;
    bg.add("sky.hzc", tools::write_nvsg(NvsgImage::from_rgba(8, 4, picture(8, 4, 200, [](int, int) { return 255; }))));
    std::vector<uint8_t> rule;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) rule.push_back(static_cast<uint8_t>((x + y) * 255 / 10));
    bg.add("rule.hzc", tools::write_nvsg(NvsgImage::mask(8, 4, rule)));
    EXPECT_TRUE(game->write_pack("bg.bin", bg).ok());
    tools::PackWriter chara;
    chara.add("girl.hzc", tools::write_nvsg(NvsgImage::from_rgba(
                              4, 6, picture(4, 6, 40, [](int x, int) { return static_cast<uint8_t>(x == 0 ? 0 : 255); }))));
    EXPECT_TRUE(game->write_pack("chara.bin", chara).ok());
    return game;
}

// Prims: 2 a black backdrop tile, 3 the sky sprite, 1 a group holding the character sprite (4) and a
// red bar tile (5). The group moves from (40, 30) to (200, 100) in 400 ms with Rebound while the
// character fades in over 200 ms; once the move is over, a 300 ms mask dissolve runs and the script
// waits for it, then dims the sky.
std::vector<uint8_t> scene_script() {
    ScriptBuilder b;
    b.globals(4, 4).entry("main");
    b.func("main");
    b.syscall("GraphLoad", {10, "bg/sky.hzc"});
    b.syscall("GraphLoad", {11, "chara/girl.hzc"});
    b.syscall("ColorSet", {3, 220, 30, 30, 255});
    b.syscall("PrimSetTile", {2, 1, 0, 0, 320, 240});
    b.syscall("PrimGroupIn", {2, 0});
    b.syscall("PrimSetSprt", {3, 10, 16, 8});
    b.syscall("PrimGroupIn", {3, 0});
    b.syscall("PrimGroupIn", {1, 0});
    b.syscall("PrimSetAlpha", {1, 255});
    b.syscall("PrimSetSprt", {4, 11, 8, 8});
    b.syscall("PrimGroupIn", {4, 1});
    b.syscall("PrimSetTile", {5, 3, 0, 40, 16, 4});
    b.syscall("PrimGroupIn", {5, 1});
    b.syscall("PrimSetXY", {1, 40, 30});
    b.syscall("MotionMove", {1, nullptr, nullptr, 200, 100, 400, 4, nullptr});
    b.syscall("MotionAlpha", {4, 0, 255, 200});
    b.label("moving");
    b.syscall("ThreadNext");
    b.syscall("MotionMoveTest", {1}).push_return().jz("moved");
    b.jmp("moving");
    b.label("moved");
    b.syscall("Dissolve", {300, "bg/rule.hzc", nullptr});
    b.syscall("DissolveWait", {1});
    b.syscall("PrimSetAlpha", {3, 128});
    b.label("idle");
    b.syscall("ThreadNext").jmp("idle");
    return b.build();
}

std::string snapshot(const World& w, const resources::ThreadManager& threads, int frame) {
    const auto& mm = w.motion_manager;
    std::string out = fmt::format("== frame {} ({} ms)\n", frame, frame * kFrameMs);
    out += fmt::format("thread 0: state=0x{:02x}\n", threads.context(0).state);
    for (uint16_t id : {10, 11}) {
        const auto& g = mm.graphs[id];
        out += fmt::format("graph {}: {}x{} loaded={} path={}\n", id, g.width, g.height, g.loaded, g.path);
    }
    out += fmt::format("mask graph: {}x{} loaded={} path={}\n", mm.dissolve_mask.width, mm.dissolve_mask.height,
                       mm.dissolve_mask.loaded, mm.dissolve_mask.path);
    out += resources::motion_manager::dump_tree(mm.prims, 0, 64, 8);
    out += mm.debug_dump(16);
    return out;
}

TEST(ScriptedScene, TilesSpritesGroupMoveAndDissolveFrameByFrame) {
    auto game = make_game();
    World world;
    auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game->root()));
    ASSERT_TRUE(vfs.ok());
    world.vfs = vfs.release_value();
    world.window_width = 320;
    world.window_height = 240;

    auto parser = script::Parser::create(scene_script(), utils::Nls::ShiftJIS);
    ASSERT_TRUE(parser.ok());
    script::lock_globals()->init(4, 4);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.value().entry_point());
    TasmoScene scene;

    utils::ScopedLogCapture cap;
    std::string actual;
    uint8_t prev_dissolve = 0;
    for (int frame = 1; frame <= kFrames; ++frame) {
        // A dissolve that ended in the previous frame gets its 0 ms slice first.
        const auto now = static_cast<uint8_t>(world.motion_manager.dissolve.type);
        if (prev_dissolve >= 2 && now < 2) {
            ASSERT_TRUE(vm_runner::step(threads, world, parser.value(), 0).ok());
        }
        prev_dissolve = now;
        ASSERT_TRUE(vm_runner::step(threads, world, parser.value(), kFrameMs).ok()) << "frame " << frame;
        world.frame_clock.last_frame_secs = 0;
        world.frame_clock.last_frame_nanos = kFrameMs * 1'000'000;
        scene.update_after_vm(world);
        if (frame % 4 == 1 || frame == kFrames) actual += snapshot(world, threads, frame);
    }

    // The run itself: every syscall known, no failures, the scene where the script left it.
    EXPECT_TRUE(world.missing_syscalls.empty());
    EXPECT_EQ(cap->count_containing("syscall error"), 0u);
    EXPECT_EQ(cap->count_containing("not available"), 0u);
    const auto& mm = world.motion_manager;
    EXPECT_EQ(mm.prims.get(1).x, 200);
    EXPECT_EQ(mm.prims.get(1).y, 100);
    EXPECT_EQ(mm.prims.get(4).alpha, 255);
    EXPECT_EQ(mm.prims.get(3).alpha, 128) << "the script went on after its dissolve wait";
    EXPECT_EQ(mm.dissolve.type, DissolveType::None);

    const auto path = testing::source_dir() / "tests/data/scene/scripted_scene.txt";
    const char* update = std::getenv("LUMO_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path;
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace lumo::subsystem

// Graph and gaiji syscalls against a real World over a game folder made by our pack and image writers:
// loading, releasing and tinting graphs, PrimHit on opaque and transparent texels before and after the
// graph's pixels are evicted, and the bounded gaiji table.
#include "engine/subsystem/components/syscalls/graph.h"
#include "engine/subsystem/components/syscalls/prim.h"

#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/motion_manager/pictures.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using tools::NvsgImage;
using tools::ScriptBuilder;
using tools::write_nvsg;
using utils::LogLevel;
using utils::ScopedLogCapture;

constexpr std::string_view kGraphTarget = "lumo::subsystem::components::syscalls::graph";

using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;

// 4 x 2 pixels: the left two columns opaque red, the right two transparent.
std::vector<uint8_t> half_opaque_rgba() {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            bool opaque = x < 2;
            rgba.insert(rgba.end(), {200, 0, 100, static_cast<uint8_t>(opaque ? 255 : 0)});
        }
    return rgba;
}

// A World whose Vfs serves bg/half.hzc, bg/other.hzc and font/g.hzc from packs.
struct GameWorld {
    GameWorld() {
        game = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary().release_value());
        tools::PackWriter bg;
        bg.add("half.hzc", write_nvsg(NvsgImage::from_rgba(4, 2, half_opaque_rgba())));
        std::vector<uint8_t> one{1, 2, 3, 255};
        bg.add("other.hzc", write_nvsg(NvsgImage::from_rgba(1, 1, one)));
        bg.add("broken.hzc", std::string_view("hzc1 not an image"));
        bg.add("big.hzc", write_nvsg(NvsgImage::from_rgba(64, 64, std::vector<uint8_t>(64 * 64 * 4, 9))));
        EXPECT_TRUE(game->write_pack("bg.bin", bg).ok());
        tools::PackWriter font;
        std::vector<uint8_t> bits{1, 0, 0, 1};
        font.add("g.hzc", write_nvsg(NvsgImage::gaiji(2, 2, bits)));
        // A real 4096 x 4096 glyph of a few KB, and the header of a 16384 x 16383 one.
        font.add("bomb.hzc", write_nvsg(NvsgImage::gaiji(4096, 4096, std::vector<uint8_t>(size_t{4096} * 4096, 1))));
        NvsgImage huge = NvsgImage::gaiji(2, 2, bits);
        huge.width = 16384;
        huge.height = 16383;
        font.add("huge.hzc", write_nvsg(huge));
        EXPECT_TRUE(game->write_pack("font.bin", font).ok());
        auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game->root()));
        EXPECT_TRUE(vfs.ok());
        if (vfs.ok()) world.vfs = vfs.release_value();
    }
    resources::GraphBuff& graph(size_t id) { return world.motion_manager.graphs[id]; }
    Result<Variant> call(std::string_view name, SyscallArgs args) { return world.call_syscall(name, std::move(args)); }

    std::unique_ptr<tools::GameFolder> game;
    World world;
};

TEST(GraphSyscalls, LoadReleaseAndTheirShortForms) {
    GameWorld g;
    g.world.motion_manager.prims.get_mut(5).graph_id = 3;
    g.world.motion_manager.prims.get_mut(5).type = resources::PrimTypeSprt;
    auto r = g.call("GraphLoad", {I(3), S("bg/half.hzc")});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r.value().is_nil());
    EXPECT_TRUE(g.graph(3).loaded);
    EXPECT_EQ(g.graph(3).width, 4);
    EXPECT_NE(g.world.motion_manager.prims.get(5).attr & resources::kPrimAttrChanged, 0u) << "users marked";

    // A read or decode failure is the error value and the graph keeps its picture.
    auto missing = g.call("GraphLoad2", {I(3), S("bg/none.hzc")});
    ASSERT_TRUE(missing.is_error());
    auto broken = g.call("GraphLoad", {I(3), S("bg/broken.hzc")});
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(g.graph(3).path, "bg/half.hzc");

    ASSERT_TRUE(g.call("GraphLoad", {I(3), I(5)}).ok());  // neither a path nor Nil: nothing
    EXPECT_TRUE(g.graph(3).loaded);
    ASSERT_TRUE(g.call("GraphLoad", {I(4096), S("bg/half.hzc")}).ok());
    ASSERT_TRUE(g.call("GraphLoad", {I(3)}).ok());  // Nil path: release
    EXPECT_FALSE(g.graph(3).loaded);
    EXPECT_NE(std::find(g.world.motion_manager.released_graphs.begin(), g.world.motion_manager.released_graphs.end(),
                        uint16_t{3}),
              g.world.motion_manager.released_graphs.end());
}

// One file loaded into every graph id is one decode that the graphs share; a graph that is tinted gets a
// copy of its own, the others keep the file's pixels.
TEST(GraphSyscalls, OnePictureInEveryGraphIdIsOnePicture) {
    GameWorld g;
    auto& mm = g.world.motion_manager;
    constexpr uint64_t kPicture = 64 * 64 * 4;
    mm.picture_budget = 2 * kPicture;
    ScopedLogCapture cap;
    for (int32_t id = 0; id < 4096; ++id) ASSERT_TRUE(g.call("GraphLoad", {I(id), S("bg/big.hzc")}).ok());
    EXPECT_EQ(resources::motion_manager::held_picture_bytes(resources::motion_manager::picture_holders(mm)), kPicture);
    EXPECT_TRUE(g.graph(4095).loaded);
    EXPECT_EQ(g.graph(0).image.identity(), g.graph(4095).image.identity());
    EXPECT_EQ(cap->count_containing("not loaded"), 0u);

    ASSERT_TRUE(g.call("GraphRGB", {I(7), I(50), I(100), I(100)}).ok());
    EXPECT_NE(g.graph(7).image.identity(), g.graph(8).image.identity());
    EXPECT_EQ(g.graph(7).image->pixels[0], 4);
    EXPECT_EQ(g.graph(8).image->pixels[0], 9);
    EXPECT_EQ(resources::motion_manager::held_picture_bytes(resources::motion_manager::picture_holders(mm)),
              2 * kPicture);
    // A load of the same file again shares the untinted decode.
    ASSERT_TRUE(g.call("GraphLoad", {I(7), S("bg/big.hzc")}).ok());
    EXPECT_EQ(g.graph(7).image.identity(), g.graph(8).image.identity());
}

// Distinct pictures count each; a load that would take them past the budget is refused with a warning
// naming the file and gives Nil, the graph keeping what it had. The picture a load replaces does not
// count, releasing makes room, and a graph whose pixels were dropped after upload counts for its
// texture.
TEST(GraphSyscalls, LoadsPastThePictureBudgetAreRefusedByName) {
    GameWorld g;
    auto& mm = g.world.motion_manager;
    constexpr uint64_t kBig = 64 * 64 * 4, kHalf = 4 * 2 * 4;
    mm.picture_budget = kBig + kHalf;
    ScopedLogCapture cap;
    ASSERT_TRUE(g.call("GraphLoad", {I(1), S("bg/big.hzc")}).ok());
    ASSERT_TRUE(g.call("GraphLoad", {I(2), S("bg/half.hzc")}).ok());
    auto refused = g.call("GraphLoad", {I(3), S("bg/other.hzc")});
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused.value().is_nil());
    EXPECT_FALSE(g.graph(3).loaded);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kGraphTarget,
                              "GraphLoad: graph 3 'bg/other.hzc' not loaded: the decoded pictures would take 1 MiB, "
                              "more than the 0 MiB they may hold; release pictures the game no longer shows"));

    ASSERT_TRUE(g.call("GraphLoad", {I(2), S("bg/other.hzc")}).ok());  // in the place of half.hzc
    EXPECT_EQ(g.graph(2).path, "bg/other.hzc");
    ASSERT_TRUE(g.call("GraphLoad", {I(2)}).ok());
    ASSERT_TRUE(g.call("GraphLoad", {I(3), S("bg/half.hzc")}).ok());
    EXPECT_TRUE(g.graph(3).loaded);

    // Graph 1's pixels dropped: its texture is what is held, so another decode of big.hzc counts anew.
    g.graph(1).evict_cpu_pixels();
    ASSERT_TRUE(g.graph(1).evicted);
    ASSERT_TRUE(g.call("GraphLoad", {I(4), S("bg/big.hzc")}).ok());
    EXPECT_FALSE(g.graph(4).loaded);
    EXPECT_EQ(cap->count_containing("'bg/big.hzc' not loaded"), 1u);
}

TEST(GraphSyscalls, GraphRgbReplacesBadTonesByTheNeutralOneAndRestoresEvictedPixels) {
    GameWorld g;
    ASSERT_TRUE(g.call("GraphLoad", {I(3), S("bg/half.hzc")}).ok());
    g.graph(3).evict_cpu_pixels();
    ASSERT_TRUE(g.graph(3).evicted);
    ASSERT_TRUE(g.call("GraphRGB", {I(3), I(300), I(-1), I(50)}).ok());
    EXPECT_EQ(g.graph(3).tone_r, 100);
    EXPECT_EQ(g.graph(3).tone_g, 100);
    EXPECT_EQ(g.graph(3).tone_b, 50);
    ASSERT_TRUE(g.graph(3).image.has_value());
    EXPECT_EQ(g.graph(3).image->pixels[0], 200);  // red untouched
    EXPECT_EQ(g.graph(3).image->pixels[2], 50);   // blue halved
    ASSERT_TRUE(g.call("GraphRGB", {I(4096), I(10), I(10), I(10)}).ok());

    ScopedLogCapture cap;
    auto r = g.call("GraphRGB", {I(8), I(50), I(50), I(50)});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_nil());
    EXPECT_FALSE(g.graph(8).loaded);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kGraphTarget, "graph_rgb: graph 8 is not loaded; tone (50, 50, 50) not applied"));
}

TEST(GraphSyscallsOnTheVm, PrimHitSeesOpaqueAndTransparentTexelsBeforeAndAfterEviction) {
    GameWorld g;
    ScriptBuilder b;
    b.globals(16, 16).entry("main");
    b.func("main");
    b.syscall("GraphLoad", {3, "bg/half.hzc"});
    b.syscall("PrimGroupIn", {5, 0});
    b.syscall("PrimSetSprt", {5, 3, 10, 20});
    b.label("loop");
    b.syscall("CursorMove", {11, 21, 1});  // column 1: opaque
    b.syscall("PrimHit", {5, nullptr}).push_return().pop_global(0);
    b.syscall("CursorMove", {13, 21, 1});  // column 3: transparent
    b.syscall("PrimHit", {5, nullptr}).push_return().pop_global(1);
    b.syscall("CursorMove", {14, 21, 1});  // right edge: outside
    b.syscall("PrimHit", {5, nullptr}).push_return().pop_global(2);
    b.syscall("ThreadNext").jmp("loop");
    auto parser = script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value();
    script::lock_globals()->init(16, 16);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    auto global = [](int16_t i) { return script::lock_globals()->get(i); };

    ASSERT_TRUE(vm_runner::step(threads, g.world, parser, 16).ok());
    ASSERT_TRUE(g.graph(3).loaded);
    EXPECT_TRUE(global(0).is_true());
    EXPECT_TRUE(global(1).is_nil());
    EXPECT_TRUE(global(2).is_nil());

    g.graph(3).evict_cpu_pixels();
    ASSERT_TRUE(g.graph(3).evicted);
    script::lock_globals()->set(0, Variant());
    script::lock_globals()->set(1, Variant::make_true());
    ASSERT_TRUE(vm_runner::step(threads, g.world, parser, 16).ok());
    EXPECT_TRUE(global(0).is_true()) << "the hit mask keeps the opaque texel";
    EXPECT_TRUE(global(1).is_nil()) << "the hit mask keeps the transparent texel";
    EXPECT_TRUE(global(2).is_nil());
    EXPECT_TRUE(g.graph(3).evicted) << "a hit test does not restore pixels";
    EXPECT_EQ(take_prim_hit_queries(), (std::vector<PrimHitQuery>{{5, false}}));
}

TEST(GraphSyscallsOnTheVm, LoadErrorsReachTheScriptAsNil) {
    GameWorld g;
    ScriptBuilder b;
    b.globals(16, 16).entry("main");
    b.func("main");
    b.syscall("GraphLoad", {3, "bg/half.hzc"});
    b.push_i8(1).pop_global(0);
    b.syscall("GraphLoad", {3, "bg/none.hzc"}).push_return().pop_global(0);
    b.label("idle").syscall("ThreadNext").jmp("idle");
    auto parser = script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value();
    script::lock_globals()->init(16, 16);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    ScopedLogCapture cap;
    ASSERT_TRUE(vm_runner::step(threads, g.world, parser, 16).ok());
    EXPECT_TRUE(script::lock_globals()->get(0).is_nil());
    EXPECT_EQ(cap->count_containing("syscall error: "), 1u);
    EXPECT_EQ(g.graph(3).path, "bg/half.hzc");
}

// Gaiji are held to the glyph bound, checked from the header before anything is inflated: a glyph
// past 1024 x 1024 pixels is refused under every name with an error naming the file, and the table
// stays as it was. One glyph file under every name the table takes is one decode.
TEST(GaijiSyscalls, BombsAreRefusedByNameAndOneGlyphUnderManyNamesIsOnePicture) {
    GameWorld g;
    auto& mm = g.world.motion_manager;
    for (const char* file : {"font/bomb.hzc", "font/huge.hzc"}) {
        for (int i = 0; i < 64; ++i) {
            const std::string name = "n" + std::to_string(i);
            auto r = g.call("GaijiLoad", {S(name), I(24), S(file)});
            ASSERT_TRUE(r.is_error()) << file;
            const std::string size = std::string_view(file) == "font/bomb.hzc" ? "4096x4096" : "16384x16383";
            EXPECT_EQ(r.error().to_string(), fmt::format("GaijiLoad: gaiji '{}' '{}' refused: a {} picture is past the "
                                                         "1048576 pixels a gaiji may take",
                                                         name, file, size));
        }
    }
    EXPECT_TRUE(mm.gaiji.empty());
    for (size_t i = 0; i < kGaijiEntryLimit; ++i)
        ASSERT_TRUE(g.call("GaijiLoad", {S("g" + std::to_string(i)), I(24), S("font/g.hzc")}).ok());
    EXPECT_EQ(mm.gaiji.size(), kGaijiEntryLimit);
    EXPECT_EQ(resources::motion_manager::held_picture_bytes(resources::motion_manager::picture_holders(mm)), 2u * 2 * 2);
}

TEST(GaijiSyscalls, LoadChecksNameSizeAndPathAndBoundsTheTable) {
    GameWorld g;
    auto& table = g.world.motion_manager.gaiji;
    ASSERT_TRUE(g.call("GaijiLoad", {S("a"), I(24), S("font/g.hzc")}).ok());
    ASSERT_EQ(table.size(), 1u);
    const auto& glyph = table.at({"a", 24});
    EXPECT_TRUE(glyph.loaded);
    EXPECT_EQ(glyph.kind, resources::GraphSourceKind::Gaiji);

    for (SyscallArgs bad : {SyscallArgs{S("b"), I(11), S("font/g.hzc")}, SyscallArgs{S("b"), I(65), S("font/g.hzc")},
                            SyscallArgs{S(""), I(24), S("font/g.hzc")}, SyscallArgs{I(1), I(24), S("font/g.hzc")},
                            SyscallArgs{S("b"), I(24), N()}, SyscallArgs{S("b"), N(), S("font/g.hzc")}}) {
        auto r = g.call("GaijiLoad", bad);
        ASSERT_TRUE(r.ok()) << script::debug_list(bad);
        EXPECT_TRUE(r.value().is_nil());
    }
    EXPECT_EQ(table.size(), 1u);

    // A decode error is returned and nothing is stored (a colour image is not a glyph).
    EXPECT_TRUE(g.call("GaijiLoad", {S("c"), I(24), S("bg/other.hzc")}).is_error());
    EXPECT_EQ(table.count({"c", 24}), 0u);

    ScopedLogCapture cap;
    ASSERT_TRUE(g.call("GaijiLoad", {S(std::string(kGaijiNameLimit + 1, 'n')), I(24), S("font/g.hzc")}).ok());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kGraphTarget, "gaiji_load: name of 257 bytes refused (at most 256)"));

    for (size_t i = table.size(); i < kGaijiEntryLimit; ++i) table[{"fill" + std::to_string(i), 12}];
    ASSERT_TRUE(g.call("GaijiLoad", {S("new"), I(24), S("font/g.hzc")}).ok());
    EXPECT_EQ(table.count({"new", 24}), 0u);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kGraphTarget, "gaiji_load: table full (4096 entries), 'font/g.hzc' not loaded"));
    // Replacing an entry still works on a full table.
    ASSERT_TRUE(g.call("GaijiLoad", {S("fill7"), I(12), S("font/g.hzc")}).ok());
    EXPECT_TRUE(table.at({"fill7", 12}).loaded);
    EXPECT_EQ(table.size(), kGaijiEntryLimit);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

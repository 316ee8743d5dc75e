// Parts syscalls against a real World over a game folder made by our pack and image writers: a script
// that loads a sheet, binds it to a graph and schedules a parts motion whose entry the scene update
// draws; loading, emptying, tinting, selecting, pausing and the motion slots; and the warnings for
// what the scene drops without telling the script.
#include "engine/subsystem/components/syscalls/parts.h"

#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/motion_manager/pictures.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using tools::NvsgImage;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;

using lumo::testing::F;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;

using Rgba = std::array<uint8_t, 4>;

// Opaque grey for the graph backgrounds. It differs from the sheet colours in every channel but
// alpha (red 100 against 40, 80 and 120), so one pixel read tells whether the background or a
// given entry is there.
constexpr Rgba kBase{100, 100, 100, 255};
// Entry k of the sheet is one flat colour.
constexpr Rgba entry_colour(int k) { return Rgba{static_cast<uint8_t>(40 * (k + 1)), 20, 30, 255}; }

// The result holds pixels * 4 bytes in R, G, B, A order, so the caller passes width times height:
// 16 for a 4 x 4 frame, 64 for an 8 x 8 graph.
std::vector<uint8_t> flat(Rgba c, size_t pixels) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A 4 x 4 sheet of three entries placed at (2, 2).
std::vector<uint8_t> face_sheet() {
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(flat(entry_colour(k), 16));
    NvsgImage sheet = NvsgImage::parts_from_rgba(4, 4, frames);
    // At (2, 2) the sheet covers x and y 2..5 of an 8 x 8 graph and leaves a two-pixel border for
    // tests to check. In the 4 x 4 graph it cannot fit, since 2 + 4 = 6 is past the edge.
    sheet.offset_x = 2;
    sheet.offset_y = 2;
    return tools::write_nvsg(sheet);
}

// The Vfs serves bg/base.hzc (8 x 8), bg/small.hzc (4 x 4), parts/face.hzc and parts/broken.hzc.
struct PartsWorld {
    // Both packs are complete on disk before the Vfs is created over the folder. The steps use
    // EXPECT because an ASSERT macro returns from its function and cannot be used in a
    // constructor.
    PartsWorld() {
        game = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary().release_value());
        tools::PackWriter bg;
        bg.add("base.hzc", tools::write_nvsg(NvsgImage::from_rgba(8, 8, flat(kBase, 64))));
        bg.add("small.hzc", tools::write_nvsg(NvsgImage::from_rgba(4, 4, flat(kBase, 16))));
        EXPECT_TRUE(game->write_pack("bg.bin", bg).ok());
        tools::PackWriter parts;
        parts.add("face.hzc", face_sheet());
        // This name exists in the pack but its bytes do not decode, so loading it fails later than
        // a path that is missing altogether.
        parts.add("broken.hzc", std::string_view("hzc1 not an image"));
        // One 2 x 2 frame takes 2 * 2 * 4 = 16 bytes decoded, the small amount that tips a budget
        // already filled by face.hzc.
        parts.add("other.hzc", tools::write_nvsg(NvsgImage::parts_from_rgba(2, 2, std::vector<std::vector<uint8_t>>{flat(kBase, 4)})));
        // The header of a sheet past the pixel bound: three frames of 2896 x 2896.
        NvsgImage bomb = NvsgImage::parts_from_rgba(2, 2, std::vector<std::vector<uint8_t>>{flat(kBase, 4)});
        // Only the header fields grow; the pixel data stays that of a 2 x 2 frame. 2896 * 2896 is
        // 8386816 pixels, so two frames (16773632) would still pass the 16777216 bound and the
        // third takes it to 25160448. The bound therefore has to count frames, not just one
        // picture's size.
        bomb.width = bomb.height = 2896;
        bomb.entry_count = 3;
        parts.add("bomb.hzc", tools::write_nvsg(bomb));
        EXPECT_TRUE(game->write_pack("parts.bin", parts).ok());
        auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game->root()));
        EXPECT_TRUE(vfs.ok());
        if (vfs.ok()) world.vfs = vfs.release_value();
    }
    // Calls go through the World by syscall name, as a script's would. A failed call is reported
    // with that name and yields a default Variant, so the test carries on to its other checks.
    Variant call(std::string_view name, SyscallArgs args) {
        auto r = world.call_syscall(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name;
        return r.ok() ? r.release_value() : Variant();
    }
    resources::GraphBuff& graph(size_t id) { return world.motion_manager.graphs[id]; }
    // The lookup result is dereferenced unchecked, so pass only ids the manager has an entry for,
    // 0..63. Out-of-range ids are tested through call() instead.
    resources::NvsgTexture& entry(uint32_t id) { return *world.motion_manager.parts.entry(id); }
    resources::PartsManager& parts() { return world.motion_manager.parts; }
    Rgba pixel(size_t graph_id, uint32_t x, uint32_t y) { return graph(graph_id).image->rgba_at(x, y); }
    // A loaded sheet in parts id `id` bound to a loaded 8 x 8 graph `graph_id`.
    void set_up(int32_t id, int32_t graph_id) {
        // Loading the sheet and binding it are separate steps, and the graph id lives in the parts
        // entry. Drawing later needs all three calls to have worked.
        call("GraphLoad", {I(graph_id), S("bg/base.hzc")});
        call("PartsLoad", {I(id), S("parts/face.hzc")});
        call("PartsAssign", {I(id), I(graph_id)});
        // ASSERT leaves only this helper; the calling test goes on after a failure here.
        ASSERT_TRUE(entry(static_cast<uint32_t>(id)).loaded);
    }

    // Members are destroyed in reverse order, so the World and its Vfs go before the folder they
    // read from. Keep game declared ahead of world.
    std::unique_ptr<tools::GameFolder> game;
    World world;
};

// One frame of the scene update lasting `ms` (text typing left out).
void run_frame(World& w, TasmoScene& scene, uint32_t ms) {
    // The test writes the frame time itself, so results do not depend on real time. Seconds stay
    // 0, which means ms should be below 1000 for a normal nanosecond part; the 32-bit product
    // would wrap from 4295 ms on.
    w.frame_clock.last_frame_secs = 0;
    w.frame_clock.last_frame_nanos = ms * 1'000'000;
    scene.update_after_vm(w);
}

// Used both for the script's own declaration and for setting up the global store, so that the two
// agree.
constexpr int16_t kNonVolatile = 16;

// With a 100 ms motion and 40 ms frames the elapsed time is 40, 80 and then 120, so the third
// frame is the first to reach the duration. The script polls the motion into global 0, which lets
// the test see the state as a script would.
TEST(PartsSyscallsOnTheVm, AMotionDrawsItsEntryOnTheThirdFortyMillisecondFrame) {
    ScriptBuilder b;
    b.globals(kNonVolatile, 32).entry("main");
    b.func("main");
    b.syscall("GraphLoad", {100, "bg/base.hzc"});
    b.syscall("PartsLoad", {3, "parts/face.hzc"});
    b.syscall("PartsAssign", {3, 100});
    b.syscall("PartsMotion", {3, 2, 100});
    b.label("loop");
    // The syscall's result is pushed and then popped into global 0, overwriting the last poll.
    b.syscall("PartsMotionTest", {3}).push_return().pop_global(0);
    // ThreadNext ends the thread's turn, so one step makes one pass of the loop and the test can
    // run a scene frame in between.
    b.syscall("ThreadNext").jmp("loop");

    PartsWorld g;
    auto parser = script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value();
    // The globals are shared by the whole process and reached through a lock, so they are set up
    // afresh here, before the first step writes to them.
    script::lock_globals()->init(kNonVolatile, 32);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    TasmoScene scene{TextFrameUpdate{}};
    // The ASSERT returns from the lambda only, so a failed step does not end the test by itself.
    auto step = [&] { ASSERT_TRUE(vm_runner::step(threads, g.world, parser, 40).ok()); };
    // The lambda returns the value by copy and the lock lasts for this one expression, so it is
    // not held while the next step writes the global.
    auto running = [] { return script::lock_globals()->get(0); };

    step();
    EXPECT_TRUE(running().is_true());
    // Read after the first step, so the change made by GraphLoad is already in it and any later
    // rise comes from a draw.
    const uint64_t generation = g.graph(100).generation;
    for (int frame = 1; frame <= 2; ++frame) {
        run_frame(g.world, scene, 40);
        step();
        EXPECT_TRUE(running().is_true()) << "frame " << frame;
        // An equal generation shows that nothing was drawn at all, which the pixel check alone
        // could not tell from a draw of the same colour.
        EXPECT_EQ(g.graph(100).generation, generation) << "frame " << frame;
        EXPECT_EQ(g.pixel(100, 3, 3), kBase) << "frame " << frame;
    }
    run_frame(g.world, scene, 40);  // elapsed 120 >= 100
    // A rise of exactly one means the motion drew once when it ended, and did not draw on the two
    // frames before.
    EXPECT_EQ(g.graph(100).generation, generation + 1);
    EXPECT_TRUE(g.graph(100).modified);
    // The pixels no longer match bg/base.hzc, so reading that file again could not bring them
    // back.
    EXPECT_FALSE(g.graph(100).restorable);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            // The bounds are half-open, 2 <= x < 6, which makes 16 of the 64 pixels the entry's
            // and leaves the other 48 as they were.
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            EXPECT_EQ(g.pixel(100, x, y), inside ? entry_colour(2) : kBase) << x << "," << y;
        }
    // Global 0 still holds the poll made before the third frame. The script has to run once more
    // to see that the motion is over.
    step();
    EXPECT_TRUE(running().is_nil());
}

TEST(PartsSyscalls, SelectDrawsAtOnceAndStopsTheMotion) {
    PartsWorld g;
    g.set_up(2, 50);
    // No scene frame runs in this test, so time cannot end the motion; when it is found stopped,
    // PartsSelect stopped it.
    g.call("PartsMotion", {I(2), I(0), I(1000)});
    g.call("PartsSelect", {I(2), I(1)});
    // (2, 2) and (5, 5) are the first and last pixels of the placed sheet, and (1, 1) lies just
    // outside it.
    EXPECT_EQ(g.pixel(50, 2, 2), entry_colour(1));
    EXPECT_EQ(g.pixel(50, 5, 5), entry_colour(1));
    EXPECT_EQ(g.pixel(50, 1, 1), kBase);
    EXPECT_TRUE(g.call("PartsMotionTest", {I(2)}).is_nil());

    // An entry outside 0..255 draws nothing but still stops the motion, without a warning.
    g.call("PartsMotion", {I(2), I(0), I(1000)});
    ScopedLogCapture cap;
    const uint64_t generation = g.graph(50).generation;
    g.call("PartsSelect", {I(2), I(256)});
    EXPECT_EQ(g.graph(50).generation, generation);
    EXPECT_TRUE(g.call("PartsMotionTest", {I(2)}).is_nil());
    // 256 is dropped silently because it is no entry number at all. A number within 0..255 that
    // the sheet lacks, such as 3, does give a warning, as the next test shows.
    EXPECT_EQ(cap->count_containing("parts_select"), 0u);
}

TEST(PartsSyscalls, SelectionsThatDrawNothingAreLogged) {
    PartsWorld g;
    g.set_up(2, 50);
    g.call("GraphLoad", {I(51), S("bg/small.hzc")});
    ScopedLogCapture cap;
    struct Case {
        SyscallArgs before;  // a call that prepares the case
        SyscallArgs select;
        std::string message;
    };
    const std::string prefix = "parts_select: parts ";
    // The cases run in order on one World and the binding carries over. Entry 3 is the first past
    // entries 0..2; graph 51 is too small; graph 52 was never loaded. For parts 9 neither the set
    // nor graph 0 is loaded, and the message names the set, so that check comes first.
    const std::vector<Case> cases = {
        {{}, {I(2), I(3)}, prefix + "2 entry 3 not drawn into graph 50: the set 'parts/face.hzc' has 3 entries"},
        {{I(2), I(51)}, {I(2), I(0)},
         prefix + "2 entry 0 not drawn into graph 51: the 4x4 sheet at (2, 2) does not fit graph 51 (4x4)"},
        {{I(2), I(52)}, {I(2), I(0)}, prefix + "2 entry 0 not drawn into graph 52: graph 52 is not loaded"},
        {{}, {I(9), I(0)}, prefix + "9 entry 0 not drawn into graph 0: the parts set is not loaded"},
    };
    for (const Case& c : cases) {
        // An empty list means no rebinding, so the case runs with whatever graph the parts id
        // already has.
        if (!c.before.empty()) g.call("PartsAssign", c.before);
        EXPECT_TRUE(g.call("PartsSelect", c.select).is_nil());
        EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget, c.message)) << c.message;
    }
    // A sheet that does not fit is refused whole; no clipped part of it reaches the graph.
    EXPECT_EQ(g.pixel(51, 0, 0), kBase);

    // An evicted graph is read again before the draw; when its file is gone the draw fails.
    g.call("PartsAssign", {I(2), I(50)});
    // Eviction drops the pixels but the graph still knows its path. Changing the path afterwards
    // makes the re-read fail without touching the pack.
    g.graph(50).evict_cpu_pixels();
    ASSERT_TRUE(g.graph(50).evicted);
    g.graph(50).path = "bg/gone.hzc";
    g.call("PartsSelect", {I(2), I(1)});
    // Only the start of the message is compared, since the rest is the file error. The earlier
    // warnings for parts 2 name other entries or graphs, so the count is exactly one.
    EXPECT_EQ(cap->count_containing("parts_select: parts 2 entry 1 not drawn into graph 50: "), 1u);

    // A graph that counts as loaded but holds no pixels takes the draw without a copy.
    g.graph(50).evicted = false;
    // With evicted cleared there is no re-read to fill the picture, so the draw meets an empty
    // image.
    g.graph(50).image.reset();
    const uint64_t generation = g.graph(50).generation;
    g.call("PartsSelect", {I(2), I(1)});
    // The generation rises although no pixel was copied, so a higher generation does not prove
    // that the picture changed.
    EXPECT_EQ(g.graph(50).generation, generation + 1);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget,
                              "parts_select: parts 2 entry 1: graph 50 holds no RGBA pixels; nothing copied"));
}

TEST(PartsSyscalls, LoadEmptiesOrKeepsTheEntryAndAlwaysStopsItsMotion) {
    PartsWorld g;
    g.set_up(5, 60);
    g.call("PartsMotion", {I(5), I(1), I(500)});
    // An integer is neither a path nor Nil. The motion is stopped before the second argument
    // decides what happens to the entry, so the two effects must be checked apart.
    g.call("PartsLoad", {I(5), I(7)});
    EXPECT_TRUE(g.entry(5).loaded) << "neither a path nor Nil: the entry is not touched";
    EXPECT_TRUE(g.call("PartsMotionTest", {I(5)}).is_nil()) << "but its motion is stopped";

    g.call("PartsMotion", {I(5), I(1), I(500)});
    g.call("PartsLoad", {I(5), N()});
    EXPECT_FALSE(g.entry(5).loaded);
    EXPECT_TRUE(g.entry(5).frames.empty());
    EXPECT_EQ(g.entry(5).graph_id, 60) << "emptying keeps the graph id";
    EXPECT_TRUE(g.call("PartsMotionTest", {I(5)}).is_nil());

    // Loading again keeps the graph id and resets the flags.
    g.entry(5).paused = true;
    // A string made with from_const_string is accepted as a path too. The paused flag was set by
    // hand just before, so that its reset by the load can be seen.
    g.call("PartsLoad", {I(5), Variant::from_const_string("parts/face.hzc", 0)});
    EXPECT_TRUE(g.entry(5).loaded);
    EXPECT_FALSE(g.entry(5).paused);
    EXPECT_EQ(g.entry(5).graph_id, 60);
    EXPECT_EQ(g.entry(5).entry_count, 3u);

    // Out-of-range ids do nothing.
    g.call("PartsLoad", {I(64), N()});
    g.call("PartsLoad", {I(-1), N()});
    // A float is not taken as an id even when it is whole. Were 5.0 read as 5, the Nil would empty
    // entry 5 and the last check would fail.
    g.call("PartsLoad", {F(5.0f), N()});
    EXPECT_TRUE(g.entry(5).loaded);
}

// One sheet loaded into every parts entry is one decode; tinting an entry or drawing it into a graph
// that shares its picture with another graph changes only that entry or graph.
TEST(PartsSyscalls, OneSheetInEveryEntryIsOneDecodeAndWritersGetTheirOwnCopy) {
    PartsWorld g;
    for (int32_t id = 0; id < 64; ++id) g.call("PartsLoad", {I(id), S("parts/face.hzc")});
    g.call("GraphLoad", {I(10), S("bg/base.hzc")});
    g.call("GraphLoad", {I(11), S("bg/base.hzc")});
    const auto& mm = g.world.motion_manager;
    // Decoded sizes in bytes: the sheet is 3 frames * 16 pixels * 4 = 192 and the graph is 64 * 4
    // = 256. With 64 entries and two graphs holding them, the total is still 448.
    const uint64_t sheet = 3 * 4 * 4 * 4, base = 8 * 8 * 4;
    EXPECT_EQ(resources::motion_manager::held_picture_bytes(resources::motion_manager::picture_holders(mm)),
              sheet + base);
    // The byte total shows that there is one copy; equal identities show that the first and last
    // entry point at that same storage.
    EXPECT_EQ(g.entry(0).frames.shared().identity(), g.entry(63).frames.shared().identity());

    // Red goes to 0 and the other two stay at the neutral 100. The write gives entry 5 its own
    // copy of the sheet, so entry 6 keeps red 40.
    g.call("PartsRGB", {I(5), I(0), I(100), I(100)});
    EXPECT_EQ(g.entry(5).frames[0][2], 0);  // red of frame 0 (file order B, G, R, A)
    EXPECT_EQ(g.entry(6).frames[0][2], entry_colour(0)[0]);

    g.call("PartsAssign", {I(6), I(10)});
    g.call("PartsSelect", {I(6), I(1)});
    EXPECT_EQ(g.pixel(10, 2, 2), entry_colour(1));
    EXPECT_EQ(g.pixel(11, 2, 2), kBase);
    // Entry 5 now owns a tinted sheet and graph 10 a drawn-on picture, beside the shared
    // originals: 2 * 192 + 2 * 256 = 896 bytes.
    EXPECT_EQ(resources::motion_manager::held_picture_bytes(resources::motion_manager::picture_holders(mm)),
              2 * sheet + 2 * base);
}

// A sheet past the pixel bound is refused from its header, and one that would take the pictures past
// the budget is refused by name; the entry keeps what it had either way.
TEST(PartsSyscalls, SheetsPastTheBoundOrTheBudgetAreRefusedByName) {
    PartsWorld g;
    // The budget is 192 bytes, and face.hzc fills it exactly, so reaching the limit is allowed.
    // The 16 bytes of other.hzc would make 208, which is refused.
    g.world.motion_manager.picture_budget = 3 * 4 * 4 * 4;  // face.hzc alone
    ScopedLogCapture cap;
    g.call("PartsLoad", {I(0), S("parts/face.hzc")});
    g.call("PartsLoad", {I(1), S("parts/other.hzc")});
    g.call("PartsLoad", {I(2), S("parts/bomb.hzc")});
    EXPECT_TRUE(g.entry(0).loaded);
    EXPECT_FALSE(g.entry(1).loaded);
    EXPECT_FALSE(g.entry(2).loaded);
    // Both sizes are far below one MiB: the 208 bytes needed are shown rounded up to 1 and the 192
    // bytes allowed rounded down to 0.
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget,
                              "PartsLoad: parts 1 'parts/other.hzc' not loaded: the decoded pictures would take 1 MiB, "
                              "more than the 0 MiB they may hold; release pictures the game no longer shows"));
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget,
                              "parts_load: parts 2 not loaded from 'parts/bomb.hzc': a 2896x2896 picture of 3 frames is "
                              "past the 16777216 pixels a parts sheet may take"));
    // The sheet being replaced does not count against the budget. Only 16 bytes are needed after
    // the swap; adding them to the old 192 would have been refused.
    g.call("PartsLoad", {I(0), S("parts/other.hzc")});  // in the place of face.hzc
    EXPECT_EQ(g.entry(0).path, "parts/other.hzc");
}

TEST(PartsSyscalls, AFailedLoadKeepsTheEntryAndWarns) {
    PartsWorld g;
    g.set_up(5, 60);
    g.call("PartsMotion", {I(5), I(1), I(500)});
    ScopedLogCapture cap;
    // Three kinds of failure: a name not in the pack, bytes that do not decode, and a proper image
    // that is not a parts sheet.
    for (const char* path : {"parts/none.hzc", "parts/broken.hzc", "bg/base.hzc"}) {
        EXPECT_TRUE(g.call("PartsLoad", {I(5), S(path)}).is_nil()) << path;
        EXPECT_TRUE(g.entry(5).loaded) << path;
        EXPECT_EQ(g.entry(5).source_name, "parts/face.hzc") << path;
        EXPECT_EQ(cap->count_containing(fmt::format("parts_load: parts 5 not loaded from '{}': ", path)), 1u) << path;
    }
    // The motion was stopped although no load succeeded, so a failed load is not without effect.
    EXPECT_TRUE(g.call("PartsMotionTest", {I(5)}).is_nil());
    // The entry still draws.
    g.call("PartsSelect", {I(5), I(0)});
    EXPECT_EQ(g.pixel(60, 2, 2), entry_colour(0));
}

TEST(PartsSyscalls, RgbTonesEveryFrameWithNeutralDefaults) {
    PartsWorld g;
    g.set_up(3, 70);
    // A copy of the texture is toned directly and used as the expected result. The test thus
    // checks which arguments and frames the syscall uses, not the tone arithmetic itself.
    resources::NvsgTexture expected = g.entry(3);
    for (uint64_t i = 0; i < expected.frames.size(); ++i) ASSERT_TRUE(expected.apply_color_tone(i, 50, 100, 100).ok());

    // 300 and -1 are out of range and count as 100, which is neutral, so only red changes.
    g.call("PartsRGB", {I(3), I(50), I(300), I(-1)});
    EXPECT_EQ(g.entry(3).frames, expected.frames);
    EXPECT_EQ(g.entry(3).tone_r, 50);
    EXPECT_EQ(g.entry(3).tone_g, 100);
    EXPECT_EQ(g.entry(3).tone_b, 100);
    EXPECT_EQ(g.pixel(70, 2, 2), kBase) << "the graph showing the set is not redrawn";

    // Tones accumulate; a missing argument counts as 100.
    for (uint64_t i = 0; i < expected.frames.size(); ++i) ASSERT_TRUE(expected.apply_color_tone(i, 100, 200, 100).ok());
    // The float is not an integer and blue is missing, so both count as 100. Green 200 is applied
    // on top of the halved red from the first call, not to the original pixels.
    g.call("PartsRGB", {I(3), F(1.0f), I(200)});
    EXPECT_EQ(g.entry(3).frames, expected.frames);
    EXPECT_EQ(g.entry(3).tone_g, 200);

    ScopedLogCapture cap;
    g.call("PartsRGB", {I(4), I(10), I(10), I(10)});
    EXPECT_EQ(g.entry(4).tone_r, 0) << "an entry that is not loaded records no tone";
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget,
                              "parts_rgb: parts 4 is not loaded; tone (10, 10, 10) not applied"));
}

TEST(PartsSyscalls, MotionRangesAndParts0) {
    PartsWorld g;
    auto& parts = g.parts();
    // Parts 0 can be given a motion, but the script-side test and stop ignore it. The manager is
    // therefore asked directly through motion_running.
    g.call("PartsMotion", {I(0), I(1), I(500)});
    EXPECT_TRUE(parts.motion_running(0));
    EXPECT_TRUE(g.call("PartsMotionTest", {I(0)}).is_nil()) << "the test leaves parts id 0 out";
    g.call("PartsMotionStop", {I(0)});
    EXPECT_TRUE(parts.motion_running(0)) << "and so does the stop";
    // 255 and 300000 are the largest entry and duration accepted. The sheet is not loaded, so a
    // motion can be scheduled without one.
    g.call("PartsMotion", {I(1), I(255), I(300000)});
    EXPECT_TRUE(g.call("PartsMotionTest", {I(1)}).is_true());
    g.call("PartsMotionStop", {I(1)});
    EXPECT_TRUE(g.call("PartsMotionTest", {I(1)}).is_nil());

    // Each list breaks one rule: duration 0, duration past 300000, a float duration, entry 256,
    // parts id 64, and no duration at all.
    for (const SyscallArgs& bad : std::vector<SyscallArgs>{{I(2), I(1), I(0)},
                                                           {I(2), I(1), I(300001)},
                                                           {I(2), I(1), F(500.0f)},
                                                           {I(2), I(256), I(500)},
                                                           {I(64), I(1), I(500)},
                                                           {I(2), I(1)}}) {
        g.call("PartsMotion", bad);
        EXPECT_FALSE(parts.motion_running(2));
    }
    EXPECT_FALSE(parts.motion_running(64));
    EXPECT_TRUE(g.call("PartsMotionTest", {I(64)}).is_nil());
}

TEST(PartsSyscalls, ANinthMotionFindsNoSlotAndWarns) {
    PartsWorld g;
    // Ids 1 to 8 take all eight slots. None of the sets is loaded, as a slot depends only on the
    // schedule.
    for (int32_t id = 1; id <= 8; ++id) g.call("PartsMotion", {I(id), I(0), I(500)});
    g.call("PartsMotion", {I(1), I(1), I(700)});  // replaces parts 1's motion: no slot needed
    ScopedLogCapture cap;
    g.call("PartsMotion", {I(9), I(0), I(500)});
    EXPECT_TRUE(g.call("PartsMotionTest", {I(9)}).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kPartsLogTarget,
                              "parts_motion: all 8 motion slots are in use; parts 9 entry 0 not scheduled"));
    // Stopping frees the slot at once, with no scene frame in between, so parts 9 can be scheduled
    // straight away.
    g.call("PartsMotionStop", {I(4)});
    g.call("PartsMotion", {I(9), I(0), I(500)});
    EXPECT_TRUE(g.call("PartsMotionTest", {I(9)}).is_true());
    EXPECT_EQ(cap->count_containing("motion slots are in use"), 1u);
}

TEST(PartsSyscalls, PauseHoldsTheMotionAndAssignStopsIt) {
    PartsWorld g;
    g.set_up(4, 80);
    TasmoScene scene{TextFrameUpdate{}};
    g.call("PartsMotion", {I(4), I(1), I(100)});
    g.call("PartsMotionPause", {I(4), I(1)});
    EXPECT_TRUE(g.entry(4).paused);
    g.call("PartsMotionPause", {I(4), I(2)});
    g.call("PartsMotionPause", {I(4), N()});
    EXPECT_TRUE(g.entry(4).paused) << "only 0 and 1 change the flag";
    // Five times the motion's duration passes in one frame, so the motion would surely have ended
    // if paused time counted.
    run_frame(g.world, scene, 500);
    EXPECT_TRUE(g.call("PartsMotionTest", {I(4)}).is_true()) << "a paused set's motion does not advance";
    g.call("PartsMotionPause", {I(4), I(0)});
    EXPECT_FALSE(g.entry(4).paused);
    // The frame lasts exactly the duration, which shows that reaching 100 is enough to end the
    // motion and draw entry 1.
    run_frame(g.world, scene, 100);
    EXPECT_TRUE(g.call("PartsMotionTest", {I(4)}).is_nil());
    EXPECT_EQ(g.pixel(80, 2, 2), entry_colour(1));

    g.call("PartsMotion", {I(4), I(2), I(100)});
    // 4096 is one past the last graph id. As with PartsLoad, the stop comes first and the refused
    // argument does not undo it.
    g.call("PartsAssign", {I(4), I(4096)});
    EXPECT_EQ(g.entry(4).graph_id, 80) << "an out-of-range graph id keeps the binding";
    EXPECT_TRUE(g.call("PartsMotionTest", {I(4)}).is_nil()) << "but the motion is stopped";
    // 4095 is the largest id accepted. That graph is not loaded, so binding does not check for a
    // picture; PartsSelect does that when it draws.
    g.call("PartsAssign", {I(4), I(4095)});
    EXPECT_EQ(g.entry(4).graph_id, 4095);
    g.call("PartsAssign", {I(64), I(1)});
    EXPECT_EQ(g.entry(4).graph_id, 4095);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

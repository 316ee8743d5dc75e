// Effect syscalls against a real World: the screen dissolve and a script thread waiting for it through
// the VM and the per-frame scene update, mask dissolves from images made by our writers, snow with its
// required and defaulted arguments over the logical screen, sprite animations and lip sync.
#include "engine/subsystem/components/syscalls/effect.h"

#include "engine/host_api/fs.h"
#include "engine/script/context.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/script/vm_request.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tests/support/script_vm.h"
#include "tests/support/world_calls.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using resources::motion_manager::AnimMode;
using resources::motion_manager::AnimStep;
using resources::motion_manager::DissolveType;
using resources::motion_manager::LipFrame;
using resources::motion_manager::SnowParams;
using script::Variant;
using tools::NvsgImage;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;

using lumo::testing::F;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using lumo::testing::T;
using lumo::testing::call;

// One frame of the scene update lasting `ms` (text typing left out).
struct Frames {
    // The clock is overwritten on each call, so a frame lasts exactly `ms` whatever ran before it.
    // The product is computed in 32 bits, so `ms` has to stay at or below 4294; a longer span
    // needs several calls.
    void run(World& w, uint32_t ms) {
        w.frame_clock.last_frame_secs = 0;
        w.frame_clock.last_frame_nanos = ms * 1'000'000;
        scene.update_after_vm(w);
    }
    // Kept as a member so that consecutive frames of one test go through the same scene.
    TasmoScene scene{TextFrameUpdate{}};
};

// Used both in the scripts' globals() declaration and in the VM set-up below, so that the two
// agree on the first count.
constexpr int16_t kNonVolatile = 16;

// Runs a built script with 16 and 32 as its global counts. The scripts declare the same pair with
// globals(kNonVolatile, 32), so a test that needs other counts has to change both places.
struct Vm : lumo::testing::ScriptVm {
    explicit Vm(const ScriptBuilder& b) : ScriptVm(b, kNonVolatile, 32) {}
};

// ---- dissolve

TEST(DissolveSyscallsOnTheVm, AWaitingThreadResumesOnceTheDissolveEnds) {
    // Global 0 is the script's progress mark: Nil before the first wait ends, then 1, 2 and 3.
    // Global 1 keeps the answer of the asking form of DissolveWait. The test alternates
    // frames.run, which moves the dissolve on, with vm.step, which lets the script notice.
    ScriptBuilder b;
    b.globals(kNonVolatile, 32).entry("main");
    b.func("main");
    b.syscall("Dissolve", {120, 1});   // fade out to colour 1: ends covered (Static)
    b.syscall("DissolveWait", {0});    // an Int 0 flag waits too
    b.push_i8(1).pop_global(0);
    b.syscall("DissolveWait", {nullptr}).push_return().pop_global(1);
    b.syscall("Dissolve", {80, nullptr});  // fade back in: ends with None
    b.syscall("DissolveWait", {1});
    b.push_i8(2).pop_global(0);
    b.syscall("DissolveWait", {1});        // nothing to wait for: goes straight on
    b.push_i8(3).pop_global(0);
    // The thread yields here at each step instead of ending, so a step returns and the globals can
    // be read.
    b.label("loop").syscall("ThreadNext").jmp("loop");
    Vm vm(b);
    Frames frames;
    // A reference, so every check below reads the current state of the dissolve and not a copy
    // from before the first step.
    const auto& dissolve = vm.world.motion_manager.dissolve;

    // The first step starts the fade-out and stops at the first wait. The 40 passed to a step does
    // not move the dissolve: three such steps have run by the end of the loop below, yet the 120
    // ms fade is only 80 ms in.
    vm.step(40);
    EXPECT_EQ(dissolve.type, DissolveType::ColoredFadeOut);
    EXPECT_EQ(vm.state(0), script::CONTEXT_STATUS_DISSOLVE_WAIT);
    EXPECT_TRUE(vm.global(0).is_nil());
    // The two frames bring the fade to 40 and 80 ms of its 120, so the thread must still be held
    // after each step.
    for (int frame = 1; frame <= 2; ++frame) {
        frames.run(vm.world, 40);
        vm.step(40);
        EXPECT_TRUE(vm.global(0).is_nil()) << "frame " << frame << ": the fade-out is still running";
    }
    // The third frame ends the dissolve but runs no script, so global 0 changes only with the step
    // that follows.
    frames.run(vm.world, 40);  // 120 ms: the colour covers the screen
    EXPECT_EQ(dissolve.type, DissolveType::Static);
    EXPECT_FLOAT_EQ(dissolve.alpha, 1.0f);
    // This one step carries the script from the first wait to the next: it sets global 0 to 1,
    // asks without stopping, starts the fade-in and waits again. That is why four different
    // results can be checked after it.
    vm.step(40);
    EXPECT_EQ(vm.global(0).as_int(), 1);
    EXPECT_TRUE(vm.global(1).is_true()) << "a covered screen still counts as a dissolve";
    EXPECT_EQ(dissolve.type, DissolveType::ColoredFadeIn);
    EXPECT_EQ(vm.world.motion_manager.overlay_color_id, 1u) << "the fade-in keeps the colour";
    EXPECT_EQ(vm.state(0), script::CONTEXT_STATUS_DISSOLVE_WAIT);

    // 40 of the 80 ms have passed, so the script has not reached the mark 2 yet.
    frames.run(vm.world, 40);
    vm.step(40);
    EXPECT_EQ(vm.global(0).as_int(), 1);
    frames.run(vm.world, 40);
    EXPECT_EQ(dissolve.type, DissolveType::None);
    // The mark 2 is never visible from here. With the dissolve at None the last wait does not hold
    // the thread, so the same step goes on and writes 3.
    vm.step(40);
    EXPECT_EQ(vm.global(0).as_int(), 3);
}

TEST(EffectSyscallsOnTheVm, ShortFormsDeclaredByTheScriptsSyscallTable) {
    // The game's own table declares fewer arguments than the engine family: the rest read as Nil.
    ScriptBuilder b;
    // One step runs all the calls up to ThreadNext, so the checks below look at the combined
    // result. No call here holds the thread, because the DissolveWait has no flag.
    b.globals(kNonVolatile, 32).entry("main");
    b.func("main");
    // These are the 14 required arguments, without the three colours and the middle depth. The
    // first one selects system 1, which is why the checks read snow[1].
    b.syscall("Snow", {1, 0, 0, 300, 8, 8, 4, 500, 2000, 200, 60, 10, 0, 5});
    b.syscall("SnowStart", {1});
    // Prim 7, channel 2, then two pairs of graph and duration. The optional third pair is left
    // out.
    b.syscall("LipAnim", {7, 2, 100, 80, 101, 80});
    b.syscall("Dissolve", {500, 2});
    b.syscall("DissolveWait").push_return().pop_global(0);
    b.label("loop").syscall("ThreadNext").jmp("loop");
    Vm vm(b);
    // The window size has to be set before the step, because Dissolve fixes its default rectangle
    // from it while the script runs. At the World's initial scale the rectangle comes out as the
    // full 640 x 480.
    vm.world.window_width = 640;
    vm.world.window_height = 480;
    vm.step(16);

    const auto& mm = vm.world.motion_manager;
    EXPECT_TRUE(mm.snow[1].running);
    EXPECT_EQ(mm.snow[1].params.color, (std::array<int32_t, 3>{255, 255, 255}));
    EXPECT_EQ(mm.snow[1].params.period_mid, 500);
    EXPECT_EQ(mm.lips[0].prim_id, 7);
    EXPECT_EQ(mm.lips[0].frames[2], (LipFrame{100, 80})) << "no third frame: A again";
    EXPECT_EQ(mm.dissolve.type, DissolveType::ColoredFadeOut);
    EXPECT_EQ(mm.overlay_color_id, 2u);
    EXPECT_EQ(mm.overlay_prim.w, 640);
    EXPECT_EQ(mm.overlay_prim.h, 480);
    EXPECT_TRUE(vm.global(0).is_true()) << "DissolveWait without arguments asks";
    EXPECT_EQ(vm.state(0), script::CONTEXT_STATUS_RUNNING) << "asking does not wait";
}

// DissolveWait has two forms. Without a flag, or with Nil, it answers True or Nil at once; with
// another value it gives Nil and queues a request if a dissolve is there to wait for. Calling it
// directly shows the queue itself, which the VM tests see only as a thread status.
TEST(DissolveSyscalls, WaitAsksOrQueuesByItsFlag) {
    World w;
    EXPECT_TRUE(call(w, "DissolveWait", {}).is_nil());
    call(w, "DissolveWait", {I(1)});
    EXPECT_TRUE(w.requests.empty()) << "no dissolve: nothing to wait for";

    call(w, "Dissolve", {I(500), I(3)});
    EXPECT_TRUE(call(w, "DissolveWait", {N()}).is_true());
    EXPECT_TRUE(w.requests.empty()) << "the Nil flag only asks";
    // A Float 0 is not Nil, so it counts as a wait flag just as the Int 0 does in the VM test.
    EXPECT_TRUE(call(w, "DissolveWait", {F(0.0f)}).is_nil());
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests.front(), script::VmRequest::dissolve_wait());

    // One tick of the full 500 ms finishes the fade-out, with no scene update in between.
    w.motion_manager.dissolve.tick(500);  // ends covered
    EXPECT_TRUE(call(w, "DissolveWait", {}).is_true()) << "after a colour fade-out the screen stays Static";
}

TEST(DissolveSyscalls, ColourFadeOutRectangleDefaultsToTheLogicalScreen) {
    World w;
    w.window_width = 1280;
    w.window_height = 720;
    // The factor is cut to 2 before dividing, so the default rectangle is 1280 / 2 = 640 by 720 /
    // 2 = 360. Dividing by 2.7 itself would give about 474 by 266.
    w.scale_factor = 2.7;  // the integer part divides
    auto& mm = w.motion_manager;

    call(w, "Dissolve", {I(500), I(7)});
    EXPECT_EQ(mm.dissolve.type, DissolveType::ColoredFadeOut);
    EXPECT_EQ(mm.dissolve.duration, 500u);
    // The counter goes up with each dissolve that starts, which lets a test tell a new start from
    // one that left the same type in place.
    EXPECT_EQ(mm.dissolve.start_counter, 1u);
    EXPECT_EQ(mm.overlay_color_id, 7u);
    EXPECT_EQ(mm.overlay_prim.x, 0);
    EXPECT_EQ(mm.overlay_prim.y, 0);
    EXPECT_EQ(mm.overlay_prim.w, 640);
    EXPECT_EQ(mm.overlay_prim.h, 360);

    // Given values are taken as their low 16 bits; a missing or non-Int one keeps its default.
    call(w, "Dissolve", {I(500), I(255), N(), I(10), N(), I(20), F(5.0f)});
    // Positions 3 to 6 of the argument list are x, y, width and height, and the Nil at position 2
    // has no part in the rectangle. Here y is Nil and stays 0, and the height is a Float and stays
    // 360.
    EXPECT_EQ(mm.overlay_color_id, 255u);
    EXPECT_EQ(mm.overlay_prim.x, 10);
    EXPECT_EQ(mm.overlay_prim.y, 0);
    EXPECT_EQ(mm.overlay_prim.w, 20);
    EXPECT_EQ(mm.overlay_prim.h, 360);
    call(w, "Dissolve", {I(500), I(1), I(0), I(0), I(0), I(70000), I(-1)});
    // 70000 - 65536 = 4464. The height -1 has all 16 low bits set and reads back as -1 in a signed
    // 16-bit field, so neither value is clamped to the screen.
    EXPECT_EQ(mm.overlay_prim.w, 4464);
    EXPECT_EQ(mm.overlay_prim.h, -1);

    // A scale below 1 divides by 1.
    w.scale_factor = 0.25;
    // The integer part of 0.25 is 0, so without the lower bound of 1 this call would divide by
    // zero.
    call(w, "Dissolve", {I(500), I(1)});
    EXPECT_EQ(mm.overlay_prim.w, 1280);
    EXPECT_EQ(mm.overlay_prim.h, 720);
}

// A dissolve starts for durations from 1 to 300000 ms given as an Int. A kind from 1 to 255 is a
// colour to fade out to, while 0, 256, a Float or no kind at all gives a fade-in.
TEST(DissolveSyscalls, KindsAndDurations) {
    struct Case {
        const char* what;
        SyscallArgs args;
        DissolveType type;
        uint32_t counter;  // starts so far
    };
    // One World serves all the cases, so their order matters. The refused calls come first, while
    // the type is still None and the counter 0; after that each row expects one start more than
    // the row before it. A new row that starts a dissolve shifts the counters of the rows below
    // it.
    World w;
    const std::vector<Case> cases = {
        {"duration 0 does nothing", {I(0), I(1)}, DissolveType::None, 0},
        {"duration 300001 does nothing", {I(300001), I(1)}, DissolveType::None, 0},
        {"a Float duration does nothing", {F(500.0f), I(1)}, DissolveType::None, 0},
        {"no arguments do nothing", {}, DissolveType::None, 0},
        {"colour 1 fades out", {I(300000), I(1)}, DissolveType::ColoredFadeOut, 1},
        {"colour 0 fades in", {I(1), I(0)}, DissolveType::ColoredFadeIn, 2},
        {"colour 256 fades in", {I(1), I(256)}, DissolveType::ColoredFadeIn, 3},
        {"a Float kind fades in", {I(1), F(1.0f)}, DissolveType::ColoredFadeIn, 4},
        {"a missing kind fades in", {I(1)}, DissolveType::ColoredFadeIn, 5},
    };
    for (const Case& c : cases) {
        call(w, "Dissolve", c.args);
        EXPECT_EQ(w.motion_manager.dissolve.type, c.type) << c.what;
        EXPECT_EQ(w.motion_manager.dissolve.start_counter, c.counter) << c.what;
    }
    // Colour 1 came from the single fade-out in the table. The later kinds 0 and 256 were read as
    // fade-ins and were not stored as colours.
    EXPECT_EQ(w.motion_manager.overlay_color_id, 1u) << "fade-ins keep the fade-out's colour";
}

// A World whose Vfs serves a 2 x 2 mask (rule/wipe.hzc), an RGBA image in its place and a broken file.
struct MaskWorld {
    // The pack is written before the Vfs is created over the folder. The checks are EXPECT and not
    // ASSERT because a fatal gtest assertion returns from its function with a void value, which a
    // constructor does not allow; the last line therefore tests the Vfs again before taking its
    // value.
    MaskWorld() {
        game = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary().release_value());
        tools::PackWriter rule;
        std::vector<uint8_t> values{0, 85, 170, 255};
        rule.add("wipe.hzc", tools::write_nvsg(NvsgImage::mask(2, 2, values)));
        std::vector<uint8_t> rgba{1, 2, 3, 4};
        rule.add("colour.hzc", tools::write_nvsg(NvsgImage::from_rgba(1, 1, rgba)));
        rule.add("broken.hzc", std::string_view("hzc1 not an image"));
        EXPECT_TRUE(game->write_pack("rule.bin", rule).ok());
        auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game->root()));
        EXPECT_TRUE(vfs.ok());
        if (vfs.ok()) world.vfs = vfs.release_value();
    }
    // Declared before the World so that it is destroyed after it: members go in reverse order, and
    // the folder object outlives the Vfs that reads from its root.
    std::unique_ptr<tools::GameFolder> game;
    World world;
};

// These calls go through call_syscall and not the call helper, because the tests need the Result
// itself: a failed load is an error value, which differs from the Nil of a refused argument. Each
// failure is checked against the state the last good call left.
TEST(DissolveSyscalls, MaskFadesReadTheirImageAndFailuresChangeNothing) {
    MaskWorld g;
    auto& mm = g.world.motion_manager;
    auto r = g.world.call_syscall("Dissolve", {I(400), S("rule/wipe.hzc"), T()});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r.value().is_nil());
    EXPECT_EQ(mm.dissolve.type, DissolveType::MaskFadeInOut);
    EXPECT_FLOAT_EQ(mm.dissolve.alpha, 1.0f);
    EXPECT_TRUE(mm.dissolve_mask.loaded);
    EXPECT_EQ(mm.dissolve_mask.width, 2);
    // The generation rises with each mask that is loaded, so it shows whether the image was
    // replaced even when size and path stay the same.
    const uint64_t generation = mm.dissolve_mask.generation;

    // The path comes as a constant-string Variant this time and is accepted like the first one.
    // The file is the same, yet the generation still goes up by one.
    ASSERT_TRUE(g.world.call_syscall("Dissolve", {I(400), Variant::from_const_string("rule/wipe.hzc", 0), I(1)}).ok());
    EXPECT_EQ(mm.dissolve.type, DissolveType::MaskFadeIn) << "only the True value selects the fade in and out";
    EXPECT_EQ(mm.dissolve.start_counter, 2u);
    EXPECT_EQ(mm.dissolve_mask.generation, generation + 1);

    // Three ways to fail: a file that does not exist, a valid image that is not a mask, and bytes
    // that do not decode. A failure after half the work was done would show up as a changed type,
    // counter or generation.
    for (const char* path : {"rule/none.hzc", "rule/colour.hzc", "rule/broken.hzc"}) {
        auto failed = g.world.call_syscall("Dissolve", {I(400), S(path)});
        EXPECT_TRUE(failed.is_error()) << path << ": the VM logs the error and the script sees Nil";
        EXPECT_EQ(mm.dissolve.type, DissolveType::MaskFadeIn) << path;
        EXPECT_EQ(mm.dissolve.start_counter, 2u) << path;
        EXPECT_EQ(mm.dissolve_mask.generation, generation + 1) << path;
    }
}

// ---- snow

SyscallArgs snow_args() {
    // In order: system, the two area sizes, graph, the two flake sizes, variants, minimum and
    // maximum depth, flake count, vertical speed, horizontal speed, depth speed and jitter. The
    // tests below address these by position, so changing the order or a value here changes what
    // they check.
    return {I(0), I(0), I(0), I(300), I(8), I(8), I(4), I(500), I(2000), I(200), I(60), I(10), I(0), I(5)};
}

TEST(SnowSyscalls, RequiredArgumentsDefaultsAndTheLogicalScreen) {
    World w;
    w.window_width = 800;
    w.window_height = 600;
    w.scale_factor = 2.0;
    auto& system = w.motion_manager.snow[0];
    // Set by hand so that the later check can see Snow switch it off; a system that had not been
    // running would pass without proving anything.
    system.running = true;

    call(w, "Snow", snow_args());
    // The whole struct is compared, so a field that is not set here has to keep its default value.
    SnowParams expected;
    // An area of 0 x 0 is stored as given. The flakes are nevertheless scattered over the logical
    // screen, which is 800 / 2 = 400 by 600 / 2 = 300.
    expected.area_w = 0;
    expected.area_h = 0;
    expected.graph_id = 300;
    expected.flake_w = 8;
    expected.flake_h = 8;
    expected.variants = 4;
    expected.period_min = 500;
    expected.period_max = 2000;
    // Not among the arguments passed: this is the middle depth Snow fills in when the optional one
    // is missing.
    expected.period_mid = 500;
    expected.flake_count = 200;
    expected.speed_y = 60;
    expected.speed_x = 10;
    expected.depth_speed = 0;
    expected.jitter = 5;
    expected.color = {255, 255, 255};
    EXPECT_EQ(system.params, expected);
    EXPECT_FALSE(system.running) << "Snow stops the system";
    // Scattered over the 400 x 300 logical screen, with a margin of half a flake (at most 8 px at depth 500).
    for (size_t i = 0; i < 200; ++i) {
        // The positions are random within bounds, so the loop checks ranges: x up to 400 + 8 and y
        // up to 300 + 8. It stops at 200 because that is the flake count passed.
        const auto& f = system.flakes[i];
        EXPECT_GE(f.depth, 500.0f);
        EXPECT_LE(f.depth, 2000.0f);
        EXPECT_GE(f.x, -8.0f);
        EXPECT_LE(f.x, 408.0f);
        EXPECT_GE(f.y, -8.0f);
        EXPECT_LE(f.y, 308.0f);
        EXPECT_LT(f.variant, 4);
    }
    call(w, "SnowStart", {I(0)});
    EXPECT_TRUE(system.running);
    call(w, "SnowStop", {I(0)});
    EXPECT_FALSE(system.running);
    // Systems 0 and 1 exist for the scripts. The indices 2 and -1 are ignored, and neither ends up
    // starting system 1.
    call(w, "SnowStart", {I(2)});
    call(w, "SnowStart", {I(-1)});
    EXPECT_FALSE(w.motion_manager.snow[1].running);
    call(w, "SnowStart", {I(1)});
    EXPECT_TRUE(w.motion_manager.snow[1].running);

    // The four optional arguments: colours 0..254 (else 255), middle depth 10..10000, third colour 0..255
    // (else the first colour).
    struct Optional {
        // In call order: first colour, second colour, middle depth, third colour. The depth stands
        // between the colours, so the third value is not a colour.
        std::vector<Variant> values;
        std::array<int32_t, 3> color;
        int32_t mid;
    };
    // In the second row every value is just out of range: 255 and -1 become 255, depth 9 becomes
    // 500, and 256 takes the first colour, itself 255 by then. The third row has the accepted
    // limits and a Nil that copies the first colour 0. In the last row 255 is valid as a third
    // colour, which shows in its differing from the first colour, 40.
    const std::vector<Optional> optionals = {
        {{I(10), I(20), I(700), I(30)}, {10, 20, 30}, 700},
        {{I(255), I(-1), I(9), I(256)}, {255, 255, 255}, 500},
        {{I(0), I(254), I(10000), N()}, {0, 254, 0}, 10000},
        {{I(40), F(1.0f), I(10001), I(255)}, {40, 255, 255}, 500},
    };
    for (const Optional& o : optionals) {
        SyscallArgs args = snow_args();
        // The optional values take positions 14 to 17, directly behind the 14 required ones.
        args.insert(args.end(), o.values.begin(), o.values.end());
        call(w, "Snow", args);
        EXPECT_EQ(system.params.color, o.color);
        EXPECT_EQ(system.params.period_mid, o.mid);
    }
}

// A single bad argument has to reject the whole call. Each case replaces one value in an otherwise
// valid list, so a failure points to the range of that one position.
TEST(SnowSyscalls, AnyRequiredArgumentOutOfRangeDoesNothing) {
    struct Bad {
        size_t index;
        Variant value;
    };
    // Most values lie one step outside a limit, such as 4097 for an area of at most 4096. The pair
    // {8, 499} is within the depth range but below the minimum depth of 500, so it tests the order
    // of the two. The last two entries have the wrong type: a Float graph is refused even though
    // 300 would be valid.
    const std::vector<Bad> bad = {
        {0, I(2)},      {1, I(4097)},   {2, I(-1)},     {3, I(4096)},   {4, I(1)},      {5, I(65)},
        {6, I(0)},      {6, I(17)},     {7, I(9)},      {8, I(10001)},  {8, I(499)},    {9, I(0)},
        {9, I(1025)},   {10, I(4097)},  {11, I(-4097)}, {12, I(5000)},  {13, I(-1)},    {13, I(1025)},
        {3, F(300.0f)}, {9, N()},
    };
    World w;
    w.window_width = 640;
    w.window_height = 480;
    // A copy, taken before any call. Comparing all fields also catches a call that stores some
    // arguments before it finds the bad one.
    const SnowParams before = w.motion_manager.snow[0].params;
    for (const Bad& b : bad) {
        SyscallArgs args = snow_args();
        args[b.index] = b.value;
        call(w, "Snow", args);
        EXPECT_EQ(w.motion_manager.snow[0].params, before) << "argument " << b.index;
    }
    SyscallArgs short_form = snow_args();
    short_form.pop_back();
    call(w, "Snow", short_form);
    EXPECT_EQ(w.motion_manager.snow[0].params, before) << "13 arguments are too few";

    // The extremes of every range are accepted.
    call(w, "Snow", {I(1), I(4096), I(4096), I(4095), I(64), I(2), I(16), I(10), I(10), I(1024), I(-4096),
                     I(4096), I(-4096), I(1024)});
    // The call used system 1, which no earlier call here set up, so these values must come from
    // it. Its minimum and maximum depth are both 10, so equal depths are accepted.
    EXPECT_EQ(w.motion_manager.snow[1].params.flake_count, 1024);
    EXPECT_EQ(w.motion_manager.snow[1].params.speed_y, -4096);
}

// ---- sprite animation

TEST(MotionAnimSyscalls, StartStepTestAndStop) {
    // The arguments are prim, sprt, duration and mode. Modes 0, 1 and 2 start an animation with
    // this as its first step; any other mode used here, 5 or Nil, adds a step to the one the prim
    // already has.
    World w;
    auto& anims = w.motion_manager.anims;
    call(w, "MotionAnim", {I(10), I(20), I(100), I(5)});
    EXPECT_TRUE(anims.empty()) << "a step for a prim without animation does nothing";

    call(w, "MotionAnim", {I(10), I(20), I(100), I(2)});
    call(w, "MotionAnim", {I(10), I(21), I(100), N()});
    ASSERT_EQ(anims.size(), 1u);
    EXPECT_EQ(anims[0].mode, AnimMode::Once);
    // A step holds the duration first and the sprt second, the reverse of the argument order.
    EXPECT_EQ(anims[0].steps, (std::vector<AnimStep>{{100, 20}, {100, 21}}));
    EXPECT_TRUE(call(w, "MotionAnimTest", {I(10)}).is_true());
    EXPECT_TRUE(call(w, "MotionAnimTest", {I(11)}).is_nil());

    // Out of range: nothing is started or added.
    for (const SyscallArgs& bad : std::vector<SyscallArgs>{{I(0), I(20), I(100), I(0)},
                                                           {I(4096), I(20), I(100), I(0)},
                                                           {I(10), I(0), I(100), N()},
                                                           {I(10), I(4096), I(100), N()},
                                                           {I(10), I(22), I(0), N()},
                                                           {I(10), I(22), I(300001), N()},
                                                           {I(10), I(22), F(100.0f), N()}}) {
        // The rows go just past both ends of each range: prim and sprt run from 1 to 4095, the
        // duration from 1 to 300000 ms and must be an Int. The rows with Nil as mode aim at prim
        // 10, which has an animation, so a step that slipped through would be counted below.
        call(w, "MotionAnim", bad);
    }
    ASSERT_EQ(anims.size(), 1u);
    EXPECT_EQ(anims[0].steps.size(), 2u);

    // Modes 0 and 1 loop and replace the prim's animation.
    call(w, "MotionAnim", {I(10), I(30), I(300000), I(1)});
    // The size stays 1 and the two old steps are gone, so a new start for the same prim takes the
    // place of the old animation and does not run beside it.
    ASSERT_EQ(anims.size(), 1u);
    EXPECT_EQ(anims[0].mode, AnimMode::Loop);
    EXPECT_EQ(anims[0].steps, (std::vector<AnimStep>{{300000, 30}}));
    call(w, "MotionAnim", {I(11), I(31), I(50), I(0)});
    EXPECT_EQ(anims.size(), 2u);

    call(w, "MotionAnimStop", {I(10)});
    EXPECT_TRUE(call(w, "MotionAnimTest", {I(10)}).is_nil());
    EXPECT_TRUE(call(w, "MotionAnimTest", {I(11)}).is_true());
    // Neither prim 0 nor a missing prim means "stop all": the animation of prim 11 is still there
    // afterwards.
    call(w, "MotionAnimStop", {I(0)});
    call(w, "MotionAnimStop", {});
    EXPECT_EQ(anims.size(), 1u);
}

TEST(MotionAnimSyscalls, StepsBeyondTheLimitAreDroppedWithAWarning) {
    World w;
    call(w, "MotionAnim", {I(10), I(20), I(100), I(0)});
    // The reference stays usable because the calls below add steps to this animation and start no
    // other one, which could move the entry.
    auto& anim = w.motion_manager.anims.at(0);
    // Filled directly to 65535 steps, one below the limit, which spares tens of thousands of
    // calls.
    anim.steps.resize(resources::motion_manager::kMaxAnimSteps - 1, AnimStep{100, 20});
    ScopedLogCapture cap;
    call(w, "MotionAnim", {I(10), I(21), I(100)});  // the short form adds a step
    EXPECT_EQ(anim.steps.size(), resources::motion_manager::kMaxAnimSteps);
    EXPECT_EQ(anim.steps.back(), (AnimStep{100, 21}));
    // Reaching the limit exactly gives no warning; the next call is the first one to be dropped.
    EXPECT_EQ(cap->count_containing("steps"), 0u);
    call(w, "MotionAnim", {I(10), I(22), I(100)});
    EXPECT_EQ(anim.steps.size(), resources::motion_manager::kMaxAnimSteps);
    EXPECT_TRUE(cap->contains(LogLevel::Warn, kEffectLogTarget,
                              "motion_anim: prim 10 already has 65536 steps; step (sprt 22, 100 ms) dropped"));
}

// Two steps of 100 ms make 200 ms in all. The frames end at 60, 120 and 220 ms: inside the first
// step, 20 ms into the second, and past the end. The frame length does not divide the step length,
// so the time left over has to carry into the next step.
TEST(MotionAnimSyscalls, AOnceAnimationPlaysThroughTheSceneUpdate) {
    World w;
    Frames frames;
    call(w, "MotionAnim", {I(10), I(20), I(100), I(2)});
    call(w, "MotionAnim", {I(10), I(21), I(100), N()});
    frames.run(w, 60);
    EXPECT_EQ(w.motion_manager.prims.get(10).sprt, 20);
    frames.run(w, 60);
    EXPECT_EQ(w.motion_manager.prims.get(10).sprt, 21);
    frames.run(w, 100);
    EXPECT_EQ(w.motion_manager.prims.get(10).sprt, 21) << "a finished Once animation keeps its last sprt";
    EXPECT_TRUE(call(w, "MotionAnimTest", {I(10)}).is_nil());
}

// ---- lip sync

TEST(LipSyscalls, SetUpSyncAndClear) {
    World w;
    auto& lips = w.motion_manager.lips;
    auto& prim = w.motion_manager.prims.get_mut(7);
    // A graph that is in none of the lip frames, so the checks can tell an untouched prim from one
    // showing a frame.
    prim.graph_id = 55;

    // The arguments are prim, channel, then graph and duration of frame A and of frame B. This
    // sets the entry up but does not start it; LipSync does that.
    call(w, "LipAnim", {I(7), I(1), I(100), I(80), I(101), I(80)});
    EXPECT_EQ(lips[0].prim_id, 7);
    EXPECT_EQ(lips[0].channel, 1);
    EXPECT_EQ(lips[0].state, resources::motion_manager::kLipSetUp);
    // The four frames are A, B, third, B. With no third frame given, A fills its place and the
    // sequence becomes A, B, A, B.
    EXPECT_EQ(lips[0].frames, (std::array<LipFrame, 4>{{{100, 80}, {101, 80}, {100, 80}, {101, 80}}}));

    call(w, "LipSync", {I(7), N()});
    EXPECT_EQ(w.motion_manager.prims.get(7).graph_id, 55) << "stopping an entry that only is set up keeps the graph";
    // An Int 0 is not Nil and therefore starts the entry, while Nil and a missing argument both
    // stop it.
    call(w, "LipSync", {I(7), I(0)});
    EXPECT_EQ(lips[0].state, resources::motion_manager::kLipRunning);
    call(w, "LipSync", {I(7)});
    EXPECT_EQ(lips[0].state, resources::motion_manager::kLipSetUp);
    EXPECT_EQ(w.motion_manager.prims.get(7).graph_id, 100) << "stopping shows frame A";

    // The third frame when it is valid, else A again.
    call(w, "LipAnim", {I(7), I(0), I(100), I(80), I(101), I(80), I(102), I(40)});
    EXPECT_EQ(lips[0].frames[2], (LipFrame{102, 40}));
    EXPECT_EQ(lips[0].channel, 0);
    // The third graph is valid but its duration 0 is not, so the pair is dropped as a whole and A
    // is used. The rest of the call still takes effect, as the new channel 3 shows.
    call(w, "LipAnim", {I(7), I(3), I(100), I(80), I(101), I(80), I(102), I(0)});
    EXPECT_EQ(lips[0].frames[2], (LipFrame{100, 80}));
    EXPECT_EQ(lips[0].channel, 3);

    // Any required argument out of range: nothing changes.
    const auto before = lips;
    // Channel 4 is one past the highest, graphs 0 and 4096 lie on either side of 1 to 4095, and
    // 300001 ms is one too long. The Float channel is refused and must not be taken for the Nil
    // channel, which clears the entry further down.
    for (const SyscallArgs& bad : std::vector<SyscallArgs>{{I(7), I(4), I(100), I(80), I(101), I(80)},
                                                           {I(7), I(1), I(0), I(80), I(101), I(80)},
                                                           {I(7), I(1), I(100), I(300001), I(101), I(80)},
                                                           {I(7), I(1), I(100), I(80), I(4096), I(80)},
                                                           {I(7), I(1), I(100), I(80), I(101)},
                                                           {I(0), I(1), I(100), I(80), I(101), I(80)},
                                                           {I(7), F(1.0f), I(100), I(80), I(101), I(80)}}) {
        call(w, "LipAnim", bad);
    }
    EXPECT_EQ(lips, before);

    call(w, "LipAnim", {I(7), N()});
    // A cleared entry has prim -1, which matches no prim, and is free to be taken again.
    EXPECT_EQ(lips[0].prim_id, -1);
    EXPECT_EQ(lips[0].state, resources::motion_manager::kLipFree);
}

TEST(LipSyscalls, AFifthPrimIsDroppedWithAWarning) {
    World w;
    // Fills the entries in order, so prim 1 takes entry 0 and prim 4 takes entry 3. The check on
    // lips[1] below relies on this for prim 2.
    for (int32_t prim = 1; prim <= 4; ++prim) call(w, "LipAnim", {I(prim), I(0), I(100), I(80), I(101), I(80)});
    const auto before = w.motion_manager.lips;
    ScopedLogCapture cap;
    EXPECT_TRUE(call(w, "LipAnim", {I(5), I(0), I(100), I(80), I(101), I(80)}).is_nil());
    EXPECT_EQ(w.motion_manager.lips, before);
    EXPECT_TRUE(
        cap->contains(LogLevel::Warn, kEffectLogTarget, "lip_anim: all 4 lip entries are in use; prim 5 not set up"));
    // The prim's own entry has to be looked for before a free one; otherwise this call would be
    // dropped too, because the table is still full.
    call(w, "LipAnim", {I(2), I(3), I(100), I(80), I(101), I(80)});  // a prim already held is set up again
    EXPECT_EQ(w.motion_manager.lips[1].channel, 3);
    // Still the one warning from prim 5, so setting up prim 2 again logged nothing of the kind.
    EXPECT_EQ(cap->count_containing("lip entries are in use"), 1u);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

// Motion syscalls run from assembled scripts against a real World: every call gets its own import
// entry, so the argument count the script declares is the count the handler sees (short forms), and
// the scene update advances what the script started.
#include "engine/subsystem/components/syscalls/motion.h"

#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using resources::Prim;
using resources::motion_manager::AlphaMotionType;
using resources::motion_manager::MotionType;
using resources::motion_manager::V3dPoint;
using script::Variant;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;
using Arg = tools::ScriptBuilder::Arg;

// Most tests drive this prim. It can't be 0, because the motion syscalls reject the root as a
// target.
constexpr int16_t kPrim = 5;
// Room for the return values: call i stores into global i, so one script can hold at most this
// many calls. The longest script here has 514.
constexpr uint16_t kResultGlobals = 1024;

// One syscall of a test script. The length of args becomes the declared argument count, so {kPrim}
// and {kPrim, nullptr} are different calls: the first leaves the value out, the second passes nil.
struct Call {
    std::string name;
    std::vector<Arg> args;
};

// Runs the calls in order from one script thread in one VM slice; result i is call i's return value.
std::vector<Variant> run(World& world, const std::vector<Call>& calls) {
    ScriptBuilder b;
    b.globals(0, kResultGlobals).entry("main");
    b.func("main");
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        // The declared count is stored in a uint8_t, so a call can't carry more than 255
        // arguments.
        uint16_t id = b.add_import(c.name, static_cast<uint8_t>(c.args.size()));
        for (const Arg& a : c.args) b.push(a);
        // The return value is saved straight after its own call, before the next syscall can
        // replace it.
        b.syscall(id).push_return().pop_global(static_cast<int16_t>(i));
    }
    // The script must not run off the end of main, so it loops on ThreadNext once all calls are
    // made. The single step below then covers every call.
    b.label("idle");
    b.syscall("ThreadNext").jmp("idle");

    auto parser = script::Parser::create(b.build(), utils::Nls::ShiftJIS);
    EXPECT_TRUE(parser.ok());
    // EXPECT_TRUE records a failure but doesn't leave the function, so this return keeps
    // parser.value() from being used without a parser. Callers that index the result need to know
    // it can be empty.
    if (!parser.ok()) return {};
    // Script globals are reached through lock_globals(), not through the World, so they are set up
    // for each script before it runs. The World carries its motions and prims from one run to the
    // next.
    script::lock_globals()->init(0, kResultGlobals);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.value().entry_point());
    // This step runs the script without advancing motions; time passes for them only in frame().
    // That is why a test can query a motion between two frames and still expect exact positions.
    EXPECT_TRUE(vm_runner::step(threads, world, parser.value(), 16).ok());
    std::vector<Variant> results;
    for (size_t i = 0; i < calls.size(); ++i) results.push_back(script::lock_globals()->get(static_cast<int16_t>(i)));
    return results;
}

// Falls back to a default Variant when the script could not be built, so a caller never indexes an
// empty list; run has already recorded the failure by then.
Variant run1(World& world, std::string name, std::vector<Arg> args) {
    auto r = run(world, {Call{std::move(name), std::move(args)}});
    return r.empty() ? Variant() : r[0];
}

// One scene update with a frame of `ms` milliseconds.
void frame(World& world, uint64_t ms) {
    // The clock holds whole seconds and the remaining nanoseconds apart: 999 ms becomes 0 s and
    // 999,000,000 ns, and 1250 ms would become 1 s and 250,000,000 ns.
    world.frame_clock.last_frame_secs = ms / 1000;
    world.frame_clock.last_frame_nanos = static_cast<uint32_t>(ms % 1000) * 1'000'000;
    // A new scene for each frame is enough, because the progress of a motion is kept in the
    // World's motion manager and not in the scene.
    TasmoScene scene;
    scene.update_after_vm(world);
}

// Returns a reference into the World, so what it shows changes with later frames. A test that
// compares before and after has to take a copy.
const Prim& prim(const World& w, int16_t id = kPrim) { return w.motion_manager.prims.get(id); }

// Prim 5 under the root at (10, 20), alpha 100, angle 30, z 400, scale 1500 x 700.
void place(World& w) {
    // The prim is linked under the root and then given a different value in each field, so a
    // motion that takes its source from the wrong field shows up in the tests.
    auto& prims = w.motion_manager.prims;
    prims.add_child(0, kPrim);
    Prim& p = prims.get_mut(kPrim);
    p.x = 10;
    p.y = 20;
    p.alpha = 100;
    p.angle = 30;
    p.z = 400;
    p.factor = {1500, 700};
}

bool is_true(const Variant& v) { return v.is_true(); }

// Counts over the five prim motion tables. The camera motion is not included; tests ask
// v3d.running() or V3DMotionTest for that.
size_t live_motions(const World& w) {
    const auto& mm = w.motion_manager;
    return mm.alpha_motions.running_count() + mm.move_motions.running_count() + mm.rotation_motions.running_count() +
           mm.scale_motions.running_count() + mm.z_motions.running_count();
}

TEST(MotionSyscalls, MoveFromWhereThePrimIsToTheTarget) {
    World w;
    place(w);
    // The arguments are prim, source x and y, target x and y, duration, easing type and reverse
    // flag. The nil source is filled from the prim, here (10, 20).
    auto r = run(w, {{"MotionMove", {kPrim, nullptr, nullptr, 100, 200, 500, 1, nullptr}},
                     {"MotionMoveTest", {kPrim}},
                     {"MotionMoveTest", {6}}});
    // A start call answers nil when it works and also when it is rejected, so the result alone
    // proves nothing. The records and the Test syscalls show whether a motion began.
    EXPECT_TRUE(r[0].is_nil());
    EXPECT_TRUE(r[1].is_true());
    EXPECT_TRUE(r[2].is_nil());
    const auto& rec = w.motion_manager.move_motions.records[0];
    EXPECT_EQ(rec.src_x, 10);
    EXPECT_EQ(rec.src_y, 20);
    EXPECT_EQ(rec.dst_x, 100);
    EXPECT_EQ(rec.dst_y, 200);
    EXPECT_EQ(rec.duration, 500);
    EXPECT_EQ(rec.type, MotionType::Linear);
    EXPECT_FALSE(rec.reverse);

    frame(w, 250);
    // Half of the 500 ms has passed: 10 + 90 / 2 = 55 and 20 + 180 / 2 = 110.
    EXPECT_EQ(prim(w).x, 55);
    EXPECT_EQ(prim(w).y, 110);
    EXPECT_TRUE(is_true(run1(w, "MotionMoveTest", {kPrim})));
    frame(w, 250);
    EXPECT_EQ(prim(w).x, 100);
    EXPECT_EQ(prim(w).y, 200);
    EXPECT_TRUE(run1(w, "MotionMoveTest", {kPrim}).is_nil()) << "a motion that has just finished is over";
}

TEST(MotionSyscalls, SixteenBitArgumentsKeepTheirLowBits) {
    struct Case {
        int32_t dst;
        int32_t expected;
    };
    // Targets are cut to 16 bits and read as signed: 70000 - 65536 = 4464, -70000 + 65536 = -4464,
    // 32768 becomes -32768 and 65535 becomes -1. They are neither clamped nor rejected.
    for (const Case& c : {Case{70000, 4464}, Case{-70000, -4464}, Case{-1, -1}, Case{32768, -32768}, Case{65535, -1}}) {
        World w;
        place(w);
        run(w, {{"MotionMove", {kPrim, 0, 0, c.dst, c.dst, 100, 1}},
                {"MotionMoveR", {kPrim, 0, c.dst, 100, 1}},
                {"MotionMoveZ", {kPrim, 0, c.dst, 100, 1}}});
        // The frame is as long as the motions, so each field lands exactly on its converted target
        // with no easing or rounding in the way.
        frame(w, 100);
        EXPECT_EQ(prim(w).x, c.expected) << c.dst;
        EXPECT_EQ(prim(w).y, c.expected) << c.dst;
        EXPECT_EQ(prim(w).angle, c.expected) << c.dst;
        EXPECT_EQ(prim(w).z, c.expected) << c.dst;
    }
}

TEST(MotionSyscalls, LeftOutOrNonIntValuesComeFromThePrim) {
    World w;
    place(w);
    // Alpha and scale values outside their ranges also take the prim's value; the rest keep low bits.
    run(w, {{"MotionAlpha", {kPrim, 256, -1, 1000}},
            {"MotionMove", {kPrim, 1.5f, "7", nullptr, Arg::true_(), 1000, 1}},
            {"MotionMoveR", {kPrim, nullptr, 900, 1000, 1}},
            {"MotionMoveZ", {kPrim, 1000, nullptr, 1000, 1}},
            {"MotionMoveS2", {kPrim, 50, 10001, 99, 10000, 1000, 1}}});
    const auto& mm = w.motion_manager;
    const auto& alpha = mm.alpha_motions.records[0];
    // 256 is above the alpha range and -1 is below it, so both ends become the prim's 100. The
    // call still starts a motion, from 100 to 100.
    EXPECT_EQ(alpha.src, 100);
    EXPECT_EQ(alpha.dst, 100);
    EXPECT_EQ(alpha.type, AlphaMotionType::Linear);
    // A float, a string, nil and true stand in for the four coordinates. None is an Int, and none
    // is converted: "7" gives the prim's y of 20, not 7.
    const auto& move = mm.move_motions.records[0];
    EXPECT_EQ((std::vector<int32_t>{move.src_x, move.src_y, move.dst_x, move.dst_y}),
              (std::vector<int32_t>{10, 20, 10, 20}));
    // Each end is filled on its own: the nil source becomes the prim's angle 30 while the given
    // target 900 is kept.
    const auto& rot = mm.rotation_motions.records[0];
    EXPECT_EQ(rot.src, 30);
    EXPECT_EQ(rot.dst, 900);
    const auto& z = mm.z_motions.records[0];
    EXPECT_EQ(z.src_z, 1000);
    EXPECT_EQ(z.dst_z, 400);
    // Argument order: src x, dst x, src y, dst y.
    const auto& scale = mm.scale_motions.records[0];
    // The accepted scale range is 100 to 10000 inclusive. 50 and 99 fall below it and 10001 above,
    // so those take the prim's scale for their own axis; 10000 is kept.
    EXPECT_EQ(scale.src_x, 1500) << "src x 50 is below 100: the prim's horizontal scale";
    EXPECT_EQ(scale.dst_x, 1500);
    EXPECT_EQ(scale.src_y, 700);
    EXPECT_EQ(scale.dst_y, 10000);
    // Unusable source and target values never cancel a start, so all five motions are running.
    // Only a bad prim id, duration or easing type does that.
    EXPECT_EQ(live_motions(w), 5u);
}

TEST(MotionSyscalls, ScaleArgumentsAreHorizontalPairFirst) {
    World w;
    place(w);
    run(w, {{"MotionMoveS2", {kPrim, 100, 200, 300, 400, 1000, 1}}});
    frame(w, 500);
    // Halfway, x goes from 100 to 200 and y from 300 to 400, giving (150, 350). Read as two
    // points, source then target, the same arguments would give (200, 300).
    EXPECT_EQ(prim(w).factor, (resources::PrimPair{150, 350}));
    frame(w, 500);
    EXPECT_EQ(prim(w).factor, (resources::PrimPair{200, 400}));
}

TEST(MotionSyscalls, BadPrimDurationOrTypeStartsNothing) {
    // (name, argument list); every list below fails one check.
    const std::vector<Call> rejected = {
        // prim ids
        {"MotionAlpha", {0, 0, 255, 1000}},
        {"MotionAlpha", {4096, 0, 255, 1000}},
        {"MotionAlpha", {-1, 0, 255, 1000}},
        {"MotionAlpha", {5.0f, 0, 255, 1000}},
        {"MotionMove", {nullptr, 0, 0, 9, 9, 1000, 1}},
        {"MotionMoveR", {"5", 0, 9, 1000, 1}},
        {"MotionMoveZ", {0, 0, 9, 1000, 1}},
        {"MotionMoveS2", {4096, 100, 200, 100, 200, 1000, 1}},
        // durations
        {"MotionAlpha", {kPrim, 0, 255, 0}},
        {"MotionAlpha", {kPrim, 0, 255, 300001}},
        {"MotionAlpha", {kPrim, 0, 255, -1000}},
        {"MotionAlpha", {kPrim, 0, 255, 1000.0f}},
        {"MotionAlpha", {kPrim, 0, 255}},
        {"MotionMove", {kPrim, 0, 0, 9, 9, 0, 1}},
        {"MotionMoveR", {kPrim, 0, 9, 300001, 1}},
        {"MotionMoveZ", {kPrim, 0, 9, nullptr, 1}},
        {"MotionMoveS2", {kPrim, 100, 200, 100, 200}},
        // easing types (alpha has none to check)
        {"MotionMove", {kPrim, 0, 0, 9, 9, 1000, 0}},
        {"MotionMove", {kPrim, 0, 0, 9, 9, 1000, 6}},
        {"MotionMove", {kPrim, 0, 0, 9, 9, 1000}},
        {"MotionMoveR", {kPrim, 0, 9, 1000, 1.0f}},
        {"MotionMoveZ", {kPrim, 0, 9, 1000, -1}},
        {"MotionMoveS2", {kPrim, 100, 200, 100, 200, 1000, nullptr}},
        {"MotionMove", {kPrim}},
        {"MotionMove", {}},
    };
    // Each call gets its own World, so a motion started by one wrong acceptance can't hide or
    // cause a failure in the next.
    for (const Call& c : rejected) {
        World w;
        place(w);
        // This has to be a copy, since prim() returns a reference that would compare equal to
        // itself after the call.
        const Prim before = prim(w);
        Variant r = run1(w, c.name, c.args);
        EXPECT_TRUE(r.is_nil()) << c.name << " with " << c.args.size() << " arguments";
        EXPECT_EQ(live_motions(w), 0u) << c.name << " with " << c.args.size() << " arguments";
        EXPECT_EQ(prim(w), before) << c.name;
    }
    // The limits themselves are accepted.
    World w;
    place(w);
    // Durations run from 1 to 300000 and easing types up to 5. The list above fails just outside,
    // with 0 and 300001, and with types 0 and 6.
    run(w, {{"MotionMove", {kPrim, 0, 0, 9, 9, 1, 5}},
            {"MotionMoveR", {kPrim, 0, 9, 300000, 1}},
            {"MotionAlpha", {kPrim, 0, 9, 300000}}});
    EXPECT_EQ(live_motions(w), 3u);
}

TEST(MotionSyscalls, AlphaTypeOneIsImmediateAnythingElseLinear) {
    struct Case {
        Arg type;
        AlphaMotionType expected;
    };
    // Only the Int 1 selects Immediate; the float 1.0 does not. The low byte of -255 is also 1, so
    // that case shows the whole value is compared and not just its low bits.
    const Case cases[] = {{1, AlphaMotionType::Immediate}, {2, AlphaMotionType::Linear},
                          {0, AlphaMotionType::Linear},    {nullptr, AlphaMotionType::Linear},
                          {1.0f, AlphaMotionType::Linear}, {-255, AlphaMotionType::Linear}};
    for (const Case& c : cases) {
        World w;
        place(w);
        // Only the stored record is examined here, so the motion goes on prim 1, which place()
        // never touches.
        run(w, {{"MotionAlpha", {1, 0, 255, 1000, c.type, nullptr}}});
        EXPECT_EQ(w.motion_manager.alpha_motions.records[0].type, c.expected);
    }

    World w;
    place(w);
    run(w, {{"MotionAlpha", {kPrim, 0, 255, 1000, 1}}});
    frame(w, 999);
    EXPECT_EQ(prim(w).alpha, 0) << "Immediate holds the source to the last frame";
    frame(w, 1);
    EXPECT_EQ(prim(w).alpha, 255);
    run(w, {{"MotionAlpha", {kPrim, 0, 255, 1000, 2}}});
    frame(w, 500);
    // Half of 255 is 127.5, and alpha drops the fraction.
    EXPECT_EQ(prim(w).alpha, 127);
}

TEST(MotionSyscalls, ReverseIsAnyValueButNil) {
    struct Case {
        Arg flag;
        bool reverse;
    };
    // What counts is whether the flag is nil, not whether it is true in the usual sense, so even
    // the Int 0 turns reverse on. A script that wants no reverse has to pass nil or leave the
    // argument out.
    for (const Case& c : {Case{0, true}, Case{Arg::true_(), true}, Case{"", true}, Case{nullptr, false}}) {
        World w;
        place(w);
        // The flag follows the easing type in every one of these calls, but its position differs:
        // eighth for MotionMove and MotionMoveS2, sixth for the others, V3DMotion included.
        run(w, {{"MotionMove", {kPrim, 0, 0, 100, 100, 1000, 1, c.flag}},
                {"MotionAlpha", {kPrim, 0, 200, 1000, 2, c.flag}},
                {"MotionMoveR", {kPrim, 0, 100, 1000, 1, c.flag}},
                {"MotionMoveZ", {kPrim, 0, 100, 1000, 1, c.flag}},
                {"MotionMoveS2", {kPrim, 1000, 2000, 1000, 2000, 1000, 1, c.flag}},
                {"V3DMotion", {100, 0, 0, 1000, 1, c.flag}}});
        const auto& mm = w.motion_manager;
        EXPECT_EQ(mm.move_motions.records[0].reverse, c.reverse);
        EXPECT_EQ(mm.alpha_motions.records[0].reverse, c.reverse);
        EXPECT_EQ(mm.rotation_motions.records[0].reverse, c.reverse);
        EXPECT_EQ(mm.z_motions.records[0].reverse, c.reverse);
        EXPECT_EQ(mm.scale_motions.records[0].reverse, c.reverse);
        EXPECT_EQ(mm.v3d.reverse, c.reverse);
    }
}

TEST(MotionSyscalls, StopLeavesThePrimWhereItIsAndTestFollows) {
    World w;
    place(w);
    run(w, {{"MotionAlpha", {kPrim, 0, 200, 1000}},
            {"MotionMove", {kPrim, 0, 0, 100, 100, 1000, 1}},
            {"MotionMoveR", {kPrim, 0, 1000, 1000, 1}},
            {"MotionMoveZ", {kPrim, 0, 1000, 1000, 1}},
            {"MotionMoveS2", {kPrim, 1000, 2000, 1000, 2000, 1000, 1}}});
    // A quarter of the way through: alpha 50 of 200, x and y 25 of 100, angle and z 250 of 1000,
    // scale 1250 between 1000 and 2000. These are the values the stops must leave behind.
    frame(w, 250);
    // The first five entries ask about running motions. The last three have no id, the root's id
    // and an id past the range, and must answer nil; the two loops below split the list at index
    // 5.
    const std::vector<Call> tests = {{"MotionAlphaTest", {kPrim}},  {"MotionMoveTest", {kPrim}},
                                     {"MotionMoveRTest", {kPrim}},  {"MotionMoveZTest", {kPrim}},
                                     {"MotionMoveS2Test", {kPrim}}, {"MotionMoveS2Test", {}},
                                     {"MotionAlphaTest", {0}},      {"MotionMoveTest", {4096}}};
    auto before = run(w, tests);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(before[i].is_true()) << tests[i].name;
    for (size_t i = 5; i < tests.size(); ++i) EXPECT_TRUE(before[i].is_nil()) << tests[i].name;

    // Stops with bad ids change nothing; then the real stops.
    auto stops = run(w, {{"MotionAlphaStop", {0}},
                         {"MotionMoveStop", {4096}},
                         {"MotionMoveRStop", {}},
                         {"MotionMoveZStop", {-5}},
                         {"MotionMoveS2Stop", {5.0f}}});
    for (const Variant& v : stops) EXPECT_TRUE(v.is_nil());
    // A stop without a usable id doesn't act as a stop for everything: all five motions are still
    // running.
    EXPECT_EQ(live_motions(w), 5u);
    stops = run(w, {{"MotionAlphaStop", {kPrim}},
                    {"MotionMoveStop", {kPrim}},
                    {"MotionMoveRStop", {kPrim}},
                    {"MotionMoveZStop", {kPrim}},
                    {"MotionMoveS2Stop", {kPrim}}});
    for (const Variant& v : stops) EXPECT_TRUE(v.is_nil());
    EXPECT_EQ(live_motions(w), 0u);
    for (const Variant& v : run(w, tests)) EXPECT_TRUE(v.is_nil());

    // Had any motion survived, these 500 ms would have carried it on, x to 75 for example. The
    // fields still hold what they had at 250 ms.
    frame(w, 500);
    const Prim& p = prim(w);
    EXPECT_EQ(p.alpha, 50);
    EXPECT_EQ(p.x, 25);
    EXPECT_EQ(p.y, 25);
    EXPECT_EQ(p.angle, 250);
    EXPECT_EQ(p.z, 250);
    EXPECT_EQ(p.factor, (resources::PrimPair{1250, 1250}));
}

TEST(MotionSyscalls, ASecondStartReplacesTheFirstInTheSameSlot) {
    World w;
    place(w);
    // The motion on prim 6 takes the second slot, so the checks below can tell a reused first slot
    // from a newly added record.
    run(w, {{"MotionMove", {kPrim, 0, 0, 100, 100, 1000, 1}}, {"MotionMove", {6, 0, 0, 100, 100, 1000, 1}}});
    frame(w, 500);
    run(w, {{"MotionMove", {kPrim, nullptr, nullptr, 0, 0, 100, 1}}});
    const auto& mm = w.motion_manager;
    // Still two, not three: the old motion of prim 5 gave up its slot before the new one was
    // placed. Two motions on one prim would fight over the same fields.
    EXPECT_EQ(mm.move_motions.running_count(), 2u);
    EXPECT_EQ(mm.move_motions.records[0].prim_id, kPrim);
    EXPECT_EQ(mm.move_motions.records[0].src_x, 50) << "starts from the prim's field when the call is made";
    frame(w, 100);
    EXPECT_EQ(prim(w).x, 0);
}

TEST(MotionSyscalls, AllAlphaSlotsInUseFailsTheCallAndTheScriptGoesOn) {
    World w;
    std::vector<Call> calls;
    // The alpha table holds 256 motions, so the last of these 257 starts finds no slot. Ids begin
    // at 1, so the call for prim n has result n - 1.
    for (int id = 1; id <= 257; ++id) calls.push_back({"MotionAlpha", {id, 0, 255, 1000}});
    calls.push_back({"MotionAlphaTest", {257}});
    calls.push_back({"MotionAlphaTest", {256}});
    ScopedLogCapture cap;
    auto r = run(w, calls);
    ASSERT_EQ(r.size(), 259u);
    EXPECT_TRUE(r[256].is_nil());
    EXPECT_TRUE(r[257].is_nil()) << "prim 257 got no motion";
    EXPECT_TRUE(r[258].is_true()) << "the script went on after the failed call";
    EXPECT_EQ(w.motion_manager.alpha_motions.running_count(), 256u);
    EXPECT_EQ(cap->count(LogLevel::Error, "lumo::script::context", "syscall error: Failed to allocate new motion"),
              1u);

    // A prim that already has a motion gets its slot back first, so the replacement starts.
    run(w, {{"MotionAlpha", {3, 255, 0, 500}}});
    // The table is full, yet the start for prim 3 works because its old motion is released before
    // a slot is looked for. Searching first would fail here and log a second error.
    EXPECT_EQ(w.motion_manager.alpha_motions.running_count(), 256u);
    EXPECT_EQ(cap->count_containing("Failed to allocate new motion"), 1u);
}

TEST(MotionSyscalls, AllMoveSlotsInUseStartsNothingSilently) {
    World w;
    std::vector<Call> calls;
    // The move table holds 512 motions, one fewer than the starts made here. Unlike a full alpha
    // table, a full move table raises no syscall error, so only MotionMoveTest reveals the loss.
    for (int id = 1; id <= 513; ++id) calls.push_back({"MotionMove", {id, 0, 0, 1, 1, 1000, 1}});
    calls.push_back({"MotionMoveTest", {513}});
    ScopedLogCapture cap;
    auto r = run(w, calls);
    ASSERT_EQ(r.size(), 514u);
    EXPECT_TRUE(r[512].is_nil());
    EXPECT_TRUE(r[513].is_nil());
    EXPECT_EQ(w.motion_manager.move_motions.running_count(), 512u);
    EXPECT_EQ(cap->count_containing("syscall error"), 0u);
}

TEST(MotionSyscalls, PauseFreezesTheSubtreeAndAnswersItsFlag) {
    World w;
    place(w);
    auto& prims = w.motion_manager.prims;
    // Prim 5 and prim 7 are both children of the root, and 8 is a child of 7. Pausing 7 must
    // therefore hold 8 and leave 5 moving.
    prims.add_child(0, 7);
    prims.add_child(7, 8);
    auto r = run(w, {{"MotionMove", {kPrim, 0, 0, 100, 0, 1000, 1}},
                     {"MotionMove", {8, 0, 0, 100, 0, 1000, 1}},
                     {"MotionPause", {7, 1}},
                     {"MotionPause", {7}},
                     {"MotionPause", {8, nullptr}},
                     {"MotionPause", {8, 2}},
                     {"MotionPause", {8, 1.0f}},
                     {"MotionPause", {4096, 1}},
                     {"MotionPause", {-1}}});
    EXPECT_TRUE(r[2].is_nil());
    // With the value left out or nil, MotionPause reads the flag; with the Int 0 or 1 it sets the
    // flag and answers nil. Other values, such as 2 or 1.0, change nothing.
    EXPECT_EQ(r[3].as_int(), 1);
    EXPECT_EQ(r[4].as_int(), 0) << "the flag of the prim itself, not of its chain";
    for (size_t i = 5; i < r.size(); ++i) EXPECT_TRUE(r[i].is_nil()) << i;
    EXPECT_FALSE(prim(w, 8).paused);

    frame(w, 500);
    EXPECT_EQ(prim(w).x, 50);
    EXPECT_EQ(prim(w, 8).x, 0) << "its group is paused";

    // The root pauses the whole scene.
    r = run(w, {{"MotionPause", {0, 1}}, {"MotionPause", {7, 0}}, {"MotionPause", {0}}});
    // MotionPause accepts prim 0, which the motion starts reject. Prim 7 has been released by now,
    // but the paused root above it still holds the whole tree.
    EXPECT_EQ(r[2].as_int(), 1);
    frame(w, 250);
    EXPECT_EQ(prim(w).x, 50);
    EXPECT_EQ(prim(w, 8).x, 0);
    run(w, {{"MotionPause", {0, 0}}});
    frame(w, 250);
    // Paused time is not caught up. Prim 5 has moved for 500 + 250 ms and stands at 75; prim 8 has
    // moved for only the last 250 ms and stands at 25.
    EXPECT_EQ(prim(w).x, 75);
    EXPECT_EQ(prim(w, 8).x, 25);
}

TEST(MotionSyscalls, CameraMotionCompletesTheRunningOneFirst) {
    World w;
    auto& camera = w.motion_manager.v3d;
    auto r = run(w, {{"V3DMotion", {10, 20, 30, 1000, 1, nullptr}}, {"V3DMotionTest", {}}});
    EXPECT_TRUE(r[0].is_nil());
    EXPECT_TRUE(r[1].is_true());
    frame(w, 500);
    EXPECT_EQ(camera.current, (V3dPoint{5, 10, 15}));

    // Order matters inside this call: the nil axes are read from the current position (5, 10),
    // then the running motion is completed, and its target (10, 20, 30) becomes the new source.
    run(w, {{"V3DMotion", {nullptr, nullptr, 500, 1000, 1, nullptr}}});
    EXPECT_EQ(camera.src(), (V3dPoint{10, 20, 30})) << "the old target first";
    EXPECT_EQ(camera.dst(), (V3dPoint{5, 10, 500})) << "left-out axes from the position before completion";
    frame(w, 500);
    // Halfway from (10, 20, 30) to (5, 10, 500) is (7.5, 15, 265), and x is stored as 8.
    EXPECT_EQ(camera.current, (V3dPoint{8, 15, 265}));

    // Pause: the motion keeps its place and still counts as running.
    r = run(w, {{"V3DMotionPause", {1}},
                {"V3DMotionPause", {}},
                {"V3DMotionPause", {2}},
                {"V3DMotionPause", {nullptr}},
                {"V3DMotionTest", {}}});
    EXPECT_TRUE(r[0].is_nil());
    EXPECT_EQ(r[1].as_int(), 1);
    EXPECT_TRUE(r[2].is_nil());
    EXPECT_EQ(r[3].as_int(), 1) << "2 changed nothing";
    EXPECT_TRUE(r[4].is_true());
    frame(w, 250);
    EXPECT_EQ(camera.current, (V3dPoint{8, 15, 265}));

    r = run(w, {{"V3DMotionPause", {0}}, {"V3DMotionStop", {}}, {"V3DMotionTest", {}}, {"V3DMotionPause", {}}});
    EXPECT_TRUE(r[2].is_nil());
    EXPECT_EQ(r[3].as_int(), 0);
    // Stopping the camera sends it to the target of its motion. The prim stops differ: they leave
    // the prim where it was.
    EXPECT_EQ(camera.current, (V3dPoint{5, 10, 500}));
}

TEST(MotionSyscalls, CameraArgumentChecksAndSet) {
    World w;
    auto& camera = w.motion_manager.v3d;
    run(w, {{"V3DSet", {1, 2, 3}}});
    EXPECT_EQ(camera.current, (V3dPoint{1, 2, 3}));
    run(w, {{"V3DSet", {-70000}}});
    // An axis that is left out keeps its value, as y and z do here. Prim fields would have wrapped
    // -70000 to -4464.
    EXPECT_EQ(camera.current, (V3dPoint{-70000, 2, 3})) << "camera values are whole 32-bit Ints";
    run(w, {{"V3DSet", {1.0f, nullptr, 9}}});
    EXPECT_EQ(camera.current, (V3dPoint{-70000, 2, 9}));
    run(w, {{"V3DSet", {}}});
    EXPECT_EQ(camera.current, (V3dPoint{-70000, 2, 9}));

    for (const Call& c : std::vector<Call>{{"V3DMotion", {1, 1, 1, 0, 1}},
                                           {"V3DMotion", {1, 1, 1, 300001, 1}},
                                           {"V3DMotion", {1, 1, 1, 1000, 0}},
                                           {"V3DMotion", {1, 1, 1, 1000, 6}},
                                           {"V3DMotion", {1, 1, 1, 1000}},
                                           {"V3DMotion", {}}}) {
        // One World serves all these calls, since none of them may start a motion; a wrong start
        // shows at once in running().
        EXPECT_TRUE(run1(w, c.name, c.args).is_nil());
        EXPECT_FALSE(camera.running()) << c.args.size();
    }

    // V3DSet during a motion lasts until the next advance.
    run(w, {{"V3DSet", {0, 0, 0}}, {"V3DMotion", {100, 0, 0, 1000, 1}}});
    frame(w, 100);
    run(w, {{"V3DSet", {999, 999, 999}}});
    EXPECT_EQ(camera.current, (V3dPoint{999, 999, 999}));
    frame(w, 100);
    // Each advance works from the motion's source and elapsed time, not from the current position.
    // After 200 of 1000 ms x is 20, and the 999 set in between is gone.
    EXPECT_EQ(camera.current, (V3dPoint{20, 0, 0}));
}

TEST(MotionSyscalls, EasingCurvesReachTheScene) {
    // x from 0 to 100 over 1000 ms: values after 250, 500 and 750 ms.
    struct Case {
        int32_t type;
        int16_t at[3];
    };
    // Type 2 fits t squared (6.25, 25, 56.25) and type 3 its mirror. Types 4 and 5 join two half
    // curves, and their exact halves land on the even number: 12.5 gives 12, 87.5 gives 88, 37.5
    // gives 38.
    const Case cases[] = {{1, {25, 50, 75}}, {2, {6, 25, 56}}, {3, {44, 75, 94}}, {4, {12, 50, 88}}, {5, {38, 50, 62}}};
    for (const Case& c : cases) {
        World w;
        place(w);
        run(w, {{"MotionMove", {kPrim, 0, 0, 100, 0, 1000, c.type}}});
        // The three frames add up within one World, so the checks fall at 250, 500 and 750 ms of
        // the same motion.
        for (int16_t expected : c.at) {
            frame(w, 250);
            EXPECT_EQ(prim(w).x, expected) << "type " << c.type;
        }
    }
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

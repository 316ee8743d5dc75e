// Prim and colour syscalls against a real World: argument short forms and range checks through the
// registry, and a scene built by an assembled script.
#include "engine/subsystem/components/syscalls/prim.h"

#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tests/support/script_vm.h"
#include "tests/support/world_calls.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using resources::kPrimAttrChanged;
using resources::kPrimAttrDepth;
using resources::kPrimAttrOwnOrigin;
using resources::kPrimAttrSourceWindow;
using resources::Prim;
using resources::PrimType;
using script::Variant;
using tools::ScriptBuilder;
using Arg = tools::ScriptBuilder::Arg;

using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::T;
using lumo::testing::call;

// The reference is to the live prim, so later syscalls show through it. Tests that compare before
// and after take a copy of the value first.
Prim& prim(World& w, int16_t id) { return w.motion_manager.prims.get_mut(id); }

// A sprite of graph 3 at prim 5, its changed bit cleared.
void make_sprite(World& w) {
    call(w, "PrimSetSprt", {I(5), I(3)});
    // With attr at 0, any bit found afterwards was set by the setter under test.
    prim(w, 5).attr = 0;
}

TEST(PrimSyscalls, TreeLinksFollowTheScript) {
    World w;
    call(w, "PrimGroupIn", {I(5), I(0)});
    call(w, "PrimGroupIn", {I(6), I(0)});
    // Linking a prim that is already a child moves it: the list goes from 5, 6 to 6, 5 instead of
    // holding 5 twice.
    call(w, "PrimGroupIn", {I(5), I(0)});
    EXPECT_EQ(w.motion_manager.prims.children(0), (std::vector<int16_t>{6, 5})) << "5 once, at the end";

    call(w, "PrimSetSprt", {I(7), I(1), I(30), I(40)});
    // A parent has to be a group, so linking 8 under the sprite turns 7 into one and resets its
    // position from (30, 40) to (0, 0).
    call(w, "PrimGroupIn", {I(8), I(7)});
    EXPECT_EQ(prim(w, 7).type, resources::PrimTypeGroup);
    EXPECT_EQ(prim(w, 7).x, 0);
    EXPECT_EQ(prim(w, 7).y, 0);
    EXPECT_EQ(prim(w, 8).parent, 7);

    call(w, "PrimGroupMove", {I(6), I(9)});  // 9 has no parent: 6 ends up unlinked
    EXPECT_EQ(prim(w, 6).parent, resources::kNoPrim);
    EXPECT_EQ(w.motion_manager.prims.children(0), (std::vector<int16_t>{5}));
    call(w, "PrimGroupIn", {I(6), I(0)});
    // PrimGroupMove takes the new parent from its second prim. 5 is a child of 0, so 6 ends up
    // under 0, after 5.
    call(w, "PrimGroupMove", {I(6), I(5)});
    EXPECT_EQ(w.motion_manager.prims.children(0), (std::vector<int16_t>{5, 6}));

    call(w, "PrimGroupOut", {I(5)});
    EXPECT_EQ(w.motion_manager.prims.children(0), (std::vector<int16_t>{6}));
    call(w, "PrimGroupIn", {I(0), I(5)});      // child 0 is out of range
    call(w, "PrimGroupIn", {I(5), I(4096)});   // parent 4096 is out of range
    // Both refused calls left 5 as PrimGroupOut had it, unlinked, so a bad id changes no link.
    EXPECT_EQ(prim(w, 5).parent, resources::kNoPrim);

    call(w, "PrimSetNull", {I(7)});
    EXPECT_EQ(prim(w, 7).type, resources::PrimTypeNone);
    EXPECT_EQ(prim(w, 8).parent, resources::kNoPrim) << "leaving the group role unlinks the children";

    call(w, "PrimExitGroup", {I(4096)});
    // An id out of range makes no request at all, so the optional stays empty. The next call shows
    // that a good id is stored both in the World and in the prim table.
    EXPECT_FALSE(w.custom_root_request.has_value());
    call(w, "PrimExitGroup", {I(12)});
    EXPECT_EQ(w.custom_root_request, int16_t{12});
    EXPECT_EQ(w.motion_manager.prims.custom_root, 12);
}

TEST(PrimSyscalls, FieldSettersCheckRangesAndKeepDefaults) {
    World w;
    make_sprite(w);
    // This has to be a copy: each case overwrites prim 5 and is then compared with, and reset
    // from, this state.
    const Prim fresh = prim(w, 5);

    struct Case {
        const char* name;
        SyscallArgs args;
        // A plain function pointer is enough because the lambdas capture nothing. The second prim
        // is the state before the call, for cases that expect no change or a kept field.
        void (*expect)(const Prim& p, const Prim& before);
    };
    const Case cases[] = {
        {"PrimSetAlpha", {I(5), I(256)}, [](const Prim& p, const Prim& b) { EXPECT_EQ(p, b); }},
        {"PrimSetAlpha", {I(5), I(-1)}, [](const Prim& p, const Prim& b) { EXPECT_EQ(p, b); }},
        {"PrimSetAlpha", {I(5), I(7)},
         [](const Prim& p, const Prim&) {
             EXPECT_EQ(p.alpha, 7);
             // Alpha is stored without the changed bit, unlike position, size and rotation.
             EXPECT_EQ(p.attr, 0u);
         }},
        {"PrimSetRS", {I(5), I(-1), I(50)},
         [](const Prim& p, const Prim&) {
             // Angles wrap at 3600, so -1 becomes 3599. The single factor 50 is raised to the
             // minimum of 100 and used for both axes.
             EXPECT_EQ(p.angle, 3599);
             EXPECT_EQ(p.factor, (resources::PrimPair{100, 100}));
             EXPECT_EQ(p.attr, kPrimAttrChanged);
         }},
        {"PrimSetRS", {I(5), I(7200), I(20000)},
         [](const Prim& p, const Prim&) {
             // 7200 is two full turns and wraps to 0, while the factor is not wrapped but cut to
             // its maximum: 20000 becomes 10000.
             EXPECT_EQ(p.angle, 0);
             EXPECT_EQ(p.factor, (resources::PrimPair{10000, 10000}));
         }},
        {"PrimSetRS", {I(5)}, [](const Prim& p, const Prim& b) { EXPECT_EQ(p, b); }},
        {"PrimSetRS", {I(5), N(), I(500)},
         [](const Prim& p, const Prim&) {
             EXPECT_EQ(p.angle, 0);
             EXPECT_EQ(p.factor, (resources::PrimPair{500, 500}));
         }},
        {"PrimSetRS2", {I(5), I(-3601), I(50), I(2000)},
         [](const Prim& p, const Prim&) {
             // -3601 is one full turn and one step back, which gives 3599. PrimSetRS2 takes a
             // factor for each axis, so 50 is raised to 100 and 2000 stays.
             EXPECT_EQ(p.angle, 3599);
             EXPECT_EQ(p.factor, (resources::PrimPair{100, 2000}));
         }},
        {"PrimSetZ", {I(5), I(50)},
         [](const Prim& p, const Prim&) {
             // A depth below 100 is raised to 100, and giving one also sets the depth bit.
             EXPECT_EQ(p.z, 100);
             EXPECT_EQ(p.attr, kPrimAttrDepth | kPrimAttrChanged);
         }},
        {"PrimSetZ", {I(5), I(20000)}, [](const Prim& p, const Prim&) { EXPECT_EQ(p.z, 10000); }},
        {"PrimSetZ", {I(5), T()},
         [](const Prim& p, const Prim& b) {
             // A value that is not an integer keeps the old z but still counts as given, so the
             // depth bit is set. Leaving the argument out clears the bit, as shown after the loop.
             EXPECT_EQ(p.z, b.z);
             EXPECT_EQ(p.attr, kPrimAttrDepth | kPrimAttrChanged);
         }},
        {"PrimSetXY", {I(5), I(70000)},
         [](const Prim& p, const Prim&) {
             // Positions are stored in 16 bits and wrap instead of being limited: 70000 - 65536 =
             // 4464. The missing y becomes 0.
             EXPECT_EQ(p.x, 4464);
             EXPECT_EQ(p.y, 0);
             EXPECT_EQ(p.attr, kPrimAttrChanged);
         }},
        {"PrimSetXY", {I(5), N(), I(-2)},
         [](const Prim& p, const Prim&) {
             EXPECT_EQ(p.x, 0);
             EXPECT_EQ(p.y, -2);
         }},
        {"PrimSetWH", {I(5), I(10)},
         [](const Prim& p, const Prim&) {
             EXPECT_EQ(p.w, 10);
             // One size is enough to set the source window bit; the height left out becomes 0.
             EXPECT_EQ(p.h, 0);
             EXPECT_EQ(p.attr, kPrimAttrSourceWindow | kPrimAttrChanged);
         }},
        {"PrimSetWH", {I(5)},
         [](const Prim& p, const Prim&) { EXPECT_EQ(p.attr, kPrimAttrChanged) << "no size given: 0x01 stays clear"; }},
        {"PrimSetUV", {I(5), I(3), I(4)},
         [](const Prim& p, const Prim&) {
             EXPECT_EQ(p.u, 3);
             EXPECT_EQ(p.v, 4);
             EXPECT_EQ(p.attr, kPrimAttrSourceWindow | kPrimAttrChanged);
         }},
        {"PrimSetOP", {I(5), N(), I(9)},
         [](const Prim& p, const Prim&) {
             // Nil counts as 0 here, and giving just one of the two values is enough to set the
             // own origin bit.
             EXPECT_EQ(p.op, (resources::PrimPair{0, 9}));
             EXPECT_EQ(p.attr, kPrimAttrOwnOrigin | kPrimAttrChanged);
         }},
        {"PrimSetOP", {I(5)},
         [](const Prim& p, const Prim&) { EXPECT_EQ(p.attr, kPrimAttrChanged); }},
        {"PrimSetBlend", {I(5), I(2)}, [](const Prim& p, const Prim& b) { EXPECT_EQ(p, b); }},
        {"PrimSetBlend", {I(5), I(1)}, [](const Prim& p, const Prim&) { EXPECT_TRUE(p.blend); }},
        {"PrimSetDraw", {I(5), I(0)},
         [](const Prim& p, const Prim&) {
             EXPECT_FALSE(p.draw);
             // Like alpha, the draw flag is changed without setting the changed bit.
             EXPECT_EQ(p.attr, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << script::debug_list(c.args));
        // The prim is reset before each call, so the cases do not depend on their order.
        prim(w, 5) = fresh;
        call(w, c.name, c.args);
        c.expect(prim(w, 5), fresh);
    }

    // With a depth value set, PrimSetZ without a value clears the bit and keeps z.
    call(w, "PrimSetZ", {I(5), I(300)});
    call(w, "PrimSetZ", {I(5)});
    EXPECT_EQ(prim(w, 5).z, 300);
    // The bit is the only thing cleared; z is kept at 300, so the two must be read together.
    EXPECT_EQ(prim(w, 5).attr & kPrimAttrDepth, 0u);
}

TEST(PrimSyscalls, RootAndTypeRulesOfTheSetters) {
    World w;
    // Only PrimSetBlend and PrimSetDraw reach the root.
    const Prim root = prim(w, 0);
    // The same arguments go to every setter. Prim 0 is the root, and the whole struct is compared
    // afterwards, so a change to any field would show.
    for (const char* name : {"PrimSetAlpha", "PrimSetXY", "PrimSetWH", "PrimSetZ", "PrimSetRS", "PrimSetNull"})
        call(w, name, {I(0), I(1), I(1)});
    EXPECT_EQ(prim(w, 0), root);
    call(w, "PrimSetBlend", {I(0), I(1)});
    call(w, "PrimSetDraw", {I(0), I(0)});
    EXPECT_TRUE(prim(w, 0).blend);
    EXPECT_FALSE(prim(w, 0).draw);

    // PrimSetOP and PrimSetUV leave a tile alone.
    call(w, "PrimSetTile", {I(6)});
    // Clearing attr first means that even a stray changed bit from the two refused calls would
    // make the comparison fail.
    prim(w, 6).attr = 0;
    const Prim tile = prim(w, 6);
    call(w, "PrimSetOP", {I(6), I(1), I(2)});
    call(w, "PrimSetUV", {I(6), I(1), I(2)});
    EXPECT_EQ(prim(w, 6), tile);
    call(w, "PrimSetWH", {I(6), I(8), I(9)});  // any type
    EXPECT_EQ(prim(w, 6).w, 8);
}

TEST(PrimSyscalls, TypedSettersAndTheirRequiredArguments) {
    World w;
    // Graph ids run from -2 to 4095, so 4096 and -3 are just outside. A missing graph id and a
    // snow argument of 2 are refused in the same way, before the type is set.
    call(w, "PrimSetSprt", {I(5), I(4096)});
    call(w, "PrimSetSprt", {I(5), I(-3)});
    call(w, "PrimSetSprt", {I(5)});
    call(w, "PrimSetSnow", {I(5), I(2)});
    EXPECT_EQ(prim(w, 5).type, resources::PrimTypeNone) << "a bad required argument leaves the type";

    // -2 is the lowest graph id accepted. A Nil y counts as 0, and the checks below show the
    // values a sprite starts with: depth and both factors 1000, alpha 255.
    call(w, "PrimSetSprt", {I(5), I(-2), I(11), N()});
    Prim p = prim(w, 5);
    EXPECT_EQ(p.type, resources::PrimTypeSprt);
    EXPECT_EQ(p.graph_id, -2);
    EXPECT_EQ(p.x, 11);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.z, 1000);
    EXPECT_EQ(p.alpha, 255);
    EXPECT_EQ(p.factor, (resources::PrimPair{1000, 1000}));
    EXPECT_EQ(p.attr, 0u);
    EXPECT_TRUE(p.draw);
    EXPECT_EQ(p.sprt, resources::kNoPrim);

    call(w, "PrimSetSnow", {I(5), I(1), I(2), I(3)});
    EXPECT_EQ(prim(w, 5).type, resources::PrimTypeSnow);
    EXPECT_EQ(prim(w, 5).graph_id, 1);

    // Both bits are set by hand to show that PrimSetText clears the source window bit but leaves
    // the depth bit alone.
    prim(w, 5).attr = kPrimAttrSourceWindow | kPrimAttrDepth;
    call(w, "PrimSetText", {I(5), I(40), I(10), I(20)});
    p = prim(w, 5);
    EXPECT_EQ(p.type, resources::PrimTypeText);
    // Text indexes run from 0 to 31. 40 falls back to 0 instead of being refused, so the type and
    // position are still set.
    EXPECT_EQ(p.text_index, 0);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    EXPECT_EQ(p.attr & kPrimAttrSourceWindow, 0u);
    EXPECT_NE(p.attr & kPrimAttrDepth, 0u);
    call(w, "PrimSetText", {I(5), I(31)});
    EXPECT_EQ(prim(w, 5).text_index, 31);

    call(w, "PrimSetTile", {I(5)});
    p = prim(w, 5);
    EXPECT_EQ(p.type, resources::PrimTypeTile);
    // Without further arguments the tile value is 255 and the rectangle is all 0, so the text's
    // old position (10, 20) does not carry over.
    EXPECT_EQ(p.tile, 255);
    EXPECT_EQ((std::vector<int>{p.x, p.y, p.w, p.h}), (std::vector<int>{0, 0, 0, 0}));
    call(w, "PrimSetTile", {I(5), I(-1), I(1), I(2), I(3), I(4)});
    p = prim(w, 5);
    // -1 is kept as it stands, whereas 256 below falls back to 255.
    EXPECT_EQ(p.tile, -1);
    EXPECT_EQ((std::vector<int>{p.x, p.y, p.w, p.h}), (std::vector<int>{1, 2, 3, 4}));
    call(w, "PrimSetTile", {I(5), I(256)});
    EXPECT_EQ(prim(w, 5).tile, 255);
}

TEST(PrimSyscalls, ClipUsesTheWholeScaleFactorAndNeverDividesByZero) {
    World w;
    w.window_width = 1280;
    w.window_height = 720;
    struct Case {
        double scale;
        int16_t w, h;
    };
    // The window size is divided by the whole part of the scale: 2.7 counts as 2, giving 1280 / 2
    // = 640 and 720 / 2 = 360. 0.5 has a whole part of 0, and like 0 and -3 it leaves the size
    // undivided.
    for (Case c : {Case{1.0, 1280, 720}, Case{2.7, 640, 360}, Case{0.5, 1280, 720}, Case{0.0, 1280, 720},
                   Case{-3.0, 1280, 720}}) {
        SCOPED_TRACE(c.scale);
        w.scale_factor = c.scale;
        prim(w, 9) = Prim{};
        // A value other than 0 is put in u so that its reset by PrimSetClip can be seen.
        prim(w, 9).u = 5;
        call(w, "PrimSetClip", {I(9)});
        EXPECT_EQ(prim(w, 9).w, c.w);
        EXPECT_EQ(prim(w, 9).h, c.h);
        EXPECT_EQ(prim(w, 9).u, 0);
        EXPECT_EQ(prim(w, 9).attr, kPrimAttrChanged);
    }
    // 1024 is the first id past the clip range, so the prim must still equal a default one.
    prim(w, 1024) = Prim{};
    call(w, "PrimSetClip", {I(1024)});
    EXPECT_EQ(prim(w, 1024), Prim{}) << "clip prims are 1..1023";
}

TEST(PrimSyscalls, HitQueriesAreDistinctAndCapped) {
    World w;
    // The recorded queries are kept outside the World, so a new World does not empty them and an
    // earlier test could leave some behind.
    clear_prim_hit_queries();
    EXPECT_TRUE(call(w, "PrimHit", {I(0)}).is_nil());  // prim 0 is out of range: not recorded
    call(w, "PrimHit", {I(5)});
    // An integer 0 as the second argument still turns the mode on; a missing one leaves it off.
    // The two queries differ in that flag and are both kept, while the third call repeats the
    // first and is dropped.
    call(w, "PrimHit", {I(5), I(0)});
    call(w, "PrimHit", {I(5)});
    EXPECT_EQ(take_prim_hit_queries(), (std::vector<PrimHitQuery>{{5, false}, {5, true}}));
    // Taking the queries also empties the list, so they are handed over once.
    EXPECT_TRUE(take_prim_hit_queries().empty());
    // 599 different ids are asked for, more than the list keeps. The calls still work past the
    // limit, but they add no entry.
    for (int i = 1; i < 600; ++i) call(w, "PrimHit", {I(i)});
    EXPECT_EQ(take_prim_hit_queries().size(), kPrimHitQueryLimit);
}

TEST(PrimSyscalls, HitOfAPrimThatDoesNotDrawNeedsTheMode) {
    World w;
    // The pointer is at (5, 5), inside the 10 x 10 tile set below. The last argument says that it
    // is within the game area.
    w.input.set_pointer(5, 5, true);
    call(w, "PrimGroupIn", {I(5), I(0)});
    call(w, "PrimSetTile", {I(5), I(1), I(0), I(0), I(10), I(10)});
    EXPECT_TRUE(call(w, "PrimHit", {I(5)}).is_true());
    // With draw off, the same pointer position misses until the second argument asks for prims
    // that do not draw as well.
    call(w, "PrimSetDraw", {I(5), I(0)});
    EXPECT_TRUE(call(w, "PrimHit", {I(5)}).is_nil());
    EXPECT_TRUE(call(w, "PrimHit", {I(5), T()}).is_true());
    w.input.set_pointer(5, 5, false);
    EXPECT_TRUE(call(w, "PrimHit", {I(5), T()}).is_nil()) << "the pointer is outside the game area";
    // Leaves the shared list empty for whichever test runs next.
    clear_prim_hit_queries();
}

TEST(ColorSyscalls, ColorSetReplacesOnlyTheGivenBytes) {
    World w;
    w.motion_manager.colors.set(4, resources::pack_rgba(1, 2, 3, 4));
    // Only the first byte is given, so the other three keep 2, 3 and 4.
    call(w, "ColorSet", {I(4), I(10)});
    EXPECT_EQ(w.motion_manager.colors.entry(4), resources::pack_rgba(10, 2, 3, 4));
    // Nil and a string keep their bytes. Integers are cut to their low 8 bits: 0x1FF becomes 255,
    // and so does -1, which a limit at 0 would have turned into 0.
    call(w, "ColorSet", {I(4), N(), I(0x1FF), Variant::from_string("x"), I(-1)});
    EXPECT_EQ(w.motion_manager.colors.entry(4), resources::pack_rgba(10, 255, 3, 255));
    const auto before = w.motion_manager.colors;
    // 256 and -1 lie on either side of the table's 0..255. The whole table is compared, so a write
    // to some other entry would be noticed too.
    call(w, "ColorSet", {I(256), I(1), I(1), I(1), I(1)});
    call(w, "ColorSet", {I(-1), I(1), I(1), I(1), I(1)});
    EXPECT_EQ(w.motion_manager.colors, before);
}

// ---- end to end

struct Vm : lumo::testing::ScriptVm {
    // The two counts match the globals(16, 16) declared by the script.
    explicit Vm(const ScriptBuilder& b) : ScriptVm(b, 16, 16) {}
};

TEST(PrimSyscallsOnTheVm, ScriptBuildsASceneAndHitTestsIt) {
    ScriptBuilder b;
    b.globals(16, 16).entry("main");
    b.func("main");
    b.syscall("PrimGroupIn", {5, 0});
    b.syscall("PrimGroupIn", {6, 0});
    // The setters below repeat edge values from the tests above, now passed as script constants:
    // angle -1 becomes 3599, factor 50 and depth 50 become 100, text index 40 becomes 0, and alpha
    // 256 is refused.
    b.syscall("PrimSetTile", {5, 4, 10, 20, 30, 40});
    b.syscall("PrimSetRS", {5, -1, 50});
    b.syscall("PrimSetZ", {5, 50});
    b.syscall("PrimSetText", {6, 40, 10, 20});
    b.syscall("PrimSetAlpha", {6, 256});
    b.syscall("ColorSet", {4, 10, nullptr, nullptr, nullptr});
    // Nil is no valid prim id, so this call must leave no root request behind.
    b.syscall("PrimExitGroup", {nullptr});
    b.label("loop");
    // The null argument reaches PrimHit as Nil and counts as mode off, and the query is recorded
    // with false. The call for prim 6 passes true.
    b.syscall("PrimHit", {5, nullptr}).push_return().pop_global(0);
    b.syscall("PrimHit", {6, Arg::true_()}).push_return().pop_global(1);
    b.syscall("ThreadNext").jmp("loop");
    Vm vm(b);
    // This has to come before the step, as the script's first pass already records queries.
    clear_prim_hit_queries();
    vm.world.input.set_pointer(12, 22, true);
    // One step builds the scene and makes the first pass of the loop, up to ThreadNext.
    vm.step();

    const Prim& tile = vm.world.motion_manager.prims.get(5);
    EXPECT_EQ(tile.type, resources::PrimTypeTile);
    EXPECT_EQ(tile.tile, 4);
    EXPECT_EQ(tile.angle, 3599);
    EXPECT_EQ(tile.factor, (resources::PrimPair{100, 100}));
    EXPECT_EQ(tile.z, 100);
    EXPECT_NE(tile.attr & kPrimAttrDepth, 0u);
    const Prim& text = vm.world.motion_manager.prims.get(6);
    EXPECT_EQ(text.type, resources::PrimTypeText);
    EXPECT_EQ(text.text_index, 0);
    EXPECT_EQ(text.alpha, 255);
    EXPECT_EQ(vm.world.motion_manager.prims.children(0), (std::vector<int16_t>{5, 6}));
    // The first colour argument is in the low byte of the packed value. The three null arguments
    // leave their bytes alone, so only this one is checked.
    EXPECT_EQ(vm.world.motion_manager.colors.entry(4) & 0xFF, 10u);
    EXPECT_FALSE(vm.world.custom_root_request.has_value());
    EXPECT_EQ(take_prim_hit_queries(), (std::vector<PrimHitQuery>{{5, false}, {6, true}}));
    // An empty list shows that every syscall name the script used was found, so no check above
    // passed just because a call did nothing.
    EXPECT_TRUE(vm.world.missing_syscalls.empty());
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

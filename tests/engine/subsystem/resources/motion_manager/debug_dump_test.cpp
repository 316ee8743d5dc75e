/*
 * Pins the text that dump_tree and MotionManager::debug_dump produce. Small trees are compared
 * with complete strings, while damaged trees, deep chains and motion lists are checked by counting
 * the lines that hold a marker. The last test builds a scene through the same prims object that
 * the motions update, runs a few frames and compares the joined dumps with a text file in the
 * source tree. A change to the dump format therefore has to be matched both in the strings here
 * and in that file.
 */
#include "engine/subsystem/resources/motion_manager/debug_dump.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace lumo::subsystem::resources::motion_manager {
namespace {

// The complete line of an untouched root prim. Tests compare it whole or splice other child ids
// into it, so a new default or a reordered field in the dump has to be changed here as well.
constexpr std::string_view kRootLine =
    "#0 type=PrimTypeGroup draw=true alpha=255 blend=false paused=false parent=-1 sprt=-1 prev=-1 next=-1 "
    "first_child=-1 last_child=-1 x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 "
    "text_index=0 attr=0x00000040\n";

// Number of lines that contain the text.
size_t lines_with(const std::string& dump, std::string_view text) {
    // Counts lines, not occurrences, so two matches on one line add 1. The text may stand anywhere
    // in the line: leading spaces also match a deeper indent, and the space that ends "#1 " keeps
    // "#10" from matching.
    std::istringstream in(dump);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(DumpTree, FreshTreeIsTheHeaderAndTheRoot) {
    PrimManager prims;
    EXPECT_EQ(dump_tree(prims, 0, 256, 32),
              "PrimTree(root=0, custom_root=0, max_nodes=256, max_depth=32)\n" + std::string(kRootLine));
}

TEST(DumpTree, InvalidRootPrintsOnlyTheHeader) {
    PrimManager prims;
    // The header prints custom_root as an unsigned 16-bit value, so -2 appears as 65536 - 2 =
    // 65534. The root argument keeps its sign and appears as -1 further down.
    prims.custom_root = -2;
    // 4096 is the first id past the end of the table, whose last id is 4095.
    EXPECT_EQ(dump_tree(prims, 4096, 10, 10),
              "PrimTree(root=4096, custom_root=65534, max_nodes=10, max_depth=10)\n  <invalid root>\n");
    EXPECT_EQ(dump_tree(prims, -1, 10, 10),
              "PrimTree(root=-1, custom_root=65534, max_nodes=10, max_depth=10)\n  <invalid root>\n");
}

TEST(DumpTree, MaxNodesCutsTheChildList) {
    PrimManager prims;
    prims.add_child(0, 1);
    prims.add_child(0, 2);
    std::string dump = dump_tree(prims, 0, 1, 32);
    // The 28 characters replaced are "first_child=-1 last_child=-1": 14, a space, then 13. The
    // root uses up the budget of one node, so a single marker stands for both children.
    EXPECT_EQ(dump, "PrimTree(root=0, custom_root=0, max_nodes=1, max_depth=32)\n" +
                        std::string(kRootLine).replace(std::string(kRootLine).find("first_child=-1 last_child=-1"),
                                                       28, "first_child=1 last_child=2") +
                        "  <truncated children: max_nodes reached>\n");

    // A budget of two covers the root and prim 1, and the marker takes the place of prim 2.
    dump = dump_tree(prims, 0, 2, 32);
    EXPECT_EQ(lines_with(dump, "#1 "), 1u);
    EXPECT_EQ(lines_with(dump, "#2 "), 0u);
    EXPECT_TRUE(dump.ends_with("  <truncated children: max_nodes reached>\n"));
}

TEST(DumpTree, MaxDepthZeroMarksEveryChild) {
    PrimManager prims;
    prims.add_child(0, 1);
    prims.add_child(0, 2);
    prims.add_child(1, 3);
    // Depth 0 admits the root alone. Prims 1 and 2 each leave a marker, and prim 3 leaves none
    // because its parent is not expanded, hence two markers and not three.
    std::string dump = dump_tree(prims, 0, 100, 0);
    EXPECT_EQ(lines_with(dump, "#"), 1u);
    EXPECT_EQ(lines_with(dump, "  <truncated: max_depth reached>"), 2u);
    EXPECT_TRUE(dump.ends_with("x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 "
                               "text_index=0 attr=0x00000040\n  <truncated: max_depth reached>\n"
                               "  <truncated: max_depth reached>\n"));
}

TEST(DumpTree, DamagedListsEndWithoutLooping) {
    PrimManager prims;
    prims.add_child(0, 1);
    prims.add_child(1, 2);
    // A child list that leads back to an ancestor.
    prims.get_mut(2).first_child = 0;
    // The walk goes 0, 1, 2 and then meets 0 again at depth 3, which gives an indent of two spaces
    // per level, six in all.
    std::string dump = dump_tree(prims, 0, 100, 100);
    EXPECT_EQ(lines_with(dump, "      <cycle detected at 0>"), 1u);
    EXPECT_EQ(lines_with(dump, "<cycle"), 1u);

    // A sibling list that loops: 3 -> 4 -> 3.
    prims.add_child(0, 3);
    prims.add_child(0, 4);
    // The damage under prim 2 is still in place, so this dump has to get past two separate loops.
    prims.get_mut(4).next = 3;
    dump = dump_tree(prims, 0, 100, 100);
    EXPECT_EQ(lines_with(dump, "#3 "), 1u);
    EXPECT_EQ(lines_with(dump, "#4 "), 1u);
    EXPECT_EQ(lines_with(dump, "  <cycle detected at 3>"), 1u);

    // An id outside the table ends its list.
    prims.get_mut(2).first_child = 5000;
    dump = dump_tree(prims, 0, 100, 100);
    EXPECT_EQ(lines_with(dump, "      <invalid prim id 5000>"), 1u);
}

TEST(DumpTree, DeepChainsNeedNoRecursion) {
    PrimManager prims;
    // Each prim becomes the child of the one before it, which links all 4096 ids into one chain.
    // Both limits are 10000, so neither cuts the output and each id must appear.
    for (int16_t id = 1; id < 4096; ++id) prims.add_child(static_cast<int16_t>(id - 1), id);
    std::string dump = dump_tree(prims, 0, 10000, 10000);
    EXPECT_EQ(lines_with(dump, "#"), 4096u);
}

TEST(MotionDump, ZeroEntriesStillShowTheFirstMoveAndDepthMotion) {
    MotionManager mm;
    for (int32_t prim = 1; prim <= 2; ++prim) {
        ASSERT_TRUE(mm.alpha_motions.push(prim, 0, 255, 100, AlphaMotionType::Linear, false).ok());
        mm.move_motions.push(prim, 0, 0, 1, 1, 100, MotionType::Linear, false);
        mm.rotation_motions.push(prim, 0, 1, 100, MotionType::Linear, false);
        mm.scale_motions.push(prim, 1000, 1000, 1, 1, 100, MotionType::Linear, false);
        mm.z_motions.push(prim, 0, 1, 100, MotionType::Linear, false);
    }
    // A limit of 0 hides the alpha, rotation and scale entries, yet one move and one z entry are
    // still printed. The running counts ignore the limit and report 2 for each kind.
    std::string dump = mm.debug_dump(0);
    EXPECT_EQ(lines_with(dump, "[alpha]"), 0u);
    EXPECT_EQ(lines_with(dump, "[rot]"), 0u);
    EXPECT_EQ(lines_with(dump, "[scale]"), 0u);
    EXPECT_EQ(lines_with(dump, "Motion ID: "), 1u);
    EXPECT_EQ(lines_with(dump, "ZMotion id="), 1u);
    EXPECT_EQ(lines_with(dump, "Running counts: alpha=2 move=2 rot=2 scale=2 z=2 "), 1u);
    EXPECT_EQ(lines_with(dump, "  [v3d] current=(0, 0, 0)"), 1u);
    EXPECT_EQ(lines_with(dump, "[v3d] motion"), 0u);

    dump = mm.debug_dump(1);
    EXPECT_EQ(lines_with(dump, "[alpha]"), 1u);
    EXPECT_EQ(lines_with(dump, "Motion ID: "), 1u);
    // A limit above the number of running motions prints the two that exist.
    dump = mm.debug_dump(5);
    EXPECT_EQ(lines_with(dump, "[scale]"), 2u);
    EXPECT_EQ(lines_with(dump, "ZMotion id="), 2u);
}

// A scene built through the tree operations and the motion containers, advanced a few frames, dumped
// whole and compared with the committed text. LUMO_UPDATE_GOLDEN=1 rewrites the file.
TEST(SceneDump, BuiltSceneMatchesTheCommittedDump) {
    MotionManager mm;
    PrimManager& prims = mm.prims;
    prims.add_child(0, 10);
    prims.add_child(10, 11);  // makes 10 a group (at 0, 0)
    prims.get_mut(10).x = 100;
    prims.get_mut(10).y = 50;
    prims.get_mut(10).alpha = 255;
    prims.set_type(11, PrimTypeSprt);
    Prim& sprite = prims.get_mut(11);
    sprite.graph_id = 200;
    sprite.alpha = 255;
    sprite.w = 64;
    sprite.h = 32;
    sprite.u = 8;
    sprite.v = 4;
    sprite.attr |= kPrimAttrSourceWindow | kPrimAttrOwnOrigin;
    sprite.op = {32, 16};
    prims.add_child(10, 12);
    prims.set_type(12, PrimTypeTile);
    prims.get_mut(12).tile = 2;
    prims.get_mut(12).alpha = 128;
    prims.get_mut(12).blend = true;
    prims.add_child(0, 13);
    prims.set_type(13, PrimTypeText);
    prims.get_mut(13).text_index = 3;
    prims.get_mut(13).attr |= kPrimAttrDepth;
    prims.get_mut(13).z = 1500;
    prims.add_child(0, 14);
    prims.get_mut(14).paused = true;
    prims.get_mut(14).sprt = 11;
    // Gives the second dump_tree call below a different starting point, the subtree of prim 10.
    prims.custom_root = 10;

    ASSERT_TRUE(mm.alpha_motions.push(11, 255, 0, 400, AlphaMotionType::Linear, false).ok());
    ASSERT_TRUE(mm.alpha_motions.push(12, 0, 255, 400, AlphaMotionType::Immediate, true).ok());
    mm.move_motions.push(11, 0, 0, -120, 300, 1000, MotionType::Bounce, false);
    mm.rotation_motions.push(11, 0, 3599, 2000, MotionType::Accelerate, true);
    mm.scale_motions.push(12, 1000, 1000, 500, 2500, 800, MotionType::Decelerate, false);
    mm.z_motions.push(13, 1500, 100, 600, MotionType::Rebound, false);
    mm.z_motions.push(14, 0, 100, 600, MotionType::Linear, false);  // frozen: prim 14 is paused
    mm.v3d.start(40, -30, 500, 1000, MotionType::Linear, false);
    ASSERT_TRUE(start_anim(mm.anims, 12, 11, 100, AnimMode::Loop).ok());
    ASSERT_TRUE(add_anim_step(mm.anims, 12, 13, 50).ok());
    mm.dissolve.start_color_out(1000, 2, mm.overlay_prim, mm.overlay_color_id, 0, 0, 640, 480);
    mm.dissolve2.start_load_transition();
    // The fixed seed makes the snow repeatable. The same generator serves configure and
    // update_snow, so a change in the number or order of draws alters the expected text.
    SeededSnowRandom rng(7);
    SnowParams snow;
    snow.area_w = 640;
    snow.area_h = 480;
    snow.flake_w = 8;
    snow.flake_h = 8;
    snow.variants = 2;
    snow.period_min = 500;
    snow.period_max = 1500;
    snow.period_mid = 1000;
    snow.flake_count = 3;
    snow.speed_y = 100;
    snow.color = {200, 210, 220};
    mm.snow[1].configure(snow, 640, 480, rng);
    mm.snow[1].start();

    // Three frames of 100 ms make 300 ms, less than the 400 ms of the shortest pushed motion, so
    // the dump catches motions still in progress. The coloured fade-out stands at 300 of 1000 ms
    // by then.
    for (int frame = 0; frame < 3; ++frame) {
        const int32_t delta = 100;
        mm.alpha_motions.update(prims, delta);
        mm.move_motions.update(prims, delta);
        mm.rotation_motions.update(prims, delta);
        mm.scale_motions.update(prims, delta);
        mm.z_motions.update(prims, delta);
        mm.v3d.update(prims, delta);
        update_anims(mm.anims, prims, delta);
        update_snow(mm.snow, delta, 640, 480, rng);
        mm.dissolve.tick(static_cast<uint32_t>(delta), false);
        mm.dissolve2.advance(static_cast<uint32_t>(delta));
    }

    const std::string actual = dump_tree(prims, 0, 256, 32) + dump_tree(prims, prims.custom_root, 256, 32) +
                               mm.debug_dump(16);
    // The path lies in the source tree, so a rewrite changes the committed file itself.
    const auto path = testing::source_dir() / "tests/data/scene/built_scene_dump.txt";
    const char* update = std::getenv("LUMO_UPDATE_GOLDEN");
    // The null test comes first because a std::string must not be built from a null pointer.
    // Values other than exactly "1" leave the file alone.
    if (update != nullptr && std::string(update) == "1") {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is opened for reading below. Binary mode on both sides keeps line
        // ends untranslated, so the comparison is byte for byte.
        std::ofstream(path, std::ios::binary) << actual;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path;
    // The extra parentheses around the first iterator stop this line from being parsed as a
    // function declaration.
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

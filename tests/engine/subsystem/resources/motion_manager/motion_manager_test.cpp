/*
 * Checks the state of a newly built MotionManager and its graph operations: loading from a pixel
 * buffer, releasing and colour toning. Each graph carries a generation counter that a release
 * raises and a failed tone leaves alone, and released ids collect in a queue. Errors reach the
 * caller in two ways, as a result from loading and as a log line from releasing and toning.
 */
#include "engine/subsystem/resources/motion_manager/motion_manager.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::subsystem::resources::motion_manager {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// The log target that the captured error lines must carry.
constexpr std::string_view kTarget = "lumo::subsystem::resources::motion_manager";

TEST(MotionManager, StartsWithEveryMemberAtItsConstructionValue) {
    MotionManager mm;
    EXPECT_EQ(mm.graphs.size(), kGraphCount);
    EXPECT_TRUE(mm.released_graphs.empty());
    EXPECT_EQ(mm.colors.entry(1), 0xFF000000u);
    EXPECT_EQ(mm.colors.entry(2), 0xFFFFFFFFu);
    EXPECT_EQ(mm.colors.entry(0), 0u);
    EXPECT_EQ(mm.alpha_motions.records.size(), kAlphaMotionSlots);
    EXPECT_EQ(mm.alpha_motions.records[7].slot, 0);  // written when taken
    // Unlike the alpha records, move and z records hold their own index from the start, before any
    // motion is pushed.
    for (size_t i = 0; i < kPrimMotionSlots; ++i) {
        EXPECT_EQ(mm.move_motions.records[i].slot, i);
        EXPECT_EQ(mm.z_motions.records[i].slot, i);
    }
    // Scale records start at 1000, the same value as the default factor of a prim, and not at 0.
    EXPECT_EQ(mm.scale_motions.records[3].src_x, 1000);
    EXPECT_EQ(mm.scale_motions.records[3].dst_y, 1000);
    EXPECT_EQ(mm.move_motions.high_water, 0u);
    EXPECT_EQ(mm.alpha_motions.free_list.in_use(), 0u);
    EXPECT_EQ(mm.v3d, V3dMotion{});
    EXPECT_TRUE(mm.gaiji.empty());
    EXPECT_EQ(mm.text_manager.slots.size(), kTextSlotCount);
    EXPECT_EQ(mm.overlay_prim, Prim{});
    EXPECT_EQ(mm.overlay_prim.factor, (PrimPair{1000, 1000}));
    EXPECT_EQ(mm.overlay_color_id, 0u);
    EXPECT_EQ(mm.prims.get(0).type, PrimTypeGroup);
    ASSERT_EQ(mm.snow.size(), kSnowSystems);
    for (const SnowSystem& sys : mm.snow) {
        EXPECT_FALSE(sys.running);
        EXPECT_EQ(sys.params, SnowParams{});
    }
    EXPECT_TRUE(mm.anims.empty());
    for (const LipMotion& lip : mm.lips) {
        EXPECT_EQ(lip.prim_id, kNoPrim);
        EXPECT_EQ(lip.state, kLipFree);
    }
    EXPECT_EQ(mm.parts.entries.size(), kPartsEntries);
    EXPECT_EQ(mm.dissolve2.color_id, 0u);
    // The starting duration is 1 here but 0 for dissolve below.
    EXPECT_EQ(mm.dissolve2.duration, 1u);
    EXPECT_EQ(mm.dissolve2.mode, 0);
    EXPECT_FALSE(mm.dissolve2.chain);
    EXPECT_EQ(mm.dissolve.type, DissolveType::None);
    EXPECT_EQ(mm.dissolve.duration, 0u);
    EXPECT_EQ(mm.dissolve.start_counter, 0u);
}

TEST(MotionManager, ReleaseGraphEmptiesTheGraphAndQueuesItsId) {
    MotionManager mm;
    // Four bytes per pixel, so 2 by 3 pixels need 24 bytes.
    ASSERT_TRUE(mm.load_graph_from_buff(12, std::vector<uint8_t>(2 * 3 * 4, 0x80), 2, 3).ok());
    uint64_t generation = mm.graphs[12].generation;
    mm.release_graph(12);
    EXPECT_FALSE(mm.graphs[12].loaded);
    EXPECT_FALSE(mm.graphs[12].image.has_value());
    EXPECT_EQ(mm.graphs[12].generation, generation + 1);

    // An already empty graph still advances and is queued again.
    mm.release_graph(12);
    // The last valid id, and a graph that was not loaded before.
    mm.release_graph(4095);
    EXPECT_EQ(mm.graphs[12].generation, generation + 2);
    // The queue keeps call order and repeated ids; it is not a set.
    EXPECT_EQ(mm.released_graphs, (std::vector<uint16_t>{12, 12, 4095}));

    ScopedLogCapture cap;
    // The first id past the end is logged and leaves the queue at three entries.
    mm.release_graph(4096);
    EXPECT_EQ(mm.released_graphs.size(), 3u);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "release_graph: graph id 4096 out of range"));
}

TEST(MotionManager, LoadGraphFromBuffShowsThePixelsAtTheirSize) {
    MotionManager mm;
    ASSERT_TRUE(mm.load_graph_from_buff(7, std::vector<uint8_t>(4 * 2 * 4, 1), 4, 2).ok());
    const GraphBuff& g = mm.graphs[7];
    EXPECT_TRUE(g.loaded);
    EXPECT_EQ(g.width, 4);
    EXPECT_EQ(g.height, 2);
    EXPECT_EQ(g.display_width, 4);
    EXPECT_EQ(g.display_height, 2);
    EXPECT_EQ(g.origin_x, 0);
    EXPECT_EQ(g.kind, GraphSourceKind::Buffer);

    // A byte count that does not match the size is the graph buffer's error; the graph stays.
    EXPECT_TRUE(mm.load_graph_from_buff(7, std::vector<uint8_t>(5, 1), 4, 2).is_error());
    // The width from the earlier load shows that the failed one did not replace the graph.
    EXPECT_EQ(mm.graphs[7].width, 4);
    // Four bytes do fit a 1 by 1 image, so the id alone causes this error.
    EXPECT_TRUE(mm.load_graph_from_buff(4096, std::vector<uint8_t>(4, 1), 1, 1).is_error());
}

TEST(MotionManager, GraphColorToneTintsLoadedPixels) {
    MotionManager mm;
    Vfs vfs;
    // A single pixel with a different value in each channel makes the effect on red and green easy
    // to tell apart.
    ASSERT_TRUE(mm.load_graph_from_buff(3, {200, 100, 50, 255}, 1, 1).ok());
    // A tone of 100 leaves a channel as it is, so green stays at 100 while 50 lowers red from 200.
    // The pixels are in memory, so the empty Vfs is enough.
    mm.graph_color_tone(3, 50, 100, 100, vfs);
    ASSERT_TRUE(mm.graphs[3].image.has_value());
    EXPECT_LT(mm.graphs[3].image->pixels[0], 200);
    EXPECT_EQ(mm.graphs[3].image->pixels[1], 100);
    EXPECT_EQ(mm.graphs[3].tone_r, 50);
}

TEST(MotionManager, GraphColorToneLogsAFailedRestoreAndLeavesTheGraph) {
    MotionManager mm;
    Vfs vfs;  // nothing mounted: the file can no longer be read
    // The fields are set by hand to describe a graph whose pixels were dropped but can be read
    // again from its path. Toning it has to restore them first.
    GraphBuff& g = mm.graphs[40];
    g.path = "bg/gone.hzc";
    g.kind = GraphSourceKind::Graph;
    g.loaded = true;
    g.restorable = true;
    g.evicted = true;
    g.width = 8;
    g.height = 8;
    // The starting tone differs from the requested 10, 20, 30 in each channel, so a tone stored
    // before the restore failed would be seen below.
    g.tone_r = g.tone_g = g.tone_b = 100;
    uint64_t generation = g.generation;

    ScopedLogCapture cap;
    mm.graph_color_tone(40, 10, 20, 30, vfs);
    EXPECT_EQ(cap->count_containing("graph_color_tone: failed to restore pixels for graph 40: "), 1u);
    // Stops the test here if nothing was logged, since the next lines index the first entry.
    ASSERT_EQ(cap->lines().size(), 1u);
    EXPECT_EQ(cap->lines()[0].level, LogLevel::Error);
    EXPECT_EQ(cap->lines()[0].target, kTarget);
    // The graph stays evicted with its old tone and generation, so a failed call leaves no
    // half-applied change.
    EXPECT_TRUE(g.evicted);
    EXPECT_FALSE(g.image.has_value());
    EXPECT_EQ(g.tone_r, 100);
    EXPECT_EQ(g.tone_g, 100);
    EXPECT_EQ(g.generation, generation);
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

// The capture of the text layout from a scene made by hand: which text prims contribute, the text
// shown so far while typing, rectangles through the prim's placement, the speaker role of small boxes,
// the writing mode and the second walk from a custom root.
#include "engine/subsystem/resources/text_manager/layout_export/layout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

using motion_manager::MotionManager;

// Slot `slot` shows "ab" then "cd" on a second line (clusters 10 wide, 20 high, one unit each) in a
// box w x h, through text prim `prim` at (px, py) under the root; the slot's graph holds a raster.
void show_text(MotionManager& mm, uint32_t slot, int16_t prim, int16_t px, int16_t py, uint16_t w = 320,
               uint16_t h = 96) {
    TextSlot& s = mm.text_manager.slots[slot];
    s.active = true;
    s.box_w = w;
    s.box_h = h;
    s.layout_clusters = {{"a", 0, 0, 0, 10, 20}, {"b", 1, 10, 0, 10, 20}, {"c", 2, 0, 24, 10, 20},
                         {"d", 3, 10, 24, 10, 20}};
    s.total_units = 4;
    s.visible_units = 4;
    const auto g = static_cast<uint16_t>(kTextGraphBase + slot);
    ASSERT_TRUE(mm.graphs[g].load_from_buff(std::vector<uint8_t>(size_t{w} * h * 4, 255), w, h, w, h, 1.0f, 0, 0).ok());
    mm.prims.set_type(prim, PrimTypeText);
    Prim& p = mm.prims.get_mut(prim);
    p.text_index = static_cast<int16_t>(slot);
    p.alpha = 255;
    p.x = px;
    p.y = py;
    mm.prims.add_child(kPrimRoot, prim);
}

TEST(TextLayoutCapture, OneBlockPerShownTextPrim) {
    MotionManager mm;
    EXPECT_TRUE(capture_text_layout(mm, 640, 480).blocks.empty()) << "a scene without text prims";
    show_text(mm, 0, 5, 40, 60);
    const TextLayoutSnapshot snap = capture_text_layout(mm, 640, 480);
    EXPECT_EQ(snap.canvas_width, 640u);
    ASSERT_EQ(snap.blocks.size(), 1u);
    const TextLayoutBlock& b = snap.blocks[0];
    EXPECT_EQ(b.block_id, "slot-0-p5");
    EXPECT_EQ(b.role, LayoutRole::Dialogue);
    EXPECT_EQ(b.writing_mode, WritingMode::Ltr);
    // A new line between two letters gets a space in the block text.
    EXPECT_EQ(b.utf8_text, "ab cd");
    ASSERT_EQ(b.clusters.size(), 4u);
    const TextLayoutRect expected[] = {{0, 1, 40, 60, 10, 20}, {1, 2, 50, 60, 10, 20}, {3, 4, 40, 84, 10, 20},
                                       {4, 5, 50, 84, 10, 20}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.clusters[i].s, expected[i].s) << i;
        EXPECT_EQ(b.clusters[i].e, expected[i].e) << i;
        EXPECT_FLOAT_EQ(b.clusters[i].x, expected[i].x) << i;
        EXPECT_FLOAT_EQ(b.clusters[i].y, expected[i].y) << i;
        EXPECT_FLOAT_EQ(b.clusters[i].w, expected[i].w) << i;
        EXPECT_FLOAT_EQ(b.clusters[i].h, expected[i].h) << i;
    }
}

TEST(TextLayoutCapture, WhatKeepsAPrimOut) {
    struct Case {
        const char* what;
        void (*change)(MotionManager&);
        size_t blocks;
    };
    const Case cases[] = {
        {"shown", [](MotionManager&) {}, 1},
        {"hidden prim", [](MotionManager& mm) { mm.prims.get_mut(5).draw = false; }, 0},
        {"hidden root", [](MotionManager& mm) { mm.prims.get_mut(0).draw = false; }, 0},
        {"alpha 2 of 255", [](MotionManager& mm) { mm.prims.get_mut(5).alpha = 2; }, 0},
        {"alpha 3 of 255", [](MotionManager& mm) { mm.prims.get_mut(5).alpha = 3; }, 1},
        {"inactive slot", [](MotionManager& mm) { mm.text_manager.slots[0].active = false; }, 0},
        {"nothing laid out", [](MotionManager& mm) { mm.text_manager.slots[0].layout_clusters.clear(); }, 0},
        {"nothing revealed yet", [](MotionManager& mm) { mm.text_manager.slots[0].visible_units = 0; }, 0},
        {"no raster in the graph", [](MotionManager& mm) { mm.graphs[kTextGraphBase].image.reset(); }, 0},
        {"detached prim", [](MotionManager& mm) { mm.prims.unlink(5); }, 0},
    };
    for (const Case& c : cases) {
        MotionManager mm;
        show_text(mm, 0, 5, 40, 60);
        c.change(mm);
        EXPECT_EQ(capture_text_layout(mm, 640, 480).blocks.size(), c.blocks) << c.what;
    }
}

TEST(TextLayoutCapture, HalfwayThroughTypingOnlyShownCharactersCount) {
    MotionManager mm;
    show_text(mm, 0, 5, 0, 0);
    mm.text_manager.slots[0].visible_units = 2;
    const TextLayoutSnapshot snap = capture_text_layout(mm, 640, 480);
    ASSERT_EQ(snap.blocks.size(), 1u);
    EXPECT_EQ(snap.blocks[0].utf8_text, "ab");
    EXPECT_EQ(snap.blocks[0].clusters.size(), 2u);
}

TEST(TextLayoutCapture, RolesWritingModeAndTheCustomRoot) {
    MotionManager mm;
    show_text(mm, 3, 7, 0, 0, 200, 40);  // a name box: narrower than 361 and lower than 65
    mm.text_manager.slots[3].rtl = true;
    show_text(mm, 0, 8, 0, 100, 200, 40);  // slot 0 is never a speaker
    TextLayoutSnapshot snap = capture_text_layout(mm, 640, 480);
    ASSERT_EQ(snap.blocks.size(), 2u);
    EXPECT_EQ(snap.blocks[0].block_id, "slot-3-p7");
    EXPECT_EQ(snap.blocks[0].role, LayoutRole::Speaker);
    EXPECT_EQ(snap.blocks[0].writing_mode, WritingMode::Rtl);
    EXPECT_EQ(snap.blocks[1].role, LayoutRole::Dialogue);

    // A prim under a custom root outside the tree of prim 0 is found by the second walk.
    mm.prims.set_type(20, PrimTypeGroup);
    mm.prims.get_mut(20).draw = true;
    mm.prims.get_mut(20).alpha = 255;
    mm.prims.unlink(8);
    mm.prims.add_child(20, 8);
    EXPECT_EQ(capture_text_layout(mm, 640, 480).blocks.size(), 1u);
    mm.prims.custom_root = 20;
    EXPECT_EQ(capture_text_layout(mm, 640, 480).blocks.size(), 2u);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

#include "engine/rendering/gpu_prim.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"

#include <gtest/gtest.h>

namespace lumo::rendering {
namespace {

TEST(PrimSceneOf, BorrowsTheMotionManagersScene) {
    subsystem::resources::motion_manager::MotionManager mm;
    mm.v3d.current = {1, 2, 3};
    mm.dissolve.type = subsystem::resources::motion_manager::DissolveType::MaskFadeIn;
    mm.dissolve.duration = 10;
    mm.dissolve.elapsed = 5;
    mm.dissolve.start_counter = 4;
    PrimScene s = prim_scene_of(mm);
    EXPECT_EQ(s.prims, &mm.prims);
    EXPECT_EQ(s.graphs.data(), mm.graphs.data());
    EXPECT_EQ(s.graphs.size(), 4096u);
    EXPECT_EQ(s.snow.size(), 2u);
    EXPECT_EQ(s.colors, &mm.colors);
    EXPECT_EQ(s.camera_z, 3.0f);
    EXPECT_EQ(s.dissolve.type, 4);
    EXPECT_FLOAT_EQ(s.dissolve.progress, 0.5f);
    EXPECT_EQ(s.dissolve.serial, 4u);
    EXPECT_EQ(s.dissolve.mask, &mm.dissolve_mask);
}

}  // namespace
}  // namespace lumo::rendering

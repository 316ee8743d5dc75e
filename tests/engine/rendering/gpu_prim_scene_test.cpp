/*
 * Checks the view that prim_scene_of makes of a MotionManager, and the life of one graph from the
 * manager through the renderer's texture cache. The first test needs no GPU: it compares addresses
 * for the large parts and values for the camera and the dissolve. The second runs the order a host
 * has to keep: load, prepare, release, drop the released graphs, prepare again.
 */
#include "engine/rendering/gpu_prim.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"

#include "tests/engine/rendering/render_test_support.h"

#include <gtest/gtest.h>

namespace lumo::rendering {
namespace {

TEST(PrimSceneOf, BorrowsTheMotionManagersScene) {
    subsystem::resources::motion_manager::MotionManager mm;
    mm.v3d.current = {1, 2, 3};
    mm.dissolve.type = subsystem::resources::motion_manager::DissolveType::MaskFadeIn;
    mm.dissolve.duration = 10;
    mm.dissolve.elapsed = 5;
    mm.dissolve.alpha = 0.5f;
    mm.dissolve.start_counter = 4;
    PrimScene s = prim_scene_of(mm);
    // Equal addresses, not equal contents: the scene points into the manager, so the manager has
    // to outlive it.
    EXPECT_EQ(s.prims, &mm.prims);
    EXPECT_EQ(s.graphs.data(), mm.graphs.data());
    EXPECT_EQ(s.graphs.size(), 4096u);
    EXPECT_EQ(s.snow.size(), 2u);
    EXPECT_EQ(s.colors, &mm.colors);
    EXPECT_EQ(s.camera_z, 3.0f);
    // The enum arrives as its plain number, 4 for MaskFadeIn.
    EXPECT_EQ(s.dissolve.type, 4);
    EXPECT_FLOAT_EQ(s.dissolve.alpha, 0.5f);
    // The serial is the dissolve's start counter.
    EXPECT_EQ(s.dissolve.serial, 4u);
    EXPECT_EQ(s.dissolve.mask, &mm.dissolve_mask);
}

// A frame over a real motion manager: a buffer graph shown by a sprite, then released by the scene.
TEST(PrimSceneOf, BufferGraphDrawsUntilTheSceneReleasesIt) {
    LUMO_REQUIRE_GPU_CONTEXT();
    using subsystem::resources::PrimType;
    subsystem::resources::motion_manager::MotionManager mm;
    std::vector<uint8_t> green(4 * 4 * 4);
    for (size_t i = 0; i < green.size(); i += 4) {
        green[i + 1] = 255;
        green[i + 3] = 255;
    }
    ASSERT_TRUE(mm.load_graph_from_buff(9, green, 4, 4).ok());
    mm.prims.set_type(1, PrimType::PrimTypeSprt);
    mm.prims.add_child(0, 1);
    mm.prims.get_mut(1).graph_id = 9;
    mm.prims.get_mut(1).alpha = 255;

    auto renderer = GpuPrimRenderer::create(test_gpu::ctx(), 64, 64);
    ASSERT_TRUE(renderer.ok());
    GpuPrimRenderer& r = **renderer;
    r.prepare_motion_manager(test_gpu::ctx(), mm);
    ASSERT_EQ(r.batches().size(), 1u);
    // The cache is asked by id and generation together, so a slot loaded again under the same id
    // does not count as cached.
    EXPECT_TRUE(r.caches_generation(9, mm.graphs[9].generation));

    mm.release_graph(9);
    // Releasing only notes the id in the manager's list. The renderer lets go of its texture here
    // and empties the list, so an id is handled once.
    r.drop_released_graphs(mm.released_graphs);
    EXPECT_TRUE(mm.released_graphs.empty());
    EXPECT_FALSE(r.textures().contains(9));
    r.prepare_motion_manager(test_gpu::ctx(), mm);
    EXPECT_TRUE(r.batches().empty());
}

}  // namespace
}  // namespace lumo::rendering

#include "engine/rendering/mask_dissolve.h"

#include <gtest/gtest.h>

#include <optional>

namespace lumo::rendering {
namespace {

using subsystem::resources::GraphBuff;
using subsystem::resources::Image;
using subsystem::resources::PixelFormat;

std::vector<uint8_t> bytes(const utils::PageBytes& b) { return {b.begin(), b.end()}; }

TEST(MaskThreshold, CodesAndTables) {
    struct Case {
        uint8_t type;
        float alpha;
        uint16_t code;
    };
    for (const Case& c : std::initializer_list<Case>{{4, 1.0f, 0x8000},
                                                     {4, 0.0f, 0x80ff},
                                                     {4, -3.0f, 0x80ff},
                                                     {4, 0.5f, 0x8000 | 127},
                                                     {5, 0.0f, 0},
                                                     {6, 0.5f, 255},
                                                     {6, 1.0f, 510},
                                                     {6, 7.0f, 510}}) {
        EXPECT_EQ(mask_threshold_code(c.type, c.alpha), c.code) << int(c.type) << " at " << c.alpha;
    }
    auto all = mask_threshold_table(0x8000);  // fade-in at alpha 1 (its start): everything opaque
    for (int i = 0; i < 256; ++i) EXPECT_EQ(all[i], 255);
    auto top = mask_threshold_table(0x80ff);  // alpha 0: only 255
    EXPECT_EQ(top[254], 0);
    EXPECT_EQ(top[255], 255);
    auto identity = mask_threshold_table(255);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[i], i);
    auto none = mask_threshold_table(0);
    auto full = mask_threshold_table(510);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(none[i], 0);
        EXPECT_EQ(full[i], 255);
    }
    EXPECT_EQ(mask_threshold_table(300)[10], 55);
}

// A luma-alpha mask of w × h whose alpha bytes are `alpha`.
GraphBuff mask_graph(uint32_t w, uint32_t h, std::vector<uint8_t> alpha, uint64_t generation = 1) {
    GraphBuff g;
    Image img{PixelFormat::LumaAlpha8, w, h, {}};
    for (uint8_t a : alpha) {
        img.pixels.push_back(0);
        img.pixels.push_back(a);
    }
    g.image = std::move(img);
    g.width = static_cast<uint16_t>(w);
    g.height = static_cast<uint16_t>(h);
    g.path = "mask/wipe.msk";
    g.generation = generation;
    g.loaded = true;
    return g;
}

TEST(MaskDissolve, FadeOutRampOverBlackAndNoWorkWhenUnchanged) {
    GraphBuff mask = mask_graph(2, 1, {0, 200});
    MaskDissolve m;
    ASSERT_TRUE(m.update({6, 0.5f, 1, &mask}, nullptr));
    ASSERT_EQ(m.width(), 2u);
    EXPECT_EQ(bytes(m.image()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 200}));
    uint64_t v = m.version();
    ASSERT_TRUE(m.update({6, 0.5f, 1, &mask}, nullptr));
    EXPECT_EQ(m.version(), v);  // same code: nothing re-applied
    ASSERT_TRUE(m.update({6, 1.0f, 1, &mask}, nullptr));
    EXPECT_EQ(m.version(), v + 1);
    EXPECT_EQ(bytes(m.image()), (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));

    // A new mask generation rebuilds and re-applies even with the same code.
    mask.generation = 2;
    ASSERT_TRUE(m.update({6, 1.0f, 1, &mask}, nullptr));
    EXPECT_EQ(m.version(), v + 2);

    EXPECT_FALSE(m.update({0, 1.0f, 1, &mask}, nullptr));
    EXPECT_FALSE(m.has_image());
}

TEST(MaskDissolve, FadeInNeedsTheSnapshotOfItsSerial) {
    GraphBuff mask = mask_graph(2, 2, {10, 20, 30, 40});
    DissolveSnapshot snap{7, 640, 480, utils::PageBytes(640 * 480 * 4, 9), {}};
    MaskDissolve m;
    EXPECT_FALSE(m.update({4, 0.5f, 7, &mask}, nullptr));
    EXPECT_FALSE(m.update({4, 0.5f, 8, &mask}, &snap));
    ASSERT_TRUE(m.update({5, 0.5f, 7, &mask}, &snap));
    ASSERT_EQ(m.width(), 640u);
    ASSERT_EQ(m.height(), 480u);
    EXPECT_TRUE(m.uses_snapshot());
    // Ramp code 255 (identity): mask pixel (0, 0) covers c < 320, r < 240.
    auto alpha_at = [&](uint32_t x, uint32_t y) { return m.image()[(size_t{y} * 640 + x) * 4 + 3]; };
    EXPECT_EQ(alpha_at(0, 0), 10);
    EXPECT_EQ(alpha_at(319, 239), 10);
    EXPECT_EQ(alpha_at(320, 239), 20);
    EXPECT_EQ(alpha_at(319, 240), 30);
    EXPECT_EQ(alpha_at(639, 479), 40);
    EXPECT_EQ(m.image()[0], 9);  // the snapshot's colour stays

    // Mask fade-in: hard threshold at (1 - alpha) · 255.
    ASSERT_TRUE(m.update({4, 0.9f, 7, &mask}, &snap));
    EXPECT_EQ(alpha_at(0, 0), 0);     // 10 < 25
    EXPECT_EQ(alpha_at(639, 479), 255);
}

// The screen is held once while the dissolve runs: the image takes the snapshot's pixels. They go
// back to the snapshot when the quad stops before the dissolve ends (the mask graph is unloaded) or
// the image is rebuilt (a new mask), so the dissolve goes on over the same screen.
TEST(MaskDissolve, FadeInHoldsTheScreenOnce) {
    GraphBuff mask = mask_graph(2, 2, {10, 20, 30, 40});
    DissolveSnapshot snap{7, 64, 48, utils::PageBytes(64 * 48 * 4, 9), {}};
    MaskDissolve m;
    ASSERT_TRUE(m.update({4, 0.5f, 7, &mask}, &snap));
    EXPECT_TRUE(snap.rgba.empty());
    EXPECT_EQ(snap.serial, 7u);
    ASSERT_EQ(m.image().size(), size_t{64} * 48 * 4);

    GraphBuff unloaded;
    EXPECT_FALSE(m.update({4, 0.6f, 7, &unloaded}, &snap));
    EXPECT_FALSE(m.has_image());
    ASSERT_EQ(snap.rgba.size(), size_t{64} * 48 * 4);
    for (size_t i = 0; i < snap.rgba.size(); i += 4) ASSERT_EQ(snap.rgba[i], 9) << i;

    ASSERT_TRUE(m.update({4, 0.7f, 7, &mask}, &snap));
    EXPECT_TRUE(snap.rgba.empty());
    EXPECT_EQ(m.image()[0], 9);
    mask.generation = 2;  // a new mask: rebuilt over the same screen
    ASSERT_TRUE(m.update({4, 0.95f, 7, &mask}, &snap));  // threshold 12: mask 10 hidden, 40 shown
    EXPECT_TRUE(snap.rgba.empty());
    EXPECT_EQ(m.image()[(size_t{64} * 48 - 1) * 4], 9);
    EXPECT_EQ(m.image()[(size_t{64} * 48 - 1) * 4 + 3], 255);
    EXPECT_EQ(m.image()[3], 0);
}

// A full-screen fade-in keeps the mask's values at the mask's own size (not one byte per screen pixel)
// and the screen in a mapping of its own, which is gone once the dissolve has ended and its snapshot
// is dropped.
TEST(MaskDissolve, FadeInKeepsOneScreenAndTheMaskAtItsOwnSize) {
    const int64_t mappings = utils::live_page_mappings();
    GraphBuff mask = mask_graph(4, 3, {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220});
    std::optional<DissolveSnapshot> snap = DissolveSnapshot{3, 1280, 960, utils::PageBytes(size_t{1280} * 960 * 4, 5), {}};
    EXPECT_EQ(utils::live_page_mappings(), mappings + 1);
    MaskDissolve m;
    ASSERT_TRUE(m.update({5, 0.5f, 3, &mask}, &*snap));
    EXPECT_EQ(utils::live_page_mappings(), mappings + 1);  // the image is the snapshot's pixels
    EXPECT_LE(m.held_mask_bytes(), size_t{4} * 3 + (1280 + 960) * sizeof(uint32_t));
    // Ramp code 255 shows the mask byte itself; each screen pixel takes its nearest mask pixel.
    auto alpha_at = [&](uint32_t x, uint32_t y) { return m.image()[(size_t{y} * 1280 + x) * 4 + 3]; };
    EXPECT_EQ(alpha_at(0, 0), 0);
    EXPECT_EQ(alpha_at(320, 0), 20);
    EXPECT_EQ(alpha_at(1279, 319), 60);
    EXPECT_EQ(alpha_at(0, 320), 80);
    EXPECT_EQ(alpha_at(1279, 959), 220);
    EXPECT_EQ(m.image()[4 * 1280 * 500 + 2], 5);

    EXPECT_FALSE(m.update({0, 1.0f, 3, &mask}, &*snap));  // the dissolve ended
    EXPECT_FALSE(m.has_image());
    EXPECT_EQ(m.held_mask_bytes(), 0u);
    snap.reset();
    EXPECT_EQ(utils::live_page_mappings(), mappings);
}

TEST(MaskDissolve, MaskWithoutPixelsDrawsNothing) {
    GraphBuff empty;
    MaskDissolve m;
    EXPECT_FALSE(m.update({6, 0.5f, 1, &empty}, nullptr));
    EXPECT_FALSE(m.update({6, 0.5f, 1, nullptr}, nullptr));
    GraphBuff broken = mask_graph(4, 4, {1, 2});  // fewer bytes than pixels
    EXPECT_FALSE(m.update({6, 0.5f, 1, &broken}, nullptr));
}

}  // namespace
}  // namespace lumo::rendering

namespace lumo::rendering {
namespace {

// The view carries the dissolve's own alpha, which runs down from 1 over a fade-in: a quarter into a
// mask fade-in, the old screen still covers every pixel whose mask value is at least a quarter of 255.
TEST(DissolveView, AlphaSerialAndMask) {
    namespace mm = subsystem::resources::motion_manager;
    for (mm::DissolveType type : {mm::DissolveType::MaskFadeIn, mm::DissolveType::MaskFadeInOut}) {
        mm::Dissolve d;
        GraphBuff mask;
        d.type = type;  // as a mask dissolve of 400 ms starts
        d.duration = 400;
        d.alpha = 1.0f;
        d.start_counter = 12;
        d.tick(100, false);
        DissolveView v = dissolve_view(d, mask);
        EXPECT_EQ(v.type, static_cast<uint8_t>(type));
        EXPECT_FLOAT_EQ(v.alpha, 0.75f);
        EXPECT_EQ(v.serial, 12u);
        EXPECT_EQ(v.mask, &mask);
    }
    EXPECT_EQ(mask_threshold_code(4, 0.75f), 0x8000 | 63);
}

}  // namespace
}  // namespace lumo::rendering

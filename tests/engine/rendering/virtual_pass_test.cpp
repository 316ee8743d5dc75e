// The damage of a frame: the bounds of a draw in target pixels and the rectangle two frames' draw
// lists differ in. (The pictures drawn with it are compared with full redraws in the App tests.)
#include "engine/rendering/virtual_pass.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumo::rendering {
namespace {

// An axis-aligned quad from (x0, y0) to (x1, y1) in canvas coordinates.
DrawRecord quad(float x0, float y0, float x1, float y1, const void* source = nullptr, uint64_t version = 1) {
    DrawRecord r;
    r.source = source;
    r.version = version;
    // Two triangles sharing the diagonal from (x0, y0) to (x1, y1). Each vertex is position,
    // colour and texture coordinates, with v = 0 at y0. Both shared corners are stored twice, so
    // index 4 is a second copy of (x0, y0).
    r.vertices = {SpriteVertex{x0, y1, 0, 1, 1, 1, 1, 0, 1}, SpriteVertex{x0, y0, 0, 1, 1, 1, 1, 0, 0},
                  SpriteVertex{x1, y1, 0, 1, 1, 1, 1, 1, 1}, SpriteVertex{x1, y1, 0, 1, 1, 1, 1, 1, 1},
                  SpriteVertex{x0, y0, 0, 1, 1, 1, 1, 0, 0}, SpriteVertex{x1, y0, 0, 1, 1, 1, 1, 1, 0}};
    return r;
}

DrawRecord fill(float alpha) {
    DrawRecord r;
    r.kind = DrawRecord::Kind::Fill;
    r.color = {0.5f, 0.25f, 0.0f, alpha};
    return r;
}

TEST(DrawRecord, BoundsWidenByAPixelScaleAndClamp) {
    struct Case {
        const char* name;
        DrawRecord record;
        // The logical size the vertices are given in, then the size of the target in pixels.
        uint32_t lw, lh, pw, ph;
        PixelRect want;
    };
    // Expected rectangles are x, y, width, height. The first quad spans 10 to 30 and 20 to 40; a
    // pixel more on each side makes 9 to 31 and 19 to 41, so 22 by 22. The extra pixel is added
    // after scaling: at double size 20 to 60 becomes 19 to 61, width 42 and not 44. Coordinates
    // that are not finite must give the whole target, since too small a rectangle would leave
    // stale pixels.
    const Case cases[] = {
        {"whole pixels", quad(10, 20, 30, 40), 100, 100, 100, 100, {9, 19, 22, 22}},
        {"fractions round outward", quad(10.5f, 20.25f, 29.5f, 39.75f), 100, 100, 100, 100, {9, 19, 22, 22}},
        {"twice the logical size", quad(10, 20, 30, 40), 100, 100, 200, 200, {19, 39, 42, 42}},
        {"clamped at the edges", quad(-50, -5, 150, 60), 100, 50, 100, 50, {0, 0, 100, 50}},
        {"wholly outside", quad(200, 200, 300, 300), 100, 100, 100, 100, {100, 100, 0, 0}},
        {"not finite", quad(10, NAN, 30, 40), 100, 80, 100, 80, {0, 0, 100, 80}},
        {"infinite", quad(10, 20, INFINITY, 40), 100, 80, 100, 80, {0, 0, 100, 80}},
        {"a fill is the whole target", fill(0.5f), 100, 80, 100, 80, {0, 0, 100, 80}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.record.bounds(c.lw, c.lh, c.pw, c.ph), c.want) << c.name;
    }
}

TEST(DrawRecord, SameDrawComparesEverythingButTheBatchIndex) {
    // Both hold 0 on purpose. Sources are told apart by address, so equal values must not make
    // them the same texture.
    const int texture_a = 0, texture_b = 0;
    const DrawRecord base = quad(1, 2, 3, 4, &texture_a, 7);
    DrawRecord other_index = base;
    other_index.batch = 9;
    EXPECT_TRUE(base.same_draw(other_index));
    DrawRecord moved = quad(1, 2, 3, 5, &texture_a, 7);
    DrawRecord retextured = quad(1, 2, 3, 4, &texture_b, 7);
    DrawRecord new_version = quad(1, 2, 3, 4, &texture_a, 8);
    DrawRecord additive = base;
    additive.blend = SpriteBlend::Additive;
    DrawRecord faded = base;
    // Changes a single vertex, so a comparison that looked only at the first corner would miss it.
    faded.vertices[4].a = 0.5f;
    DrawRecord volatile_content = base;
    volatile_content.volatile_content = true;
    for (const DrawRecord* r : {&moved, &retextured, &new_version, &additive, &faded, &volatile_content}) {
        EXPECT_FALSE(base.same_draw(*r));
    }
    EXPECT_FALSE(volatile_content.same_draw(volatile_content));  // known only by drawing it
    EXPECT_TRUE(fill(0.5f).same_draw(fill(0.5f)));
    EXPECT_FALSE(fill(0.5f).same_draw(fill(0.25f)));
    EXPECT_FALSE(fill(0.5f).same_draw(base));
}

TEST(FrameDamage, DamageIsWhereTheDrawListsDiffer) {
    const int texture = 0, target_texture = 0, other_texture = 0;
    const TargetKey target{&target_texture, 100, 80, 100, 80};
    const PixelRect whole{0, 0, 100, 80};
    const DrawRecord bg = quad(0, 0, 100, 80, &texture);
    const DrawRecord a = quad(10, 10, 20, 20, &texture);
    const DrawRecord a_moved = quad(30, 10, 40, 20, &texture);
    const DrawRecord b = quad(50, 50, 60, 60, &texture);

    // Each update compares against the last committed list, and only commit replaces that list.
    FrameDamage damage;
    EXPECT_EQ(damage.update(target, {bg, a}), whole) << "nothing known yet";
    damage.commit();
    EXPECT_EQ(damage.update(target, {bg, a}), PixelRect{}) << "the same draws";
    damage.commit();
    // The old place widens to 9 to 21 and the new one to 29 to 41. Their union runs from 9 to 41,
    // width 32, and the rows 9 to 21 give height 12.
    EXPECT_EQ(damage.update(target, {bg, a_moved}), (PixelRect{9, 9, 32, 12})) << "old and new place";
    damage.commit();
    EXPECT_EQ(damage.update(target, {bg, a_moved, b}), (PixelRect{49, 49, 12, 12})) << "a draw added";
    damage.commit();
    // Lists are compared position by position, so b now meets a_moved. The damage covers both, x
    // 29 to 61 and y 9 to 61, although b itself did not move.
    EXPECT_EQ(damage.update(target, {bg, b}), (PixelRect{29, 9, 32, 52})) << "a draw taken away shifts the next";
    // Not committed (not submitted): the target still holds the committed frame.
    EXPECT_EQ(damage.update(target, {bg, a_moved, b}), PixelRect{});
    EXPECT_EQ(damage.update(target, {bg, a_moved, b, fill(0.5f)}), whole) << "a fill covers everything";
    damage.commit();
    EXPECT_EQ(damage.update({&other_texture, 100, 80, 100, 80}, {bg, a_moved, b, fill(0.5f)}), whole) << "another target";
    damage.commit();
    // Same texture and logical size, but twice the pixels. The rectangle is in pixels, so it
    // covers 200 by 160.
    EXPECT_EQ(damage.update({&other_texture, 100, 80, 200, 160}, {bg, a_moved, b, fill(0.5f)}), (PixelRect{0, 0, 200, 160}))
        << "another size";
    damage.commit();
    // The same list was committed just before, so without this call the next update would report
    // no damage.
    damage.forget();
    EXPECT_EQ(damage.update({&other_texture, 100, 80, 200, 160}, {bg, a_moved, b, fill(0.5f)}), (PixelRect{0, 0, 200, 160}))
        << "forgotten";
}

TEST(PixelRect, UniteAndIntersect) {
    EXPECT_EQ(unite({}, {1, 2, 3, 4}), (PixelRect{1, 2, 3, 4}));
    EXPECT_EQ(unite({1, 2, 3, 4}, {5, 0, 0, 9}), (PixelRect{1, 2, 3, 4}));  // empty adds nothing
    // Columns 1 to 4 and 10 to 12 join to 1 to 12, and rows 2 to 6 and 1 to 3 join to 1 to 6. The
    // gap between the two is included.
    EXPECT_EQ(unite({1, 2, 3, 4}, {10, 1, 2, 2}), (PixelRect{1, 1, 11, 5}));
    // Right and bottom edges are exclusive, so the two share exactly pixel (9, 9).
    EXPECT_TRUE(intersects({0, 0, 10, 10}, {9, 9, 5, 5}));
    EXPECT_FALSE(intersects({0, 0, 10, 10}, {10, 0, 5, 5}));  // touching edges share no pixel
    EXPECT_FALSE(intersects({0, 0, 10, 10}, {5, 5, 0, 3}));
}

}  // namespace
}  // namespace lumo::rendering

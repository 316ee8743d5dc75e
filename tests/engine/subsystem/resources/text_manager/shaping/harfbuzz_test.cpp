/*
 * Checks shaping with HarfBuzz: the conversion of pixel sizes to its scale, the inputs that give
 * no result, advances and glyph order, and the cache of faces kept between calls. Tests with real
 * glyphs use DejaVuSans and skip when it is not installed. The cache is followed through a weak
 * pointer to the font bytes and a count of kept faces, so the order of its calls and resets
 * matters.
 */
#include "engine/subsystem/resources/text_manager/shaping/harfbuzz.h"

#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

std::vector<uint8_t> font_bytes(const char* name) {
    // An uninstalled font gives an empty vector, which the tests take as the sign to skip.
    auto path = testing::system_test_font(name);
    if (!path) return {};
    return testing::read_file_bytes(*path);
}

std::vector<uint32_t> ids(const std::vector<ShapedGlyph>& glyphs) {
    std::vector<uint32_t> out;
    for (const ShapedGlyph& g : glyphs) out.push_back(g.glyph_id);
    return out;
}

// The scale is the size times 64, rounded and kept between 64 and 4194304. 16.5 gives 1056,
// 20.0078125 gives 1280.5 and rounds to 1281, and 100000 is cut to the value that 65536 reaches
// exactly.
TEST(ShapingHarfbuzz, Scale) {
    struct Case {
        float px;
        int32_t scale;
    } cases[] = {{0.5f, 64}, {1.0f, 64}, {16.0f, 1024}, {16.5f, 1056}, {0.0078125f * 3, 64},
                 {20.0078125f, 1281}, {100000.0f, 4194304}, {65536.0f, 4194304}};
    for (const Case& c : cases) EXPECT_EQ(harfbuzz_scale(c.px), c.scale) << c.px;
}

TEST(ShapingHarfbuzz, NothingToShape) {
    std::vector<uint8_t> junk(256, 0x41);
    // NaN is listed apart because it compares false with any number, so a check for sizes at or
    // below zero would let it pass.
    for (float px : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                     std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(shape_with_harfbuzz(junk, 0, "abc", false, px).has_value()) << px;
    }
    EXPECT_FALSE(shape_with_harfbuzz(junk, 0, "", false, 16).has_value());
    EXPECT_FALSE(shape_with_harfbuzz({}, 0, "abc", false, 16).has_value());
    // A file that is no font, and a face index past the file, shape without crashing.
    (void)shape_with_harfbuzz(junk, 0, "abc", true, 16);
    (void)shape_with_harfbuzz(junk, 99, "abc", false, 16);
}

TEST(ShapingHarfbuzz, LatinAdvancesScaleWithSize) {
    auto font = font_bytes("DejaVuSans.ttf");
    if (font.empty()) GTEST_SKIP() << "DejaVuSans.ttf is not installed";
    auto small = shape_with_harfbuzz(font, 0, "Hi!", false, 16);
    auto large = shape_with_harfbuzz(font, 0, "Hi!", false, 32);
    ASSERT_TRUE(small && large);
    ASSERT_EQ(small->size(), 3u);
    // Glyph ids do not depend on the size. Equal lists also prove that the large line has three
    // glyphs, so the loop may index both.
    ASSERT_EQ(ids(*small), ids(*large));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GT((*small)[i].glyph_id, 0u);
        EXPECT_GT((*small)[i].x_advance, 2.0f);
        // Advances are whole 64ths of a pixel. Doubling the small one doubles its rounding error
        // too, hence the tolerance of two such units.
        EXPECT_NEAR((*large)[i].x_advance, 2 * (*small)[i].x_advance, 2.0f / 64);
        EXPECT_EQ(std::fmod((*small)[i].x_advance * 64, 1.0f), 0.0f);  // 26.6 pixels
    }
    // Shared bytes shape alike, the face kept from one call to the next, and it keeps the bytes alive.
    auto shared = std::make_shared<const std::vector<uint8_t>>(font);
    // Watches the bytes without owning them, so it expires once neither the test nor the cache
    // holds them.
    std::weak_ptr<const std::vector<uint8_t>> watch = shared;
    // Going back to 16 after 32 shows that a kept face does not hold on to the scale of the call
    // before.
    for (float px : {16.0f, 32.0f, 16.0f}) {
        auto kept = shape_with_harfbuzz_shared(shared, 0, "Hi!", false, px);
        ASSERT_TRUE(kept);
        EXPECT_EQ(ids(*kept), ids(*small));
        EXPECT_EQ((*kept)[0].x_advance, (px == 16.0f ? *small : *large)[0].x_advance);
    }
    release_unused_shaping_faces();
    EXPECT_FALSE(watch.expired());
    // Later checks compare with this count instead of a fixed number, since faces kept by other
    // tests may be included.
    const size_t kept = kept_shaping_faces();
    EXPECT_GE(kept, 1u) << "a face whose bytes someone holds stays";
    // Once the font is no longer used, the cache lets go of its bytes, at the latest at the next call.
    shared.reset();
    EXPECT_FALSE(watch.expired()) << "the kept face holds its bytes until then";
    // A second buffer with equal contents is a different font to the cache. Its call adds one face
    // and drops the abandoned one, so the count stays the same.
    auto other = std::make_shared<const std::vector<uint8_t>>(font);
    ASSERT_TRUE(shape_with_harfbuzz_shared(other, 0, "Hi!", false, 16));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(kept_shaping_faces(), kept);
    other.reset();
    // With the last outside owner gone, an explicit release frees the face without another shaping
    // call.
    release_unused_shaping_faces();
    EXPECT_EQ(kept_shaping_faces(), kept - 1);
    EXPECT_FALSE(shape_with_harfbuzz_shared(nullptr, 0, "Hi!", false, 16));
}

TEST(ShapingHarfbuzz, RightToLeftRunComesInVisualOrder) {
    auto font = font_bytes("DejaVuSans.ttf");
    if (font.empty()) GTEST_SKIP() << "DejaVuSans.ttf is not installed";
    const std::string hebrew = "\xD7\x90\xD7\x91\xD7\x92";  // alef bet gimel
    auto ltr = shape_with_harfbuzz(font, 0, hebrew, false, 20);
    auto rtl = shape_with_harfbuzz(font, 0, hebrew, true, 20);
    ASSERT_TRUE(ltr && rtl);
    // These Hebrew letters do not join, so both directions use the same glyphs and differ only in
    // order.
    std::vector<uint32_t> reversed = ids(*ltr);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(ids(*rtl), reversed);  // gimel's glyph first

    // Arabic letters join: the shaped word uses contextual forms, not the isolated letters' glyphs.
    const std::string beh = "\xD8\xA8";
    auto isolated = shape_with_harfbuzz(font, 0, beh, true, 20);
    auto joined = shape_with_harfbuzz(font, 0, beh + beh + beh, true, 20);
    ASSERT_TRUE(isolated && joined);
    // Three glyphs mean that no letters merged into a ligature. In visual order index 0 is the
    // final form, 1 the medial and 2 the initial.
    ASSERT_EQ(joined->size(), 3u);
    EXPECT_NE((*joined)[1].glyph_id, (*isolated)[0].glyph_id);
    EXPECT_NE((*joined)[0].glyph_id, (*joined)[2].glyph_id);  // final and initial forms
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager

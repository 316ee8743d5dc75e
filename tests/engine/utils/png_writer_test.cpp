/*
 * RGBA pixels are built in memory, written as PNG into a temporary folder, read back through the
 * test support's reader and compared byte for byte. The effort test also holds the written file
 * against the bytes encoded in memory. Wrong buffer sizes and paths that cannot be opened must
 * come back as errors.
 */
#include "engine/utils/png_writer.h"

#include "tests/support/golden_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace lumo::utils {
namespace {

TEST(PngWriter, RoundTripKeepsEveryChannel) {
    std::vector<uint8_t> rgba;
    // Six pixels for a 3x2 picture. The factors stay within a byte (200 and 250 at i = 5), and
    // pixel 1 is 40, 215, 20, 50, so swapped channels would show.
    for (uint32_t i = 0; i < 3 * 2; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 40);
        rgba.insert(rgba.end(), {v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2), static_cast<uint8_t>(i * 50)});
    }
    testing::TempDir dir;
    auto path = (dir / "frame_00003.png").string();
    ASSERT_TRUE(write_png_rgba(path, 3, 2, rgba).ok());
    auto back = testing::read_png_picture(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->rgba, rgba);
}

// Both efforts are lossless on a picture with noise, gradients, flat runs and every alpha; the fast
// one is written at zlib's fastest level.
TEST(PngWriter, FastAndSmallEffortsKeepEveryByte) {
    constexpr uint32_t w = 131, h = 37;
    std::vector<uint8_t> rgba(size_t{w} * h * 4);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps by definition, so every run gets the same noise. The bytes
            // are taken from the upper bits because the low bits of such a generator repeat
            // quickly.
            noise = noise * 1103515245u + 12345u;
            uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 2);
            p[1] = y < h / 2 ? 40 : static_cast<uint8_t>(noise >> 16);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = static_cast<uint8_t>(noise >> 24);
        }
    }
    const struct {
        PngEffort effort;
        int level_class;  // zlib's FLEVEL: 0 fastest, 2 default
    } cases[] = {{PngEffort::Small, 2}, {PngEffort::Fast, 0}};
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.effort));
        auto bytes = encode_png_rgba(w, h, rgba, c.effort);
        ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
        // Both efforts decode to the same pixels, so only the level class in the zlib header shows
        // that the effort was applied.
        EXPECT_EQ(testing::png_zlib_level_class(std::string(bytes->begin(), bytes->end())), c.level_class);
        auto path = (dir / "effort.png").string();
        ASSERT_TRUE(write_png_rgba(path, w, h, rgba, c.effort).ok());
        // The file is written as it is encoded, byte for byte what encode_png_rgba gives.
        std::ifstream file(path, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), *bytes);
        auto back = testing::read_png_picture(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->width, w);
        EXPECT_EQ(back->rgba, rgba);
    }
}

TEST(PngWriter, RefusesBadSizesAndUnwritablePaths) {
    std::vector<uint8_t> four(4, 0);
    EXPECT_EQ(encode_png_rgba(2, 1, four).error().message(), "png: 4 bytes for a 2x1 image");
    EXPECT_TRUE(encode_png_rgba(0, 1, {}).is_error());
    testing::TempDir dir;
    // Four bytes are right for 1x1, so the error can only come from the folder that does not
    // exist.
    auto written = write_png_rgba((dir / "missing" / "x.png").string(), 1, 1, four);
    ASSERT_TRUE(written.is_error());
    EXPECT_NE(written.error().message().find("png: cannot write"), std::string::npos);
}

}  // namespace
}  // namespace lumo::utils

#include "engine/utils/png_writer.h"

#include "tests/support/golden_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace lumo::utils {
namespace {

TEST(PngWriter, RoundTripKeepsEveryChannel) {
    std::vector<uint8_t> rgba;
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

TEST(PngWriter, RefusesBadSizesAndUnwritablePaths) {
    std::vector<uint8_t> four(4, 0);
    EXPECT_EQ(encode_png_rgba(2, 1, four).error().message(), "png: 4 bytes for a 2x1 image");
    EXPECT_TRUE(encode_png_rgba(0, 1, {}).is_error());
    testing::TempDir dir;
    auto written = write_png_rgba((dir / "missing" / "x.png").string(), 1, 1, four);
    ASSERT_TRUE(written.is_error());
    EXPECT_NE(written.error().message().find("png: cannot write"), std::string::npos);
}

}  // namespace
}  // namespace lumo::utils

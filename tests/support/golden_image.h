// Golden-image checks for rendering tests: an RGBA8 picture is compared with a PNG under
// tests/data/render/ with a per-channel tolerance. On a mismatch (or a missing file) the actual and
// expected pictures are written as "<name>.actual.png" and "<name>.expected.png" into
// $LUMO_GOLDEN_OUT (default: <temp dir>/lumo-golden) and the check fails with the first differing
// pixel. With LUMO_UPDATE_GOLDEN=1 the actual picture replaces the golden file instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing {

struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Reads an 8-bit RGBA (or RGB, grey, palette) PNG as RGBA8; nothing when it cannot be read.
std::optional<RgbaPicture> read_png_picture(const std::filesystem::path& path);

// The compression level class that zlib wrote into the header of a PNG file's image data (FLEVEL:
// 0 fastest, 1 fast, 2 default, 3 maximum); -1 when the bytes hold no image data chunk.
int png_zlib_level_class(const std::string& png);

// The golden file tests/data/render/<name>.png under the source tree.
std::filesystem::path golden_path(const std::string& name);

// Compares `actual` with the golden picture `name` (see above).
::testing::AssertionResult matches_golden(const std::string& name, const RgbaPicture& actual, int tolerance = 1);

}  // namespace lumo::testing

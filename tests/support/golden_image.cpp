/*
 * Decodes PNGs to RGBA8 and checks a rendered picture against a stored one, byte by byte.
 * matches_golden drives the work: it takes the file's place from golden_path, then either
 * overwrites that file or decodes it with read_png_picture and compares size, byte count and
 * channel values in that order. Each failed comparison ends its message with dump, which writes
 * the pictures out and names their paths. The zlib level reader stands apart: it walks the chunks
 * of a PNG held in memory and decodes no pixels.
 */
#include "tests/support/golden_image.h"

#include "engine/utils/png_writer.h"
#include "tests/support/temp_dir.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumo::testing {

std::optional<RgbaPicture> read_png_picture(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Set between the two libpng calls: the first fills in the size from the header, and both
    // PNG_IMAGE_SIZE and the final read go by this format. With four bytes a pixel, a 2x3 picture
    // needs 24.
    image.format = PNG_FORMAT_RGBA;
    RgbaPicture out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

int png_zlib_level_class(const std::string& png) {
    // Chunks after the 8-byte signature: length (4, big-endian), type (4), data, CRC (4).
    size_t at = 8;
    while (at + 8 <= png.size()) {
        // Goes through uint8_t because char may be signed, and a byte such as 0x89 would otherwise
        // widen to a huge number.
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png[i])); };
        const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        // The chunk's data starts at at + 8 with the two-byte zlib header, whose second byte holds
        // the level in its top two bits: 0x9C >> 6 is 2. Only the first IDAT is looked at.
        if (png.compare(at + 4, 4, "IDAT") == 0) return length >= 2 && at + 10 <= png.size() ? static_cast<int>(byte(at + 9) >> 6) : -1;
        // Steps over length, type and CRC (12 bytes) plus the data: a 13-byte IHDR at 8 leads to
        // 33.
        at += size_t{12} + length;
    }
    return -1;
}

std::filesystem::path golden_path(const std::string& name) {
    return source_dir() / "tests" / "data" / "render" / (name + ".png");
}

namespace {

std::filesystem::path out_dir() {
    const char* env = std::getenv("LUMO_GOLDEN_OUT");
    // A variable that is set but empty counts as unset.
    std::filesystem::path dir = env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path() / "lumo-golden";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string dump(const std::string& name, const RgbaPicture& actual, const std::optional<RgbaPicture>& expected) {
    auto dir = out_dir();
    auto a = dir / (name + ".actual.png");
    (void)utils::write_png_rgba(a.string(), actual.width, actual.height, actual.rgba);
    std::string text = " (actual: " + a.string();
    if (expected) {
        auto e = dir / (name + ".expected.png");
        (void)utils::write_png_rgba(e.string(), expected->width, expected->height, expected->rgba);
        text += ", expected: " + e.string();
    }
    return text + "; LUMO_UPDATE_GOLDEN=1 rewrites the golden file)";
}

}  // namespace

::testing::AssertionResult matches_golden(const std::string& name, const RgbaPicture& actual, int tolerance) {
    auto path = golden_path(name);
    const char* update = std::getenv("LUMO_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        auto written = utils::write_png_rgba(path.string(), actual.width, actual.height, actual.rgba);
        if (written.is_error()) return ::testing::AssertionFailure() << written.error().to_string();
        return ::testing::AssertionSuccess() << "golden " << path << " rewritten";
    }
    auto expected = read_png_picture(path);
    if (!expected) return ::testing::AssertionFailure() << "golden " << path << " cannot be read" << dump(name, actual, expected);
    if (expected->width != actual.width || expected->height != actual.height)
        return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height << ", golden "
                                             << expected->width << "x" << expected->height << dump(name, actual, expected);
    // The caller fills the bytes apart from width and height, so equal sizes don't prove equal
    // lengths; the loop below indexes both buffers with one counter.
    if (actual.rgba.size() != expected->rgba.size())
        return ::testing::AssertionFailure() << "actual holds " << actual.rgba.size() << " bytes" << dump(name, actual, expected);
    for (size_t i = 0; i < actual.rgba.size(); ++i) {
        int d = std::abs(int{actual.rgba[i]} - int{expected->rgba[i]});
        // A difference equal to the tolerance passes: with 1, values 10 and 11 match, 10 and 12
        // don't.
        if (d > tolerance) {
            // For a width of 10, byte 57 is pixel 14, reported as (4, 1), channel 1.
            size_t px = i / 4;
            return ::testing::AssertionFailure()
                   << "pixel (" << px % actual.width << ", " << px / actual.width << ") channel " << i % 4 << ": "
                   << int{actual.rgba[i]} << " vs golden " << int{expected->rgba[i]} << dump(name, actual, expected);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace lumo::testing

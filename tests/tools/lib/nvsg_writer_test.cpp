/*
 * Checks the image writer against fixed byte offsets and by passing its output to the engine's
 * decoder. A builder such as from_rgba fills an NvsgImage, a test may then overwrite its header
 * fields, and write_nvsg turns it into bytes. NvsgWriteOptions sets the zlib level or makes the
 * file deliberately malformed.
 */
#include "tools/lib/nvsg_writer.h"

#include "engine/subsystem/resources/texture.h"
#include "engine/utils/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::tools {
namespace {

using subsystem::resources::decode_nvsg;
using subsystem::resources::NvsgType;

TEST(NvsgWriter, HeaderLayout) {
    NvsgImage img = NvsgImage::from_rgba(3, 2, std::vector<uint8_t>(24, 1));
    // The values are distinct and their bytes unequal, so swapped fields or a wrong byte order
    // show up in the reads below.
    img.aux_a = 0xA1A2;
    img.offset_x = 0x0102;
    img.offset_y = 0x0304;
    img.aux_b = 0xB1B2;
    img.aux_c = 0xC1C2;
    img.entry_count = 5;
    img.aux_d = 0xD1D2D3D4;
    img.aux_e = 0xE1E2E3E4;
    auto f = write_nvsg(img);
    ASSERT_GE(f.size(), 44u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "hzc1");
    // 24 is the pixel data before compression, 3 * 2 pixels of 4 bytes; the 32 after it spans from
    // NVSG at 12 to the stream at 44.
    EXPECT_EQ(utils::read_le<uint32_t>(f, 4), 24u);
    EXPECT_EQ(utils::read_le<uint32_t>(f, 8), 32u);
    EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "NVSG");
    const std::vector<std::pair<size_t, uint32_t>> u16s{{16, 0xA1A2}, {18, 1},      {20, 3},      {22, 2},
                                                          {24, 0x0102}, {26, 0x0304}, {28, 0xB1B2}, {30, 0xC1C2}};
    for (auto [pos, v] : u16s) EXPECT_EQ(utils::read_le<uint16_t>(f, pos), v) << pos;
    EXPECT_EQ(utils::read_le<uint32_t>(f, 32), 5u);
    EXPECT_EQ(utils::read_le<uint32_t>(f, 36), 0xD1D2D3D4u);
    EXPECT_EQ(utils::read_le<uint32_t>(f, 40), 0xE1E2E3E4u);
    EXPECT_EQ(f[44], 0x78);  // zlib stream header
}

TEST(NvsgWriter, BuildersRoundTripThroughTheDecoder) {
    std::vector<uint8_t> rgba{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
    std::vector<std::vector<uint8_t>> frames{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
    struct Case {
        NvsgImage img;
        NvsgType type;
        size_t frames;
        // Mask and gaiji images decode to two bytes per pixel, 255 and then the image's value:
        // mask 200 gives 255, 200 and gaiji 1 gives 255, 255.
        std::vector<uint8_t> first_rgba;
    } cases[] = {
        {NvsgImage::from_rgba(2, 1, rgba), NvsgType::Single32Bit, 1, rgba},
        {NvsgImage::from_rgb(2, 1, rgb), NvsgType::Single24Bit, 1, {1, 2, 3, 255, 4, 5, 6, 255}},
        {NvsgImage::parts_from_rgba(2, 1, frames), NvsgType::Multi32Bit, 2, frames[0]},
        {NvsgImage::mask(2, 1, std::vector<uint8_t>{0, 200}), NvsgType::Single8Bit, 1, {255, 0, 255, 200}},
        {NvsgImage::gaiji(2, 1, std::vector<uint8_t>{1, 0}), NvsgType::Single1Bit, 1, {255, 255, 255, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Level 0 stores the data uncompressed and 9 compresses hardest; the pixels must come out
        // the same.
        for (int level : {0, 9}) {
            NvsgWriteOptions opt;
            opt.level = level;
            auto t = decode_nvsg(write_nvsg(c.img, opt));
            ASSERT_TRUE(t.ok()) << t.error().to_string();
            EXPECT_EQ(t->type, c.type);
            ASSERT_EQ(t->frames.size(), c.frames);
            EXPECT_EQ(t->frame_image(0)->pixels, c.first_rgba);
        }
    }
    // 2 * 2 pixels need 16 bytes and rgba holds 8.
    EXPECT_THROW(NvsgImage::from_rgba(2, 2, rgba), std::invalid_argument);
}

TEST(NvsgWriter, RawModeBendsFields) {
    NvsgImage img = NvsgImage::mask(1, 1, std::vector<uint8_t>{5});
    NvsgWriteOptions opt;
    opt.hzc1_magic = {'x', 'x', 'x', 'x'};
    opt.unpacked_size = 999;
    // Moves the stream as well as changing the field: it now starts at 12 + 40 = 52.
    opt.header_size = 40;
    opt.stream = std::vector<uint8_t>{0xAA, 0xBB};
    auto f = write_nvsg(img, opt);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "xxxx");
    EXPECT_EQ(utils::read_le<uint32_t>(f, 4), 999u);
    EXPECT_EQ(utils::read_le<uint32_t>(f, 8), 40u);
    ASSERT_EQ(f.size(), 12u + 40u + 2u);
    EXPECT_EQ(f[52], 0xAA);

    NvsgWriteOptions cut;
    cut.truncate_to = 20;
    EXPECT_EQ(write_nvsg(img, cut).size(), 20u);

    NvsgWriteOptions bad;
    bad.corrupt_checksum = true;
    auto good = write_nvsg(img);
    auto broken = write_nvsg(img, bad);
    // A zlib stream ends with its checksum, so damage there leaves the length alone.
    ASSERT_EQ(good.size(), broken.size());
    EXPECT_NE(good.back(), broken.back());
}

}  // namespace
}  // namespace lumo::tools

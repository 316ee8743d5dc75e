// Picture memory: blocks wait in a bounded store for the next picture of their size.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "na_mpeg2_decoder/video/decoder.h"
#include "na_mpeg2_decoder/video/picture_memory.h"

using namespace na_mpeg2_decoder::video;

namespace {

TEST(PictureBlock, ReusedBySizeAndBounded) {
    PictureBlock::release_spare();
    const size_t big = 640 * 480 * 3 / 2, small = 100;
    const uint8_t* first = nullptr;
    {
        PictureBlock b = PictureBlock::take(big);
        ASSERT_EQ(b.size(), big);
        b.data()[0] = 1;
        b.data()[big - 1] = 2;  // every byte is there
        first = b.data();
        PictureBlock moved = std::move(b);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(moved.data(), first);
    }
    EXPECT_EQ(PictureBlock::spare_bytes(), big);
    {
        PictureBlock other = PictureBlock::take(small);
        EXPECT_EQ(PictureBlock::spare_bytes(), big) << "a block of another size is not handed out";
        PictureBlock again = PictureBlock::take(big);
        EXPECT_EQ(again.data(), first) << "the waiting block of this size is handed out again";
        EXPECT_EQ(PictureBlock::spare_bytes(), 0u);
    }
    EXPECT_EQ(PictureBlock::spare_bytes(), big + small);

    // More blocks than the store keeps: the newest stay, within both bounds.
    {
        std::vector<PictureBlock> many;
        for (size_t i = 0; i < PictureBlock::kMaxSpareBlocks + 3; ++i) many.push_back(PictureBlock::take(big));
    }
    EXPECT_EQ(PictureBlock::spare_bytes(), PictureBlock::kMaxSpareBlocks * big);
    { PictureBlock huge = PictureBlock::take(PictureBlock::kMaxSpareBytes + 1); }
    EXPECT_EQ(PictureBlock::spare_bytes(), PictureBlock::kMaxSpareBlocks * big) << "a block over the byte bound is freed";
    PictureBlock::release_spare();
    EXPECT_EQ(PictureBlock::spare_bytes(), 0u);
}

// A picture's three planes lie in its one block, apart, with the sizes of its chroma format.
TEST(PictureBlock, PicturePlanesShareOneBlock) {
    struct Case {
        uint8_t chroma;
        size_t chroma_size;
    };
    for (const Case c : {Case{0, 8 * 8}, Case{1, 8 * 16}, Case{2, 16 * 16}}) {
        const MpegPicture p = MpegPicture::alloc(16, 16, c.chroma);
        ASSERT_EQ(p.memory.size(), 256 + 2 * c.chroma_size);
        EXPECT_EQ(p.y.data(), p.memory.data());
        EXPECT_EQ(p.u.data(), p.y.data() + p.y.size());
        EXPECT_EQ(p.v.data(), p.u.data() + p.u.size());
        EXPECT_EQ(p.u.size(), c.chroma_size);
        EXPECT_EQ(p.v.size(), c.chroma_size);
        EXPECT_EQ(std::count(p.y.begin(), p.y.end(), 0), 256);
        EXPECT_EQ(std::count(p.u.begin(), p.v.end(), 128), static_cast<ptrdiff_t>(2 * c.chroma_size));
    }
}

}  // namespace

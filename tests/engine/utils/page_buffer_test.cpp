#include "engine/utils/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace lumo::utils {
namespace {

// A buffer of a frame's size lives in a mapping of its own, which goes when the buffer is freed or
// shrinks to nothing; small buffers never make one; moves keep the one mapping.
TEST(PageBuffer, FullFrameBuffersMapAndUnmap) {
    const int64_t base = live_page_mappings();
    {
        PageBytes small(PAGE_BUFFER_MIN_BYTES - 1, 7);
        EXPECT_EQ(live_page_mappings(), base);
        PageBytes frame(size_t{1280} * 960 * 4, 3);
        EXPECT_EQ(live_page_mappings(), base + 1);
        EXPECT_EQ(frame.front(), 3);
        EXPECT_EQ(frame.back(), 3);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.data()) % 4096, 0u);  // page-aligned
        PageBytes moved = std::move(frame);
        EXPECT_EQ(live_page_mappings(), base + 1);
        PageBytes copy = moved;
        EXPECT_EQ(live_page_mappings(), base + 2);
        EXPECT_EQ(copy[size_t{640} * 480 * 4], 3);
        copy = PageBytes();
        EXPECT_EQ(live_page_mappings(), base + 1);
        moved.resize(moved.size() * 2, 1);  // growth maps anew and unmaps the old
        EXPECT_EQ(live_page_mappings(), base + 1);
        EXPECT_EQ(moved.back(), 1);
        EXPECT_EQ(moved.front(), 3);
    }
    EXPECT_EQ(live_page_mappings(), base);
}

}  // namespace
}  // namespace lumo::utils

/*
 * Checks the flag store, a map from byte index to byte in which flag n is bit n % 8 of byte n / 8,
 * and the summary drawn from it. Flags run from 0 to 2047. A byte enters the map on its first
 * write, even a clearing one, and the summary counts the bits of written bytes, not of the whole
 * range.
 */
#include "engine/subsystem/resources/flags.h"

#include "engine/utils/fnv1a.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

TEST(Flags, SetGetAndStoredBytes) {
    FlagBytes f;
    flag_set(f, 2047, true);
    EXPECT_TRUE(flag_get(f, 2047));
    // 2047 = 255 * 8 + 7, so the flag is bit 7 of byte 255.
    EXPECT_EQ(f.at(255), 0x80);
    flag_set(f, 2047, false);
    EXPECT_FALSE(flag_get(f, 2047));
    EXPECT_EQ(f.count(255), 1u);  // a written byte stays at 0
    flag_set(f, 2048, true);      // out of range: nothing
    flag_set(f, 0xFFFFFFFF, true);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_FALSE(flag_get(f, 2048));
    EXPECT_FALSE(flag_get(f, 3));
}

TEST(Flags, SummaryOfAnEmptyMap) {
    FlagSummary s = flag_summary({});
    EXPECT_EQ(s.digest, "cbf29ce484222325");
    EXPECT_EQ(s.bit_count, 0u);
    EXPECT_EQ(s.set_count, 0u);
    EXPECT_TRUE(s.items.empty());
}

TEST(Flags, ClearedFlagStillCountsItsByte) {
    FlagBytes f;
    flag_set(f, 9, false);
    EXPECT_EQ(f.at(1), 0);
    FlagSummary s = flag_summary(f);
    EXPECT_EQ(s.bit_count, 8u);
    EXPECT_EQ(s.set_count, 0u);
    EXPECT_TRUE(s.items.empty());
}

// FNV-1a 64 over the bytes, the reference the summary's digest must match.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) { return utils::fnv1a64(utils::FNV1A64_OFFSET, bytes); }

TEST(Flags, SummaryItemsAndDigest) {
    FlagBytes f;
    flag_set(f, 0, true);
    flag_set(f, 7, true);
    flag_set(f, 17, true);
    EXPECT_EQ(f.at(0), 0x81);
    FlagSummary s = flag_summary(f);
    EXPECT_EQ(s.items, (std::vector<std::string>{"flag:0:0", "flag:0:7", "flag:2:1"}));
    EXPECT_EQ(s.set_count, 3u);
    EXPECT_EQ(s.bit_count, 16u);
    // The digest runs over index and value of the written bytes in index order. Byte 1 was not
    // written and is left out, which also makes bit_count 2 * 8 = 16.
    EXPECT_EQ(s.digest, fmt::format("{:016x}", fnv1a({0, 0x81, 2, 0x02})));
}

TEST(Flags, SummaryListsAtMostSixtyFourItems) {
    FlagBytes f;
    for (uint32_t n = 0; n < 2048; n += 2) flag_set(f, n, true);
    FlagSummary s = flag_summary(f);
    EXPECT_EQ(s.set_count, 1024u);
    EXPECT_EQ(s.bit_count, 2048u);
    ASSERT_EQ(s.items.size(), 64u);
    EXPECT_EQ(s.items[4], "flag:1:0");
    // Four even flags per byte fill the 64 items after 16 bytes, so the list ends at byte 15, bit
    // 6, while the counts still cover the full map.
    EXPECT_EQ(s.items.back(), "flag:15:6");
}

}  // namespace
}  // namespace lumo::subsystem::resources

/*
 * Exercises the table of script globals: which indices init declares, which calls may create an
 * entry, how saved values are put back, and what the summary hashes and lists. Non-volatile
 * globals take the first indices and volatile ones follow, so after init(10, 5) index 12 is
 * volatile element 2. Most tests use a table of their own; the last one writes the process-wide
 * table through its lock and leaves its values there.
 */
#include "engine/script/global.h"

#include "engine/utils/fnv1a.h"
#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lumo::script {
namespace {

TEST(GlobalTable, InitClearsEveryEntryAndCollectsByRange) {
    GlobalTable g;
    g.init(10, 5);
    EXPECT_EQ(g.values.size(), 15u);
    g.set(3, Variant::from_int(3));
    g.set(12, Variant::from_int(12));
    g.set(200, Variant::from_int(200));  // outside the declared counts
    EXPECT_EQ(g.collect_non_volatile().size(), 10u);
    auto vol = g.collect_volatile();
    ASSERT_EQ(vol.size(), 5u);
    EXPECT_TRUE(vol[2].same_as(Variant::from_int(12)));
    EXPECT_TRUE(g.get(200).same_as(Variant::from_int(200)));
    // A second game in the same process starts from an empty table.
    g.init(4, 0);
    EXPECT_EQ(g.values.size(), 4u);
    EXPECT_TRUE(g.get(3).is_nil());
    EXPECT_EQ(g.find(200), nullptr);
}

TEST(GlobalTable, GetMutCreatesOnlyDeclaredIndices) {
    GlobalTable g;
    g.init(2, 1);
    g.values.erase(1);
    ASSERT_NE(g.get_mut(1), nullptr);  // recreated as Nil
    EXPECT_EQ(g.get_mut(3), nullptr);
    EXPECT_EQ(g.get_mut(-1), nullptr);  // 0xFFFF as u16
    // Unlike get_mut, set creates an entry at an undeclared index, and from then on get_mut finds
    // it.
    g.set(3, Variant::make_true());
    EXPECT_NE(g.get_mut(3), nullptr);
}

TEST(GlobalTable, RestoreVolatileWarnsOnCountMismatch) {
    utils::ScopedLogCapture cap;
    GlobalTable g;
    g.init(10, 5);
    std::vector<Variant> saved;
    for (int i = 0; i < 6; ++i) saved.push_back(Variant::from_int(i + 1));
    g.restore_volatile(10, 6, saved);
    EXPECT_TRUE(cap->contains(utils::LogLevel::Warn, "lumo::script::global",
                              "GlobalSaveData: global counts mismatch: saved non_volatile=10 volatile=6 but current "
                              "non_volatile=10 volatile=5"));
    // Six values are offered to five places: the fifth lands on index 10 + 4 = 14, and the sixth
    // is dropped instead of creating index 15.
    EXPECT_TRUE(g.get(14).same_as(Variant::from_int(5)));
    EXPECT_EQ(g.find(15), nullptr);
    g.restore_non_volatile(saved);
    EXPECT_TRUE(g.get(5).same_as(Variant::from_int(6)));
    EXPECT_TRUE(g.get(6).is_nil());
}

TEST(GlobalTable, SummaryHashesNumbersAndSwitches) {
    GlobalTable g;
    g.init(4, 0);
    g.set(0, Variant::from_string("a"));
    g.set(1, Variant::from_const_string("b", 9));
    GlobalSummary s = g.summary();
    // This is the FNV-1a 64-bit offset basis, the hash of no input at all.
    EXPECT_EQ(s.digest, "cbf29ce484222325");  // strings do not enter the hash
    EXPECT_EQ(s.non_nil_count, 2u);
    EXPECT_EQ(s.string_count, 2u);

    g.set(2, Variant::from_float(std::numeric_limits<float>::infinity()));
    g.set(3, Variant::make_true());
    g.set(-1, Variant::from_int(7));  // index 65535, sorted last
    s = g.summary();
    EXPECT_EQ(s.float_count, 1u);
    EXPECT_EQ(s.true_count, 1u);
    EXPECT_EQ(s.int_count, 1u);
    EXPECT_EQ(s.switches, std::vector<std::string>{"g3"});
    ASSERT_EQ(s.numbers.size(), 1u);  // the infinity is hashed but not listed
    EXPECT_EQ(s.numbers[0].first, "g65535");
    EXPECT_EQ(s.numbers[0].second, 7.0);

    // FNV-1a over: index 2 (02 00), 3, f32 bits of inf; index 3 (03 00), 1; index 65535 (ff ff), 2, 7.
    const std::vector<uint8_t> fed = {0x02, 0x00, 0x03, 0x00, 0x00, 0x80, 0x7f, 0x03, 0x00,
                                      0x01, 0xff, 0xff, 0x02, 0x07, 0x00, 0x00, 0x00};
    // Numbers are fed in little-endian order, so infinity (0x7f800000) becomes 00 00 80 7f; a
    // switch adds only its index and type byte.
    EXPECT_EQ(s.digest, fmt::format("{:016x}", utils::fnv1a64(utils::FNV1A64_OFFSET, fed)));
}

TEST(GlobalTable, ProcessTableAndVolatileInt) {
    {
        auto g = lock_globals();
        g->init(2, 20);
        // Volatile indices are relative to the two non-volatile globals before them; relative
        // index 30 would be entry 32, past the last declared one, 21.
        g->set(2 + 15, Variant::from_int(1));
        g->set(2 + 5, Variant::from_float(1.0f));
    }
    EXPECT_EQ(get_volatile_int(15), 1);
    EXPECT_EQ(get_volatile_int(5), 0);   // not an Int
    EXPECT_EQ(get_volatile_int(30), 0);  // absent
}

}  // namespace
}  // namespace lumo::script

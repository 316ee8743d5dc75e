/*
 * Checks a list of history entries that grows at the front and drops its oldest entry beyond one
 * hundred. The setters write to the newest entry, or to a pending one before the first push, and
 * the getters return nothing for a missing entry or an unset field.
 */
#include "engine/subsystem/resources/history_manager.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace lumo::subsystem::resources {
namespace {

TEST(HistoryManager, NewestFirstCappedAtOneHundred) {
    HistoryManager h;
    // One push more than the list holds. The number is set after the push because setters write to
    // the entry just pushed.
    for (int i = 0; i < 101; ++i) {
        h.push_entry();
        h.set_number(i);
    }
    ASSERT_EQ(h.entries.size(), 100u);
    EXPECT_EQ(h.number_at(0), 100);
    EXPECT_EQ(h.number_at(99), 1);  // number 0 was the oldest and went
    EXPECT_FALSE(h.number_at(100).has_value());
}

TEST(HistoryManager, PendingEntryBeforeTheFirstPush) {
    HistoryManager h;
    h.set_name("Aki");
    h.set_text("hello");
    EXPECT_EQ(h.pending.name, "Aki");
    EXPECT_EQ(h.text_counter, 1u);
    EXPECT_TRUE(h.entries.empty());
    EXPECT_FALSE(h.text_at(0).has_value());  // the pending entry is never returned
    h.push_entry();
    EXPECT_EQ(h.pending, HistoryEntry{});  // emptied, and it never entered the list
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0], HistoryEntry{});
    EXPECT_FALSE(h.name_at(0).has_value());
}

TEST(HistoryManager, SettersChangeTheNewestEntry) {
    HistoryManager h;
    h.push_entry();
    h.set_name("n");
    h.set_text("t");
    h.set_number(7);
    h.push_entry();
    h.set_text("second");
    // current must be the list element itself and not a copy, or changes made through it would be
    // lost.
    EXPECT_EQ(&h.current(), &h.entries[0]);
    EXPECT_EQ(h.text_at(0), "second");
    EXPECT_FALSE(h.name_at(0).has_value());
    EXPECT_EQ(h.name_at(1), "n");
    EXPECT_EQ(h.text_at(1), "t");
    EXPECT_EQ(h.number_at(1), 7);
    EXPECT_EQ(h.text_counter, 2u);
    EXPECT_FALSE(h.text_at(2).has_value());
}

TEST(HistoryManager, TextCounterSaturates) {
    HistoryManager h;
    // One below the maximum: the first set_text reaches it, and the second must stay there instead
    // of wrapping to 0.
    h.text_counter = std::numeric_limits<uint64_t>::max() - 1;
    h.set_text("a");
    h.set_text("b");
    EXPECT_EQ(h.text_counter, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace lumo::subsystem::resources

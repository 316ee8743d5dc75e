// The count of script memory: values charge what they allocate while they live, and the costs the
// interpreter checks before it allocates (a copy, a table store, a concatenation) are never below what
// the allocation then charges.
#include "engine/script/memory_budget.h"
#include "engine/script/variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::script {
namespace {

int64_t used() { return static_cast<int64_t>(script_memory_in_use()); }

Variant table_of(const std::function<void(Table&)>& fill) {
    Table t;
    fill(t);
    return Variant::from_table(std::move(t));
}

// Every kind of value a script makes, from small to nested.
struct ValueCase {
    const char* what;
    std::function<Variant()> make;
};

std::vector<ValueCase> value_cases() {
    return {
        {"short text", [] { return Variant::from_string("abc"); }},
        {"long text", [] { return Variant::from_string(std::string(300, 'x')); }},
        {"literal", [] { return Variant::from_const_string(std::string(40, 'y'), 12); }},
        {"joined text", [] { return Variant::joined_string(std::string(20, 'a'), std::string(30, 'b')); }},
        {"empty table", [] { return table_of([](Table&) {}); }},
        {"array of ints", [] { return table_of([](Table& t) { for (int i = 0; i < 1000; ++i) t.store(i, Variant::from_int(i)); }); }},
        {"scattered keys", [] { return table_of([](Table& t) { for (int i = 0; i < 300; ++i) t.store(i * 4099 - 70000, Variant::from_int(i)); }); }},
        {"table of texts",
         [] {
             return table_of([](Table& t) {
                 for (int i = 0; i < 50; ++i) t.store(i * 3, Variant::from_string(std::string(64 + i, 'z')));
             });
         }},
        {"nested tables",
         [] {
             Variant inner = table_of([](Table& t) {
                 for (int i = 0; i < 100; ++i) t.store(i, Variant::from_int(i));
                 t.store(-5, Variant::from_string(std::string(100, 'q')));
             });
             Variant middle = table_of([&](Table& t) {
                 for (int i = 0; i < 20; ++i) t.store(i * 1000, inner);
             });
             return table_of([&](Table& t) {
                 t.store(0, middle);
                 t.store(1, inner);
                 t.store(2, middle);
             });
         }},
        {"entries filled directly",  // the way a save state is read back
         [] {
             Table t;
             for (int i = 0; i < 200; ++i) t.table.insert_or_assign(i * 7, Variant::from_int(i));
             t.table.insert_or_assign(3, table_of([](Table& u) { u.store(1, Variant::from_int(1)); }));
             return Variant::from_table(std::move(t));
         }},
    };
}

TEST(ScriptMemory, ValuesChargeWhileTheyLiveAndACopyCostsNoMoreThanForeseen) {
    const int64_t base = used();
    for (const ValueCase& c : value_cases()) {
        SCOPED_TRACE(c.what);
        {
            Variant v = c.make();
            const int64_t held = used() - base;
            EXPECT_GT(held, 0);
            const uint64_t foreseen = v.copy_bytes();
            {
                Variant copy = v;
                const int64_t cost = used() - base - held;
                EXPECT_LE(cost, static_cast<int64_t>(foreseen));
                if (v.is_table()) {
                    EXPECT_GT(cost, 0);
                    EXPECT_LE(foreseen, 2 * static_cast<uint64_t>(cost) + 1024) << "a copy is foreseen far too dear";
                } else {
                    EXPECT_EQ(cost, 0) << "copies share texts";
                }
                // Moves and assignments neither charge nor give back.
                Variant moved = std::move(copy);
                Variant assigned;
                assigned = moved;
                assigned = std::move(moved);
                EXPECT_EQ(used() - base - held, cost);
            }
            EXPECT_EQ(used() - base, held);
        }
        EXPECT_EQ(used(), base);
    }
}

// A concatenation charges no less than the add foresees, at every length around the characters a
// string object holds inline: the fused step that adds a literal keeps its sum by the count after the
// charge, and is the plain add's twin only while this holds.
TEST(ScriptMemory, AConcatenationChargesNoLessThanForeseen) {
    const int64_t base = used();
    for (size_t length = 0; length <= 300; ++length) {
        const Variant a = Variant::from_string(std::string(length / 3, 'a'));
        const Variant b = Variant::from_string(std::string(length - length / 3, 'b'));
        const int64_t before = used();
        {
            const Variant sum = Variant::add(a, b);
            ASSERT_GE(used() - before, static_cast<int64_t>(Variant::add_bytes(a, b))) << "length " << length;
        }
        ASSERT_EQ(used(), before) << "length " << length;
    }
    EXPECT_EQ(used(), base);
}

// The cost a store is foreseen to have bounds what it charges, whether the key lands in the array, makes
// it grow, or goes to the map (which grows its buckets now and then).
TEST(ScriptMemory, AStoreChargesNoMoreThanForeseen) {
    const int64_t base = used();
    {
        struct Keys {
            const char* what;
            std::function<int32_t(int)> key;
        };
        const Keys runs[] = {
            {"ascending", [](int i) { return i; }},
            {"sparse", [](int i) { return i * 4099; }},
            {"negative", [](int i) { return -1 - i * 3; }},
            {"array then far", [](int i) { return i < 100 ? i : 1'000'000 + i; }},
        };
        for (const Keys& run : runs) {
            SCOPED_TRACE(run.what);
            Table t;
            for (int i = 0; i < 3000; ++i) {
                const int32_t key = run.key(i);
                const uint64_t foreseen = t.table.store_bytes(key);
                const int64_t before = used();
                t.store(key, Variant::from_int(i));
                const int64_t charged = used() - before;
                ASSERT_LE(charged, static_cast<int64_t>(foreseen)) << "key " << key;
            }
        }
    }
    EXPECT_EQ(used(), base);
}

// A table keeps what its table elements hold: replacing one (by a number, by a smaller table) lowers
// the cost of a copy again, so that a table that once held a large element is not refused for ever.
TEST(ScriptMemory, ReplacedElementsLeaveTheCostOfACopy) {
    Variant big = table_of([](Table& t) { for (int i = 0; i < 4000; ++i) t.store(i, Variant::from_int(i)); });
    Variant small = table_of([](Table& t) { t.store(0, Variant::from_int(1)); });
    Table t;
    t.store(0, Variant::from_int(0));
    const uint64_t plain = Variant::from_table(t).copy_bytes();
    for (int32_t key : {0, 50'000}) {  // in the array, in the map
        SCOPED_TRACE(key);
        t.store(key, big);
        EXPECT_GE(Variant::from_table(t).copy_bytes(), plain + big.copy_bytes());
        t.store(key, small);
        EXPECT_LT(Variant::from_table(t).copy_bytes(), plain + big.copy_bytes() / 2);
        t.store(key, Variant::from_int(3));
        EXPECT_LE(Variant::from_table(t).copy_bytes(), plain + 2048);
    }
}

// A table as large as the budget allows would make a debug text (the stack dump of an invalid frame)
// many times its size: the text is cut.
TEST(ScriptMemory, TheDebugTextOfALargeTableIsCut) {
    Variant t = table_of([](Table& t) { for (int i = 0; i < 20'000; ++i) t.store(i * 3, Variant::from_int(i)); });
    const std::string text = t.debug();
    EXPECT_LT(text.size(), size_t{80} << 10);
    EXPECT_EQ(text.rfind("Table(Table { table: {0: Int(0), 3: Int(1), ", 0), 0u);
    EXPECT_NE(text.find(", ...}, count: 20000, next_index: 59998 })"), std::string::npos) << text.substr(text.size() - 80);
    Variant small = table_of([](Table& t) { t.store(1, Variant::from_int(2)); });
    EXPECT_EQ(small.debug(), "Table(Table { table: {1: Int(2)}, count: 1, next_index: 2 })");
}

// Each thread keeps its small charges to itself: another thread sees them once they pass the slack or
// once the thread ends, and values freed on another thread than made them balance out.
TEST(ScriptMemory, AThreadsChargesReachOtherThreadsOnceLargeOrWhenItEnds) {
    const int64_t base = used();
    std::vector<int64_t> seen;
    {
        Variant small;
        std::thread maker([&] {
            const int64_t before = used();
            small = Variant::from_string(std::string(1000, 's'));
            seen.push_back(used() - before);  // exact on its own thread
        });
        maker.join();
        EXPECT_GT(seen.back(), 1000);
        EXPECT_EQ(used() - base, seen.back());  // posted when the maker ended
        std::thread freer([&] { small = Variant(); });
        freer.join();
        EXPECT_EQ(used(), base);
    }
    int64_t while_alive = 0;
    {
        Variant large;
        std::atomic<int> step{0};
        std::thread holder([&] {
            large = Variant::from_string(std::string(static_cast<size_t>(kLocalSlack) * 2, 'l'));
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
            large = Variant();
        });
        while (step.load() != 1) std::this_thread::yield();
        while_alive = used() - base;  // past the slack, posted at once
        step = 2;
        holder.join();
    }
    EXPECT_GT(while_alive, 2 * kLocalSlack);
    EXPECT_EQ(used(), base);
}

// The thread running a VM slice keeps its count in the process-wide slot: its count stays exact when
// it takes the slot and when it lets it go, a second thread cannot take the slot meanwhile and keeps
// counting on its own, and everything reaches the shared count when the threads end.
TEST(ScriptMemory, TheSlotCarriesAThreadsCountWhole) {
    const int64_t base = used();
    Variant before_slot, in_slot, beside;
    std::atomic<int> step{0};
    int64_t first_seen = -1, first_total = -1, first_after = -1, second_seen = -1;
    bool first_held = false, second_held = true;
    std::thread first([&] {
        const int64_t start = used();  // counts are compared on the thread that reads them
        before_slot = Variant::from_string(std::string(700, 'a'));  // unposted, below the slack
        const int64_t own = used() - start;
        {
            ScriptMemorySlot slot;
            first_held = slot.held();
            in_slot = Variant::from_string(std::string(900, 'b'));
            first_total = used() - start;
            first_seen = first_total - own;  // the earlier charges came along
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
        }
        first_after = used() - start;  // by now the second thread has ended and posted its count
    });
    while (step.load() != 1) std::this_thread::yield();
    std::thread second([&] {
        const int64_t own = used();
        ScriptMemorySlot slot;
        second_held = slot.held();
        beside = Variant::from_string(std::string(500, 'c'));
        second_seen = used() - own;
    });
    second.join();
    step = 2;
    first.join();
    EXPECT_TRUE(first_held);
    EXPECT_FALSE(second_held);
    EXPECT_GT(first_seen, 900);
    EXPECT_GT(first_total, 700 + 900);
    EXPECT_GT(second_seen, 500);
    EXPECT_EQ(first_after, first_total + second_seen);  // the slot's count came back whole
    EXPECT_EQ(used() - base, first_after);               // and was posted when the first thread ended
    {
        ScriptMemorySlot slot;  // free again: this thread takes it
        EXPECT_TRUE(slot.held());
        before_slot = in_slot = beside = Variant();
        EXPECT_EQ(used(), base);
    }
    EXPECT_EQ(used(), base);
}

// The slot's holder makes its texts in the records of texts it freed: the count stays exact through the
// keeping and the reuse (only a freed text's buffer goes back, only a new text's buffer is charged),
// for texts held inline and in buffers of their own, made in the slot or before it, past the most
// records kept, and when the holder lets the slot go and the kept records are freed.
TEST(ScriptMemory, TheSlotsHolderMakesItsTextsInTheRecordsItFreesAndTheCountStaysExact) {
    struct Case {
        const char* what;
        size_t left, right;  // the lengths joined (sums of 30 or more characters get exactly their buffer)
    };
    const Case cases[] = {{"held inline", 2, 2}, {"a buffer of its own", 20, 30}, {"a long text", 400, 600}};
    std::thread([&] {
        const int64_t base = used();
        {
            ScriptMemorySlot slot;
            ASSERT_TRUE(slot.held());
            const Variant before_slot = Variant::from_string(std::string(300, 'p'));
            const int64_t held_before = used() - base;
            const std::pair<const char*, std::function<Variant(const std::string&, const std::string&)>> makers[] = {
                {"joined in the slot", [](const std::string& a, const std::string& b) { return Variant::joined_string_in_slot(a, b); }},
                {"joined", [](const std::string& a, const std::string& b) { return Variant::joined_string(a, b); }},
                {"from a string", [](const std::string& a, const std::string& b) { return Variant::from_string(a + b); }},
            };
            for (const Case& c : cases)
                for (const auto& [how, make] : makers) {
                    SCOPED_TRACE(std::string(c.what) + ", " + how);
                    const std::string a(c.left, 'a'), b(c.right, 'b');
                    const int64_t expected = static_cast<int64_t>(SharedText::bytes_for(c.left + c.right));
                    Variant first = make(a, b);
                    EXPECT_EQ(used() - base, held_before + expected);
                    const void* first_record = first.as_text()->data();
                    first = Variant();
                    EXPECT_EQ(used() - base, held_before);
                    const Variant second = make(a, b);
                    EXPECT_EQ(used() - base, held_before + expected);
                    EXPECT_EQ(*second.as_text(), a + b);
                    if (c.left + c.right <= kInlineTextBytes) {  // the characters sit in the record: the same place
                        EXPECT_EQ(second.as_text()->data(), first_record);
                    }
                }
            EXPECT_EQ(used() - base, held_before);
            // Texts made before the slot was taken, freed in it; more texts than the holder keeps; each
            // record reused for a text of another size.
            std::vector<Variant> many;
            for (int i = 0; i < 3 * kMostKeptTextRecords; ++i)
                many.push_back(i % 2 ? Variant::joined_string_in_slot("ab", std::string(static_cast<size_t>(i) * 10, 'x'))
                                     : Variant::from_string(std::string(static_cast<size_t>(i), 'y')));
            many.clear();
            EXPECT_EQ(used() - base, held_before);
            for (int i = 0; i < 3 * kMostKeptTextRecords; ++i)
                many.push_back(Variant::joined_string_in_slot(std::string(static_cast<size_t>(i) * 7, 'z'), "!"));
            int64_t expected = held_before;
            for (const Variant& v : many) expected += static_cast<int64_t>(SharedText::bytes_for(v.as_text()->size()));
            EXPECT_LE(expected, used() - base);  // 16 to 29 characters take a few bytes more than foreseen
            many.clear();
            EXPECT_EQ(used() - base, held_before);
        }
        EXPECT_EQ(used(), base);  // the kept records freed with their charge
    }).join();
}

// The check of the thread holding the slot (the interpreter's) and the plain check agree to the byte
// at the edge of the budget, on a thread with the slot and without it, right after the budget is set,
// after the thread's own small charges and after another thread posts what it holds.
TEST(ScriptMemory, TheSlotsCheckAndThePlainCheckAgreeAtTheEdgeOfTheBudget) {
    for (const bool with_slot : {false, true}) {
        SCOPED_TRACE(with_slot ? "holding the slot" : "without the slot");
        std::optional<ScriptMemorySlot> slot;
        if (with_slot) slot.emplace();
        ASSERT_EQ(holds_script_memory_slot(), with_slot);
        auto expect_left = [&](uint64_t left, const char* when) {
            SCOPED_TRACE(when);
            EXPECT_TRUE(memory_fits(left));
            EXPECT_FALSE(memory_fits(left + 1));
            if (with_slot) {
                EXPECT_TRUE(slot_memory_fits_small(left));
                EXPECT_FALSE(slot_memory_fits_small(left + 1));
            }
        };
        constexpr uint64_t kLeft = uint64_t{1} << 20;
        set_script_memory_budget(script_memory_in_use() + kLeft);
        expect_left(kLeft, "the budget set");
        const int64_t before = used();
        Variant mine = Variant::from_string(std::string(3000, 'm'));  // below the slack: not posted
        const uint64_t own = static_cast<uint64_t>(used() - before);
        expect_left(kLeft - own, "an own charge");
        Variant theirs;
        int64_t posted = 0;
        std::thread([&] {
            const int64_t start = used();
            theirs = Variant::from_string(std::string(static_cast<size_t>(kLocalSlack) * 2, 't'));
            posted = used() - start;  // past the slack: posted at once
        }).join();
        ASSERT_GT(posted, 2 * kLocalSlack);
        expect_left(kLeft - own - static_cast<uint64_t>(posted), "another thread's post");
        set_script_memory_budget(script_memory_in_use() + 100);
        expect_left(100, "the budget lowered");
        EXPECT_FALSE(memory_fits(kLeft));
        set_script_memory_budget(script_memory_in_use() + 2 * kLeft);
        expect_left(2 * kLeft, "the budget raised");
        mine = theirs = Variant();
        set_script_memory_budget(0);
    }
    EXPECT_FALSE(holds_script_memory_slot());
}

TEST(ScriptMemory, TheBudgetIsASettingAndNamesItselfInMebibytes) {
    set_script_memory_budget(uint64_t{8} << 20);
    EXPECT_EQ(script_memory_budget(), uint64_t{8} << 20);
    EXPECT_TRUE(memory_fits(0));
    EXPECT_FALSE(memory_fits((uint64_t{8} << 20) + 1));
    EXPECT_EQ(memory_budget_message(100).rfind("script memory budget of 8 MiB exceeded: the script holds ", 0), 0u);
    set_script_memory_budget(0);
    EXPECT_EQ(script_memory_budget(), kDefaultScriptMemoryBudget);
    EXPECT_EQ(kDefaultScriptMemoryBudget, uint64_t{384} << 20);
}

}  // namespace
}  // namespace lumo::script

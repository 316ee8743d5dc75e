/*
 * Checks how script values compute, compare, convert, copy and print, and how tables hold their
 * entries. The operator tests are mostly rows of operands and an expected value, which one helper
 * runs through a function pointer and compares with same_as. A refused operation and a false
 * comparison both come back as Nil, so Nil is the expected value in many rows. The table tests go
 * through Table, which keeps count and next_index, and through TableEntries, the storage beneath
 * it. Tests share only constants and helpers, so they can run in any order.
 */
#include "engine/script/variant.h"

#include "engine/utils/logger.h"
#include "tests/support/script_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>

namespace lumo::script {
namespace {

using lumo::testing::F;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using lumo::testing::T;
// The id matters only where a test reads const_id or the debug text; elsewhere the default 7 just
// fills the slot.
Variant C(const char* s, uint32_t id = 7) { return Variant::from_const_string(s, id); }

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using BinFn = Variant (*)(const Variant&, const Variant&);

// One row: fn(a, b) must give expected. Rows are brace-initialised by position, so changing the
// field order would silently swap operands.
struct BinCase {
    const char* what;
    BinFn fn;
    Variant a, b;
    Variant expected;
};

// Compares with same_as and not with Variant::equals, because equals gives Nil for two NaNs and
// for two tables, and its result is itself a Variant. EXPECT lets the remaining rows run after a
// failure, and the printed label and operands tell which row it was.
void check_cases(const std::vector<BinCase>& cases) {
    for (const auto& c : cases) {
        Variant r = c.fn(c.a, c.b);
        EXPECT_TRUE(r.same_as(c.expected)) << c.what << ": " << c.a.debug() << " , " << c.b.debug() << " gave "
                                           << r.debug() << ", expected " << c.expected.debug();
    }
}

// Add, sub and mul keep the low 32 bits: 65536 * 65536 is 2^32, which leaves 0. Division does not
// wrap: INT_MIN / -1 would be 2^31, which no Int can hold, so it gives Nil just like a zero
// divisor. The remainder takes the sign of the left operand: 7 / -2 is -3, and 7 - (-2 * -3) is 1.
// INT_MIN is spelled -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST(Variant, IntegerArithmeticWrapsAndDividesTowardZero) {
    check_cases({
        {"add wraps", Variant::add, I(2147483647), I(1), I(-2147483647 - 1)},
        {"sub wraps", Variant::sub, I(-2147483647 - 1), I(1), I(2147483647)},
        {"mul wraps", Variant::mul, I(-2147483647 - 1), I(-1), I(-2147483647 - 1)},
        {"mul big", Variant::mul, I(65536), I(65536), I(0)},
        {"div trunc", Variant::div, I(7), I(-2), I(-3)},
        {"div neg", Variant::div, I(-7), I(2), I(-3)},
        {"mod sign of a", Variant::modulo, I(7), I(-2), I(1)},
        {"mod neg a", Variant::modulo, I(-7), I(2), I(-1)},
        {"div by 0", Variant::div, I(5), I(0), N()},
        {"mod by 0", Variant::modulo, I(5), I(0), N()},
        {"INT_MIN / -1", Variant::div, I(-2147483647 - 1), I(-1), N()},
        {"INT_MIN % -1", Variant::modulo, I(-2147483647 - 1), I(-1), N()},
        {"sub", Variant::sub, I(5), I(3), I(2)},
    });
}

TEST(Variant, FloatArithmeticRoundsTheExactResultToF32) {
    check_cases({
        {"int + float", Variant::add, I(1), F(0.5f), F(1.5f)},
        {"float / int 0", Variant::div, F(1.0f), I(0), N()},
        {"float / 0.0", Variant::div, F(1.0f), F(0.0f), N()},
        {"float / -0.0", Variant::div, F(1.0f), F(-0.0f), N()},
        {"int / 0.0", Variant::div, I(3), F(0.0f), N()},
        {"0.0 / 0.0", Variant::div, F(0.0f), F(0.0f), N()},
        {"NaN / 1", Variant::div, F(kNaN), I(1), N()},
        {"overflow to inf", Variant::mul, F(3.4e38f), I(10), F(kInf)},
        {"negative overflow", Variant::mul, F(-3.4e38f), I(10), F(-kInf)},
        {"exact sum rounded", Variant::add, I(16777217), F(0.0f), F(16777216.0f)},
        {"int / float", Variant::div, I(1), F(3.0f), F(1.0f / 3.0f)},
        {"float mod", Variant::modulo, F(5.0f), I(2), N()},
        {"int mod float", Variant::modulo, I(5), F(2.0f), N()},
        {"inf stays inf", Variant::add, F(kInf), I(1), F(kInf)},
        {"sub floats", Variant::sub, F(0.75f), F(0.25f), F(0.5f)},
    });
    // Both operands convert exactly: 2^24 + 1 (an Int) times 1.0 rounds once, to 2^24.
    EXPECT_TRUE(Variant::mul(I(16777217), F(1.0f)).same_as(F(16777216.0f)));
    // 2147483647 + 0.5f: exact 2147483647.5 rounds to f32 2^31.
    EXPECT_TRUE(Variant::add(I(2147483647), F(0.5f)).same_as(F(2147483648.0f)));
}

// Constant and plain strings mix freely, but the joined text is a new plain string, so it has no
// const_id even though its left operand had id 12. Numbers are not turned into text: text + int is
// Nil in both orders.
TEST(Variant, StringConcatenationOnlyBetweenTexts) {
    Variant r = Variant::add(C("ab", 12), S("c"));
    ASSERT_TRUE(r.is_string());
    EXPECT_EQ(*r.as_text(), "abc");
    EXPECT_FALSE(r.const_id().has_value());
    check_cases({
        {"text + int", Variant::add, C("ab"), I(1), N()},
        {"int + text", Variant::add, I(1), S("x"), N()},
        {"text - text", Variant::sub, S("a"), S("b"), N()},
        {"nil + 1", Variant::add, N(), I(1), N()},
        {"true * 2", Variant::mul, T(), I(2), N()},
        {"table + 1", Variant::add, Variant::from_table(Table{}), I(1), N()},
    });
}

// Concatenation makes its text in place: every pair of lengths up to 40 bytes (across the short-
// string boundary, with embedded zero bytes) gives the plain joined text.
TEST(Variant, ConcatenationOfEveryShortLengthJoinsTheTexts) {
    // The fixed seed makes a failing pair of lengths repeat on the next run.
    std::mt19937 rng(5);
    // About a quarter of the bytes are zero, so code that took a zero byte for the end of the text
    // would lose the tail and fail the comparison.
    const auto text = [&](size_t n) {
        std::string t(n, '\0');
        for (char& c : t) c = static_cast<char>(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
        return t;
    };
    for (size_t n = 0; n <= 40; ++n) {
        for (size_t m = 0; m <= 40; ++m) {
            // The left operand becomes a plain string and the right one a constant, so each pair
            // also joins the two kinds.
            const std::string a = text(n), b = text(m);
            const Variant r = Variant::add(Variant::from_string(a), Variant::from_const_string(b, 3));
            ASSERT_TRUE(r.is_string());
            ASSERT_EQ(*r.as_text(), a + b) << n << " + " << m;
        }
    }
}

// A text shared between threads is freed once, by whichever holder lets go last.
TEST(Variant, SharedTextOutlivesEveryHolderAcrossThreads) {
    // One round may happen to run the threads one after another; repeating it gives the releases
    // many chances to overlap.
    for (int round = 0; round < 200; ++round) {
        // Forty bytes is past the short-string boundary, so the eight copies have a shared text to
        // release.
        std::vector<Variant> copies(8, Variant::from_string(std::string(40, 'x')));
        std::vector<std::thread> threads;
        // Each thread owns its Variant by move, takes a second copy and drops the first, so
        // holders come and go while other threads do the same. The text must still be readable
        // through the copy that is left. The lambda is mutable because it assigns to its capture.
        for (auto& v : copies) threads.emplace_back([v = std::move(v)]() mutable {
            Variant mine = v;
            v = Variant();
            EXPECT_EQ(mine.as_text()->size(), 40u);
        });
        // Each thread must be joined before the vector goes away, as destroying a joinable
        // std::thread ends the process.
        for (auto& t : threads) t.join();
    }
}

// A script that doubles a string in a loop must not take all memory: a concatenation longer than the
// limit (1 MiB) gives Nil; one exactly at the limit is still made.
TEST(Variant, ConcatenationLongerThanTheLimitIsNil) {
    constexpr size_t kLimit = size_t{1} << 20;
    const std::string half(kLimit / 2, 'a');
    const Variant at_limit = Variant::add(Variant::from_string(half), Variant::from_const_string(half, 3));
    ASSERT_TRUE(at_limit.is_string());
    EXPECT_EQ(at_limit.as_text()->size(), kLimit);
    // 1048576 + 1 bytes is one over the limit. Both operand orders are tried, so the check has to
    // use the sum of the lengths and not just the left one.
    EXPECT_TRUE(Variant::add(at_limit, S("x")).is_nil());
    EXPECT_TRUE(Variant::add(S("x"), at_limit).is_nil());
    EXPECT_TRUE(Variant::add(at_limit, S("")).is_string());
}

// Negating INT_MIN wraps back to INT_MIN. Unlike the binary operators, which give Nil for operands
// they can't use, neg hands a string back unchanged.
TEST(Variant, NegationFlipsNumbersAndLeavesOthers) {
    EXPECT_TRUE(Variant::neg(I(5)).same_as(I(-5)));
    EXPECT_TRUE(Variant::neg(I(-2147483647 - 1)).same_as(I(-2147483647 - 1)));
    // -0.0 compares equal to 0.0, so only the sign bit shows that the zero was really negated.
    Variant z = Variant::neg(F(0.0f));
    ASSERT_TRUE(z.is_float());
    EXPECT_TRUE(std::signbit(*z.as_float()));
    EXPECT_TRUE(std::isnan(*Variant::neg(F(kNaN)).as_float()));
    EXPECT_TRUE(Variant::neg(S("x")).same_as(S("x")));
    EXPECT_TRUE(Variant::neg(N()).is_nil());
}

// Equality looks at the type first, so Int 1 and Float 1.0 are unequal, while ordering compares
// their values, so 1 >= 1.0 is True. For operands with no order, such as a string and an Int or a
// NaN and a number, < and > give Nil but >= and <= give True: they act as the negation of the
// opposite strict comparison. Text is ordered by unsigned bytes: 0xC3 is 195 and sorts after 'a'
// at 97, whereas as a signed char it would be negative and sort before it.
TEST(Variant, EqualityAndOrdering) {
    check_cases({
        {"int = float", Variant::equals, I(1), F(1.0f), N()},
        {"nil = nil", Variant::equals, N(), N(), T()},
        {"true = true", Variant::equals, T(), T(), T()},
        {"nil = 0", Variant::equals, N(), I(0), N()},
        {"const = string", Variant::equals, C("ab", 3), S("ab"), T()},
        {"NaN = NaN", Variant::equals, F(kNaN), F(kNaN), N()},
        {"tables", Variant::equals, Variant::from_table(Table{}), Variant::from_table(Table{}), N()},
        {"frames", Variant::equals, Variant::from_frame({}), Variant::from_frame({}), N()},
        {"ne", Variant::not_equals, I(1), F(1.0f), T()},
        {"1 < 1.5", Variant::less_than, I(1), F(1.5f), T()},
        {"1 >= 1.0", Variant::greater_or_equal, I(1), F(1.0f), T()},
        {"1 < 2", Variant::less_than, I(1), I(2), T()},
        {"-1 < 0 signed", Variant::less_than, I(-1), I(0), T()},
        {"abc < abd", Variant::less_than, S("abc"), S("abd"), T()},
        {"ab < abc", Variant::less_than, S("ab"), C("abc"), T()},
        {"B < a", Variant::less_than, S("B"), S("a"), T()},
        {"bytes unsigned", Variant::less_than, S("a"), S("\xc3\xa9"), T()},
        {"string < int", Variant::less_than, S("a"), I(1), N()},
        {"string >= int", Variant::greater_or_equal, S("a"), I(1), T()},
        {"nil >= nil", Variant::greater_or_equal, N(), N(), T()},
        {"NaN >= 1", Variant::greater_or_equal, F(kNaN), I(1), T()},
        {"NaN < 1", Variant::less_than, F(kNaN), I(1), N()},
        {"NaN > 1", Variant::greater_than, F(kNaN), I(1), N()},
        {"string <= int", Variant::less_or_equal, S("a"), I(1), T()},
    });
}

// Infinities lie outside the double-double range and are ordered by their own rule, whatever their
// signs: an infinite left operand is greater than any finite one, two infinities are equal.
TEST(Variant, InfiniteFloatsCompareByMagnitudeRuleNotSign) {
    // With two infinities of opposite sign neither < nor > holds, so >= and <= are both True.
    // Variant::equals still tells the signs apart, so x >= y and x <= y together do not imply x =
    // y here.
    check_cases({
        {"-inf > 5", Variant::greater_than, F(-kInf), I(5), T()},
        {"inf > 5", Variant::greater_than, F(kInf), F(5.0f), T()},
        {"5 < -inf", Variant::less_than, I(5), F(-kInf), T()},
        {"-inf < 5", Variant::less_than, F(-kInf), I(5), N()},
        {"inf < -inf", Variant::less_than, F(kInf), F(-kInf), N()},
        {"-inf > inf", Variant::greater_than, F(-kInf), F(kInf), N()},
        {"-inf >= inf", Variant::greater_or_equal, F(-kInf), F(kInf), T()},
        {"inf <= -inf", Variant::less_or_equal, F(kInf), F(-kInf), T()},
        {"inf = inf", Variant::equals, F(kInf), F(kInf), T()},
        {"inf = -inf", Variant::equals, F(kInf), F(-kInf), N()},
    });
}

// Zero counts as true, unlike in C++. The logic operators return True or Nil and not one of their
// operands: nil or 0 gives True, not Int(0).
TEST(Variant, OnlyNilIsFalse) {
    EXPECT_FALSE(N().truthy());
    for (const Variant& v : {I(0), F(0.0f), S(""), C("", 1), T(), Variant::from_table(Table{}), Variant::from_frame({})})
        EXPECT_TRUE(v.truthy()) << v.debug();
    check_cases({
        {"nil and 1", Variant::logic_and, N(), I(1), N()},
        {"0 and 0", Variant::logic_and, I(0), I(0), T()},
        {"nil or nil", Variant::logic_or, N(), N(), N()},
        {"nil or 0", Variant::logic_or, N(), I(0), T()},
    });
}

// Valid bit numbers are 0 to 31. Others give Nil and must not reach a C++ shift, where a count of
// 32 or -1 is undefined. 5 is binary 101, so bits 0 and 2 are set and bit 1 is not.
TEST(Variant, BitTest) {
    check_cases({
        {"5 bit 0", Variant::bit_test, I(5), I(0), T()},
        {"5 bit 2", Variant::bit_test, I(5), I(2), T()},
        {"5 bit 1", Variant::bit_test, I(5), I(1), N()},
        {"5 bit 32", Variant::bit_test, I(5), I(32), N()},
        {"5 bit -1", Variant::bit_test, I(5), I(-1), N()},
        {"-1 bit 31", Variant::bit_test, I(-1), I(31), T()},
        {"float", Variant::bit_test, F(5.0f), I(0), N()},
    });
}

// next_index is one past the largest key ever stored, with the key read as unsigned. That makes -1
// the largest key of all, and adding one to it would wrap to 0, so it stays at the maximum.
TEST(Variant, TableStoreMaintainsCountAndNextIndex) {
    Table t;
    t.store(5, I(1));
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.next_index, 6u);
    t.store(5, I(2));  // replaced: count unchanged
    EXPECT_EQ(t.count, 1u);
    t.store(2, I(3));  // below next_index
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.next_index, 6u);
    t.store(-1, I(4));  // 0xFFFFFFFF saturates
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(t.next_index, 0xFFFFFFFFu);
    EXPECT_TRUE(t.find(5)->same_as(I(2)));
}

// The table's entries against a plain hash map under random stores and lookups, with key patterns a
// script makes: runs from 0, scattered keys, negative keys and keys around the array's limit.
TEST(TableEntries, AgreesWithAPlainMap) {
    std::mt19937 rng(11);
    const auto random_key = [&](int pattern, int32_t i) -> int32_t {
        switch (pattern) {
            case 0: return i;                                                     // an array filled in order
            case 1: return static_cast<int32_t>(rng() % 64);                     // a small array, rewritten
            case 2: return static_cast<int32_t>(rng());                          // anything
            case 3: return static_cast<int32_t>(rng() % 40) - 20;                // around zero
            // Keys from 8 below kMaxDense to 7 above it, so stores fall on both sides of the
            // limit.
            case 4: return static_cast<int32_t>(TableEntries::kMaxDense) - 8 + static_cast<int32_t>(rng() % 16);
            default: return rng() % 2 ? static_cast<int32_t>(rng() % 5000) : i;  // a run with holes ahead
        }
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Sixty rounds over six patterns give each pattern ten rounds of different lengths.
        const int pattern = round % 6;
        Table table;
        std::unordered_map<int32_t, int32_t> plain;
        uint32_t count = 0, next_index = 0;
        const int32_t steps = 1 + static_cast<int32_t>(rng() % 6000);
        for (int32_t i = 0; i < steps; ++i) {
            const int32_t key = random_key(pattern, i);
            const auto value = static_cast<int32_t>(rng());
            table.store(key, I(value));
            // insert_or_assign reports true only for a new key, so count grows by distinct keys
            // and not by stores.
            count += plain.insert_or_assign(key, value).second;
            // Rebuilds the next_index rule independently of Table: the key is read as unsigned,
            // smaller keys leave the value alone, and -1 saturates. Key -20, for example, is
            // 4294967276 and gives 4294967277.
            if (static_cast<uint32_t>(key) >= next_index) next_index = key == -1 ? UINT32_MAX : static_cast<uint32_t>(key) + 1;
            // The probe is drawn afresh, so most patterns can hit a key that was never stored and
            // check that find returns null. Pattern 0 returns i again and so reads back the entry
            // just written.
            const int32_t probe = random_key(pattern, i);
            const Variant* found = table.find(probe);
            const auto it = plain.find(probe);
            ASSERT_EQ(found != nullptr, it != plain.end()) << "key " << probe;
            if (found) {
                ASSERT_TRUE(found->same_as(I(it->second))) << "key " << probe;
            }
        }
        EXPECT_EQ(table.count, count);
        EXPECT_EQ(table.next_index, next_index);
        EXPECT_EQ(table.table.size(), plain.size());
        EXPECT_LE(table.table.dense_length(), TableEntries::kMaxDense);
        size_t walked = 0;
        // The callback returns true to keep the walk going; returning false would end it early and
        // leave walked short of the expected size.
        table.table.for_each([&](int32_t k, const Variant& v) {
            ++walked;
            const auto it = plain.find(k);
            EXPECT_TRUE(it != plain.end() && v.same_as(I(it->second))) << "key " << k;
            return true;
        });
        EXPECT_EQ(walked, plain.size());
        for (const auto& [k, v] : plain) ASSERT_TRUE(table.find(k) && table.find(k)->same_as(I(v))) << "key " << k;
        // A copy holds the same entries.
        const Variant copy = Variant::from_table(Table(table));
        // The copy was made earlier because this line moves the table away; nothing may read it
        // afterwards.
        EXPECT_TRUE(copy.same_as(Variant::from_table(std::move(table))));
    }
}

// Filled in order, a table keeps its elements in the array; a lone far key stays in the map and moves
// into the array when the array reaches it.
TEST(TableEntries, RunsFromZeroMakeAnArray) {
    TableEntries t;
    // insert_or_assign returns true when the key is new and false when it replaces a value, which
    // Table needs to keep its count right.
    EXPECT_TRUE(t.insert_or_assign(100, I(1)));
    EXPECT_EQ(t.dense_length(), 0u);
    for (int32_t k = 0; k < 100; ++k) EXPECT_TRUE(t.insert_or_assign(k, I(k)));
    // Key 100 was stored first and alone. Once 0 to 99 are filled the array must cover it too,
    // hence at least 101 slots; the exact length is left open so that the growth policy can
    // change.
    EXPECT_GE(t.dense_length(), 101u);
    EXPECT_TRUE(t.find(100)->same_as(I(1)));
    EXPECT_FALSE(t.insert_or_assign(100, I(2)));
    EXPECT_EQ(t.size(), 101u);
    // Stopping the walk.
    int visited = 0;
    // The third call returns false, which ends the walk at once and becomes the result of
    // for_each.
    EXPECT_FALSE(t.for_each([&](int32_t, const Variant&) { return ++visited < 3; }));
    EXPECT_EQ(visited, 3);
    // A Nil stored is an entry.
    EXPECT_TRUE(t.insert_or_assign(101, N()));
    // A missing key is a null pointer, while a stored Nil is a valid pointer to a Nil value.
    // Callers must test the pointer before they read the value.
    ASSERT_NE(t.find(101), nullptr);
    EXPECT_TRUE(t.find(101)->is_nil());
    EXPECT_EQ(t.find(102), nullptr);
    EXPECT_EQ(t.find(-1), nullptr);
}

// Storing into the copy must not show through the original, or two script variables would share
// one table. A moved-from Variant is defined to be Nil, so reading b after the move is intended.
TEST(Variant, CopiesAreDeepAndMovesLeaveNil) {
    Variant a = Variant::from_table(Table{});
    a.as_table()->store(1, S("x"));
    Variant b = a;
    b.as_table()->store(1, S("y"));
    EXPECT_EQ(*a.as_table()->find(1)->as_text(), "x");
    Variant c = std::move(b);
    EXPECT_TRUE(b.is_nil());
    EXPECT_EQ(*c.as_table()->find(1)->as_text(), "y");
    Variant d = I(3);
    // Assignment has to replace both the kind and the payload: first an Int gives way to a table,
    // then the table to an Int.
    d = c;  // int slot takes a table copy
    EXPECT_TRUE(d.same_as(c));
    d = I(4);  // and back
    EXPECT_TRUE(d.same_as(I(4)));
    d = d;
    EXPECT_TRUE(d.same_as(I(4)));
}

TEST(Variant, DebugText) {
    EXPECT_EQ(N().debug(), "Nil");
    EXPECT_EQ(T().debug(), "True");
    EXPECT_EQ(I(-5).debug(), "Int(-5)");
    EXPECT_EQ(S("a\"b\\c\n\x01").debug(), "String(\"a\\\"b\\\\c\\n\\u{1}\")");
    EXPECT_EQ(C("ab", 12).debug(), "ConstString(\"ab\", 12)");
    Variant t = Variant::from_table(Table{});
    EXPECT_EQ(t.debug(), "Table(Table { table: {}, count: 0, next_index: 0 })");
    t.as_table()->store(1, I(2));
    EXPECT_EQ(t.debug(), "Table(Table { table: {1: Int(2)}, count: 1, next_index: 2 })");
    EXPECT_EQ(Variant::from_frame({0, 0, UINT64_MAX, 0}).debug(),
              "SavedStackInfo(SavedStackInfo { stack_base: 0, stack_pos: 0, return_addr: 18446744073709551615, args: 0 })");
    std::vector<Variant> list;
    list.push_back(I(1));
    list.push_back(N());
    EXPECT_EQ(debug_list(list), "[Int(1), Nil]");
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(fmt::format("{}", I(3)), "Int(3)");
}

// Whole numbers keep a ".0" so that they can't be mistaken for an Int. Exponents appear at both
// ends of the range: 1e15 is written out but 1e16 is not, and 1e-4 gives 0.0001 while 9e-5 keeps
// its exponent.
TEST(Variant, FloatDebugTextIsShortestRoundTrip) {
    struct Case {
        float f;
        const char* text;
    } cases[] = {
        {1.5f, "1.5"},         {1.0f, "1.0"},        {0.0f, "0.0"},          {-0.0f, "-0.0"},
        {0.1f, "0.1"},         {100.0f, "100.0"},    {16777216.0f, "16777216.0"},
        {1e20f, "1e20"},       {1e16f, "1e16"},      {1.5e-7f, "1.5e-7"},    {1e-4f, "0.0001"},
        {9e-5f, "9e-5"},       {-2.5e17f, "-2.5e17"}, {3.4028235e38f, "3.4028235e38"},
        {kInf, "inf"},         {-kInf, "-inf"},      {kNaN, "NaN"},          {123.456f, "123.456"},
        {1e15f, "1000000000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.f), c.text) << c.text;
    EXPECT_EQ(F(2.25f).debug(), "Float(2.25)");
}

// A plain C++ cast of NaN or of an out-of-range float to int is undefined, so the conversion must
// settle those inputs first: NaN gives 0 and 3e9 is clamped to INT32_MAX. Values in range are cut
// toward zero, so -2.9 gives -2.
TEST(Variant, SaturatingConversions) {
    EXPECT_EQ(saturating_f32_to_i32(kNaN), 0);
    EXPECT_EQ(saturating_f32_to_i32(kInf), INT32_MAX);
    EXPECT_EQ(saturating_f32_to_i32(-kInf), INT32_MIN);
    EXPECT_EQ(saturating_f32_to_i32(3e9f), INT32_MAX);
    EXPECT_EQ(saturating_f32_to_i32(-3e9f), INT32_MIN);
    EXPECT_EQ(saturating_f32_to_i32(-2.9f), -2);
    EXPECT_EQ(saturating_f32_to_i32(2.9f), 2);
    EXPECT_EQ(round_to_f32(1e300), kInf);
    EXPECT_EQ(round_to_f32(-1e300), -kInf);
    // Just above FLT_MAX but below the rounding midpoint stays FLT_MAX.
    EXPECT_EQ(round_to_f32(static_cast<double>(std::numeric_limits<float>::max()) + 1e30), std::numeric_limits<float>::max());
    // This is exactly halfway between FLT_MAX and 2^128. Ties go to the even neighbour, which is
    // 2^128 and so infinity. The midpoint lies about 1e31 above FLT_MAX, which is why adding 1e30
    // above still rounds down.
    EXPECT_EQ(round_to_f32(0x1.ffffffp127), kInf);
    EXPECT_TRUE(std::isnan(round_to_f32(std::nan(""))));
}

}  // namespace
}  // namespace lumo::script

namespace lumo::script {
namespace {

// The innermost table is one level and each pass wraps it in another, so kMaxNesting - 1 passes
// give exactly kMaxNesting levels. The limit applies to the element being stored, so the table
// that holds it may be one level deeper.
TEST(Variant, TableNestingIsBounded) {
    utils::ScopedLogCapture cap;
    Variant v = Variant::from_table(Table{});
    for (int i = 0; i < Table::kMaxNesting - 1; ++i) {
        Table outer;
        // The store copies v, so v can then be replaced by the table that contains that copy.
        outer.store(0, v);
        v = Variant::from_table(std::move(outer));
    }
    EXPECT_EQ(table_nesting(v, 1000), Table::kMaxNesting);
    Table t;
    t.store(1, v);  // an element of kMaxNesting levels is fine
    EXPECT_TRUE(t.find(1)->is_table());
    Variant deeper = Variant::from_table(std::move(t));
    Table top;
    top.store(2, deeper);  // one more level is not
    // The element is replaced by Nil but its key is still stored, so count goes up to 1.
    EXPECT_TRUE(top.find(2)->is_nil());
    EXPECT_EQ(top.count, 1u);
    // Exactly one message also shows that none of the stores that built the nested value reached
    // the limit.
    EXPECT_EQ(cap->count_containing("table nested deeper than 64 levels"), 1u);
}

}  // namespace
}  // namespace lumo::script

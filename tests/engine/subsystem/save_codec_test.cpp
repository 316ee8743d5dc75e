#include "engine/subsystem/save_codec.h"

#include "tests/support/bytes.h"

#include <gtest/gtest.h>

namespace lumo::subsystem {
namespace {

using script::SavedStackInfo;
using script::Table;
using script::Variant;
using utils::RecordErrorKind;
using utils::RecordReader;
using utils::RecordWriter;

std::vector<uint8_t> encode(const Variant& v) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    write_variant(w, v);
    EXPECT_TRUE(w.ok());
    return out;
}

using lumo::testing::bytes_of;

Variant table_of(std::initializer_list<std::pair<int32_t, Variant>> entries, uint32_t count, uint32_t next) {
    Table t;
    for (const auto& [k, v] : entries) t.table.insert_or_assign(k, v);
    t.count = count;
    t.next_index = next;
    return Variant::from_table(std::move(t));
}

TEST(VariantCodec, ExactBytesOfEachKind) {
    struct Case {
        const char* name;
        Variant value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"Nil", Variant(), bytes_of({0, 0, 0, 0})},
        {"True", Variant::make_true(), bytes_of({1, 0, 0, 0})},
        {"Int", Variant::from_int(-2), bytes_of({2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"Float", Variant::from_float(1.0f), bytes_of({3, 0, 0, 0, 0, 0, 0x80, 0x3F})},
        {"String", Variant::from_string("ab"), bytes_of({4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
        {"ConstString", Variant::from_const_string("é", 0x1234),
         bytes_of({5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0xA9, 0x34, 0x12, 0, 0})},
        {"Table", table_of({{7, Variant::make_true()}}, 9, 8),
         bytes_of({6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0})},
        {"SavedStackInfo", Variant::from_frame(SavedStackInfo{1, 2, script::kEntryReturnAddr, 3}),
         bytes_of({7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.value), c.bytes);
        EXPECT_EQ(encoded_variant_size(c.value), c.bytes.size());
        RecordReader r(c.bytes);
        Variant back = read_variant(r);
        ASSERT_TRUE(r.finish().ok());
        EXPECT_TRUE(back.same_as(c.value)) << back.debug();
    }
}

TEST(VariantCodec, NestedValuesRoundTrip) {
    Variant inner = table_of({{1, Variant::from_string("日本語")}, {-5, Variant::from_float(2.5f)}}, 2, 2);
    Variant outer = table_of({{0, inner},
                              {3, Variant::from_const_string("line", 77)},
                              {4, Variant::from_frame(SavedStackInfo{5, 6, script::kEntryReturnAddr, 0})},
                              {9, Variant()}},
                             100, 200);  // counters stored as they are, not recomputed
    std::vector<Variant> values = {outer, Variant::from_int(1), Variant()};
    std::vector<uint8_t> out;
    RecordWriter w(out);
    write_variants(w, values);
    RecordReader r(out);
    auto back = read_variants(r);
    ASSERT_TRUE(r.finish().ok());
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(back[i].same_as(values[i])) << i;
    EXPECT_EQ(back[0].as_table()->count, 100u);
    EXPECT_EQ(back[0].as_table()->next_index, 200u);
}

TEST(VariantCodec, RepeatedTableKeyKeepsTheLaterValueAndTheStoredCount) {
    auto bytes = bytes_of({6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // two entries
                           5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,  // 5: Int 1
                           5, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // 5: Int 2
                           2, 0, 0, 0, 6, 0, 0, 0});            // count 2, next_index 6
    RecordReader r(bytes);
    Variant v = read_variant(r);
    ASSERT_TRUE(r.finish().ok());
    ASSERT_TRUE(v.is_table());
    EXPECT_EQ(v.as_table()->table.size(), 1u);
    EXPECT_EQ(v.as_table()->find(5)->as_int(), 2);
    EXPECT_EQ(v.as_table()->count, 2u);
}

TEST(VariantCodec, RefusesBadTagsHugeCountsAndDeepNesting) {
    {
        auto bytes = bytes_of({8, 0, 0, 0});
        RecordReader r(bytes);
        EXPECT_TRUE(read_variant(r).is_nil());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::InvalidVariant));
        EXPECT_NE(r.result().error().message().find("8"), std::string::npos);
    }
    {
        // A sequence claiming 2^40 values in a few bytes fails before anything is allocated for it.
        auto bytes = bytes_of({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        RecordReader r(bytes, utils::RecordLimits{.max_count = uint64_t{1} << 62});
        EXPECT_TRUE(read_variants(r).empty());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::EndOfInput));
    }
    {
        // Tables nested past the limit: the reader fails instead of recursing on.
        std::vector<uint8_t> bytes;
        const int depth = utils::kRecordMaxDepth + 10;
        for (int i = 0; i < depth; ++i) {
            auto head = bytes_of({6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            bytes.insert(bytes.end(), head.begin(), head.end());
        }
        RecordReader r(bytes);
        EXPECT_TRUE(read_variant(r).is_nil());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::TooDeep));
    }
}

TEST(VariantCodec, WriterRefusesValuesItCouldNotReadBack) {
    Variant v = Variant::from_int(1);
    for (uint32_t i = 0; i < utils::kRecordMaxDepth + 1; ++i) v = table_of({{0, v}}, 1, 1);
    RecordWriter w = RecordWriter::measuring();
    write_variant(w, v);
    EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace lumo::subsystem

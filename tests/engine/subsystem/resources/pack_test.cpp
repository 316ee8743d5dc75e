#include "engine/subsystem/resources/pack.h"

#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace lumo::subsystem::resources {
namespace {

using tools::PackWriter;
using tools::RawPack;
using utils::Nls;

using lumo::testing::bytes_of;

std::shared_ptr<PackSource> memory(std::vector<uint8_t> bytes) { return std::make_shared<MemorySource>(std::move(bytes)); }

Result<Pack> parse(std::vector<uint8_t> bytes, std::string name = "p", Nls nls = Nls::ShiftJIS) {
    return Pack::parse_index(std::move(name), memory(std::move(bytes)), nls);
}

std::string open_text(const Pack& pack, std::string_view name) {
    auto entry = pack.open_entry(name);
    if (entry.is_error()) return "error: " + entry.error().to_string();
    std::string out(entry.value().len, '\0');
    auto n = entry.value().reader.read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    EXPECT_TRUE(n.ok());
    out.resize(n.value_or(0));
    return out;
}

// A source that hands out one byte per read, or fails every read.
class TrickleSource : public PackSource {
public:
    explicit TrickleSource(std::vector<uint8_t> bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
    uint64_t len() const override { return bytes_.size(); }
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
        if (fail_) return Error("disk on fire");
        if (offset >= bytes_.size() || buffer.empty()) return size_t{0};
        buffer[0] = bytes_[offset];
        return size_t{1};
    }

private:
    std::vector<uint8_t> bytes_;
    bool fail_;
};

TEST(PackIndex, ShortFilesFailWithTheOffsetOfTheEmptyRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    RawPack hundred;  // 10 entries and a 20-byte name table announced in 100 bytes
    hundred.entry_count = 10;
    hundred.name_table_size = 20;
    hundred.data.assign(92, 0);
    RawPack names_fit;  // the name table fits, the entry table behind the header does not
    names_fit.entry_count = 3;
    names_fit.name_table_size = 0;
    names_fit.data.assign(20, 0);
    RawPack huge;  // the largest counts cost no allocation
    huge.entry_count = 0xFFFFFFFF;
    huge.name_table_size = 0xFFFFFFFF;
    huge.data.assign(24, 0);
    const Case cases[] = {
        {"7 bytes", std::vector<uint8_t>(7, 0), "unexpected end of pack at offset 7"},
        {"empty file", {}, "unexpected end of pack at offset 0"},
        {"name table past the end", hundred.build(), "unexpected end of pack at offset 128"},
        {"entry table past the end", names_fit.build(), "unexpected end of pack at offset 28"},
        {"largest counts", huge.build(), fmt::format("unexpected end of pack at offset {}", 8 + 12 * uint64_t{0xFFFFFFFF})},
    };
    for (const auto& c : cases) {
        auto r = parse(c.bytes);
        ASSERT_TRUE(r.is_error()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    }
}

TEST(PackIndex, EmptyPackMountsAndFindsNothing) {
    auto pack = parse(RawPack{}.build(), "bgm");
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack.value().entry_count(), 0u);
    EXPECT_EQ(open_text(pack.value(), "b01.ogg"), "error: file not found in host pack bgm: b01.ogg");
}

TEST(PackIndex, RecordsNamingNoNameStartAreSkipped) {
    RawPack raw = PackWriter().add("abcd", "first").add("efgh", "second").to_raw();
    raw.records[0].name_offset = 2;  // into the middle of "abcd"
    auto pack = parse(raw.build());
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack.value().entry_count(), 1u);
    EXPECT_EQ(open_text(pack.value(), "efgh"), "second");
    EXPECT_EQ(open_text(pack.value(), "cd"), "error: file not found in host pack p: cd");
}

TEST(PackIndex, UnterminatedTrailingNameBytesNameNothing) {
    RawPack raw = PackWriter().add("a.png", "A").to_raw();
    raw.name_table.insert(raw.name_table.end(), {'b', '.', 'p'});
    raw.records.push_back({6, 0, 1});
    for (auto& r : raw.records) r.data_offset = static_cast<uint32_t>(raw.data_start());
    auto pack = parse(raw.build());
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack.value().entry_count(), 1u);
    EXPECT_EQ(open_text(pack.value(), "a.png"), "A");
    EXPECT_FALSE(pack.value().find_entry("b.p"));
}

TEST(PackIndex, TheLaterRecordOfOneNameWins) {
    PackWriter w;
    for (int i = 0; i < 8; ++i) w.add(i == 3 || i == 7 ? "dup.png" : fmt::format("f{}.png", i), fmt::format("record {}", i));
    auto pack = parse(w.build());
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack.value().entry_count(), 7u);
    EXPECT_EQ(open_text(pack.value(), "dup.png"), "record 7");
}

TEST(PackIndex, CaseFoldedLookup) {
    for (bool upper_first : {true, false}) {
        PackWriter w;
        if (upper_first) w.add("Title.png", "upper").add("title.png", "lower");
        else w.add("title.png", "lower").add("Title.png", "upper");
        auto pack = parse(w.build());
        ASSERT_TRUE(pack.ok());
        EXPECT_EQ(open_text(pack.value(), "Title.png"), "upper");
        EXPECT_EQ(open_text(pack.value(), "title.png"), "lower");
        // The folded key belongs to the later record in file order.
        EXPECT_EQ(open_text(pack.value(), "TITLE.PNG"), upper_first ? "lower" : "upper");
    }
    auto only = parse(PackWriter().add("Title.png", "T").build());
    EXPECT_EQ(open_text(only.value(), "title.png"), "T");
    EXPECT_EQ(only.value().find_entry_ignore_case("TITLE.png"), only.value().find_entry("Title.png"));
    // Only ASCII folds.
    auto wide = parse(PackWriter(Nls::UTF8).add("\xC3\x89t\xC3\xA9.png", "E").build());
    EXPECT_EQ(open_text(wide.value(), "\xC3\xA9t\xC3\xA9.png"), "error: file not found in host pack p: \xC3\xA9t\xC3\xA9.png");
}

TEST(PackIndex, EntryRangesAreCheckedWhenOpened) {
    RawPack raw = PackWriter().add("b01.ogg", "").add("end.ogg", "").to_raw();
    raw.data.assign(1023 - raw.data_start(), 'x');
    raw.records[0] = {raw.records[0].name_offset, 1000, 24};
    raw.records[1] = {raw.records[1].name_offset, 1000, 23};
    auto pack = parse(raw.build(), "bgm");
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(open_text(pack.value(), "b01.ogg"), "error: pack entry out of range: bgm/b01.ogg offset=1000 size=24 pack_size=1023");
    EXPECT_EQ(open_text(pack.value(), "end.ogg"), std::string(23, 'x'));

    raw.records[0] = {raw.records[0].name_offset, 0xFFFFFFFF, 0xFFFFFFFF};  // no overflow in the sum
    pack = parse(raw.build(), "bgm");
    EXPECT_EQ(open_text(pack.value(), "b01.ogg"),
              "error: pack entry out of range: bgm/b01.ogg offset=4294967295 size=4294967295 pack_size=1023");
}

TEST(PackIndex, SourceErrorsAndShortReads) {
    auto bytes = PackWriter().add("a.txt", "hello").add("b.txt", "world").build();
    auto trickle = Pack::parse_index("p", std::make_shared<TrickleSource>(bytes), Nls::ShiftJIS);
    ASSERT_TRUE(trickle.ok());
    auto entry = trickle.value().open_entry("b.txt").release_value();
    std::vector<uint8_t> buf(5);
    EXPECT_EQ(entry.reader.read(buf).value(), 1u);  // a short count passes through
    EXPECT_EQ(buf[0], 'w');

    auto failing = Pack::parse_index("p", std::make_shared<TrickleSource>(bytes, true), Nls::ShiftJIS);
    ASSERT_TRUE(failing.is_error());
    EXPECT_EQ(failing.error().to_string(), "disk on fire");

    // A failing read inside an open stream keeps the position.
    auto source = std::make_shared<TrickleSource>(bytes, true);
    RangeReader r(source, 0, 10);
    r.seek(SeekFrom::start(3));
    auto failed = r.read(buf);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().to_string(), "disk on fire");
    EXPECT_EQ(r.position(), 3u);
}

TEST(RangeReader, ReadsAndSeeksStayInsideTheRange) {
    auto source = memory(bytes_of("..0123456789.."));
    RangeReader r(source, 2, 10);
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(r.read(buf).value(), 4u);
    EXPECT_EQ(buf, bytes_of("0123"));
    EXPECT_EQ(r.seek(SeekFrom::current(-5)), 0u);
    EXPECT_EQ(r.seek(SeekFrom::end(10)), 10u);
    EXPECT_EQ(r.read(buf).value(), 0u);
    EXPECT_EQ(r.seek(SeekFrom::end(-2)), 8u);
    EXPECT_EQ(r.read(buf).value(), 2u);  // never past the range into the trailing bytes
    EXPECT_EQ(buf[0], '8');
    EXPECT_EQ(buf[1], '9');
    EXPECT_EQ(r.seek(SeekFrom::start(1000)), 10u);
    EXPECT_EQ(r.seek(SeekFrom::end(std::numeric_limits<int64_t>::min())), 0u);
    EXPECT_EQ(r.seek(SeekFrom::current(std::numeric_limits<int64_t>::max())), 10u);
    EXPECT_EQ(r.seek(SeekFrom::start(4)), 4u);
    EXPECT_EQ(r.seek(SeekFrom::current(3)), 7u);
    EXPECT_EQ(r.read(std::span<uint8_t>()).value(), 0u);

    RangeReader empty(source, 5, 0);
    EXPECT_EQ(empty.read(buf).value(), 0u);
}

TEST(PackIndex, NamesAreDecodedInTheCodePage) {
    // "テスト.ogg" stored as Shift_JIS bytes.
    auto bytes = PackWriter(Nls::ShiftJIS).add("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.ogg", "sjis").build();
    auto pack = parse(bytes);
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(open_text(pack.value(), "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.ogg"), "sjis");
    // Malformed bytes become replacement characters and the entry is still indexed.
    auto bad = parse(PackWriter().add_raw_name(std::string_view("a\x81", 2), "x").build());
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad.value().entry_count(), 1u);
    EXPECT_EQ(open_text(bad.value(), "a\xEF\xBF\xBD"), "x");
}

TEST(PackIndex, GbkPackFindsNamesReadAsShiftJis) {
    // "中文.png" in GBK is D6 D0 CE C4; read as Shift_JIS those bytes are four half-width katakana.
    const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87.png";
    const std::string as_sjis = "\xEF\xBE\x96\xEF\xBE\x90\xEF\xBE\x8E\xEF\xBE\x84.png";
    auto gbk = parse(PackWriter(Nls::GBK).add(chinese, "zh").build(), "p", Nls::GBK);
    ASSERT_TRUE(gbk.ok());
    EXPECT_EQ(open_text(gbk.value(), chinese), "zh");
    EXPECT_EQ(open_text(gbk.value(), as_sjis), "zh");
    EXPECT_EQ(open_text(gbk.value(), "\xEF\xBE\x96\xEF\xBE\x90\xEF\xBE\x8E\xEF\xBE\x84.PNG"), "zh");  // folded
    // A character without a Shift_JIS form ends the retry; so do bytes that are no valid GBK.
    EXPECT_EQ(open_text(gbk.value(), "\xE2\x82\xAC.png"), "error: file not found in host pack p: \xE2\x82\xAC.png");
    EXPECT_EQ(open_text(gbk.value(), "\xEF\xBE\x96.png"), "error: file not found in host pack p: \xEF\xBE\x96.png");
    // Packs of other code pages make no such retry.
    auto sjis = parse(PackWriter(Nls::GBK).add(chinese, "zh").build(), "p", Nls::ShiftJIS);
    EXPECT_EQ(open_text(sjis.value(), chinese), "error: file not found in host pack p: " + chinese);
}

// The kept malformed packs (fuzz finds and hand-made cases) fail cleanly or index what they can.
TEST(PackIndex, KeptMalformedPacks) {
    struct Case {
        const char* file;
        std::string outcome;  // the error, or "entries N"
    };
    const Case cases[] = {
        {"truncated_header.bin", "unexpected end of pack at offset 7"},
        {"name_table_past_end.bin", "unexpected end of pack at offset 128"},
        {"huge_counts.bin", fmt::format("unexpected end of pack at offset {}", 8 + 12 * uint64_t{0xFFFFFFFF})},
        {"entry_out_of_range.bin", "entries 1"},
        {"mid_name_offset.bin", "entries 1"},
        {"unterminated_names.bin", "entries 0"},
    };
    for (const auto& c : cases) {
        auto bytes = testing::read_file_bytes(testing::source_dir() / "tests/data/pack" / c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto pack = parse(bytes);
        std::string outcome = pack.ok() ? fmt::format("entries {}", pack.value().entry_count()) : pack.error().to_string();
        EXPECT_EQ(outcome, c.outcome) << c.file;
    }
    auto oor = parse(testing::read_file_bytes(testing::source_dir() / "tests/data/pack/entry_out_of_range.bin"));
    EXPECT_EQ(open_text(oor.value(), "a.b"),
              "error: pack entry out of range: p/a.b offset=4294967280 size=4294967295 pack_size=24");
}

}  // namespace
}  // namespace lumo::subsystem::resources

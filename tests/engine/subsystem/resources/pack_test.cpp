#include "engine/subsystem/resources/pack.h"
#include "engine/subsystem/resources/vfs.h"

#include "engine/utils/byte_reader.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/pack_writer.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <random>

namespace lumo::subsystem::resources {
namespace {

using tools::PackWriter;
using tools::RawPack;
using utils::Nls;

using lumo::testing::bytes_of;

utils::SharedSource memory(std::vector<uint8_t> bytes) {
    return std::make_shared<const utils::MemoryBytes>(std::move(bytes));
}

Result<Pack> parse(std::vector<uint8_t> bytes, std::string name = "p", Nls nls = Nls::ShiftJIS) {
    return Pack::parse_index(std::move(name), memory(std::move(bytes)), nls);
}

std::string open_text(const Pack& pack, std::string_view name) {
    auto entry = pack.open_entry(name);
    if (entry.is_error()) return "error: " + entry.error().to_string();
    std::string out(entry.value().size(), '\0');
    auto n = entry.value().read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    EXPECT_TRUE(n.ok());
    out.resize(n.value_or(0));
    return out;
}

// A source that hands out one byte per read, or fails every read.
class TrickleSource : public utils::RandomAccessSource {
public:
    explicit TrickleSource(std::vector<uint8_t> bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
    uint64_t size() const override { return bytes_.size(); }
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
    EXPECT_EQ(entry.read(buf).value(), 1u);  // a short count passes through
    EXPECT_EQ(buf[0], 'w');

    auto failing = Pack::parse_index("p", std::make_shared<TrickleSource>(bytes, true), Nls::ShiftJIS);
    ASSERT_TRUE(failing.is_error());
    EXPECT_EQ(failing.error().to_string(), "disk on fire");

    // A failing read inside an open stream keeps the position.
    auto source = std::make_shared<TrickleSource>(bytes, true);
    utils::SourceCursor r(source, 0, 10);
    r.seek(3);
    auto failed = r.read(buf);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().to_string(), "disk on fire");
    EXPECT_EQ(r.position(), 3u);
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

// ---- forged and large packs ---------------------------------------------------------------------

// Passes reads through and counts the bytes handed out.
class CountingSource : public utils::RandomAccessSource {
public:
    explicit CountingSource(utils::SharedSource inner) : inner_(std::move(inner)) {}
    uint64_t size() const override { return inner_->size(); }
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
        size_t n = TRY(inner_->read_at(offset, buffer));
        bytes_read += n;
        return n;
    }
    mutable std::atomic<uint64_t> bytes_read{0};

private:
    utils::SharedSource inner_;
};

// "N entries: name|name" (stored names sorted, quoted) or the error.
std::string outcome_of(const Result<Pack>& pack) {
    if (pack.is_error()) return pack.error().to_string();
    std::vector<std::string> names;
    for (const auto& [name, range] : pack.value().entries()) names.push_back('"' + name + '"');
    std::sort(names.begin(), names.end());
    return fmt::format("{} entries: {}", names.size(), fmt::join(names, "|"));
}

// The packs of one game take their records and decoded names from one budget, in mounting order; a
// pack that would pass it fails before it is indexed and takes nothing, so a later smaller pack still
// fits.
TEST(PackIndex, TheGamesBudgetIsTakenPackByPackAndAPackPastItTakesNothing) {
    PackIndexBudget budget;
    budget.records_left = 5;
    budget.name_bytes_left = 20;
    const auto pack_of = [](std::initializer_list<const char*> names) {
        PackWriter w;
        for (const char* n : names) w.add(n, "x");
        return w.build();
    };
    struct Step {
        std::vector<uint8_t> pack;
        std::string outcome;
        uint64_t records_left, name_bytes_left;
    };
    const Step steps[] = {
        {pack_of({"a.ogg", "b.ogg", "c.ogg"}), "3 entries", 2, 5},
        {pack_of({"a.ogg", "b.ogg", "c.ogg"}), "pack has 3 records, more than the 2 left of the game's 2097152", 2, 5},
        {pack_of({"d.ogg", "e.ogg"}), "pack names take more than the 5 bytes left of the game's 134217728", 2, 5},
        {pack_of({"f"}), "1 entries", 1, 4},
        {RawPack{}.build(), "0 entries", 1, 4},
    };
    for (const Step& step : steps) {
        auto pack = Pack::parse_index("p", memory(step.pack), Nls::ShiftJIS, &budget);
        EXPECT_EQ(pack.ok() ? fmt::format("{} entries", pack.value().entry_count()) : pack.error().to_string(),
                  step.outcome);
        EXPECT_EQ(budget.records_left, step.records_left) << step.outcome;
        EXPECT_EQ(budget.name_bytes_left, step.name_bytes_left) << step.outcome;
    }
}

// Many names, as a large voice pack holds: each is found under its own spelling and, upper-cased,
// through the folded index; names next to them are not.
TEST(PackIndex, EveryNameOfALargePackIsFoundExactlyAndIgnoringCase) {
    constexpr uint32_t kCount = 20000;
    auto pack = parse(tools::numbered_pack(kCount, "ch01/Voice", 3));
    ASSERT_TRUE(pack.ok()) << pack.error().to_string();
    EXPECT_EQ(pack.value().entry_count(), kCount);
    const uint64_t data_at = pack.value().source()->size() - 3;
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string name = fmt::format("ch01/Voice{:07}.ogg", i);
        ASSERT_EQ(pack.value().find_entry(name), (PackEntryRange{data_at, 3})) << name;
        ASSERT_EQ(pack.value().find_entry_ignore_case(ascii_lower(name)), (PackEntryRange{data_at, 3})) << name;
        ASSERT_FALSE(pack.value().find_entry(ascii_lower(name))) << name;
    }
    EXPECT_FALSE(pack.value().find_entry(fmt::format("ch01/Voice{:07}.ogg", kCount)));
    EXPECT_FALSE(pack.value().find_entry_ignore_case("ch01/voice0000001.og"));
}

// A sparse file of `size` bytes whose first bytes are `head` and whose other bytes are zeros that
// take no disk space; `pokes` are written at their offsets.
void write_sparse(const std::filesystem::path& path, uint64_t size, const std::vector<uint8_t>& head,
                  const std::vector<std::pair<uint64_t, std::string>>& pokes = {}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    for (const auto& [at, bytes] : pokes)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Packs whose header claims huge zero-filled tables, up to 2 GiB, as sparse files: each is indexed or
// refused with a clear error, reading only what its records need (the entry table twice at most, a
// window of the name table), never the whole file.
TEST(PackIndex, ForgedSparsePacksAreIndexedOrRefusedByWhatTheirRecordsNeed) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t k64MiB = 64 * kMiB;
    constexpr uint64_t k2GiB = uint64_t{2} << 30;
    const uint64_t max_entries = Pack::kMaxEntries;
    // The name table fills the file behind the entry table.
    auto rest = [](uint64_t size, uint64_t count) { return static_cast<uint32_t>(size - 8 - 12 * count); };
    struct Case {
        const char* what;
        uint64_t size;
        uint64_t entry_count;
        uint32_t name_table_size;
        std::vector<tools::RawPackRecord> records;  // the first records; the others are zeros
        std::vector<std::pair<uint64_t, std::string>> pokes;
        std::string outcome;
    };
    const uint64_t far = 1'000'000;  // a name deep inside the 2 GiB name table
    const Case cases[] = {
        {"64 MiB zero name table, no records", k64MiB, 0, rest(k64MiB, 0), {}, {}, "0 entries: "},
        {"64 MiB zero name table, 1000 zero records", k64MiB, 1000, rest(k64MiB, 1000), {}, {}, "1 entries: \"\""},
        {"64 MiB of records", k64MiB, (k64MiB - 8) / 12, 0, {}, {},
         fmt::format("pack has {} entries, more than the limit of {}", (k64MiB - 8) / 12, max_entries)},
        {"2 GiB zero name table, the most records", k2GiB, max_entries, rest(k2GiB, max_entries), {}, {},
         "1 entries: \"\""},
        {"2 GiB, one record over the limit", k2GiB, max_entries + 1, rest(k2GiB, max_entries + 1), {}, {},
         fmt::format("pack has {} entries, more than the limit of {}", max_entries + 1, max_entries)},
        {"2 GiB, a name deep in the zero name table", k2GiB, 2, rest(k2GiB, 2), {{far, 0, 4}, {rest(k2GiB, 2) - 1, 0, 0}},
         {{8 + 24 + far, "bgm01.ogg"}}, "2 entries: \"\"|\"bgm01.ogg\""},
        {"2 GiB, a name table claimed past the end", k2GiB, 0, static_cast<uint32_t>(k2GiB - 7), {}, {},
         fmt::format("unexpected end of pack at offset {}", k2GiB)},
    };
    testing::TempDir dir;
    auto host = std::make_shared<host_api::NativeHostFs>(dir.path().string());
    for (const auto& c : cases) {
        tools::RawPack head;
        head.entry_count = static_cast<uint32_t>(c.entry_count);
        head.name_table_size = c.name_table_size;
        head.records = c.records;
        write_sparse(dir / "forged.bin", c.size, head.build(), c.pokes);
        auto file = open_host_file(host, "forged.bin");
        ASSERT_TRUE(file.ok()) << c.what;
        auto counting = std::make_shared<CountingSource>(file.release_value());
        EXPECT_EQ(outcome_of(Pack::parse_index("forged", counting, Nls::ShiftJIS)), c.outcome) << c.what;
        EXPECT_LE(counting->bytes_read.load(), 2 * 12 * max_entries + kMiB) << c.what;
    }
}

// A game folder holding a forged 2 GiB pack still mounts its other packs; the forged one is skipped.
TEST(PackIndex, AForgedPackIsSkippedAndTheOthersMount) {
    testing::TempDir dir;
    tools::RawPack head;
    head.entry_count = 0xFFFFFF;
    head.name_table_size = 0;
    write_sparse(dir / "bg.bin", uint64_t{2} << 30, head.build());
    dir.write("bgm.bin", PackWriter().add("b01.ogg", "sound").build());
    auto vfs = Vfs::create(Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(dir.path().string()));
    ASSERT_TRUE(vfs.ok()) << vfs.error().to_string();
    EXPECT_EQ(vfs.value().pack_names(), std::vector<std::string>{"bgm.bin"});
    auto bytes = vfs.value().read_file("bgm/b01.ogg");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), "sound");
}

TEST(PackIndex, NamesLongerThanTheLimitFailThePack) {
    const uint64_t limit = Pack::kMaxNameBytes;
    for (uint64_t length : {limit, limit + 1}) {
        RawPack raw;
        raw.name_table.assign(length, 'a');
        raw.name_table.push_back(0);
        raw.records.push_back({0, 0, 0});
        std::string expected = length <= limit ? "1 entries: \"" + std::string(length, 'a') + '"'
                                               : fmt::format("pack name at offset 0 of the name table is longer than {} bytes", limit);
        EXPECT_EQ(outcome_of(parse(raw.build())), expected) << length;
    }
    // A long run that no record points at costs nothing.
    RawPack unused;
    unused.name_table.assign(3 * limit, 'a');
    unused.name_table.push_back(0);
    unused.name_table.insert(unused.name_table.end(), {'b', 0});
    unused.records.push_back({static_cast<uint32_t>(3 * limit + 1), 0, 0});
    EXPECT_EQ(outcome_of(parse(unused.build())), "1 entries: \"b\"");
}

// The index as the format describes it, done the plain way: every name of the table decoded, then
// the records applied in file order. Returns the entries and the folded keys.
struct ReferenceIndex {
    std::map<std::string, PackEntryRange> entries;
    std::map<std::string, std::string> folded;
};
ReferenceIndex reference_index(std::span<const uint8_t> bytes, Nls nls) {
    utils::ByteReader r(bytes);
    const uint32_t count = r.u32();
    const uint32_t names_size = r.u32();
    const auto table = bytes.subspan(8 + 12 * size_t{count}, names_size);
    std::map<uint32_t, std::string> starts;
    size_t s = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] != 0) continue;
        starts[static_cast<uint32_t>(s)] = utils::nls_decode(nls, table.subspan(s, i - s)).text;
        s = i + 1;
    }
    ReferenceIndex out;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t name_offset = r.u32();
        const uint32_t data_offset = r.u32();
        const uint32_t data_size = r.u32();
        auto it = starts.find(name_offset);
        if (it == starts.end()) continue;
        out.entries[it->second] = {data_offset, data_size};
        out.folded[ascii_lower(it->second)] = it->second;
    }
    return out;
}

// Large packs from our writer, bent at random (name offsets into names, past the table, repeated;
// an unterminated tail), index exactly as the plain reading of the format does: more records than
// one read of the entry table and a name table wider than the name window.
TEST(PackIndex, LargePacksIndexAsThePlainReadingDoes) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4; ++round) {
        PackWriter w;
        for (int i = 0; i < 6000; ++i)
            w.add(fmt::format("{}{:05}.ogg", i % 7 == 0 ? "Voice" : "voice", i % (round == 0 ? 6000 : 4500)), "");
        RawPack raw = w.to_raw();
        if (round > 0) {
            const auto names_size = static_cast<uint32_t>(raw.name_table.size());
            for (auto& rec : raw.records) {
                switch (rng() % 8) {
                    case 0: rec.name_offset = rng() % (names_size + 16); break;
                    case 1: rec.name_offset = raw.records[rng() % raw.records.size()].name_offset; break;
                    default: break;
                }
                rec.data_offset = static_cast<uint32_t>(rng());
                rec.data_size = static_cast<uint32_t>(rng());
            }
            raw.name_table.insert(raw.name_table.end(), {'t', 'a', 'i', 'l'});
            raw.records.push_back({names_size, 1, 2});
        }
        const auto bytes = raw.build();
        const ReferenceIndex expected = reference_index(bytes, Nls::ShiftJIS);
        auto pack = parse(bytes);
        ASSERT_TRUE(pack.ok()) << pack.error().to_string();
        const auto entries = pack.value().entries();
        std::map<std::string, PackEntryRange> got(entries.begin(), entries.end());
        EXPECT_EQ(got, expected.entries) << "round " << round;
        for (const auto& [key, name] : expected.folded)
            EXPECT_EQ(pack.value().find_entry_ignore_case(key), expected.entries.at(name)) << key;
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources

/*
 * Checks how the global save data travels from a World and the process-wide script globals into a
 * file and back. Saving captures a record, encodes it and writes it through the world's storage;
 * loading reads, decodes and applies it. Some tests call these steps one by one, so that a record
 * can be altered in between. MemoryFs takes the place of the disk where a test needs failing reads
 * or writes or looks at the stored bytes. The script globals outlive a test, so they are set up
 * again before each one.
 */
#include "engine/subsystem/global_savedata.h"

#include "engine/script/global.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/utils/record_codec.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace lumo::subsystem {
namespace {

using host_api::HostErrorKind;
using host_api::HostResult;
using script::Variant;
using utils::LogLevel;
using utils::ScopedLogCapture;

// The log target the expected warnings carry. Where it is used, level, target and full text are
// checked, while count_containing looks for a part of a line.
constexpr std::string_view kTarget = "lumo::subsystem::global_savedata";

std::vector<uint8_t> fixture(std::string_view name) {
    return lumo::testing::read_file_bytes(lumo::testing::source_dir() / "tests/data/global_savedata" / name);
}

// A storage in memory whose reads or writes can be made to fail.
class MemoryFs final : public host_api::HostFs {
public:
    // std::less<> lets find take a string_view as it is; at and operator[] need a std::string key,
    // which is why the tests wrap kGlobalSaveFile in one.
    std::map<std::string, std::vector<uint8_t>, std::less<>> files;
    // Makes read return Io even for a file that is present, while is_file still reports it. Io
    // therefore means "there but unreadable", as opposed to NotFound.
    bool fail_reads = false;
    bool fail_writes = false;
    // Counts attempts, failed ones included, so 0 proves that a save was refused before it reached
    // the storage.
    int writes = 0;

    HostResult<std::vector<uint8_t>> read(std::string_view path, uint64_t limit) const override {
        if (fail_reads) return HostErrorKind::Io;
        auto it = files.find(path);
        if (it == files.end()) return HostErrorKind::NotFound;
        if (it->second.size() > limit) return HostErrorKind::CapacityExceeded;
        return it->second;
    }
    HostResult<std::vector<uint8_t>> read_limited(std::string_view path, uint64_t limit) const override {
        return read(path, UINT64_MAX);
    }
    // HostFs declares writing as const, so the double casts const away to count and store. That is
    // defined behaviour because memory_storage creates the object non-const. A failed write leaves
    // the stored bytes as they were.
    HostResult<void> write_atomic(std::string_view path, std::span<const uint8_t> bytes) const override {
        auto* self = const_cast<MemoryFs*>(this);
        ++self->writes;
        if (fail_writes) return HostErrorKind::Io;
        self->files[std::string(path)] = std::vector<uint8_t>(bytes.begin(), bytes.end());
        return {};
    }
    bool is_file(std::string_view path) const override { return files.find(path) != files.end(); }
    HostResult<void> remove(std::string_view path) const override { return HostErrorKind::Unsupported; }
    HostResult<std::vector<std::string>> list_dir(std::string_view path) const override {
        return HostErrorKind::Unsupported;
    }
    HostResult<std::unique_ptr<host_api::HostFile>> open(std::string_view path) const override {
        return HostErrorKind::Unsupported;
    }
};

class GlobalSaveDataTest : public ::testing::Test {
protected:
    // Two non-volatile globals come first, then six volatile ones, so the volatile ones are
    // globals 2 to 7 and value i of a record belongs to global 2 + i.
    void SetUp() override { script::lock_globals()->init(2, 6); }

    // Puts a new, empty storage into world and returns it too, so a test can change its files and
    // failure switches afterwards. Calling it again replaces the storage; the earlier one lives on
    // as long as the test holds its pointer.
    std::shared_ptr<MemoryFs> memory_storage() {
        auto fs = std::make_shared<MemoryFs>();
        world.save_manager.storage = fs;
        return fs;
    }

    World world;
};

// The record the fixture v1.bin holds (see tests/data/global_savedata/make_fixtures.py).
GlobalSaveDataV1 fixture_record() {
    GlobalSaveDataV1 r;
    r.non_volatile = 2;
    r.volatile_count = 6;
    script::Table inner;
    // The entry goes straight into the underlying map, so count and next_index are set by hand:
    // one entry at key 2 gives count 1 and next index 3.
    inner.table.insert_or_assign(2, Variant::from_const_string("既読", 4096));
    inner.count = 1;
    inner.next_index = 3;
    script::Table outer;
    outer.table.insert_or_assign(1, Variant::from_table(std::move(inner)));
    outer.count = 1;
    outer.next_index = 2;
    // In the order of the volatile globals: 42 belongs to global 2 and true to global 6. The
    // number of values has to match volatile_count.
    r.values = {Variant::from_int(42), Variant::from_float(0.5f), Variant::from_string("セーブ"),
                Variant::from_table(std::move(outer)), Variant::make_true(), Variant()};
    // Pairs of byte index and byte, where flag n is bit n % 8 of byte n / 8. So 0x81 in byte 0 is
    // flags 0 and 7, 0x10 in byte 3 is flag 28, and byte 255 holds flags 2040 to 2047.
    r.flags = {{0, 0x81}, {3, 0x10}, {255, 0xFF}};
    // The full length matters, because apply_global_savedata ignores read text of another size.
    // Bits in the first and last words show a shift or a cut in the array.
    r.readed_text.assign(resources::kReadTextWords, 0);
    r.readed_text[0] = 0x5;
    r.readed_text[128] = 0x80000000;
    r.readed_text.back() = 1;
    r.thumb_width = 20;
    r.thumb_height = 15;
    r.cursor_id = 2;
    r.window_mode = 1;
    r.window_mode_flag = false;
    r.exit_mode = false;
    r.font_id = -3;
    r.custom_font_name = "MS Mincho";
    return r;
}

// A round trip alone would pass if encoder and decoder were wrong in the same way. Comparing with
// a stored file pins the format itself, so a change of field order or width fails here.
TEST_F(GlobalSaveDataTest, FixtureV1LoadsAndSavesBackToTheSameBytes) {
    const auto file = fixture("v1.bin");
    auto decoded = decode_global_savedata(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_TRUE(decoded.value().has_value());
    EXPECT_TRUE(decoded.value()->same_as(fixture_record()));

    auto again = encode_global_savedata(*decoded.value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), file);

    // Through a World: applied, captured and written again, byte for byte.
    auto fs = memory_storage();
    fs->files[std::string(kGlobalSaveFile)] = file;
    auto loaded = load_global_savedata(world);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_TRUE(loaded.value());
    EXPECT_EQ(world.save_manager.thumb_width, 20u);
    EXPECT_EQ(world.save_manager.thumb_height, 15u);
    EXPECT_EQ(world.cursor_id, 2);
    EXPECT_EQ(world.window_mode, 1);
    EXPECT_FALSE(world.window_flag);
    EXPECT_FALSE(world.engine_handles_quit);
    EXPECT_EQ(world.fonts.current_font_id, -3);
    EXPECT_EQ(world.fonts.current_font_name, "MS Mincho");
    EXPECT_EQ(world.motion_manager.text_manager.read_text[128], 0x80000000u);
    EXPECT_EQ(world.flags.at(255), 0xFF);
    EXPECT_EQ(script::lock_globals()->get(2).as_int(), 42);
    EXPECT_TRUE(script::lock_globals()->get(6).is_true());

    // Nothing may be lost or normalised between apply and capture, down to the flag bytes and the
    // nested table, or the written file would differ from the fixture.
    ASSERT_TRUE(save_global_savedata(world).ok());
    EXPECT_EQ(fs->files.at(std::string(kGlobalSaveFile)), file);
}

TEST_F(GlobalSaveDataTest, SaveAndLoadThroughTheNativeStorage) {
    lumo::testing::TempDir dir;
    world.save_manager.storage = std::make_shared<host_api::NativeHostFs>(dir.path().string());

    // A first start without the file applies nothing and reports nothing.
    {
        ScopedLogCapture cap;
        auto loaded = load_global_savedata(world);
        ASSERT_TRUE(loaded.ok());
        EXPECT_FALSE(loaded.value());
        EXPECT_TRUE(cap->lines().empty());
    }

    world.save_manager.thumb_width = 20;
    world.save_manager.thumb_height = 15;
    resources::flag_set(world.flags, 9, true);
    world.motion_manager.text_manager.read_text[7] = 0xABCD;
    script::lock_globals()->set(3, Variant::from_string("kept"));
    ASSERT_TRUE(save_global_savedata(world).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "save/lumo_global.bin"));

    // Both worlds share one set of script globals, so a new World does not clear them. They are
    // initialised again before the load, so that "kept" in global 3 has to come from the file.
    World next;
    next.save_manager.storage = world.save_manager.storage;
    script::lock_globals()->init(2, 6);
    auto loaded = load_global_savedata(next);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.value());
    EXPECT_EQ(next.save_manager.thumb_width, 20u);
    EXPECT_EQ(next.save_manager.thumb_height, 15u);
    EXPECT_TRUE(resources::flag_get(next.flags, 9));
    EXPECT_EQ(next.motion_manager.text_manager.read_text[7], 0xABCDu);
    EXPECT_EQ(script::lock_globals()->get(3).as_text(), "kept");
}

// The storage is left unset here, and neither call treats that as an error: the load answers
// false, meaning nothing was applied, and the save returns ok.
TEST_F(GlobalSaveDataTest, WithoutStorageBothSucceedWithoutEffect) {
    auto loaded = load_global_savedata(world);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value());
    EXPECT_TRUE(save_global_savedata(world).ok());
}

TEST_F(GlobalSaveDataTest, FewerSavedGlobalsRestoreWhatThereIsAndLogTheMismatch) {
    GlobalSaveDataV1 r = capture_global_savedata(world);
    // The record holds four volatile globals where the process has six. Values are placed from the
    // first volatile global on, so the fourth goes to global 2 + 3 = 5, and global 6, which has no
    // saved value, stays Nil.
    r.volatile_count = 4;
    r.values = {Variant::from_int(1), Variant::from_int(2), Variant::from_int(3), Variant::from_int(4)};
    ScopedLogCapture cap;
    apply_global_savedata(r, world);
    EXPECT_EQ(cap->count_containing("GlobalSaveData: global counts mismatch"), 1u);
    auto globals = script::lock_globals();
    EXPECT_EQ(globals->get(5).as_int(), 4);
    EXPECT_TRUE(globals->get(6).is_nil());
}

// An empty array is passed over in silence, while 1000 words give a warning. In both cases the
// live array keeps its contents; taking over the 1000 words would shrink it below kReadTextWords.
TEST_F(GlobalSaveDataTest, ReadTextOfAnotherSizeIsIgnored) {
    world.motion_manager.text_manager.read_text[3] = 7;
    GlobalSaveDataV1 r = capture_global_savedata(world);
    {
        r.readed_text.clear();
        ScopedLogCapture cap;
        apply_global_savedata(r, world);
        EXPECT_EQ(cap->count_containing("readed_text"), 0u);
        EXPECT_EQ(world.motion_manager.text_manager.read_text[3], 7u);
    }
    {
        r.readed_text.assign(1000, 0xFFFFFFFF);
        ScopedLogCapture cap;
        apply_global_savedata(r, world);
        EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                                  "GlobalSaveDataV1: readed_text length mismatch: got=1000, expected=262144 (ignoring)"));
        EXPECT_EQ(world.motion_manager.text_manager.read_text[3], 7u);
        EXPECT_EQ(world.motion_manager.text_manager.read_text.size(), resources::kReadTextWords);
    }
}

TEST_F(GlobalSaveDataTest, DecodingFailuresCarryTheirContexts) {
    auto record = encode_global_savedata_record(fixture_record()).release_value();
    // Wraps a payload in a valid trailer, so the errors of these cases come from decoding the
    // record and not from the framing.
    auto frame = [](std::vector<uint8_t> payload) {
        std::vector<uint8_t> file;
        EXPECT_TRUE(utils::append_trailer_chunk(file, payload, "LUMG", kGlobalSaveMaxRecord).ok());
        return file;
    };
    {
        // One byte after the last field.
        auto longer = record;
        longer.push_back(0);
        auto r = decode_global_savedata(frame(longer));
        ASSERT_TRUE(r.is_error());
        // Contexts are listed from the inside out, whereas to_string prints the outermost first,
        // as the one-byte payload further down shows.
        EXPECT_EQ(r.error().contexts(), (std::vector<std::string>{"deserialize", "deserialize GlobalSaveDataV1"}));
        EXPECT_EQ(r.error().code(), static_cast<int>(utils::RecordErrorKind::TrailingBytes));
    }
    {
        // A bool byte of 2 (the exit mode sits before the font id and the name).
        auto bad = record;
        // Counts back from the end of the record: the name is 9 bytes behind an 8-byte length, the
        // font id takes 4 and the bool itself 1, so the byte sits 22 before the end. A field added
        // after the exit mode would move it, and this sum has to follow.
        size_t exit_mode_at = bad.size() - (4 + 8 + std::string_view("MS Mincho").size()) - 1;
        bad[exit_mode_at] = 2;
        auto r = decode_global_savedata(frame(bad));
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().code(), static_cast<int>(utils::RecordErrorKind::InvalidBool));
    }
    {
        // Cut short, and a payload of one byte.
        auto r = decode_global_savedata(frame(std::vector<uint8_t>(record.begin(), record.begin() + 100)));
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().code(), static_cast<int>(utils::RecordErrorKind::EndOfInput));
        auto tiny = decode_global_savedata(frame({1}));
        ASSERT_TRUE(tiny.is_error());
        EXPECT_TRUE(tiny.error().to_string().starts_with("deserialize GlobalSaveDataV1: deserialize: "));
    }
    {
        // A trailer whose length runs past the file.
        std::vector<uint8_t> file = {1, 2, 0xFF, 0, 0, 0, 'L', 'U', 'M', 'G'};
        // The trailer is 8 bytes: a little-endian length, then the tag. A length of 255 needs 255
        // + 8 = 263 bytes, but the file has 10. This fails before the record is decoded, so the
        // text has no "deserialize" context.
        auto r = decode_global_savedata(file);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().to_string(), "GlobalSaveDataV1: chunk is truncated: file=10 need=263 payload_len=255");
    }
}

// Neither case is an error: decoding succeeds with an empty optional, so a caller has to check
// has_value as well as ok. The nine bytes have room for a trailer, but the last four are not the
// tag.
TEST_F(GlobalSaveDataTest, NoTrailerOrAnotherVersionGivesNoRecord) {
    {
        ScopedLogCapture cap;
        auto r = decode_global_savedata(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
        EXPECT_TRUE(cap->lines().empty());
    }
    {
        GlobalSaveDataV1 v2 = fixture_record();
        v2.version = 2;
        ScopedLogCapture cap;
        auto r = decode_global_savedata(encode_global_savedata(v2).release_value());
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
        EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "GlobalSaveData: unsupported version: 2"));
    }
}

// Both kinds of unusable file have their bytes copied aside during the load, so that the next save
// may replace the original. They differ in the result: a missing trailer gives ok with false, a
// damaged record gives an error.
TEST_F(GlobalSaveDataTest, AnUnusableFileIsKeptAsideBeforeItIsSavedOver) {
    auto fs = memory_storage();
    const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    fs->files[std::string(kGlobalSaveFile)] = garbage;
    world.cursor_id = 5;
    {
        ScopedLogCapture cap;
        auto loaded = load_global_savedata(world);
        ASSERT_TRUE(loaded.ok());
        EXPECT_FALSE(loaded.value());
        EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget,
                                  "The global save file save/lumo_global.bin holds no usable data; its bytes are kept as "
                                  "save/lumo_global.bin.unreadable-1"));
    }
    EXPECT_EQ(world.cursor_id, 5);
    EXPECT_EQ(fs->files.at("save/lumo_global.bin.unreadable-1"), garbage);

    // Saving now replaces the file; the copy stays.
    ASSERT_TRUE(save_global_savedata(world).ok());
    EXPECT_NE(fs->files.at(std::string(kGlobalSaveFile)), garbage);

    // A damaged record (a decoding error) is kept too, under the next free number, and reported.
    auto damaged = fs->files.at(std::string(kGlobalSaveFile));
    // The 8 trailer bytes come last, so size - 9 is the final payload byte and the trailer stays
    // intact. Flipping the bits of an ASCII character sets its top bit, and such a byte alone at
    // the end of ASCII text is not valid UTF-8.
    damaged[damaged.size() - 9] ^= 0xFF;  // inside the font name's bytes: no longer UTF-8
    fs->files[std::string(kGlobalSaveFile)] = damaged;
    auto loaded = load_global_savedata(world);
    ASSERT_TRUE(loaded.is_error());
    EXPECT_EQ(loaded.error().contexts().back(), "deserialize GlobalSaveDataV1");
    EXPECT_EQ(fs->files.at("save/lumo_global.bin.unreadable-2"), damaged);
    // The bytes of both files exist as copies, so saving stays allowed.
    EXPECT_FALSE(global_savedata_protected(world.save_manager.storage));
}

// When the read itself fails there are no bytes to copy aside, so the storage is marked as
// protected and a later save is refused. Otherwise a passing read error would let the world's
// current values replace a good file.
TEST_F(GlobalSaveDataTest, AFileThatCannotBeReadIsNeverSavedOver) {
    auto fs = memory_storage();
    fs->files[std::string(kGlobalSaveFile)] = fixture("v1.bin");
    fs->fail_reads = true;
    {
        ScopedLogCapture cap;
        auto loaded = load_global_savedata(world);
        ASSERT_TRUE(loaded.is_error());
        EXPECT_EQ(loaded.error().to_string(), "read save/lumo_global.bin: Io");
        EXPECT_EQ(cap->count_containing("will not be saved over"), 1u);
    }
    EXPECT_TRUE(global_savedata_protected(world.save_manager.storage));
    auto saved = save_global_savedata(world);
    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(fs->writes, 0);
    EXPECT_EQ(fs->files.at(std::string(kGlobalSaveFile)), fixture("v1.bin"));

    // Another storage is not affected.
    auto other = memory_storage();
    // Protection goes with the storage, not with the World or the file name: the same world may
    // save under the same name to the new storage.
    EXPECT_FALSE(global_savedata_protected(world.save_manager.storage));
    EXPECT_TRUE(save_global_savedata(world).ok());
    EXPECT_EQ(other->writes, 1);
}

// Three bytes are too short for a trailer, so there is no record, and fail_writes stops the copy.
// The load still returns ok with false; the caller learns of the protection by asking for it or
// from the refused save.
TEST_F(GlobalSaveDataTest, AnUnusableFileThatCannotBeKeptAsideIsProtected) {
    auto fs = memory_storage();
    fs->files[std::string(kGlobalSaveFile)] = {1, 2, 3};
    fs->fail_writes = true;
    auto loaded = load_global_savedata(world);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value());
    EXPECT_TRUE(global_savedata_protected(world.save_manager.storage));
    // The protection outlasts its cause: writes work again, yet the save is refused, since the
    // original bytes have no copy.
    fs->fail_writes = false;
    EXPECT_TRUE(save_global_savedata(world).is_error());
    EXPECT_EQ(fs->files.at(std::string(kGlobalSaveFile)), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(GlobalSaveDataTest, WriteFailureNamesTheFileAndTheErrorKind) {
    auto fs = memory_storage();
    fs->fail_writes = true;
    auto saved = save_global_savedata(world);
    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(saved.error().to_string(), "write save/lumo_global.bin: Io");
}

// A volatile global that cannot go into the file (too large for it, or nested deeper than a record
// may be) is saved as Nil and named in an error line; every other value, the flags and the read-text
// bits are saved as usual.
TEST_F(GlobalSaveDataTest, AValueTheFileCannotHoldIsDroppedAndTheRestIsSaved) {
    Variant deep = Variant::from_int(1);
    // Builds the nesting from the inside out: each pass puts the value so far under key 0 of a new
    // table. The ten extra levels keep the result past the limit even if the way of counting depth
    // shifts by one.
    for (uint32_t i = 0; i < utils::kRecordMaxDepth + 10; ++i) {
        script::Table t;
        t.table.insert_or_assign(0, std::move(deep));
        t.count = 1;
        t.next_index = 1;
        deep = Variant::from_table(std::move(t));
    }
    struct Case {
        const char* name;
        Variant value;
    };
    // The text alone is as long as the whole record may be, so together with the other fields it
    // cannot fit. The tables go over the depth limit instead, so the two cases reach different
    // checks.
    const Case cases[] = {
        {"a text larger than the file", Variant::from_string(std::string(kGlobalSaveMaxRecord, 'x'))},
        {"tables nested past the record depth", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = memory_storage();
        script::lock_globals()->init(2, 6);
        script::lock_globals()->set(2, Variant::from_int(42));
        script::lock_globals()->set(3, c.value);
        script::lock_globals()->set(4, Variant::from_string("kept"));
        resources::flag_set(world.flags, 9, true);
        world.motion_manager.text_manager.read_text[7] = 0xABCD;
        ScopedLogCapture cap;
        auto saved = save_global_savedata(world);
        ASSERT_TRUE(saved.ok()) << saved.error().to_string();
        // The line names the global's own number, 3, while the same value is values[1] in the
        // record. The space at the end keeps numbers such as 30 from matching.
        EXPECT_EQ(cap->count_containing("volatile global 3 "), 1u);
        ASSERT_TRUE(fs->is_file(kGlobalSaveFile));

        auto back = decode_global_savedata(fs->files.at(std::string(kGlobalSaveFile)));
        ASSERT_TRUE(back.ok() && back.value()) << (back.ok() ? "no record" : back.error().to_string());
        const auto& r = *back.value();
        ASSERT_EQ(r.values.size(), 6u);
        EXPECT_EQ(r.values[0].as_int(), 42);
        EXPECT_TRUE(r.values[1].is_nil());
        EXPECT_EQ(r.values[2].as_text(), "kept");
        // Flag 9 is bit 9 % 8 = 1 of byte 9 / 8 = 1, hence 0x02.
        EXPECT_NE(std::find(r.flags.begin(), r.flags.end(), std::pair<uint8_t, uint8_t>{1, 0x02}), r.flags.end());
        EXPECT_EQ(r.readed_text[7], 0xABCDu);
        // Takes the oversized or deep value out of the process-wide globals once its case is done.
        script::lock_globals()->set(3, Variant());
    }
}

TEST_F(GlobalSaveDataTest, FlagsRoundTripEntryByEntry) {
    for (uint32_t n : {0u, 7u, 8u, 1000u, 2047u}) resources::flag_set(world.flags, n, true);
    resources::flag_set(world.flags, 8, false);  // the byte stays, at 0
    GlobalSaveDataV1 r = capture_global_savedata(world);
    auto bytes = encode_global_savedata(r).release_value();
    auto back = decode_global_savedata(bytes).release_value();
    ASSERT_TRUE(back.has_value());
    World other;
    apply_global_savedata(*back, other);
    // Compares the maps themselves, so byte 1 has to come back with the value 0. A format that
    // left out zero bytes would read the same through flag_get but fail here.
    EXPECT_EQ(other.flags, world.flags);
}

// A width of 20 is taken and 19 is not; a height of 150 is taken and 151 is not. One side out of
// range is enough to reject the size, with one log line. 4000000000 would turn negative if it were
// converted to a signed 32-bit int before the check.
TEST_F(GlobalSaveDataTest, ThumbnailSizesOutsideTheScriptsRangeAreIgnored) {
    struct Case {
        uint32_t w, h;
        bool taken;
    };
    const Case cases[] = {{20, 15, true}, {200, 150, true}, {19, 72, false}, {96, 151, false}, {0, 0, false},
                          {4000000000u, 72, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        // Set again on each pass, because an accepted size stays in the world and would be
        // mistaken for the old one in the next case.
        world.save_manager.thumb_width = 96;
        world.save_manager.thumb_height = 72;
        GlobalSaveDataV1 r = capture_global_savedata(world);
        r.thumb_width = c.w;
        r.thumb_height = c.h;
        ScopedLogCapture cap;
        apply_global_savedata(r, world);
        EXPECT_EQ(world.save_manager.thumb_width, c.taken ? c.w : 96u);
        EXPECT_EQ(world.save_manager.thumb_height, c.taken ? c.h : 72u);
        EXPECT_EQ(cap->count_containing("thumbnail size"), c.taken ? 0u : 1u);
    }
}

}  // namespace
}  // namespace lumo::subsystem

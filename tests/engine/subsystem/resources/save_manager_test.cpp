// The save manager over a real save folder: the slot file header written byte for byte, its parser
// and thumbnail reader, the three slot names, the header cache and its refresh, copies, deletes,
// bounded write retries, and slot files that a killed process never leaves torn.
#include "engine/subsystem/resources/save_manager.h"

#include "engine/host_api/fs.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace lumo::subsystem::resources {
namespace {

using lumo::testing::bytes_of;
using lumo::testing::TempDir;
using utils::Nls;

// Files written with put go straight to disk, past the manager, so nothing it has cached learns of
// them; has likewise looks at the disk and not at the manager's answers.
struct Saves {
    Saves() : fs(std::make_shared<host_api::NativeHostFs>(dir.path().string())) { manager.storage = fs; }
    void put(std::string_view rel, const std::vector<uint8_t>& bytes) const { dir.write(rel, bytes); }
    bool has(std::string_view rel) const { return std::filesystem::exists(dir / rel); }
    // Must stay declared before fs: members are built in declaration order and the initialiser of
    // fs reads dir.path(). Destruction runs the other way, so the manager and its storage go
    // before the folder object.
    TempDir dir;
    std::shared_ptr<host_api::NativeHostFs> fs;
    SaveManager manager;
};

// A header with a date and three one-character strings, then a 1 x 1 thumbnail.
std::vector<uint8_t> small_slot(char title) {
    // Seven date bytes, then three strings, each behind a two-byte little-endian length: 7 + 3 + 3
    // + 2 = 15 header bytes. With the four bytes of the only pixel the file has 19.
    return bytes_of({0xEA, 0x07, 12, 16, 3, 18, 5, 1, 0, title, 1, 0, 'S', 0, 0, 10, 20, 30, 40});
}

TEST(SaveSlotFormat, HeaderIsWrittenByteForByte) {
    const SaveDate date{2026, 12, 16, 3, 18, 5};
    const auto header = build_save_header(date, "AB", "", "x", Nls::ShiftJIS);
    EXPECT_EQ(header, bytes_of({0xEA, 0x07, 12, 16, 3, 18, 5, 2, 0, 'A', 'B', 0, 0, 1, 0, 'x'}));
    EXPECT_EQ(build_save_header(std::nullopt, "", "", "", Nls::ShiftJIS), std::vector<uint8_t>(13, 0));
    // Japanese text in the game code page: "あ" is 82 A0 in Shift-JIS.
    const auto sjis = build_save_header(date, "あ", "", "", Nls::ShiftJIS);
    // Bytes 7 to 10 hold the title's length and text. The length counts bytes after conversion to
    // the code page, 2 here, not characters (1) or UTF-8 bytes (3).
    EXPECT_EQ(std::vector<uint8_t>(sjis.begin() + 7, sjis.begin() + 11), bytes_of({2, 0, 0x82, 0xA0}));

    auto meta = parse_save_header(header, Nls::ShiftJIS);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(*meta, (SaveSlotMeta{"AB", "", "x", date}));
    auto back = parse_save_header(sjis, Nls::ShiftJIS);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->title, "あ");
}

TEST(SaveSlotFormat, LongTitlesAreCutAtTheLengthField) {
    // A two-byte length holds at most 65535, so the last 4465 bytes are dropped. Text and length
    // must be cut alike, or the strings behind the title would shift; the total size and the
    // successful parse show that they are.
    const std::string title(70000, 'q');
    const auto header = build_save_header(std::nullopt, title, "", "", Nls::UTF8);
    EXPECT_EQ(header.size(), 13u + 65535);
    auto meta = parse_save_header(header, Nls::UTF8);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->title, std::string(65535, 'q'));
}

TEST(SaveSlotFormat, HeaderBounds) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // The limits follow from the layout. Eight bytes end inside the title's length; thirteen zero
    // bytes are a full header with three empty strings; twelve leave 12 - 7 - 2 - 2 = 1 byte for
    // the last two-byte length.
    const Case cases[] = {
        {"8 bytes", std::vector<uint8_t>(8, 0), false},
        {"13 zero bytes", std::vector<uint8_t>(13, 0), true},
        {"title longer than the data", bytes_of({0, 0, 0, 0, 0, 0, 0, 5, 0, 'a', 'b', 0, 0, 0, 0}), false},
        {"no room for the extra-text length", bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = parse_save_header(c.bytes, Nls::ShiftJIS);
        EXPECT_EQ(meta.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(meta.error().to_string(), "invalid save data: too short");
        }
    }
}

TEST(SaveSlotFormat, ThumbnailFollowsTheHeader) {
    const auto slot = small_slot('T');
    // The pixels start right after the 15 header bytes. The header stores no thumbnail size, so
    // the caller's width and height decide how much is taken: width x height x 4 bytes.
    EXPECT_EQ(*extract_save_thumbnail(slot, 1, 1), bytes_of({10, 20, 30, 40}));
    EXPECT_TRUE(extract_save_thumbnail(slot, 0, 5)->empty());
    EXPECT_EQ(extract_save_thumbnail(slot, 2, 1).error().to_string(), "invalid save data: too short");
    EXPECT_EQ(extract_save_thumbnail(std::vector<uint8_t>(13, 0), 1, 1).error().to_string(),
              "invalid save data: too short");
}

TEST(SaveSlotFormat, ThumbnailScaling) {
    const std::vector<uint8_t> one = {1, 2, 3, 4};
    const auto repeated = scale_thumbnail(1, 1, one, 3, 2);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::vector<uint8_t>(repeated.begin() + i * 4, repeated.begin() + i * 4 + 4), one);
    // 2 x 1 to 1 x 1: the box average, halves rounded up.
    EXPECT_EQ(scale_thumbnail(2, 1, bytes_of({0, 10, 255, 1, 1, 11, 0, 2}), 1, 1), bytes_of({1, 11, 128, 2}));
    // A source smaller than its stated size, 7 bytes instead of 8, gives a zeroed picture of the
    // requested size, so the caller still gets a buffer it can index.
    EXPECT_EQ(scale_thumbnail(2, 1, bytes_of({1, 2, 3, 4, 5, 6, 7}), 1, 1), std::vector<uint8_t>(4, 0)) << "one byte short";
    EXPECT_EQ(scale_thumbnail(1, 1, one, 1, 1), one);
    EXPECT_EQ(scale_thumbnail(1, 1, one, 0, 0).size(), 4u);
}

TEST(SaveManager, OlderNamesAreReadAndNewSavesUseTheFirstName) {
    Saves s;
    s.put("save/s7.bin", small_slot('O'));
    EXPECT_EQ(s.manager.resolve_slot_path(7), std::optional<std::string>("save/s7.bin"));
    ASSERT_TRUE(s.manager.load_slot_meta(7, Nls::ShiftJIS).ok());
    EXPECT_EQ(s.manager.slot_title(7), "O");
    // write_slot_file takes its destination from target_slot, so this must be set first.
    // Afterwards slot_title gives N without another load: the write brings the cached header up to
    // date too.
    s.manager.target_slot = 7;
    ASSERT_TRUE(s.manager.write_slot_file(small_slot('N'), Nls::ShiftJIS).ok());
    EXPECT_EQ(s.manager.resolve_slot_path(7), std::optional<std::string>("save/lumo_s007.bin"));
    EXPECT_EQ(s.manager.slot_title(7), "N");
    EXPECT_FALSE(s.manager.resolve_slot_path(1000).has_value());
}

TEST(SaveManager, RefreshReadsTheSlotNumbersOfTheFolder) {
    Saves s;
    // Tries the number parsing. A plus sign, leading zeros and no padding are accepted; names with
    // a minus sign, no digits, a letter or another extension do not show up in the list. Slot 5
    // has two names and still counts once.
    for (std::string_view name : {"save/s+12.bin", "save/s-1.bin", "save/s.bin", "save/lumo_s.bin", "save/lumo_sx.bin",
                                  "save/s1000.bin", "save/lumo_s1.bin", "save/lumo_s005.bin", "save/s5.bin", "save/s9.txt"})
        s.put(name, small_slot(name.back() == 't' ? 'x' : 'A'));
    s.manager.refresh_all_savedata(Nls::ShiftJIS);
    std::vector<uint32_t> present;
    for (uint32_t slot = 0; slot < kSaveSlotCount; ++slot)
        if (s.manager.slot_exists(slot)) present.push_back(slot);
    // A slot may be listed and still have no readable header: the scan goes by the parsed number,
    // while reading goes by fixed names built from it. Callers of slot_meta must therefore expect
    // null even when slot_exists is true.
    EXPECT_EQ(present, (std::vector<uint32_t>{1, 5, 12}));
    EXPECT_EQ(s.manager.slot_meta(1), nullptr) << "lumo_s1 marks slot 1 present; the resolver looks for lumo_s001";
    EXPECT_NE(s.manager.slot_meta(5), nullptr);
    EXPECT_EQ(s.manager.slot_meta(12), nullptr) << "s+12 is listed, but the resolver looks for s012 and s12";
}

TEST(SaveManager, HeadersLongerThanTheFirstReadAreReadAgain) {
    Saves s;
    // The title pushes the scene string to offset 7 + 2 + 3000 = 3009, and the header is 3018
    // bytes in all. Parsing only a shorter first read would fail as too short, so the manager has
    // to read more before it reports an error.
    auto file = build_save_header(std::nullopt, std::string(3000, 't'), "scene", "", Nls::UTF8);
    s.put("save/lumo_s002.bin", file);
    ASSERT_TRUE(s.manager.load_slot_meta(2, Nls::UTF8).ok());
    EXPECT_EQ(s.manager.slot_scene_title(2), "scene");
    s.put("save/lumo_s003.bin", bytes_of({0, 0, 0, 0, 0, 0, 0, 9, 0, 'a'}));
    auto bad = s.manager.load_slot_meta(3, Nls::UTF8);
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().to_string(), "invalid save data: too short");
}

TEST(SaveManager, MissingSlotsAreProbedOnce) {
    Saves s;
    // This query fills the negative cache; without it the file put next would be found. Files that
    // appear from outside stay unseen until a refresh drops the remembered answer.
    EXPECT_FALSE(s.manager.slot_exists(4));
    s.put("save/lumo_s004.bin", small_slot('A'));
    EXPECT_FALSE(s.manager.slot_exists(4)) << "answered from the negative cache";
    s.manager.refresh_all_savedata(Nls::ShiftJIS);
    EXPECT_TRUE(s.manager.slot_exists(4));
}

TEST(SaveManager, DeleteRemovesEveryNameOfTheSlot) {
    Saves s;
    s.put("save/lumo_s005.bin", small_slot('A'));
    s.put("save/s005.bin", small_slot('B'));
    s.put("save/s5.bin", small_slot('C'));
    s.put("save/lumo_s006.bin", small_slot('D'));
    s.manager.refresh_all_savedata(Nls::ShiftJIS);
    // Deleting only the name the resolver finds first would bring an older save back, as s005.bin
    // or s5.bin would take its place.
    s.manager.delete_slot(5);
    EXPECT_FALSE(s.has("save/lumo_s005.bin"));
    EXPECT_FALSE(s.has("save/s005.bin"));
    EXPECT_FALSE(s.has("save/s5.bin"));
    EXPECT_FALSE(s.manager.slot_exists(5));
    EXPECT_TRUE(s.has("save/lumo_s006.bin"));
    s.manager.delete_slot(1000);  // nothing
}

// Copying works from the bytes on disk, not from cached headers, so the thumbnail comes along and
// a slot never queried can be a source. The copy gets the first file name even though the source
// has an older one.
TEST(SaveManager, CopyReadsTheSourceFile) {
    Saves s;
    s.put("save/s2.bin", small_slot('C'));
    ASSERT_TRUE(s.manager.copy_slot(2, 3).ok()) << "no header query touched slot 2 before";
    EXPECT_EQ(s.fs->read("save/lumo_s003.bin", 1000).value(), small_slot('C'));
    EXPECT_TRUE(s.manager.slot_exists(3));

    auto none = s.manager.copy_slot(8, 9);
    ASSERT_TRUE(none.is_error());
    EXPECT_EQ(none.error().to_string(), "save slot 8 does not exist");
    EXPECT_FALSE(s.has("save/lumo_s009.bin"));
    EXPECT_EQ(s.manager.copy_slot(1000, 1).error().to_string(), "save slot out of range");
}

TEST(SaveManager, ReadErrorsNameTheSlot) {
    SaveManager no_storage;
    EXPECT_EQ(no_storage.read_slot_file(1).error().to_string(), "no storage for saves");
    EXPECT_EQ(no_storage.read_thumbnail(1, 1, 1).error().to_string(), "no storage for save thumbnails");
    Saves s;
    EXPECT_EQ(s.manager.read_slot_file(1000).error().to_string(), "save slot 1000 does not exist");
    s.put("save/lumo_s001.bin", small_slot('A'));
    EXPECT_EQ(*s.manager.read_thumbnail(1, 1, 1), bytes_of({10, 20, 30, 40}));
}

// Storage whose writes fail, to watch the retries.
struct FailingWrites final : host_api::HostFs {
    explicit FailingWrites(std::shared_ptr<host_api::HostFs> inner) : inner(std::move(inner)) {}
    host_api::HostResult<std::vector<uint8_t>> read(std::string_view p, uint64_t l) const override { return inner->read(p, l); }
    host_api::HostResult<std::vector<uint8_t>> read_limited(std::string_view p, uint64_t l) const override {
        return inner->read_limited(p, l);
    }
    // Fails without touching the disk, while the reading calls go to inner, so the manager still
    // sees the real folder. The method is const in the interface, hence the mutable counter.
    host_api::HostResult<void> write_atomic(std::string_view, std::span<const uint8_t>) const override {
        ++writes;
        return host_api::HostErrorKind::Io;
    }
    bool is_file(std::string_view p) const override { return inner->is_file(p); }
    host_api::HostResult<void> remove(std::string_view p) const override { return inner->remove(p); }
    host_api::HostResult<std::vector<std::string>> list_dir(std::string_view p) const override { return inner->list_dir(p); }
    host_api::HostResult<std::unique_ptr<host_api::HostFile>> open(std::string_view p) const override { return inner->open(p); }
    std::shared_ptr<host_api::HostFs> inner;
    mutable int writes = 0;
};

TEST(SaveManager, FailedWritesRetryTheSameImageAFewTimesThenGiveUp) {
    Saves s;
    auto failing = std::make_shared<FailingWrites>(s.fs);
    s.manager.storage = failing;
    s.manager.write_requested = true;
    s.manager.target_slot = 4;
    SaveStateSnapshotV1 snapshot;
    const std::vector<uint8_t> thumb(96 * 72 * 4, 0);
    auto first = s.manager.finalize_save_write(Nls::ShiftJIS, 96, 72, thumb, snapshot);
    ASSERT_TRUE(first.is_error());
    EXPECT_EQ(first.error().to_string(), "write save/lumo_s004.bin: Io");
    ASSERT_TRUE(s.manager.pending_image.has_value()) << "the image is kept for the retry";
    const auto kept = *s.manager.pending_image;
    auto second = s.manager.complete_pending_save(Nls::ShiftJIS);
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(*s.manager.pending_image, kept);
    auto third = s.manager.complete_pending_save(Nls::ShiftJIS);
    ASSERT_TRUE(third.is_error());
    EXPECT_NE(third.error().to_string().find("giving up after 3 failed writes"), std::string::npos);
    EXPECT_FALSE(s.manager.write_requested);
    EXPECT_EQ(s.manager.target_slot, -1);
    // With the request dropped the call succeeds without writing: false, not an error. The count
    // of 3 confirms that it did not reach the storage again.
    EXPECT_FALSE(*s.manager.complete_pending_save(Nls::ShiftJIS));
    EXPECT_EQ(failing->writes, 3);
}

// A state whose chunk would pass 64 MiB can never be written: the save fails once, the request and
// everything held for it are dropped (so neither the VM nor the frame tries again), and no file is
// written; the script finds the slot as a failed write leaves it.
TEST(SaveManager, AStateTooLargeToEncodeFailsOnceAndEndsTheSave) {
    SaveStateSnapshotV1 huge;
    // The string alone is 64 x 2^20 + 1 = 67108865 bytes, one past 64 MiB, so the chunk is over
    // the limit whatever the encoding adds.
    huge.globals.push_back(script::Variant::from_string(std::string((size_t{64} << 20) + 1, 'x')));
    const std::vector<uint8_t> thumb(1 * 1 * 4, 0);
    struct Case {
        const char* name;
        bool staged;
    };
    for (const Case c : {Case{"direct", false}, Case{"staged", true}}) {
        SCOPED_TRACE(c.name);
        Saves s;
        auto& m = s.manager;
        m.reset_pending_save();
        m.write_requested = true;
        m.target_slot = 4;
        Result<bool> result = false;
        if (c.staged) {
            m.stage_pending_save(Nls::ShiftJIS, 1, 1, 1, 1, utils::PageBytes(4, 0), huge);
            result = m.complete_pending_save(Nls::ShiftJIS);
        } else {
            m.prepared_snapshot = std::make_unique<SaveStateSnapshotV1>();
            auto r = m.finalize_save_write(Nls::ShiftJIS, 1, 1, thumb, huge);
            if (r.is_error()) result = r.release_error();
        }
        ASSERT_TRUE(result.is_error());
        EXPECT_NE(result.error().to_string().find("save slot 4: giving up"), std::string::npos) << result.error().to_string();
        EXPECT_NE(result.error().to_string().find("payload too large"), std::string::npos) << result.error().to_string();
        EXPECT_FALSE(m.write_requested);
        EXPECT_EQ(m.target_slot, -1);
        EXPECT_FALSE(m.capture_requested) << "the VM must not capture for this save again";
        EXPECT_FALSE(m.staged_save);
        EXPECT_FALSE(m.pending_image);
        EXPECT_FALSE(m.prepared_snapshot);
        EXPECT_FALSE(*m.complete_pending_save(Nls::ShiftJIS));
        EXPECT_FALSE(s.has("save/lumo_s004.bin"));
    }
}

TEST(SaveManager, LoadedSaveIsWrittenAgainWithAFreshDate) {
    Saves s;
    auto file = small_slot('L');
    // Loading takes the header's strings and makes slot 2 the target, so the request below has to
    // set target_slot afterwards; the other way round the save would go back to slot 2.
    ASSERT_TRUE(s.manager.apply_loaded_header(2, Nls::ShiftJIS, file).ok());
    EXPECT_EQ(s.manager.title, "L");
    EXPECT_EQ(s.manager.target_slot, 2);
    s.manager.adopt_loaded_save(file);
    s.manager.write_requested = true;
    s.manager.target_slot = 6;
    s.manager.save_date = SaveDate{2030, 1, 2, 3, 4, 5};
    ASSERT_TRUE(*s.manager.complete_pending_save(Nls::ShiftJIS));
    auto written = s.fs->read("save/lumo_s006.bin", 1000).value();
    // Only the seven date bytes may change, EE 07 being 2030 (0x07EE). From offset 7 on, strings
    // and thumbnail must match the loaded file byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 7), bytes_of({0xEE, 0x07, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 7, written.end()), std::vector<uint8_t>(file.begin() + 7, file.end()));
}

// A slot image k: a header naming k, a thumbnail and a state chunk whose size grows with k, so a torn
// file shows as a parse failure or a wrong length.
std::vector<uint8_t> numbered_image(uint32_t k) {
    SaveManager m;
    m.title = "save " + std::to_string(k);
    auto image = m.build_save_header(Nls::ShiftJIS);
    image.resize(image.size() + 96 * 72 * 4, static_cast<uint8_t>(k));
    SaveStateSnapshotV1 state;
    // The count grows by 37 values per image, from 1000 for k = 0 to 4663 for k = 99, so the
    // images differ in length as well as in content.
    state.globals.assign(1000 + k * 37, script::Variant::from_int(static_cast<int32_t>(k)));
    EXPECT_TRUE(serialize_save_state_snapshot(image, state).ok());
    return image;
}

TEST(SaveManager, KilledWritesLeaveThePreviousOrTheNewSlotFile) {
    TempDir dir;
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t k = 0; k < 100; ++k) images.push_back(numbered_image(k));
    std::mt19937 rng(17);
    for (int trial = 0; trial < 12; ++trial) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SaveManager m;
            m.storage = std::make_shared<host_api::NativeHostFs>(dir.path().string());
            m.target_slot = 1;
            for (const auto& image : images)
                if (m.write_slot_file(image, Nls::ShiftJIS).is_error()) _exit(2);
            // _exit skips the destructors and exit handlers of this copy of the test process,
            // which must not act on the parent's behalf. Status 2 above marks a failed write, so
            // it cannot be mistaken for a kill.
            _exit(0);
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 120000)(rng));
        // A child that has already finished stays a zombie until waitpid, so its number cannot
        // have passed to another process. The wait also ensures that no writer is left when the
        // file is read.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a write failed";
        const auto path = dir / "save/lumo_s001.bin";
        if (!std::filesystem::exists(path)) continue;  // killed before the first write finished
        const auto bytes = lumo::testing::read_file_bytes(path);
        bool whole = false;
        // The folder is shared by the trials, so the file may come from this child or an earlier
        // one; it must equal one of the 100 images exactly.
        for (const auto& image : images) whole |= bytes == image;
        EXPECT_TRUE(whole) << "trial " << trial << ": the slot file of " << bytes.size() << " bytes is torn";
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources

// The save and load syscalls against a real World and save folder: what each stages in the save
// manager, the argument checks, and the slot queries.
#include "engine/subsystem/components/syscalls/saveload.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/world.h"
#include "tests/support/script_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using lumo::testing::call;
using script::VmRequestKind;

// A World whose save manager reads and writes in a temporary folder of its own, so slot files from
// one test cannot appear in another.
struct SaveWorld {
    SaveWorld() { world.save_manager.storage = std::make_shared<host_api::NativeHostFs>(dir.path().string()); }
    // A slot file with a header dated 2026-12-16 (Wednesday) 18:05 and the given title.
    void put_slot(uint32_t slot, std::string_view title) const {
        // The year is stored low byte first: 0x07EA is 2026. Month, day, weekday, hour and minute
        // follow as single bytes, then the title length in two bytes. The high length byte is
        // fixed at 0, so a title may have at most 255 bytes.
        std::vector<uint8_t> file = {0xEA, 0x07, 12, 16, 3, 18, 5, static_cast<uint8_t>(title.size()), 0};
        file.insert(file.end(), title.begin(), title.end());
        // Two more strings with two-byte lengths: the scene title "S" and the extra text "E",
        // which SaveData modes 5 and 6 read back.
        file.insert(file.end(), {1, 0, 'S', 1, 0, 'E'});
        // A thumbnail of 20 x 15 pixels at 4 bytes each, 1200 bytes of value 7. A test that reads
        // it has to set the same size first with SaveThumbSize.
        file.insert(file.end(), size_t{20} * 15 * 4, 7);
        // The slot number is padded to three digits, so slot 1 becomes save/lumo_s001.bin.
        dir.write(fmt::format("save/lumo_s{:03}.bin", slot), file);
    }
    // Lists the kinds in the order they were queued. Nothing here empties the queue, so requests
    // of earlier calls in a test stay in the list.
    std::vector<VmRequestKind> requests() const {
        std::vector<VmRequestKind> out;
        for (const auto& r : world.requests) out.push_back(r.kind);
        return out;
    }
    // Declared before world, so it is built first and outlives the World that stores files in it.
    lumo::testing::TempDir dir;
    World world;
};

TEST(SaveLoadSyscalls, ThumbnailSizeRange) {
    struct Case {
        int w, h;
        uint32_t want_w, want_h;
    };
    // 19 is just under the smallest accepted width and 151 just over the largest accepted height;
    // both cases end at 96 x 72. The limits themselves, 200 x 150 and 20 x 15, are taken as given.
    const Case cases[] = {{19, 72, 96, 72}, {96, 151, 96, 72}, {200, 150, 200, 150}, {20, 15, 20, 15}};
    for (const auto& c : cases) {
        World w;
        call(w, "SaveThumbSize", {I(c.w), I(c.h)});
        EXPECT_EQ(w.save_manager.thumb_width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(w.save_manager.thumb_height, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(SaveLoadSyscalls, SaveCreateSetsTextsAndStagesCaptures) {
    SaveWorld s;
    auto& sm = s.world.save_manager;
    call(s.world, "SaveCreate", {I(0), S("Title")});
    call(s.world, "SaveCreate", {I(1), S("Scene")});
    call(s.world, "SaveCreate", {I(2), S("Extra")});
    // Nil is not a text, so this call leaves the title "Title" in place.
    call(s.world, "SaveCreate", {I(0), N()});
    EXPECT_EQ(sm.title, "Title");
    EXPECT_EQ(sm.scene_title, "Scene");
    EXPECT_EQ(sm.extra_text, "Extra");
    EXPECT_TRUE(s.requests().empty());

    // Gives the calling thread a recognisable number, which mode 3 has to record as the thread to
    // resume.
    s.world.current_thread = 5;
    call(s.world, "SaveCreate", {I(3), I(1000)});
    EXPECT_TRUE(sm.capture_requested);
    EXPECT_FALSE(sm.write_requested) << "slot 1000 captures but stages no write";
    EXPECT_EQ(sm.save_resume_thread, std::optional<int32_t>(5));
    EXPECT_EQ(s.requests(), std::vector<VmRequestKind>{VmRequestKind::Break});
    call(s.world, "SaveCreate", {I(3), I(7)});
    EXPECT_TRUE(sm.write_requested);
    EXPECT_EQ(sm.target_slot, 7);
}

TEST(SaveLoadSyscalls, SaveWriteKeepsAPendingCaptureAndSaveQuickStartsAFreshOne) {
    SaveWorld s;
    auto& sm = s.world.save_manager;
    // An empty staged save plays the part of a finished capture. SaveWrite has to keep it and
    // needs no Break, because there is nothing left to capture.
    sm.staged_save = std::make_unique<resources::StagedSave>();
    call(s.world, "SaveWrite", {I(5)});
    EXPECT_TRUE(sm.staged_save) << "the capture of the earlier SaveCreate is written";
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ(sm.target_slot, 5);
    // Without an argument the slot is 0. The old capture is dropped and a Break is queued for the
    // new one.
    call(s.world, "SaveQuick", {});
    EXPECT_FALSE(sm.staged_save);
    EXPECT_EQ(sm.target_slot, 0);
    EXPECT_EQ(s.requests(), std::vector<VmRequestKind>{VmRequestKind::Break});
    // The last accepted call left 0 here, so a value outside the slots makes it visible that slot
    // 4 is refused.
    sm.target_slot = -1;
    call(s.world, "SaveQuick", {I(4)});
    EXPECT_EQ(sm.target_slot, -1) << "quick slots are 0..3";
}

TEST(SaveLoadSyscalls, LoadStagesTheSlotAndTheTransition) {
    SaveWorld s;
    call(s.world, "LoadQuick", {I(2)});
    EXPECT_FALSE(s.world.save_manager.load_requested) << "no file for quick slot 2";
    EXPECT_TRUE(s.requests().empty());
    // Slot 12 has no file either, yet Load stages the request: unlike LoadQuick, it does not look
    // for the file at this point.
    call(s.world, "Load", {I(12)});
    EXPECT_TRUE(s.world.save_manager.load_requested);
    EXPECT_EQ(s.world.save_manager.load_slot, 12);
    EXPECT_EQ(s.world.motion_manager.dissolve2.mode, 3);
    EXPECT_EQ(s.world.motion_manager.dissolve2.duration, 600u);
    // The order matters: the wait for the dissolve is queued ahead of the Break.
    EXPECT_EQ(s.requests(), (std::vector<VmRequestKind>{VmRequestKind::DissolveWait, VmRequestKind::Break}));
}

TEST(SaveLoadSyscalls, MenusAreRequestedForTheFrameLoop) {
    World w;
    call(w, "LoadFile", {});
    call(w, "SaveFile", {});
    EXPECT_EQ(w.save_menu.active, 1);
    EXPECT_EQ(w.save_menu.take(), SaveMenuRequest::kSave) << "the later request wins";
    // take() hands a request over once and leaves kNone behind.
    EXPECT_EQ(w.save_menu.take(), SaveMenuRequest::kNone);
    EXPECT_TRUE(w.save_manager.capture_requested);
    // The request is the game's own: another World has none.
    World other;
    EXPECT_EQ(other.save_menu.active, 0);
    EXPECT_EQ(other.save_menu.take(), SaveMenuRequest::kNone);
}

TEST(SaveLoadSyscalls, SlotQueriesAnswerFromTheHeaders) {
    SaveWorld s;
    s.put_slot(1, "One");
    World& w = s.world;
    EXPECT_TRUE(call(w, "QuickState", {I(1)}).is_true());
    EXPECT_TRUE(call(w, "QuickState", {I(2)}).is_nil());
    EXPECT_TRUE(call(w, "SaveData", {I(1), I(1)}).is_true());
    EXPECT_TRUE(call(w, "SaveData", {I(4), I(1)}).same_as(S("One")));
    EXPECT_TRUE(call(w, "SaveData", {I(5), I(1)}).same_as(S("S")));
    EXPECT_TRUE(call(w, "SaveData", {I(6), I(1)}).same_as(S("E")));
    const int32_t date[] = {2026, 12, 16, 3, 18, 5};
    // Modes 7 to 12 map to the date fields by mode - 7: mode 7 gives the year 2026 and mode 10 the
    // weekday 3.
    for (int mode = 7; mode <= 12; ++mode)
        EXPECT_EQ(call(w, "SaveData", {I(mode), I(1)}).int_unchecked(), date[mode - 7]) << "mode " << mode;
    // With no file in slot 9, a number query answers -1.
    EXPECT_EQ(call(w, "SaveData", {I(7), I(9)}).int_unchecked(), -1);
    EXPECT_TRUE(call(w, "SaveData", {I(4), I(9)}).same_as(S("")));
    // Mode numbers on either side of the known range, 14 and -1, answer Nil.
    EXPECT_TRUE(call(w, "SaveData", {I(14), I(0)}).is_nil());
    EXPECT_TRUE(call(w, "SaveData", {I(-1), I(0)}).is_nil());
}

TEST(SaveLoadSyscalls, CopiesAndDeletes) {
    SaveWorld s;
    s.put_slot(1, "One");
    World& w = s.world;
    // Copying a slot onto itself must not destroy it; the copy to slot 2 below still finds "One".
    call(w, "QuickCopy", {I(1), I(1)});
    call(w, "QuickCopy", {I(0), I(4)});
    EXPECT_FALSE(w.save_manager.slot_exists(4));
    call(w, "QuickCopy", {I(1), I(2)});
    EXPECT_TRUE(call(w, "SaveData", {I(4), I(2)}).same_as(S("One")));
    // Mode 3 copies from the second argument to the third. It reaches slot 40, which QuickCopy
    // with its slots 0 to 3 cannot.
    call(w, "SaveData", {I(3), I(1), I(40)});
    EXPECT_TRUE(call(w, "SaveData", {I(4), I(40)}).same_as(S("One")));
    call(w, "SaveData", {I(3), I(8), I(40)});  // slot 8 missing: the destination is deleted
    EXPECT_TRUE(call(w, "SaveData", {I(1), I(40)}).is_nil());
    // Mode 2 deletes the slot.
    call(w, "SaveData", {I(2), I(2)});
    EXPECT_TRUE(call(w, "QuickState", {I(2)}).is_nil());
}

TEST(SaveLoadSyscalls, ThumbnailIntoAGraph) {
    SaveWorld s;
    s.put_slot(1, "One");
    World& w = s.world;
    // Has to match the 20 x 15 thumbnail that put_slot writes, since mode 13 reads the pixels at
    // the size set here.
    call(w, "SaveThumbSize", {I(20), I(15)});
    call(w, "SaveData", {I(13), I(1), I(30)});
    const auto& g = w.motion_manager.graphs[30];
    ASSERT_TRUE(g.image.has_value());
    EXPECT_EQ(g.width, 20);
    EXPECT_EQ(g.image->pixels, std::vector<uint8_t>(20 * 15 * 4, 7));
    call(w, "SaveData", {I(13), I(3), I(31)});  // no slot 3: nothing
    EXPECT_FALSE(w.motion_manager.graphs[31].image.has_value());
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls

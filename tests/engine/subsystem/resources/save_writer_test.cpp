// The save protocol a frame runs: the state the save manager answers from what it holds, whether the
// VM is asked to capture, and how the save writer moves each state on, with real slot files in a
// folder (a file where the "save" folder belongs makes every write fail).
#include "engine/subsystem/resources/save_writer.h"

#include "engine/host_api/fs.h"
#include "engine/utils/logger.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumo::subsystem::resources {
namespace {

using lumo::testing::TempDir;

enum class Held { Nothing, Image, Staged };

// A manager over a folder with a save in progress: a capture asked for, a write into `slot` (none
// when negative), what it holds, and whether the VM's state is there.
struct Saves {
    Saves(bool capture, int32_t slot, Held held, bool captured, bool blocked = false) {
        sm.storage = std::make_shared<host_api::NativeHostFs>(dir.path().string());
        if (blocked) std::ofstream(dir / "save") << "a file where the save folder belongs";
        sm.capture_requested = capture;
        if (slot >= 0) sm.request_write(static_cast<uint32_t>(slot));
        if (held == Held::Image) sm.pending_image = std::vector<uint8_t>(13, 0);
        if (held == Held::Staged) sm.staged_save = std::make_unique<StagedSave>();
        if (captured) sm.prepared_snapshot = std::make_unique<SaveStateSnapshotV1>();
    }
    bool written(uint32_t slot) const { return std::filesystem::exists(dir / slot_file_name(slot)); }
    bool ended() const { return !sm.write_requested && sm.target_slot == -1; }

    TempDir dir;
    SaveManager sm;
};

TEST(SaveProtocol, TheStateAndTheCaptureAreReadFromWhatTheManagerHolds) {
    struct Case {
        const char* name;
        bool capture;
        int32_t slot;
        bool done;
        Held held;
        bool captured;
        SaveState want;
        bool capture_wanted;
    };
    const Case cases[] = {
        {"nothing asked", false, -1, false, Held::Nothing, false, SaveState::Idle, false},
        {"a write into a slot", false, 3, false, Held::Nothing, true, SaveState::WritingPicture, false},
        {"a write before the VM's state", false, 3, false, Held::Nothing, false, SaveState::WaitingForCapture, true},
        {"a capture", true, -1, false, Held::Nothing, true, SaveState::Staging, false},
        {"a capture before the VM's state", true, -1, false, Held::Nothing, false, SaveState::WaitingForCapture, true},
        {"a capture with a slot named", true, 3, false, Held::Nothing, true, SaveState::Staging, false},
        {"a write past the last slot", false, 1000, false, Held::Nothing, false, SaveState::Idle, false},
        {"a write already done", false, 3, true, Held::Nothing, false, SaveState::Idle, false},
        {"a kept image and a slot", false, 3, false, Held::Image, false, SaveState::Writing, false},
        {"a staged save and a slot", false, 999, false, Held::Staged, false, SaveState::Writing, false},
        {"a staged save before any slot is named", false, -1, false, Held::Staged, false, SaveState::Idle, false},
        {"a capture while an image is held", true, -1, false, Held::Image, false, SaveState::Idle, false},
        {"a kept image and a slot past the last", false, 1000, false, Held::Image, false, SaveState::Idle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Saves s(c.capture, c.slot, c.held, c.captured);
        s.sm.write_done = c.done;
        EXPECT_EQ(s.sm.state(), c.want);
        EXPECT_EQ(s.sm.capture_wanted(), c.capture_wanted);
    }
    // A write without a slot: the request fields as a hand-set request leaves them.
    Saves s(false, -1, Held::Nothing, false);
    s.sm.write_requested = true;
    EXPECT_EQ(s.sm.state(), SaveState::Idle);
    EXPECT_FALSE(s.sm.capture_wanted());
    // A new request is never done: it names its slot and waits for the VM's state.
    s.sm.write_done = true;
    s.sm.request_write(4);
    EXPECT_EQ(s.sm.state(), SaveState::WaitingForCapture);
    EXPECT_TRUE(s.sm.capture_wanted());
}

// Each state moves on in its one way; a write that went through ends the request (no write asked, no
// slot targeted); a failed write is kept for the next frame and is no error yet.
TEST(SaveProtocol, EachStateMovesOnInItsOneWay) {
    struct Case {
        const char* name;
        bool capture;
        int32_t slot;
        Held held;
        bool captured;
        bool picture;
        bool blocked;
        SaveState state;
        bool written, ended, retried;
        uint32_t waits;
    };
    const Case cases[] = {
        {"idle", false, -1, Held::Nothing, false, true, false, SaveState::Idle, false, true, false, 0},
        {"held image written", false, 3, Held::Image, false, false, false, SaveState::Writing, true, true, false, 0},
        {"held staged save written", false, 3, Held::Staged, false, false, false, SaveState::Writing, true, true, false,
         0},
        {"held image failed", false, 3, Held::Image, false, false, true, SaveState::Writing, false, false, true, 0},
        {"waiting", false, 3, Held::Nothing, false, true, false, SaveState::WaitingForCapture, false, false, false, 1},
        {"waiting without a picture does not count", false, 3, Held::Nothing, false, false, false,
         SaveState::WaitingForCapture, false, false, false, 0},
        {"staged and written", true, 3, Held::Nothing, true, true, false, SaveState::Staging, true, true, false, 0},
        {"staged, no slot yet", true, -1, Held::Nothing, true, true, false, SaveState::Staging, false, true, false, 0},
        {"staged, write failed", true, 3, Held::Nothing, true, true, true, SaveState::Staging, false, false, true, 0},
        {"staging without a picture", true, 3, Held::Nothing, true, false, false, SaveState::Staging, false, false,
         false, 0},
        {"picture written", false, 3, Held::Nothing, true, true, false, SaveState::WritingPicture, true, true, false,
         0},
        {"picture write failed", false, 3, Held::Nothing, true, true, true, SaveState::WritingPicture, false, false,
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Saves s(c.capture, c.slot, c.held, c.captured, c.blocked);
        s.sm.thumb_width = 4;
        s.sm.thumb_height = 3;
        ASSERT_EQ(s.sm.state(), c.state);
        std::optional<SavePicture> picture;
        if (c.picture) picture = SavePicture{8, 6, utils::PageBytes(8 * 6 * 4, 50)};
        utils::ScopedLogCapture cap;
        SaveWriter(s.sm, utils::Nls::UTF8, true).advance(c.state, std::move(picture));
        EXPECT_EQ(s.written(3), c.written);
        EXPECT_EQ(s.ended(), c.ended);
        EXPECT_EQ(s.sm.capture_waits, c.waits);
        EXPECT_EQ(cap->count_containing("save not written yet, trying again: write save/lumo_s003.bin: Not a directory"),
                  c.retried ? 1u : 0u);
        for (const auto& line : cap->lines()) EXPECT_NE(line.level, utils::LogLevel::Error) << line.message;
        if (c.written) {
            const auto bytes = s.sm.read_slot_file(3);
            ASSERT_TRUE(bytes.ok());
            EXPECT_EQ(bytes.value(), *s.sm.pending_image) << "the image written is kept";
        }
        if (c.retried) {
            EXPECT_TRUE(s.sm.pending_image) << "the image is kept for the next try";
        }
    }
}

// A capture staged before any slot is named holds the picture and the state; the thumbnail is the
// configured size, each side taken as 1 .. 4096, and a picture of no size is taken as 1 x 1.
TEST(SaveProtocol, AStagedCaptureWaitsForItsSlotWithBoundedThumbnailSides) {
    Saves s(true, -1, Held::Nothing, true);
    s.sm.thumb_width = 0;
    s.sm.thumb_height = 5000;
    SaveWriter(s.sm, utils::Nls::UTF8, true).advance(SaveState::Staging, SavePicture{0, 0, {}});
    ASSERT_TRUE(s.sm.staged_save);
    EXPECT_EQ(s.sm.staged_save->thumb_width, 1u);
    EXPECT_EQ(s.sm.staged_save->thumb_height, 4096u);
    EXPECT_EQ(s.sm.staged_save->frame_width, 1u);
    EXPECT_EQ(s.sm.staged_save->frame_height, 1u);
    EXPECT_FALSE(s.sm.prepared_snapshot) << "the state went into the staged save";
    EXPECT_FALSE(s.sm.capture_requested);
    EXPECT_EQ(s.sm.state(), SaveState::Idle);

    s.sm.thumb_width = 2;  // the staged save keeps the sides it was staged with
    s.sm.request_write(7);
    EXPECT_EQ(s.sm.state(), SaveState::Writing);
    SaveWriter(s.sm, utils::Nls::UTF8, true).advance(SaveState::Writing);
    EXPECT_TRUE(s.ended());
    auto thumb = s.sm.read_thumbnail(7, 1, 4096);
    ASSERT_TRUE(thumb.ok()) << thumb.error().to_string();
    EXPECT_EQ(thumb->size(), 4096u * 4);
}

// A staged capture waits for its slot holding no more than it needs: the thumbnail, made at once,
// when that is smaller than the frame, else the frame. Either way the slot gets the thumbnail a
// capture written straight into a slot gets.
TEST(SaveProtocol, AStagedCaptureHoldsTheThumbnailWhenItIsSmallerThanTheFrame) {
    struct Case {
        const char* name;
        uint32_t frame_w, frame_h, thumb_w, thumb_h;
        bool frame_kept;
    };
    const Case cases[] = {
        {"a frame larger than the thumbnail", 16, 12, 5, 3, false},
        {"a frame as large as the thumbnail", 4, 3, 4, 3, true},
        {"a frame smaller than the thumbnail", 3, 2, 7, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = [&] {
            utils::PageBytes rgba(size_t{c.frame_w} * c.frame_h * 4);
            for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + i / 7);
            return SavePicture{c.frame_w, c.frame_h, std::move(rgba)};
        };
        // Straight into slot 2.
        Saves direct(false, 2, Held::Nothing, true);
        direct.sm.thumb_width = c.thumb_w;
        direct.sm.thumb_height = c.thumb_h;
        SaveWriter(direct.sm, utils::Nls::UTF8, true).advance(SaveState::WritingPicture, picture());
        auto expected = direct.sm.read_thumbnail(2, c.thumb_w, c.thumb_h);
        ASSERT_TRUE(expected.ok()) << expected.error().to_string();

        // Staged, then written into slot 5.
        Saves staged(true, -1, Held::Nothing, true);
        staged.sm.thumb_width = c.thumb_w;
        staged.sm.thumb_height = c.thumb_h;
        SaveWriter(staged.sm, utils::Nls::UTF8, true).advance(SaveState::Staging, picture());
        ASSERT_TRUE(staged.sm.staged_save);
        EXPECT_EQ(staged.sm.staged_save->frame_rgba.empty(), !c.frame_kept);
        EXPECT_EQ(staged.sm.staged_save->thumbnail.has_value(), !c.frame_kept);
        staged.sm.request_write(5);
        SaveWriter(staged.sm, utils::Nls::UTF8, true).advance(SaveState::Writing);
        auto got = staged.sm.read_thumbnail(5, c.thumb_w, c.thumb_h);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, *expected);
        EXPECT_EQ(*got, scale_thumbnail(c.frame_w, c.frame_h, picture().rgba, c.thumb_w, c.thumb_h));
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources

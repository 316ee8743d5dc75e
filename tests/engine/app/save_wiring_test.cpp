// A game saves from a script thread through the VM step, the real save operations and the real slot
// writer, and a restarted game loads the slot: the sprite stands where the save put it with no motion
// running, the music playing at the save starts again, the saving thread goes on right after its save
// call, and ThreadNext answers True there once.
#include "engine/app/save_wiring.h"

#include "engine/host_api/fs.h"
#include "engine/perf.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/utils/logger.h"
#include "engine/subsystem/resources/save_writer.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "plugin/save_description.h"
#include "tests/engine/subsystem/recording_audio_backend.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace lumo::app {
namespace {

using script::Variant;
using subsystem::World;
using tools::ScriptBuilder;
using Arg = tools::ScriptBuilder::Arg;

ScriptBuilder saving_game() {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("PrimSetSprt", {3, 5, 0, 0});
    b.syscall("PrimGroupIn", {0, 3});
    b.syscall("MotionMove", {3, 0, 0, 300, 60, 1000, 1});
    b.syscall("AudioLoad", {0, "bgm/theme.ogg"});
    b.syscall("AudioPlay", {0, 1});
    b.syscall("ThreadStart", {1, Arg::addr("saver")});
    b.label("idle").syscall("ThreadWait", {1000}).jmp("idle");
    b.func("saver");
    b.syscall("ThreadWait", {100});
    b.syscall("SaveCreate", {0, "mid-move"});
    b.syscall("SaveCreate", {3, 5});
    b.syscall("ThreadNext").push(Arg::ret()).pop_global(0);
    b.syscall("ThreadNext").push(Arg::ret()).pop_global(1);
    b.push(7).pop_global(2);
    b.label("s_idle").syscall("ThreadWait", {1000}).jmp("s_idle");
    return b;
}

using subsystem::resources::SavePicture;
using subsystem::resources::SaveState;
using subsystem::resources::SaveWriter;

// One frame of the save protocol as the frame loop runs it (state, then advance, with a flat picture
// of `value` for the states that take one).
SaveState save_frame(World& world, uint8_t value = 0) {
    const SaveState state = world.save_manager.state();
    SaveWriter writer(world.save_manager, world.code_page, !world.vm_halt);
    if (SaveWriter::before_draw(state)) writer.advance(state);
    else if (SaveWriter::wants_picture(state)) writer.advance(state, SavePicture{1, 1, utils::PageBytes(4, value)});
    return state;
}

// One run of the game on the VM step with the application's save operations; each frame completes a
// save the way the frame loop does, with a flat picture.
struct GameRun {
    GameRun(const ScriptBuilder& b, const std::filesystem::path& saves)
        : parser(script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value()),
          ops(save_state_ops()) {
        script::lock_globals()->init(4, 0);
        world.save_manager.storage = std::make_shared<host_api::NativeHostFs>(saves.string());
        threads.thread_start(0, parser.entry_point());
    }
    void frame() {
        ASSERT_TRUE(vm_runner::step(threads, world, parser, 16, ops.get()).ok());
        save_frame(world, 128);
    }
    Variant global(int16_t i) const { return script::lock_globals()->get(i); }

    script::Parser parser;
    subsystem::resources::ThreadManager threads;
    std::shared_ptr<lumo::testing::RecordingAudioBackend> audio = std::make_shared<lumo::testing::RecordingAudioBackend>();
    World world{audio};
    std::shared_ptr<vm_runner::SaveOps> ops;
};

TEST(SaveWiring, SaveInAThreadThenLoadAfterARestart) {
    lumo::testing::TempDir saves;
    const auto slot_file = saves / "save/lumo_s005.bin";
    int16_t saved_x = 0;
    {
        GameRun game(saving_game(), saves.path());
        for (int i = 0; i < 30 && !std::filesystem::exists(slot_file); ++i) game.frame();
        ASSERT_TRUE(std::filesystem::exists(slot_file)) << "the save was never written";
        for (int i = 0; i < 3; ++i) game.frame();
        EXPECT_TRUE(game.global(0).is_nil()) << "ThreadNext answers Nil while the game plays on";
        EXPECT_TRUE(game.global(1).is_nil());
        EXPECT_EQ(game.global(2).int_unchecked(), 7);
        saved_x = game.world.motion_manager.prims.get(3).x;
        EXPECT_TRUE(game.audio->is_playing(0)) << "the music plays while the game is saved";
        EXPECT_LT(saved_x, 300) << "the sprite was still moving when the game was saved";

        // The file is what the save manager and the state decoder agree on.
        auto bytes = lumo::testing::read_file_bytes(slot_file);
        auto meta = subsystem::resources::parse_save_header(bytes, utils::Nls::ShiftJIS);
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta->title, "mid-move");
        auto thumb = subsystem::resources::extract_save_thumbnail(bytes, 96, 72);
        ASSERT_TRUE(thumb.ok());
        EXPECT_EQ(thumb->at(0), 128);
        auto state = subsystem::deserialize_save_state_snapshot(bytes);
        ASSERT_TRUE(state.ok() && state->has_value());
        EXPECT_EQ((*state)->resume_thread, std::optional<int32_t>(1));
    }

    GameRun restarted(saving_game(), saves.path());  // the same game, started again
    ASSERT_TRUE(restarted.world.call_syscall("Load", {Variant::from_int(5)}).ok());
    restarted.frame();  // the load: this slice runs no thread
    // No script has run in this game yet: the music comes from the save, looping, from its start.
    const auto& calls = restarted.audio->calls;
    const auto count = [&](const std::string& call) { return std::count(calls.begin(), calls.end(), call); };
    EXPECT_EQ(count("load 0 path:bgm/theme.ogg"), 1);
    EXPECT_EQ(count("play 0 vol=1 pan=0 loop=1 fade=0ms"), 1);
    EXPECT_TRUE(restarted.audio->is_playing(0)) << "the music playing at the save is restarted";
    const auto& p = restarted.world.motion_manager.prims.get(3);
    EXPECT_EQ(p.x, 300) << "the move was saved as finished";
    EXPECT_EQ(p.y, 60);
    EXPECT_EQ(restarted.world.motion_manager.move_motions.find_live(3), -1);
    EXPECT_EQ(restarted.world.save_manager.title, "mid-move");
    for (int i = 0; i < 3; ++i) restarted.frame();
    EXPECT_TRUE(restarted.global(0).is_true()) << "the first ThreadNext after the load";
    EXPECT_TRUE(restarted.global(1).is_nil()) << "and only the first";
    EXPECT_EQ(restarted.global(2).int_unchecked(), 7);
    EXPECT_EQ(restarted.world.motion_manager.prims.get(3).x, 300);
}

// A frame that would write a save before the VM captured its state writes nothing and waits, saying
// so once at debug level; frames in which an engine dialog halts the VM do not count. When the state
// never comes (a VM stopped by a fault) the save is given up after as many frames as a failing write
// is tried, and the VM is not asked to capture for it any more.
TEST(SaveWiring, ASaveWaitsQuietlyForTheVmStateThenGivesUp) {
    struct Case {
        const char* name;
        SaveState state;  // the state the frame moves on from (as read before the VM's slice)
    };
    for (const Case c : {Case{"direct", SaveState::WritingPicture}, Case{"staged", SaveState::Staging}}) {
        SCOPED_TRACE(c.name);
        World world;
        lumo::testing::TempDir saves;
        auto& sm = world.save_manager;
        sm.storage = std::make_shared<host_api::NativeHostFs>(saves.path().string());
        sm.reset_pending_save();
        sm.request_write(2);
        utils::ScopedLogCapture cap;
        const auto frame = [&] {
            SaveWriter(sm, world.code_page, !world.vm_halt).advance(c.state, SavePicture{1, 1, utils::PageBytes(4, 0)});
        };
        for (int i = 0; i < 2; ++i) frame();
        world.vm_halt = true;
        for (int i = 0; i < 5; ++i) frame();
        world.vm_halt = false;
        EXPECT_TRUE(sm.write_requested) << "still waiting";
        EXPECT_FALSE(sm.staged_save);
        EXPECT_EQ(cap->count(utils::LogLevel::Debug, "lumo::subsystem::resources::save_manager",
                             "save slot 2: waiting for the VM to capture the game state"),
                  1u);
        for (const auto& line : cap->lines()) EXPECT_NE(line.level, utils::LogLevel::Error) << line.message;

        frame();
        const std::string given_up = "save slot 2: giving up: no game state to save: the VM did not capture the game state in 3 frames";
        EXPECT_EQ(cap->count_containing(given_up), 1u);
        EXPECT_FALSE(sm.write_requested);
        EXPECT_FALSE(sm.capture_requested);
        EXPECT_EQ(sm.target_slot, -1);
        EXPECT_FALSE(std::filesystem::exists(saves / "save/lumo_s002.bin"));
    }
}

// The same rules through the protocol a frame runs (state, then advance with the frame's picture): a
// write waits for the VM's state, frames with the VM halted do not count, and after 3 counted frames
// the save is given up; a slot that cannot be written is tried 3 times, first with the frame's picture
// and then with the image kept from it, after which the request ends and the image stays. Each save
// that ends so is one error line, naming the system's reason for a write; the tries before it are not
// errors.
TEST(SaveWiring, TheFramesProtocolWaitsThenGivesUpAndRetriesFailedWrites) {
    World world;
    lumo::testing::TempDir saves;
    auto& sm = world.save_manager;
    sm.storage = std::make_shared<host_api::NativeHostFs>(saves.path().string());
    const auto frame = [&] { return save_frame(world); };
    const auto write_into = [&](uint32_t slot) { sm.request_write(slot); };
    const auto errors = [](const utils::ScopedLogCapture& cap) {
        std::vector<std::string> out;
        for (const auto& line : cap->lines())
            if (line.level == utils::LogLevel::Error) out.push_back(line.message);
        return out;
    };

    {
        utils::ScopedLogCapture cap;
        write_into(2);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(frame(), SaveState::WaitingForCapture);
        world.vm_halt = true;
        for (int i = 0; i < 5; ++i) frame();
        world.vm_halt = false;
        EXPECT_TRUE(errors(cap).empty());
        EXPECT_EQ(frame(), SaveState::WaitingForCapture);
        EXPECT_EQ(errors(cap), std::vector<std::string>{"save failed: save slot 2: giving up: no game state to save: "
                                                        "the VM did not capture the game state in 3 frames"});
        EXPECT_EQ(sm.state(), SaveState::Idle);
    }

    std::ofstream(saves / "save") << "a file where the save folder belongs";
    write_into(4);
    sm.prepared_snapshot = std::make_unique<subsystem::SaveStateSnapshotV1>();
    utils::ScopedLogCapture cap;
    EXPECT_EQ(frame(), SaveState::WritingPicture);
    EXPECT_EQ(frame(), SaveState::Writing) << "the kept image, tried again";
    EXPECT_TRUE(errors(cap).empty()) << "a write that is tried again is no error yet";
    EXPECT_EQ(frame(), SaveState::Writing);
    EXPECT_EQ(errors(cap), std::vector<std::string>{"save failed: save slot 4: giving up after 3 failed writes: write "
                                                    "save/lumo_s004.bin: Not a directory (os error 20)"});
    EXPECT_EQ(sm.state(), SaveState::Idle);
    EXPECT_FALSE(sm.write_requested);
    EXPECT_TRUE(sm.pending_image) << "a later write request writes the image again";
}

// The VM step's capture of a save's state is timed into performance counter 21.
TEST(SaveWiring, TheCaptureIsTimedIntoItsCounter) {
    static std::atomic<uint64_t> now{0};
    perf::set_clock_source([] { return now.fetch_add(10) + 10; });
    lumo::testing::TempDir saves;
    GameRun game(saving_game(), saves.path());
    const uint32_t before = perf::counter(perf::kSaveCaptureCounter);
    game.frame();
    EXPECT_EQ(perf::counter(perf::kSaveCaptureCounter), before) << "no save, no capture";
    game.world.save_manager.reset_pending_save();
    ASSERT_TRUE(vm_runner::step(game.threads, game.world, game.parser, 16, game.ops.get()).ok());
    perf::set_clock_source(nullptr);
    EXPECT_TRUE(game.world.save_manager.prepared_snapshot);
    EXPECT_GT(perf::counter(perf::kSaveCaptureCounter), before);
}

TEST(SaveWiring, TheHostsSaveDescriptionReadsWhatTheEngineWrites) {
    World world;
    lumo::testing::TempDir saves;
    auto& sm = world.save_manager;
    sm.storage = std::make_shared<host_api::NativeHostFs>(saves.path().string());
    sm.title = "第一章";
    sm.scene_title = "教室";
    sm.extra_text = "また明日";
    sm.save_date = subsystem::resources::SaveDate{2026, 12, 16, 3, 9, 5};
    sm.write_requested = true;
    sm.target_slot = 0;
    std::vector<uint8_t> thumbnail(96 * 72 * 4, 9);
    ASSERT_TRUE(sm.finalize_save_write(utils::Nls::ShiftJIS, 96, 72, thumbnail, subsystem::SaveStateSnapshotV1{}).ok());
    const auto bytes = lumo::testing::read_file_bytes(saves / "save/lumo_s000.bin");
    ndlumo::save_description::DescribeOptions options;
    options.canvas_width = 640;
    options.canvas_height = 480;
    const auto json = ndlumo::save_description::describe_save_json(bytes, options);
    ASSERT_TRUE(json.has_value());
    const size_t header = 7 + 2 + 6 + 2 + 4 + 2 + 8;  // the texts in Shift-JIS, two bytes a character
    EXPECT_EQ(*json, R"({"date":"2026-12-16 09:05","has_state":true,"scene":"教室","text":"また明日",)"
                     R"("thumbnail":{"height":72,"length":27648,"offset":)" +
                         std::to_string(header) + R"(,"width":96},"title":"第一章"})");
}

}  // namespace
}  // namespace lumo::app

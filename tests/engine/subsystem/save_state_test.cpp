// Capturing the running game into a save state and applying one: the still picture (motions baked
// in), file-backed images re-read, threads and globals restored, and an apply that refuses a record
// leaves the game exactly as it was.
#include "engine/subsystem/save_state.h"

#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace lumo::subsystem {
namespace {

using resources::ThreadManager;
using resources::motion_manager::MotionType;
using script::Variant;

// A World whose Vfs serves bg/a.hzc (2 x 2).
struct Game {
    Game() {
        folder = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary().release_value());
        tools::PackWriter bg;
        std::vector<uint8_t> rgba(16, 200);
        bg.add("a.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(2, 2, rgba)));
        EXPECT_TRUE(folder->write_pack("bg.bin", bg).ok());
        world = std::make_unique<World>();
        attach(*world);
    }
    void attach(World& w) const {
        auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(folder->root()));
        ASSERT_TRUE(vfs.ok());
        w.vfs = vfs.release_value();
    }
    std::unique_ptr<tools::GameFolder> folder;
    std::unique_ptr<World> world;
};

// Captures through the codec, as a slot file would carry it.
SaveStateSnapshotV1 through_bytes(const SaveStateSnapshotV1& s) {
    std::vector<uint8_t> image(13, 0);
    EXPECT_TRUE(serialize_save_state_snapshot(image, s).ok());
    auto back = deserialize_save_state_snapshot(image);
    EXPECT_TRUE(back.ok() && back->has_value());
    return back.ok() && back->has_value() ? std::move(**back) : SaveStateSnapshotV1{};
}

TEST(SaveState, CaptureAndApplyRestoreTheStillPicture) {
    script::lock_globals()->init(4, 0);
    Game g;
    World& a = *g.world;
    auto& mm = a.motion_manager;
    ASSERT_TRUE(a.call_syscall("GraphLoad", {Variant::from_int(5), Variant::from_string("bg/a.hzc")}).ok());
    ASSERT_TRUE(mm.load_graph_from_buff(6, std::vector<uint8_t>{1, 2, 3, 4}, 1, 1).ok());
    mm.graph_color_tone(5, 50, 60, 70, a.vfs);
    mm.prims.set_type(3, resources::PrimTypeSprt);
    mm.prims.get_mut(3).graph_id = 5;
    mm.move_motions.push(3, 0, 0, 300, 40, 1000, MotionType::Linear, false);
    mm.prims.set_type(4, resources::PrimTypeSprt);
    mm.prims.get_mut(4).x = 7;
    mm.move_motions.push(4, 7, 0, 99, 0, 1000, MotionType::None, false);  // easing None: not baked
    mm.dissolve2.duration = 0;
    mm.colors.set(9, resources::pack_rgba(1, 2, 3, 4));
    a.history.set_text("hello");
    a.history.push_entry();
    a.history.set_name("Mio");
    a.save_manager.save_resume_thread = 1;
    script::lock_globals()->set(0, Variant::from_int(7));
    ThreadManager threads;
    threads.thread_start(1, 0x40);
    threads.context(1).cursor = 0x44;
    threads.context(1).state = 0x21;
    threads.context(1).stack[5] = Variant::from_string("kept");

    const SaveStateSnapshotV1 saved = through_bytes(capture_save_state(a, capture_thread_contexts(threads)));
    ASSERT_EQ(saved.vm.contexts.size(), 32u);
    EXPECT_EQ(saved.motion_manager.colors.size(), 256u);
    EXPECT_EQ(saved.motion_manager.prim_manager.prims.size(), 4096u);
    ASSERT_EQ(saved.motion_manager.graph_buffs.size(), 2u);
    EXPECT_FALSE(saved.motion_manager.graph_buffs[0].pixels.has_value()) << "a file-backed graph is saved as its path";
    EXPECT_TRUE(saved.motion_manager.graph_buffs[1].pixels.has_value());

    // A second run of the game, changed since, takes the state.
    World b;
    g.attach(b);
    script::lock_globals()->set(0, Variant::from_int(1));
    script::lock_globals()->set(1, Variant::from_int(9));
    ThreadManager other;
    const uint64_t gen5 = b.motion_manager.graphs[5].generation;
    auto applied = apply_save_state(saved, b, other);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();

    const auto& p3 = b.motion_manager.prims.get(3);
    EXPECT_EQ(p3.x, 300);
    EXPECT_EQ(p3.y, 40);
    EXPECT_NE(p3.attr & resources::kPrimAttrChanged, 0u);
    EXPECT_EQ(b.motion_manager.prims.get(4).x, 7);
    EXPECT_EQ(b.motion_manager.move_motions.find_live(3), -1) << "no motion runs after a load";
    const auto& g5 = b.motion_manager.graphs[5];
    EXPECT_TRUE(g5.loaded);
    EXPECT_EQ(g5.path, "bg/a.hzc");
    EXPECT_EQ(g5.width, 2);
    EXPECT_EQ(g5.tone_r, 50);
    EXPECT_GT(g5.generation, gen5);
    EXPECT_TRUE(b.motion_manager.released_graphs.empty()) << "graph 5 of the second run was empty";
    ASSERT_TRUE(b.motion_manager.graphs[6].image.has_value());
    EXPECT_EQ(b.motion_manager.graphs[6].image->pixels, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(b.motion_manager.colors.entry(9), resources::pack_rgba(1, 2, 3, 4));
    EXPECT_EQ(b.motion_manager.dissolve2.duration, 1u);
    EXPECT_EQ(b.history.entries, a.history.entries);
    EXPECT_EQ(b.history.pending, a.history.pending);
    EXPECT_EQ(b.history.text_counter, 0u);
    EXPECT_EQ(b.save_manager.thread_next_marker, std::optional<int32_t>(1));
    EXPECT_EQ(script::lock_globals()->get(0).int_unchecked(), 7);
    EXPECT_TRUE(script::lock_globals()->get(1).is_nil()) << "a recorded Nil replaces a stored value";
    EXPECT_EQ(other.context(1).cursor, 0x44u);
    EXPECT_EQ(other.context(1).state, 0x01u);
    EXPECT_TRUE(other.context(1).stack[5].same_as(Variant::from_string("kept")));
}

// Sentinels of the live game that a refused apply must leave alone.
struct Sentinel {
    explicit Sentinel(World& w, ThreadManager& t) : world(w), threads(t) {
        script::lock_globals()->init(2, 0);
        script::lock_globals()->set(0, Variant::from_int(11));
        w.motion_manager.prims.get_mut(3).x = 10;
        w.motion_manager.colors.set(5, 0x01020304);
        w.history.set_text("before");
        w.save_manager.thread_next_marker = 2;
        w.motion_manager.text_manager.read_text[0] = 1;
        t.context(1).cursor = 0x99;
    }
    void expect_unchanged() const {
        EXPECT_EQ(world.motion_manager.prims.get(3).x, 10);
        EXPECT_EQ(world.motion_manager.colors.entry(5), 0x01020304u);
        EXPECT_EQ(world.history.current().text, std::optional<std::string>("before"));
        EXPECT_EQ(world.save_manager.thread_next_marker, std::optional<int32_t>(2));
        EXPECT_EQ(world.motion_manager.text_manager.read_text[0], 1u);
        EXPECT_EQ(script::lock_globals()->get(0).int_unchecked(), 11);
        EXPECT_EQ(threads.context(1).cursor, 0x99u);
    }
    World& world;
    ThreadManager& threads;
};

SaveStateSnapshotV1 valid_record() {
    World fresh;
    ThreadManager t;
    SaveStateSnapshotV1 s = capture_save_state(fresh, capture_thread_contexts(t));
    s.motion_manager.text_manager.read_text.assign(4, 0xF0);
    return s;
}

TEST(SaveState, GraphsTheLoadReplacesAreReleasedToTheRenderer) {
    Game g;
    ThreadManager threads;
    ASSERT_TRUE(g.world->motion_manager.load_graph_from_buff(12, std::vector<uint8_t>{1, 2, 3, 4}, 1, 1).ok());
    World fresh;
    SaveStateSnapshotV1 s = capture_save_state(fresh, capture_thread_contexts(threads));
    ASSERT_TRUE(apply_save_state(s, *g.world, threads).ok());
    EXPECT_FALSE(g.world->motion_manager.graphs[12].image.has_value());
    EXPECT_EQ(g.world->motion_manager.released_graphs, std::vector<uint16_t>{12});
}

TEST(SaveState, AnImageThatCannotBeReadLeavesTheGameUnchanged) {
    Game g;
    ThreadManager threads;
    Sentinel sentinel(*g.world, threads);
    SaveStateSnapshotV1 s = valid_record();
    GraphBuffSnapshotV1 gone;
    gone.id = 8;
    gone.loaded = true;
    gone.path = "bg/gone.hzc";
    gone.kind = 1;
    s.motion_manager.graph_buffs.push_back(gone);
    auto r = apply_save_state(s, *g.world, threads);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string().rfind("apply MotionManagerSnapshotV1: apply_snapshot_v1: failed to read bg/gone.hzc from vfs: ", 0), 0u)
        << r.error().to_string();
    sentinel.expect_unchanged();
}

TEST(SaveState, DamagedRecordsAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(SaveStateSnapshotV1&)> damage;
    };
    auto prim = [](SaveStateSnapshotV1& s, size_t id) -> PrimSnapshotV1& { return s.motion_manager.prim_manager.prims[id]; };
    const Case cases[] = {
        {"colour table of 255", [](auto& s) { s.motion_manager.colors.resize(255); }},
        {"parent out of range", [&](auto& s) { prim(s, 1).parent = 5000; }},
        {"parents in a cycle", [&](auto& s) { prim(s, 1).parent = 2; prim(s, 2).parent = 1; }},
        {"siblings in a cycle", [&](auto& s) { prim(s, 1).next = 2; prim(s, 2).next = 3; prim(s, 3).next = 1; }},
        {"sprite link to itself", [&](auto& s) { prim(s, 7).sprt = 7; }},
        {"custom root out of range", [](auto& s) { s.motion_manager.prim_manager.custom_root = -3; }},
        {"33 thread contexts", [](auto& s) { s.vm.contexts.resize(33); }},
        {"current thread 32", [](auto& s) { s.vm.current_thread = 32; }},
        {"stack base past the stack", [](auto& s) { s.vm.contexts[3].cur_stack_base = 300; }},
        {"stack position past the stack", [](auto& s) { s.vm.contexts[3].cur_stack_pos = 256; }},
        {"resume thread 40", [](auto& s) { s.resume_thread = 40; }},
        {"nine parts motions", [](auto& s) { s.motion_manager.parts.motions.resize(9); }},
        {"parts motion slot 8", [](auto& s) { s.motion_manager.parts.motions = {PartsMotionSnapshotV1{true, 0, 0, 8, 0, 1}}; }},
        {"33 text slots", [](auto& s) { s.motion_manager.text_manager.slots.resize(33); }},
        {"101 history entries", [](auto& s) { s.history.entries.resize(101); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Game g;
        ThreadManager threads;
        Sentinel sentinel(*g.world, threads);
        SaveStateSnapshotV1 s = valid_record();
        c.damage(s);
        auto r = apply_save_state(s, *g.world, threads);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().to_string().rfind("check SaveStateSnapshotV1: ", 0), 0u) << r.error().to_string();
        sentinel.expect_unchanged();
    }
    // The same record undamaged applies.
    Game g;
    ThreadManager threads;
    EXPECT_TRUE(apply_save_state(valid_record(), *g.world, threads).ok());
}

TEST(SaveState, ReadTextMarksAreMergedNotReplaced) {
    Game g;
    ThreadManager threads;
    auto& words = g.world->motion_manager.text_manager.read_text;
    words[0] = 0b0101;
    words[9] = 0x80000000u;
    SaveStateSnapshotV1 s = valid_record();
    s.motion_manager.text_manager.read_text = {0b0011, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(apply_save_state(s, *g.world, threads).ok());
    EXPECT_EQ(words[0], 0b0111u);
    EXPECT_EQ(words[9], 0x80000000u);
}

TEST(SaveState, ThreadTableKeepsItsThirtyTwoContexts) {
    Game g;
    ThreadManager threads;
    threads.thread_start(5, 0x10);
    SaveStateSnapshotV1 s = valid_record();
    s.vm.contexts.resize(2);
    s.vm.contexts[0].stack.assign(300, Variant::from_int(1));
    s.vm.contexts[1].stack.assign(10, Variant::from_int(2));
    s.vm.contexts[1].state = 0x21;
    s.vm.current_thread = 1;
    ASSERT_TRUE(apply_save_state(s, *g.world, threads).ok());
    ASSERT_EQ(threads.contexts.size(), 32u);
    EXPECT_EQ(threads.current_id, 1u);
    EXPECT_TRUE(threads.context(0).stack[255].same_as(Variant::from_int(1)));
    EXPECT_TRUE(threads.context(1).stack[9].same_as(Variant::from_int(2)));
    EXPECT_TRUE(threads.context(1).stack[10].is_nil());
    EXPECT_EQ(threads.context(1).state, 0x01u);
    EXPECT_EQ(threads.context(5).state, 0u) << "a thread the record does not hold is idle";
}

}  // namespace
}  // namespace lumo::subsystem

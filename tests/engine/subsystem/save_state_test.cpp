// Capturing the running game into a save state and applying one: the still picture (motions baked
// in), file-backed images re-read, text slots, music and sound effects, threads and globals restored,
// and an apply that refuses a record leaves the game exactly as it was.
#include "engine/subsystem/save_state.h"

#include "engine/host_api/fs.h"
#include "engine/script/global.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/engine/subsystem/recording_audio_backend.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <set>

namespace lumo::subsystem {
namespace {

using resources::ThreadManager;
using resources::motion_manager::MotionType;
using script::Variant;

// A World whose Vfs serves bg/a.hzc (2 x 2).
struct Game {
    // Builds the game folder before any World opens it. The pack has to be on disk by the time
    // attach() creates a Vfs over the folder.
    Game() {
        folder = std::make_unique<tools::GameFolder>(tools::GameFolder::temporary().release_value());
        tools::PackWriter bg;
        // Four RGBA pixels of four bytes each, all 200, so a tint applied later has an easily
        // computed result.
        std::vector<uint8_t> rgba(16, 200);
        bg.add("a.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(2, 2, rgba)));
        EXPECT_TRUE(folder->write_pack("bg.bin", bg).ok());
        world = std::make_unique<World>();
        attach(*world);
    }
    // Gives a World its own Vfs over the same folder, so a second run can read the pictures the
    // first one saved by path. It returns void because ASSERT_TRUE leaves by a bare return; on
    // failure the World simply keeps the Vfs it had.
    void attach(World& w) const {
        auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(folder->root()));
        ASSERT_TRUE(vfs.ok());
        w.vfs = vfs.release_value();
    }
    // Declared before world, so it is destroyed after it and the folder object outlives the World
    // whose Vfs reads from it.
    std::unique_ptr<tools::GameFolder> folder;
    std::unique_ptr<World> world;
};

// Captures through the codec, as a slot file would carry it.
SaveStateSnapshotV1 through_bytes(const SaveStateSnapshotV1& s) {
    // The buffer already holds 13 bytes when the snapshot is serialized, and the reader gets the
    // same whole buffer back, so both sides must cope with data in front of the snapshot.
    std::vector<uint8_t> image(13, 0);
    EXPECT_TRUE(serialize_save_state_snapshot(image, s).ok());
    auto back = deserialize_save_state_snapshot(image);
    EXPECT_TRUE(back.ok() && back->has_value());
    // Reading can succeed and still yield no snapshot, so both layers are tested before the double
    // dereference. On failure a default record is returned, which lets the calling test go on and
    // report its own mismatches.
    return back.ok() && back->has_value() ? std::move(**back) : SaveStateSnapshotV1{};
}

// Fills one World with a value of each kind, sends the capture through bytes, and applies it to a
// second World whose state differs. The script globals are one table shared by both runs, so they
// are overwritten between capture and apply to show that the values come from the record.
TEST(SaveState, CaptureAndApplyRestoreTheStillPicture) {
    script::lock_globals()->init(4, 0);
    Game g;
    World& a = *g.world;
    auto& mm = a.motion_manager;
    ASSERT_TRUE(a.call_syscall("GraphLoad", {Variant::from_int(5), Variant::from_string("bg/a.hzc")}).ok());
    // Graph 6 comes from memory and has no path to re-read, so its four pixel bytes must travel in
    // the record, unlike those of graph 5.
    ASSERT_TRUE(mm.load_graph_from_buff(6, std::vector<uint8_t>{1, 2, 3, 4}, 1, 1).ok());
    mm.graph_color_tone(5, 50, 60, 70, a.vfs);
    mm.prims.set_type(3, resources::PrimTypeSprt);
    mm.prims.get_mut(3).graph_id = 5;
    // The motion from (0, 0) to (300, 40) has not advanced at all when the capture is taken. The
    // record must still hold the end point, because the motion itself is not resumed after a load.
    mm.move_motions.push(3, 0, 0, 300, 40, 1000, MotionType::Linear, false);
    mm.prims.set_type(4, resources::PrimTypeSprt);
    mm.prims.get_mut(4).x = 7;
    mm.move_motions.push(4, 7, 0, 99, 0, 1000, MotionType::None, false);  // easing None: not baked
    // A zero duration does not survive the round trip: it comes back as 1, as checked after the
    // apply.
    mm.dissolve2.duration = 0;
    mm.colors.set(9, resources::pack_rgba(1, 2, 3, 4));
    // One finished history entry plus a pending one holding just a name, so both the list and the
    // half-built entry are covered.
    a.history.set_text("hello");
    a.history.push_entry();
    a.history.set_name("Mio");
    // The thread chosen here reappears after the load as save_manager.thread_next_marker, not in
    // the field it was set in.
    a.save_manager.save_resume_thread = 1;
    script::lock_globals()->set(0, Variant::from_int(7));
    ThreadManager threads;
    threads.thread_start(1, 0x40);
    threads.context(1).cursor = 0x44;
    // Of 0x21, the load keeps 0x01 and drops the 0x20 bit.
    threads.context(1).state = 0x21;
    threads.context(1).stack[5] = Variant::from_string("kept");

    const SaveStateSnapshotV1 saved = through_bytes(capture_save_state(a, capture_thread_contexts(threads)));
    // Contexts, colours and prims are saved as full tables, whereas graphs are saved just for the
    // ids in use: two records here, graph 5 first and then graph 6.
    ASSERT_EQ(saved.vm.contexts.size(), 32u);
    EXPECT_EQ(saved.motion_manager.colors.size(), 256u);
    EXPECT_EQ(saved.motion_manager.prim_manager.prims.size(), 4096u);
    ASSERT_EQ(saved.motion_manager.graph_buffs.size(), 2u);
    EXPECT_FALSE(saved.motion_manager.graph_buffs[0].pixels.has_value()) << "a file-backed graph is saved as its path";
    EXPECT_TRUE(saved.motion_manager.graph_buffs[1].pixels.has_value());

    // A second run of the game, changed since, takes the state.
    World b;
    // Needed before the apply, because graph 5 is decoded again from the second World's own Vfs.
    g.attach(b);
    script::lock_globals()->set(0, Variant::from_int(1));
    // Global 1 was still Nil at capture. Giving it a value now shows that the load writes recorded
    // Nils too, rather than skipping them.
    script::lock_globals()->set(1, Variant::from_int(9));
    ThreadManager other;
    // Taken before the apply, since the load must raise the generation of a graph whose image it
    // replaces.
    const uint64_t gen5 = b.motion_manager.graphs[5].generation;
    auto applied = apply_save_state(saved, b, other);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();

    const auto& p3 = b.motion_manager.prims.get(3);
    EXPECT_EQ(p3.x, 300);
    EXPECT_EQ(p3.y, 40);
    // The restored prim has to carry the changed flag, as its values were replaced without going
    // through the usual setters.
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
    // The counter starts again from zero; it is not carried over from the saved run.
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
    // Plants a recognisable value in each part of the game that an apply writes to. It resizes the
    // script globals to two entries, so a test must set globals of its own after building it.
    // World and threads are held by reference and must outlive this object.
    explicit Sentinel(World& w, ThreadManager& t) : world(w), threads(t) {
        script::lock_globals()->init(2, 0);
        script::lock_globals()->set(0, Variant::from_int(11));
        w.motion_manager.prims.get_mut(3).x = 10;
        w.motion_manager.colors.set(5, 0x01020304);
        w.history.set_text("before");
        w.save_manager.thread_next_marker = 2;
        w.motion_manager.text_manager.read_text[0] = 1;
        w.motion_manager.text_manager.slots[4].source_text = "before";
        w.bgm_player.slots[2].path = "bgm/before.ogg";
        t.context(1).cursor = 0x99;
    }
    // Uses EXPECT throughout, so one run reports every part that a refused apply has touched, not
    // just the first.
    void expect_unchanged() const {
        EXPECT_EQ(world.motion_manager.prims.get(3).x, 10);
        EXPECT_EQ(world.motion_manager.colors.entry(5), 0x01020304u);
        EXPECT_EQ(world.history.current().text, std::optional<std::string>("before"));
        EXPECT_EQ(world.save_manager.thread_next_marker, std::optional<int32_t>(2));
        EXPECT_EQ(world.motion_manager.text_manager.read_text[0], 1u);
        EXPECT_EQ(world.motion_manager.text_manager.slots[4].source_text, "before");
        EXPECT_EQ(world.bgm_player.slots[2].path, std::optional<std::string>("bgm/before.ogg"));
        EXPECT_EQ(script::lock_globals()->get(0).int_unchecked(), 11);
        EXPECT_EQ(threads.context(1).cursor, 0x99u);
    }
    World& world;
    ThreadManager& threads;
};

// Captures an untouched World as a base that tests then damage or extend. The read-text words are
// set to 0xF0 so that a leak would show: merged into the sentinel's word of 1 they would give
// 0xF1.
SaveStateSnapshotV1 valid_record() {
    World fresh;
    ThreadManager t;
    SaveStateSnapshotV1 s = capture_save_state(fresh, capture_thread_contexts(t));
    s.motion_manager.text_manager.read_text.assign(4, 0xF0);
    return s;
}

// The record holds no graphs, so applying it empties graph 12. Its id must then appear in
// released_graphs, the counterpart of the first test, where the target graphs were empty and the
// list stayed so.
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

// The record is well formed, so it passes the checks and fails later, when the picture is read.
// The game must be untouched even at that stage, which means images are obtained before live state
// is replaced.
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
    // rfind with position 0 is a prefix test. The "apply" prefix marks the later stage, and the
    // text after the colon is left open because it comes from the Vfs.
    EXPECT_EQ(r.error().to_string().rfind("apply MotionManagerSnapshotV1: apply_snapshot_v1: failed to read bg/gone.hzc from vfs: ", 0), 0u)
        << r.error().to_string();
    sentinel.expect_unchanged();
}

// A slot is held to the picture budget as a running game is: one file in every graph id is one
// picture, shared; a tinted graph holds a copy of its own. A slot past the budget is refused like a
// damaged one, before anything changes.
TEST(SaveState, PicturesPastTheBudgetAreRefusedAndOneFileInEveryIdIsOnePicture) {
    Game g;
    ThreadManager threads;
    // 3 * 16 = 48 bytes. The refusal message below gives the limit in whole MiB, hence its 0.
    g.world->motion_manager.picture_budget = 3 * 2 * 2 * 4;  // three pictures of bg/a.hzc
    Sentinel sentinel(*g.world, threads);
    SaveStateSnapshotV1 s = valid_record();
    for (int16_t id = 0; id < 4096; ++id) {
        GraphBuffSnapshotV1 r;
        r.id = id;
        r.loaded = true;
        r.path = "bg/a.hzc";
        r.kind = 1;
        // Ids 0 to 4092 get tone 100, which leaves the picture as it is, so they can share one
        // image. Ids 4093, 4094 and 4095 get 93, 94 and 95 and need a tinted copy each: four
        // pictures, 64 bytes, against a budget of 48.
        r.tone_r = r.tone_g = r.tone_b = id < 4093 ? 100 : static_cast<uint8_t>(id - 4000);
        s.motion_manager.graph_buffs.push_back(r);
    }
    auto r = apply_save_state(s, *g.world, threads);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(),
              "apply MotionManagerSnapshotV1: the decoded pictures would take more than the 0 MiB they may hold");
    sentinel.expect_unchanged();

    // Three pictures take exactly 48 bytes, so a total equal to the budget is accepted.
    s.motion_manager.graph_buffs.pop_back();  // the shared picture and two tinted copies
    ASSERT_TRUE(apply_save_state(s, *g.world, threads).ok());
    const auto& graphs = g.world->motion_manager.graphs;
    // Identity compares the image storage, not the pixels: the first and the last untinted id must
    // point to the same picture.
    EXPECT_EQ(graphs[0].image.identity(), graphs[4092].image.identity());
    EXPECT_NE(graphs[0].image.identity(), graphs[4093].image.identity());
    // Tone works as a percentage, so graph 4094 holds 188. The shared picture must keep its 200,
    // which shows that tinting wrote to a copy.
    EXPECT_EQ(graphs[4094].image->pixels[0], 200 * 94 / 100);
    EXPECT_EQ(graphs[0].image->pixels[0], 200);
}

// Each case damages one thing in an otherwise valid record, and the undamaged record is applied at
// the end to show that the damage, not the base, causes the refusals.
TEST(SaveState, DamagedRecordsAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(SaveStateSnapshotV1&)> damage;
    };
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the damage would never reach the record.
    auto prim = [](SaveStateSnapshotV1& s, size_t id) -> PrimSnapshotV1& { return s.motion_manager.prim_manager.prims[id]; };
    // Sizes and indexes sit at or just past their limits where possible: 255 colours instead of
    // 256, 33 contexts instead of 32, stack position 256 when 255 is the last. The link cases
    // cover loops of one, two and three prims, which would keep a walk along the links from
    // ending.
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
        {"music record version 2", [](auto& s) { s.bgm.version = 2; }},
        {"sound-effect record version 0", [](auto& s) { s.se.version = 0; }},
        {"five music records", [](auto& s) { s.bgm.slots.resize(5); }},
        {"257 sound-effect records", [](auto& s) { s.se.slots.resize(257); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Game, threads and sentinel are built anew for each case, so a change let through by one
        // case cannot show up in the next.
        Game g;
        ThreadManager threads;
        Sentinel sentinel(*g.world, threads);
        SaveStateSnapshotV1 s = valid_record();
        c.damage(s);
        auto r = apply_save_state(s, *g.world, threads);
        ASSERT_TRUE(r.is_error());
        // The "check" prefix shows that validation refused the record, before the stage that reads
        // pictures and reports "apply".
        EXPECT_EQ(r.error().to_string().rfind("check SaveStateSnapshotV1: ", 0), 0u) << r.error().to_string();
        sentinel.expect_unchanged();
    }
    // The same record undamaged applies.
    Game g;
    ThreadManager threads;
    EXPECT_TRUE(apply_save_state(valid_record(), *g.world, threads).ok());
}

// The save keeps a gaiji table as full as GaijiLoad lets a script make it, and refuses one entry more.
TEST(SaveState, AGaijiTableAsFullAsTheScriptCanMakeItIsKeptAndOneMoreIsRefused) {
    // validate_save_state is called directly, since the limit concerns the record alone and needs
    // no World.
    SaveStateSnapshotV1 s = valid_record();
    s.motion_manager.gaiji.resize(resources::kGaijiEntryLimit);
    auto& gaiji = s.motion_manager.gaiji;
    // The names g0 to g4095 are distinct, so the full table does not rest on repeated entries.
    for (size_t i = 0; i < gaiji.size(); ++i) gaiji[i].name = "g" + std::to_string(i);
    EXPECT_TRUE(validate_save_state(s).ok());
    s.motion_manager.gaiji.emplace_back();
    auto refused = validate_save_state(s);
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().to_string().find("4097 gaiji records (at most 4096)"), std::string::npos)
        << refused.error().to_string();
}

// Marks are combined by bitwise OR, so loading an old save does not forget text read since: 0b0101
// with 0b0011 gives 0b0111.
TEST(SaveState, ReadTextMarksAreMergedNotReplaced) {
    Game g;
    ThreadManager threads;
    auto& words = g.world->motion_manager.text_manager.read_text;
    words[0] = 0b0101;
    words[9] = 0x80000000u;
    SaveStateSnapshotV1 s = valid_record();
    // Ten words, so the record does cover word 9, with zero. Plain replacement would clear the
    // high bit set there.
    s.motion_manager.text_manager.read_text = {0b0011, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(apply_save_state(s, *g.world, threads).ok());
    EXPECT_EQ(words[0], 0b0111u);
    EXPECT_EQ(words[9], 0x80000000u);
}

// A record with too few contexts, or with stacks of another length, is fitted to the live table
// instead of being refused. Thread 5 is started first so that there is something the load must
// clear.
TEST(SaveState, ThreadTableKeepsItsThirtyTwoContexts) {
    Game g;
    ThreadManager threads;
    threads.thread_start(5, 0x10);
    SaveStateSnapshotV1 s = valid_record();
    s.vm.contexts.resize(2);
    // 300 values are more than a context's stack holds; the surplus is dropped and index 255 still
    // gets its value. The ten-value stack of context 1 is the opposite case, and its index 10 must
    // read Nil.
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

// Gives nearly every slot member its own value, so that two fields swapped in the record would be
// noticed, and uses negative numbers to catch a lost sign.
TEST(SaveState, TextSlotsComeBackAsTheyWereSaved) {
    Game g;
    auto& text = g.world->motion_manager.text_manager;
    text.init_slot(2, 400, 120);
    resources::TextSlot& s = text.slots[2];
    s.set_text("hello there");
    // The low half is 3 and the high half 5, which the record must keep packed in the same order.
    s.carried = 0x00050003;
    // The second character lies above U+FFFF, so it survives only if whole code points are stored.
    s.no_break_chars = {U'\u300D', U'\U0001F600'};
    s.char_spacing = 3;
    s.line_spacing = -2;
    s.hang_margin = 4;
    s.left_margin = 6;
    s.ruby_spacing = -1;
    s.ruby_gap = 2;
    s.outline = 5;
    s.ruby_outline = 7;
    s.shadow = 1;
    s.text_color = {1, 2, 3, 4};
    s.outline_color = {5, 6, 7, 8};
    s.shadow_color = {9, 10, 11, 12};
    s.gaiji_markup = 1;
    s.wait_markup = 2;
    s.skip_mode = 2;
    s.paused = true;
    s.cursor_x = 10;
    s.cursor_y = 20;
    s.speed = 40;
    s.total_units = 11;
    s.visible_units = 3;
    s.wait_points = {{3, -1}, {5, 200}};
    s.next_wait = 1;
    s.elapsed_ms = 1234;
    s.wait_ms = 50;
    s.click_wait = true;
    ThreadManager threads;
    const SaveStateSnapshotV1 saved = through_bytes(capture_save_state(*g.world, capture_thread_contexts(threads)));

    // Each slot member lands in the record field of its meaning.
    const auto& tm = saved.motion_manager.text_manager;
    ASSERT_EQ(tm.slots.size(), 32u);
    EXPECT_EQ(tm.read_text.size(), resources::kReadTextWords);
    const TextSlotSnapshotV1& r = tm.slots[2];
    EXPECT_EQ(r.carried, 3u | (5u << 16));
    EXPECT_EQ(r.space_x, 3) << "character spacing";
    EXPECT_EQ(r.space_y, -2) << "line spacing";
    // The four numbered fields hold hang margin, left margin, ruby spacing and ruby gap, in that
    // order.
    EXPECT_EQ((std::array<int16_t, 4>{r.format_1, r.format_2, r.format_3, r.format_4}), (std::array<int16_t, 4>{4, 6, -1, 2}));
    EXPECT_EQ(r.outline2, 7);
    EXPECT_EQ(r.color2, (std::array<uint8_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(r.switch_a, 1);
    EXPECT_EQ(r.switch_c, 2);
    EXPECT_EQ(r.pos_y, 20);
    EXPECT_EQ(r.buffer_width, 400);
    EXPECT_EQ(r.font, -2);
    EXPECT_EQ(r.char_total, 11u);
    EXPECT_EQ(r.char_shown, 3u);
    EXPECT_EQ(r.wait_points, (std::vector<WaitPointSnapshotV1>{{3, -1}, {5, 200}}));

    // A second run, with slot 5 in use and slot 2 waiting to wake a thread, takes the state.
    World b;
    g.attach(b);
    auto& other = b.motion_manager.text_manager;
    other.init_slot(5, 100, 100);
    other.slots[2].notify_thread = 4;
    // A wake-up owed to a thread of the replaced game must not reach the loaded one, so the load
    // has to clear both notify fields.
    other.slots[2].notify_pending = true;
    ASSERT_TRUE(apply_save_state(saved, b, threads).ok());
    TextSlotSnapshotV1 expected = resources::snapshot_slot(s);
    // The one difference allowed from the saved slot: the load marks it dirty, whatever it was at
    // capture.
    expected.dirty = true;
    EXPECT_EQ(resources::snapshot_slot(other.slots[2]), expected);
    EXPECT_FALSE(other.slots[2].items.empty()) << "markup rebuilt from the layout text";
    EXPECT_TRUE(other.slots[2].relayout);
    EXPECT_FALSE(other.slots[2].notify_thread.has_value());
    EXPECT_FALSE(other.slots[2].notify_pending);
    EXPECT_FALSE(other.slots[5].active) << "slot 5 was fresh in the saved game";

    // A record holding fewer slots leaves the rest fresh.
    SaveStateSnapshotV1 short_record = saved;
    // Keeps slots 0 and 1. Slot 2 is still filled in this World from the previous apply, so
    // finding it inactive shows that it was reset, not merely left alone.
    short_record.motion_manager.text_manager.slots.resize(2);
    ASSERT_TRUE(apply_save_state(short_record, b, threads).ok());
    EXPECT_FALSE(other.slots[2].active);
    EXPECT_TRUE(other.slots[2].source_text.empty());
}

// Each line of the recorded backend calls that is not a stop (the reset stops every slot).
std::vector<std::string> without_stops(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.rfind("stop ", 0) != 0) out.push_back(c);
    return out;
}

// Follows music and sound effects through a save with a recording backend, which lists the calls
// made to it. A sound that cannot be loaded is logged and skipped, while an unknown record version
// refuses the whole load.
TEST(SaveState, PlayersRestartWhatWasPlayingAndSkipWhatNoLongerLoads) {
    script::lock_globals()->init(2, 0);
    auto audio = std::make_shared<lumo::testing::RecordingAudioBackend>();
    World a(audio);
    using audio_player::AudioSource;
    ASSERT_TRUE(a.bgm_player.load(1, AudioSource::from_path("bgm/theme.ogg"), a.vfs).ok());
    a.bgm_player.slots[1].sound_type = 3;
    ASSERT_TRUE(a.bgm_player.play(1, true, a.vfs, 0.5f, 0.25).ok());
    const auto fade = audio_player::AudioDuration::zero();
    for (uint32_t slot : {7u, 9u, 12u})
        ASSERT_TRUE(a.se_player.load(slot, AudioSource::from_path(fmt::format("se/{}.ogg", slot)), a.vfs).ok());
    ASSERT_TRUE(a.se_player.play(7, false, fade, a.vfs, 1.0f, 0.5).ok());
    // The backend still lists slot 7 as playing, but a sound on its way out must not start again
    // after a load.
    audio->stopping.insert(audio_player::SE_ID_BASE + 7);  // fading out after a stop
    ASSERT_TRUE(a.se_player.play(12, false, fade, a.vfs, 1.0f, 0.5).ok());
    // The slot still gets a record because its path is known, so the load brings the file back
    // without playing it.
    a.se_player.unload(9, fade);  // dropped, its path remembered
    ThreadManager threads;
    script::lock_globals()->set(1, Variant::from_int(5));
    SaveStateSnapshotV1 saved = through_bytes(capture_save_state(a, capture_thread_contexts(threads)));

    ASSERT_EQ(saved.bgm.slots.size(), 1u);
    const BgmSlotSnapshotV1 music = saved.bgm.slots[0];
    EXPECT_EQ(music.index, 1);
    EXPECT_EQ(music.path, std::optional<std::string>("bgm/theme.ogg"));
    EXPECT_EQ(music.sound_type, std::optional<uint32_t>(3));
    EXPECT_EQ(music.volume, 0.5f);
    EXPECT_EQ(music.pan, 0.25f);
    EXPECT_TRUE(music.playing);
    EXPECT_TRUE(music.looping);
    ASSERT_EQ(saved.se.slots.size(), 3u);
    EXPECT_EQ(saved.se.slots[0].index, 7);
    EXPECT_FALSE(saved.se.slots[0].playing) << "a sound fading out is not saved as playing";
    EXPECT_EQ(saved.se.slots[1].index, 9);
    EXPECT_FALSE(saved.se.slots[1].playing);
    EXPECT_TRUE(saved.se.slots[2].playing);
    // A single record with an index past the last channel is passed over without an error, unlike
    // a list of five music records, which is refused as damaged.
    BgmSlotSnapshotV1 channel4 = music;
    channel4.index = 4;
    channel4.path = "bgm/four.ogg";
    saved.bgm.slots.push_back(channel4);  // no such channel: skipped

    // A second run plays other music; slot 12's file is gone from its game data.
    auto audio_b = std::make_shared<lumo::testing::RecordingAudioBackend>();
    World b(audio_b);
    ASSERT_TRUE(b.bgm_player.load(0, AudioSource::from_path("bgm/other.ogg"), b.vfs).ok());
    ASSERT_TRUE(b.bgm_player.play(0, true, b.vfs, 1.0f, 0.5).ok());
    // The saved music has sound type 3, so the volume in force in the second run scales it when it
    // restarts.
    b.bgm_player.set_type_volume(3, 0.4f, fade);
    audio_b->missing.insert("se/12.ogg");
    // Drops the calls made while setting up, so the list compared below holds just what the apply
    // did.
    audio_b->calls.clear();
    // Changed from the saved 5, so that finding 5 again shows the globals were restored despite
    // the sound that failed to load.
    script::lock_globals()->set(1, Variant::from_int(0));
    utils::ScopedLogCapture cap;
    auto applied = apply_save_state(saved, b, threads);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();

    // The old music is unloaded before the new is loaded. Volume is 0.5 * 0.4 = 0.2, and pan 0.25
    // on the 0 to 1 scale becomes 0.25 * 2 - 1 = -0.5 for the backend. Sound-effect slots are
    // offset by 4096, so slot 7 is 4103. Slot 12 was saved as playing but has no play call, as its
    // load fails.
    EXPECT_EQ(without_stops(audio_b->calls), (std::vector<std::string>{
                                                 "unload 0",
                                                 "load 1 path:bgm/theme.ogg",
                                                 "play 1 vol=0.2 pan=-0.5 loop=1 fade=0ms",
                                                 "load 4103 path:se/7.ogg",
                                                 "load 4105 path:se/9.ogg",
                                                 "load 4108 path:se/12.ogg",
                                             }));
    EXPECT_EQ(audio_b->playing, (std::set<int32_t>{1}));
    EXPECT_FALSE(b.bgm_player.slots[0].path.has_value());
    EXPECT_FALSE(b.se_player.slots[12].source.has_value());
    EXPECT_EQ(b.bgm_player.type_volumes[3], 0.4f) << "type volumes are not part of the save";
    EXPECT_EQ(cap->count_containing("load: SE slot 12 not restored: "), 1u);
    EXPECT_EQ(script::lock_globals()->get(1).int_unchecked(), 5) << "the rest of the load went on";

    // The same record that just applied is refused once its music version is unknown, so the
    // version alone decides.
    saved.bgm.version = 2;
    auto refused = apply_save_state(saved, b, threads);
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().to_string().find("unsupported BgmPlayerSnapshotV1 version: 2"), std::string::npos)
        << refused.error().to_string();
}

}  // namespace
}  // namespace lumo::subsystem

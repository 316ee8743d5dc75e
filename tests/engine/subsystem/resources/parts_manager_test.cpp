/*
 * Checks how timed part motions run and how a chosen sheet frame is drawn into a graph image. The
 * motion tests drive a bare PartsManager by hand: add_motion takes a slot from the free_slots
 * stack, tick_motions adds time and reports finished selections, and finishing gives the slot
 * back. The drawing tests build packs in a temporary folder, read them through a Vfs, and draw
 * either directly with select_part or through update_parts_motions, which ticks and then draws
 * what finished. A set draws into the graph named by its entry's graph_id, so sheet and graph must
 * be loaded and bound first.
 */
#include "engine/subsystem/resources/parts_manager.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

using tools::NvsgImage;
using tools::write_nvsg;
using utils::LogLevel;
using utils::ScopedLogCapture;

// Log target that a failed motion draw is reported under. The log test compares it exactly, so a
// changed target in the engine fails that test.
constexpr std::string_view kMotionTarget = "lumo::subsystem::resources::motion_manager";

// A one-colour RGBA frame.
std::vector<uint8_t> solid(uint16_t w, uint16_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> px;
    // Widening w first keeps the product in unsigned 32 bits. Two uint16_t operands would be
    // promoted to int, where 65535 * 65535 overflows.
    for (uint32_t i = 0; i < uint32_t{w} * h; ++i) px.insert(px.end(), {r, g, b, a});
    return px;
}

// A w x h parts sheet with one solid frame per colour, placed at (ox, oy).
std::vector<uint8_t> parts_sheet(uint16_t w, uint16_t h, uint16_t ox, uint16_t oy,
                                 const std::vector<std::array<uint8_t, 3>>& colours) {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& c : colours) frames.push_back(solid(w, h, c[0], c[1], c[2]));
    NvsgImage img = NvsgImage::parts_from_rgba(w, h, frames);
    // The placement has to be set before write_nvsg turns the image into bytes.
    img.offset_x = ox;
    img.offset_y = oy;
    return write_nvsg(img);
}

// RGBA pixel (x, y) of a graph.
std::array<uint8_t, 4> pixel(const GraphBuff& g, uint32_t x, uint32_t y) { return g.image->rgba_at(x, y); }

// ---- motions ------------------------------------------------------------------------------------

TEST(PartsMotions, FreshManager) {
    PartsManager pm;
    EXPECT_EQ(pm.entries.size(), kPartsEntries);
    // free_top counts the slots in use and is also the stack position the next motion takes its
    // slot from. With free_slots[i] equal to i, the first motions get slots 0, 1, 2 and so on.
    EXPECT_EQ(pm.free_top, 0);
    for (size_t i = 0; i < kPartsMotionSlots; ++i) {
        EXPECT_EQ(pm.free_slots[i], i);
        EXPECT_FALSE(pm.motions[i].active);
    }
    EXPECT_EQ(pm.entry(64), nullptr);
    // A request below the default size leaves the list at kPartsEntries, 100 is taken as given,
    // and 2^40 is cut to kMaxPartsEntries.
    pm.resize_entries(10);
    EXPECT_EQ(pm.entries.size(), kPartsEntries);
    pm.resize_entries(100);
    EXPECT_EQ(pm.entries.size(), 100u);
    pm.resize_entries(uint64_t{1} << 40);  // a saved count is not trusted
    EXPECT_EQ(pm.entries.size(), kMaxPartsEntries);
}

TEST(PartsMotions, NinthMotionIsDroppedUntilASlotIsFree) {
    PartsManager pm;
    // Durations are 100, 200 and so on up to 900, so a single tick of 100 ends id 1 alone. The
    // ninth add finds free_top at 8, takes no slot and leaves free_top where it is.
    for (uint32_t id = 1; id <= 9; ++id) pm.add_motion(id, 0, 100 * id);
    for (uint32_t id = 1; id <= 8; ++id) {
        EXPECT_TRUE(pm.motion_running(id)) << id;
        EXPECT_EQ(pm.motions[id - 1].slot, id - 1);
    }
    EXPECT_FALSE(pm.motion_running(9));
    EXPECT_EQ(pm.free_top, 8);

    std::vector<PartsSelection> done;
    pm.tick_motions(100, done);  // parts id 1 finishes
    EXPECT_EQ(done, (std::vector<PartsSelection>{{1, 0}}));
    // Ending id 1 lowered free_top to 7 and stored slot 0 at free_slots[7]. The next add reads
    // that position, so id 9 lands in motions[0].
    pm.add_motion(9, 4, 50);
    EXPECT_TRUE(pm.motion_running(9));
    EXPECT_EQ(pm.motions[0].parts_id, 9);  // the freed slot
    EXPECT_EQ(pm.motions[0].entry, 4);
}

TEST(PartsMotions, RestartReplacesStopEndsOnlyTheFirst) {
    PartsManager pm;
    pm.add_motion(3, 1, 100);
    std::vector<PartsSelection> done;
    // Puts 60 on the clock before the restart. If the restart kept it, the next tick of 60 would
    // reach 120 and finish; counted from 0 it stands at 60, and the further 40 ends it at exactly
    // 100.
    pm.tick_motions(60, done);
    pm.add_motion(3, 2, 100);  // runs once, from 0, with the new entry
    // Still one slot in use: the restart took the place of the running motion instead of adding a
    // second one.
    EXPECT_EQ(pm.free_top, 1);
    EXPECT_EQ(pm.motions[0].elapsed, 0u);
    EXPECT_EQ(pm.motions[0].entry, 2);
    pm.tick_motions(60, done);
    EXPECT_TRUE(done.empty());
    pm.tick_motions(40, done);
    EXPECT_EQ(done, (std::vector<PartsSelection>{{3, 2}}));
    EXPECT_FALSE(pm.motion_running(3));
    EXPECT_EQ(pm.free_top, 0);

    // Two records of one id (possible only through restored state): stop ends the first only.
    pm.motions[2] = {0, 100, 5, 0, 2, true};
    pm.motions[4] = {0, 100, 5, 1, 4, true};
    // Set by hand to agree with the two records written above. Stopping the one in slot 2 lowers
    // it to 1 and stores 2 at free_slots[1], ready for the next add.
    pm.free_top = 2;
    pm.stop_motion(5);
    EXPECT_FALSE(pm.motions[2].active);
    EXPECT_TRUE(pm.motions[4].active);
    EXPECT_EQ(pm.free_top, 1);
    EXPECT_EQ(pm.free_slots[1], 2);
    pm.stop_motion(40);  // nothing running: nothing changes
    EXPECT_EQ(pm.free_top, 1);
}

TEST(PartsMotions, PausedSetKeepsItsTimeAndFinishedOnesComeInSlotOrder) {
    PartsManager pm;
    pm.add_motion(7, 1, 100);
    pm.add_motion(2, 3, 100);
    pm.add_motion(4, 5, 300);
    std::vector<PartsSelection> done;
    // Pausing belongs to the parts entry, not to the motion record, and entries are indexed by
    // parts id. Id 7 runs in slot 0, so motions[0] stands still while the others advance.
    pm.entries[7].paused = true;
    pm.tick_motions(80, done);
    EXPECT_EQ(pm.motions[0].elapsed, 0u);
    EXPECT_EQ(pm.motions[1].elapsed, 80u);
    pm.entries[7].paused = false;
    pm.tick_motions(0, done);  // nothing
    EXPECT_EQ(pm.motions[1].elapsed, 80u);
    // Id 2 reaches 80 + 20 = 100 and finishes. Id 7 missed the first 80 and is only at 20, so it
    // needs the later tick of 80.
    pm.tick_motions(20, done);
    EXPECT_EQ(done, (std::vector<PartsSelection>{{2, 3}}));
    // Emptied between ticks so that each comparison covers the selections of one tick.
    done.clear();
    pm.tick_motions(80, done);
    EXPECT_EQ(done, (std::vector<PartsSelection>{{7, 1}}));
    done.clear();
    // This leaves 15 before the 32-bit maximum, so the next tick runs past the end of the range.
    // The motion must still be reported as finished.
    pm.motions[2].elapsed = 0xFFFFFFF0u;
    pm.tick_motions(0xFFFFFFFFu, done);  // saturates
    EXPECT_EQ(done, (std::vector<PartsSelection>{{4, 5}}));
}

TEST(PartsMotions, DamagedFreeStackNeverReachesOutOfRange) {
    PartsManager pm;
    pm.free_slots = {200, 1, 2, 3, 4, 5, 6, 7};
    pm.add_motion(1, 0, 10);  // slot 200 does not exist: dropped
    EXPECT_FALSE(pm.motion_running(1));
    // The bad stack position is not tried again: this second add gets slot 1, the next number on
    // the stack.
    pm.add_motion(1, 0, 10);
    EXPECT_TRUE(pm.motions[1].active);
    // A top beyond the eight slots counts as a full table, so the add is dropped and free_slots is
    // not read at position 200.
    pm.free_top = 200;
    pm.add_motion(2, 0, 10);
    EXPECT_FALSE(pm.motion_running(2));
    std::vector<PartsSelection> done;
    pm.tick_motions(10, done);  // gives slot 1 back from a top of 200
    EXPECT_EQ(done.size(), 1u);
    pm.add_motion(300, 0, 10);  // ids above one byte are ignored
    pm.add_motion(3, 256, 10);
    // 300 cut to one byte would be 44, so asking for 44 shows that the id was refused and not
    // truncated. In the same way, entry 256 must not turn into entry 0.
    EXPECT_FALSE(pm.motion_running(300 & 0xFF));
    EXPECT_FALSE(pm.motion_running(3));
}

// ---- drawing --------------------------------------------------------------------------------------

class PartsDrawing : public ::testing::Test {
protected:
    // The packs are written before the Vfs is created over the folder. A failed ASSERT here makes
    // googletest skip the test body, so the tests can use vfs_ without checking it.
    void SetUp() override {
        auto g = tools::GameFolder::temporary();
        ASSERT_TRUE(g.ok());
        game_ = std::make_unique<tools::GameFolder>(g.release_value());
        tools::PackWriter parts;
        // Three 2 x 2 frames (red, green, blue) placed at (1, 1).
        parts.add("face.hzc", parts_sheet(2, 2, 1, 1, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
        parts.add("wide.hzc", parts_sheet(100, 100, 50, 0, {{1, 2, 3}}));
        // The header claims 3 frames, the data holds 2.
        NvsgImage shortsheet = NvsgImage::parts_from_rgba(1, 1, std::vector<std::vector<uint8_t>>{{9, 9, 9, 255}, {8, 8, 8, 255}});
        shortsheet.entry_count = 3;
        parts.add("short.hzc", write_nvsg(shortsheet));
        parts.add("single.hzc", write_nvsg(NvsgImage::from_rgba(1, 1, std::vector<uint8_t>{1, 1, 1, 255})));
        ASSERT_TRUE(game_->write_pack("parts.bin", parts).ok());
        tools::PackWriter bg;
        bg.add("body.hzc", write_nvsg(NvsgImage::from_rgba(4, 4, solid(4, 4, 10, 10, 10))));
        bg.add("big.hzc", write_nvsg(NvsgImage::from_rgba(120, 100, solid(120, 100, 10, 10, 10))));
        ASSERT_TRUE(game_->write_pack("bg.bin", bg).ok());
        auto v = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game_->root()));
        ASSERT_TRUE(v.ok()) << v.error().to_string();
        vfs_ = std::make_unique<Vfs>(v.release_value());
        // Graph ids below 4096 exist; the test that uses id 5000 relies on this size.
        graphs_.resize(4096);
    }

    // Loads the body image into graph `id` and the sheet into parts entry `parts_id`, bound to it.
    void setup_entry(uint32_t parts_id, std::string_view sheet, uint16_t graph_id, std::string_view body = "bg\\body.hzc") {
        // A failed ASSERT leaves just this helper and marks the test as failed; the calling test
        // carries on.
        ASSERT_TRUE(load_graph_file(graphs_[graph_id], *vfs_, body).ok());
        ASSERT_TRUE(pm_.load_entry(parts_id, *vfs_, sheet).ok());
        pm_.entries[parts_id].graph_id = graph_id;
    }

    // Members are destroyed in reverse order, so vfs_ goes before game_ and the folder object
    // outlives the Vfs that reads from it.
    std::unique_ptr<tools::GameFolder> game_;
    std::unique_ptr<Vfs> vfs_;
    std::vector<GraphBuff> graphs_;
    PartsManager pm_;
};

TEST_F(PartsDrawing, SelectDrawsTheFrameAtTheSheetOffset) {
    setup_entry(5, "parts\\face.hzc", 30);
    const uint64_t gen = graphs_[30].generation;
    // Frame 2 is the blue one. At 2 x 2 and offset (1, 1) it covers x and y from 1 to 2, so (0, 0)
    // and (3, 3) of the 4 x 4 body keep their grey.
    ASSERT_TRUE(select_part(pm_, graphs_, 5, 2, *vfs_).ok());
    const GraphBuff& g = graphs_[30];
    EXPECT_EQ(pixel(g, 0, 0), (std::array<uint8_t, 4>{10, 10, 10, 255}));
    EXPECT_EQ(pixel(g, 1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(g, 2, 2), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(g, 3, 3), (std::array<uint8_t, 4>{10, 10, 10, 255}));
    // One draw raises the generation by exactly one.
    EXPECT_EQ(g.generation, gen + 1);
    EXPECT_TRUE(g.modified);
    EXPECT_FALSE(g.restorable);
    // Never evicted afterwards: the drawn pixels are not what the file gives.
    graphs_[30].evict_cpu_pixels();
    EXPECT_FALSE(graphs_[30].evicted);
}

TEST_F(PartsDrawing, SelectDoesNothingForWhatDoesNotFit) {
    setup_entry(1, "parts\\face.hzc", 30);
    setup_entry(2, "parts\\wide.hzc", 31, "bg\\big.hzc");  // 50 + 100 > 120
    setup_entry(3, "parts\\short.hzc", 32);
    ASSERT_TRUE(pm_.load_entry(4, *vfs_, "parts\\face.hzc").ok());
    pm_.entries[4].graph_id = 33;  // graph 33 never loaded
    GraphBuff before30 = graphs_[30];

    // Each row is a request that must be skipped without an error. The graph column names the
    // graph to watch; for sets 9 and 70, which this test binds to nothing, it is simply a loaded
    // graph that has to stay untouched.
    struct Case {
        uint32_t parts_id, entry;
        uint16_t graph;
    };
    const Case cases[] = {
        {1, 3, 30},    // index beyond the header's count
        {9, 0, 30},    // set not loaded
        {70, 0, 30},   // parts id outside the list
        {2, 0, 31},    // sheet does not fit
        {3, 2, 32},    // within the count, beyond the frames present
        {4, 0, 33},    // graph not loaded
    };
    for (const Case& c : cases) {
        const uint64_t gen = graphs_[c.graph].generation;
        auto r = select_part(pm_, graphs_, c.parts_id, c.entry, *vfs_);
        EXPECT_TRUE(r.ok()) << c.parts_id;
        EXPECT_EQ(graphs_[c.graph].generation, gen) << c.parts_id;
        EXPECT_FALSE(graphs_[c.graph].modified) << c.parts_id;
    }
    // Comparing the pixels as well catches a write that did not raise the generation.
    EXPECT_EQ(graphs_[30].image->pixels, before30.image->pixels);

    // A graph id outside the graph table.
    pm_.entries[1].graph_id = 5000;
    EXPECT_TRUE(select_part(pm_, graphs_, 1, 0, *vfs_).ok());
    // The limit is the size of the table passed in: id 30 is valid for graphs_ but lies outside a
    // table of 10.
    std::vector<GraphBuff> few(10);
    pm_.entries[1].graph_id = 30;
    EXPECT_TRUE(select_part(pm_, few, 1, 0, *vfs_).ok());

    // Frame 1 of the short sheet exists and is drawn.
    ASSERT_TRUE(select_part(pm_, graphs_, 3, 1, *vfs_).ok());
    EXPECT_EQ(pixel(graphs_[32], 0, 0), (std::array<uint8_t, 4>{8, 8, 8, 255}));
}

TEST_F(PartsDrawing, EvictedGraphIsReadAgainFirstAndAFailedRestoreIsTheError) {
    setup_entry(5, "parts\\face.hzc", 30);
    graphs_[30].evict_cpu_pixels();
    ASSERT_TRUE(graphs_[30].evicted);
    // The body has to be read back before the frame goes on, because the frame covers four pixels
    // and the rest of the picture comes from the file.
    ASSERT_TRUE(select_part(pm_, graphs_, 5, 0, *vfs_).ok());
    ASSERT_TRUE(graphs_[30].image.has_value());
    EXPECT_EQ(pixel(graphs_[30], 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(graphs_[30], 0, 0), (std::array<uint8_t, 4>{10, 10, 10, 255}));

    // A reader that fails: the error is the result and nothing is drawn.
    setup_entry(6, "parts\\face.hzc", 31);
    graphs_[31].evict_cpu_pixels();
    const uint64_t gen = graphs_[31].generation;
    // Takes the argument position where the other calls pass the Vfs. It gets the path the graph
    // was loaded from, which is why the error text can be checked for bg\body.hzc.
    ImageFileReader failing = [](std::string_view path) -> Result<std::vector<uint8_t>> {
        return Error::format("read {}: gone", path);
    };
    auto r = select_part(pm_, graphs_, 6, 0, failing);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("read bg\\body.hzc: gone"), std::string::npos) << r.error().to_string();
    // A failed restore leaves the graph evicted and its generation unchanged.
    EXPECT_EQ(graphs_[31].generation, gen);
    EXPECT_TRUE(graphs_[31].evicted);
}

TEST_F(PartsDrawing, MotionDrawsItsEntryOnTheThirdFortyMillisecondFrame) {
    setup_entry(5, "parts\\face.hzc", 30);
    pm_.add_motion(5, 2, 100);
    // Two steps of 40 give 80, short of 100, so the body pixel still shows and the motion is still
    // running.
    update_parts_motions(pm_, graphs_, 40, *vfs_);
    update_parts_motions(pm_, graphs_, 40, *vfs_);
    EXPECT_EQ(pixel(graphs_[30], 1, 1), (std::array<uint8_t, 4>{10, 10, 10, 255}));
    EXPECT_TRUE(pm_.motion_running(5));
    update_parts_motions(pm_, graphs_, 40, *vfs_);  // elapsed 120 >= 100
    EXPECT_FALSE(pm_.motion_running(5));
    EXPECT_EQ(pixel(graphs_[30], 1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

TEST_F(PartsDrawing, SkipFinishesMotionsZeroLeavesThemAndSlotOrderDecidesOverlap) {
    setup_entry(5, "parts\\face.hzc", 30);
    ASSERT_TRUE(pm_.load_entry(6, *vfs_, "parts\\face.hzc").ok());
    pm_.entries[6].graph_id = 30;  // both sets draw into graph 30
    pm_.add_motion(6, 0, 300000);  // slot 0: red
    pm_.add_motion(5, 1, 200);     // slot 1: green
    update_parts_motions(pm_, graphs_, 0, *vfs_);
    EXPECT_EQ(pm_.motions[1].elapsed, 0u);
    // A negative step is the skip: it ends both motions whatever time they have left, 300000 as
    // well as 200. Finished sets are drawn in slot order, so green from slot 1 covers red from
    // slot 0 on the same pixels.
    update_parts_motions(pm_, graphs_, -16, *vfs_);
    EXPECT_FALSE(pm_.motion_running(5));
    EXPECT_FALSE(pm_.motion_running(6));
    EXPECT_EQ(pixel(graphs_[30], 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));  // slot 1 drew last
}

TEST_F(PartsDrawing, FailedDrawIsLoggedAndTheNextStillRuns) {
    setup_entry(5, "parts\\face.hzc", 30);
    setup_entry(6, "parts\\face.hzc", 31);
    // Graph 30 now needs bg.bin to get its pixels back, while graph 31 still holds its own.
    // Removing the pack therefore breaks the first draw and not the second.
    graphs_[30].evict_cpu_pixels();
    ASSERT_TRUE(game_->remove("bg.bin").ok());
    // A fresh Vfs is built after the removal, since vfs_ was created while bg.bin was still in the
    // folder.
    auto v = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game_->root()));
    ASSERT_TRUE(v.ok());
    pm_.add_motion(5, 1, 10);
    pm_.add_motion(6, 1, 10);
    // The capture has to exist before the update runs, or the warning would not be recorded.
    ScopedLogCapture cap;
    update_parts_motions(pm_, graphs_, 10, *v);
    const auto lines = cap->lines();
    ASSERT_EQ(cap->count_containing("update_parts_motions: failed to apply parts_id=5 entry_id=1: "), 1u);
    bool found = false;
    for (const auto& line : lines)
        found = found || (line.level == LogLevel::Warn && line.target == kMotionTarget &&
                          line.message.starts_with("update_parts_motions: failed to apply parts_id=5 entry_id=1: "));
    EXPECT_TRUE(found);
    EXPECT_EQ(pixel(graphs_[31], 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

TEST_F(PartsDrawing, LoadUnloadAndTone) {
    // Bound before loading, to show that load_entry keeps an existing graph_id.
    pm_.entries[5].graph_id = 77;
    ASSERT_TRUE(pm_.load_entry(5, *vfs_, "parts\\face.hzc").ok());
    // A reference into pm_.entries, so the checks below see what each later call did to the entry.
    // It holds as long as the list is not resized.
    NvsgTexture& e = pm_.entries[5];
    EXPECT_TRUE(e.loaded);
    EXPECT_EQ(e.graph_id, 77);
    EXPECT_EQ(e.frames.size(), 3u);

    // A failed load (not a parts sheet, or no file) leaves the entry as it was.
    auto r = pm_.load_entry(5, *vfs_, "parts\\single.hzc");
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(pm_.load_entry(5, *vfs_, "parts\\none.hzc").ok());
    EXPECT_TRUE(e.loaded);
    EXPECT_EQ(e.frames.size(), 3u);
    EXPECT_EQ(e.width, 2);
    EXPECT_EQ(e.path, "parts\\face.hzc");
    EXPECT_TRUE(pm_.load_entry(200, *vfs_, "parts\\face.hzc").ok());  // outside the list: nothing

    // Tones are percentages here: 255 * 50 / 100 is 127.5, cut to 127, and 100 leaves a channel as
    // it was. All frames of the sheet are toned, not just the first.
    pm_.tone_entry(5, 50, 100, 100);
    EXPECT_EQ(e.tone_r, 50);
    EXPECT_EQ(e.frames[0][2], 127);  // red byte of frame 0 (file order B, G, R, A)
    EXPECT_EQ(e.frames[1][1], 255);

    // Short sheet: the count claims 3 frames; toning stops at the frames present.
    ASSERT_TRUE(pm_.load_entry(6, *vfs_, "parts\\short.hzc").ok());
    // With the count raised to the 32-bit maximum, a loop trusting it would run far past the two
    // frames held. Frame 1 still has to be toned, from 8 down to 0.
    pm_.entries[6].entry_count = 0xFFFFFFFFu;
    pm_.tone_entry(6, 0, 0, 0);
    EXPECT_EQ(pm_.entries[6].frames[1][0], 0);

    // Unloading drops the frames but keeps the binding and the last tone.
    pm_.unload_entry(5);
    EXPECT_FALSE(e.loaded);
    EXPECT_TRUE(e.frames.empty());
    EXPECT_EQ(e.graph_id, 77);
    EXPECT_EQ(e.tone_r, 50);
    pm_.tone_entry(5, 10, 10, 10);  // not loaded: not even the tone is recorded
    EXPECT_EQ(e.tone_r, 50);
}

}  // namespace
}  // namespace lumo::subsystem::resources

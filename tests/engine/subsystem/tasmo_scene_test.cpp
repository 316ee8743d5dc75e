/*
 * Each test sets up a World, gives it a frame length and an input state, runs the scene update
 * once or more and checks what moved. The update turns the frame clock into whole milliseconds,
 * runs the text step, queues a text resume for each thread that step returns, and then advances
 * motions, dissolves, sprite animations, snow, lips and parts. Skipping, from held Control or a
 * one-frame pulse, reaches the text step as a negated delta plus a flag. Script globals are shared
 * by the whole process, so the test that fills them also empties them again. Expected values are
 * worked out by hand from the frame length and each motion's duration.
 */
#include "engine/subsystem/tasmo_scene.h"

#include "engine/script/global.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/engine/subsystem/recording_audio_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace lumo::subsystem {
namespace {

using resources::motion_manager::AlphaMotionType;
using resources::motion_manager::MotionType;
using script::Variant;

constexpr int16_t kPrim = 5;

// A World whose next scene update sees a frame of the given length.
void set_frame(World& w, uint64_t secs, uint32_t nanos) {
    // The seconds and nanoseconds stay set until changed, so repeated updates without another call
    // each see a frame of the same length.
    w.frame_clock.last_frame_secs = secs;
    w.frame_clock.last_frame_nanos = nanos;
}
// 250 ms becomes 0 s and 250,000,000 ns. The remainder is at most 999, so the nanoseconds stay
// below one second and fit in 32 bits.
void set_frame_ms(World& w, uint64_t ms) { set_frame(w, ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000); }

// Prim 5 is attached under prim 0 with no motion running, so a test pushes just the motions it
// wants to watch.
std::unique_ptr<World> world_with_prim() {
    auto w = std::make_unique<World>();
    w->motion_manager.prims.add_child(0, kPrim);
    return w;
}

// What the text step saw, and what it answers.
struct TextCall {
    // Signed: the frame length in milliseconds, negative while skipping.
    int64_t delta = 0;
    int32_t typing = 0;
    bool skip = false;
    int16_t prim_x_at_call = 0;  // whether motions had advanced before the text step
    // Zero here shows that the resumes are queued after the text step returns, not during it.
    size_t requests_at_call = 0;
};

struct FakeText {
    std::vector<TextCall> calls;
    std::vector<uint32_t> answer;

    // The lambda captures this object, so a FakeText must outlive the scene holding its hook; the
    // tests declare it first. The same answer is returned on every call until a test changes it.
    TextFrameUpdate hook() {
        return [this](World& world, int64_t delta, int32_t typing, bool skip, resources::FontRegistry& fonts) {
            EXPECT_EQ(&fonts, &world.fonts);
            // Filled by position, so the order must match the fields of TextCall.
            calls.push_back({delta, typing, skip, world.motion_manager.prims.get(kPrim).x, world.requests.size()});
            return answer;
        };
    }
};

TEST(FrameDuration, MicrosecondsRoundUpToWholeMilliseconds) {
    struct Case {
        uint64_t secs;
        uint32_t nanos;
        uint64_t ms;
    };
    // Nanoseconds are first cut to whole microseconds, then those are rounded up: 16,400,000 ns is
    // 16,400 us and gives 17 ms, while 16,000,999 ns is cut to 16,000 us and gives 16. 999 ns is 0
    // us, hence 0 ms.
    const Case cases[] = {
        {0, 16'400'000, 17}, {0, 16'000'000, 16}, {0, 999, 0},         {0, 1'000, 1},
        {0, 16'000'999, 16}, {2, 500'000, 2001},  {0, 999'999'999, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_duration_ms(c.secs, c.nanos), c.ms) << c.secs << "s " << c.nanos << "ns";
    }
    // The microsecond count must stop at the 64-bit maximum, which then rounds up like any other
    // value. A product that wrapped would come out 1000 ms lower.
    EXPECT_EQ(frame_duration_ms(std::numeric_limits<uint64_t>::max(), 0), std::numeric_limits<uint64_t>::max() / 1000 + 1);
}

TEST(TasmoScene, AdvancesEveryPrimMotionKindAndTheCamera) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    ASSERT_TRUE(mm.alpha_motions.push(kPrim, 0, 200, 1000, AlphaMotionType::Linear, false).ok());
    mm.move_motions.push(kPrim, 0, 0, 100, 100, 1000, MotionType::Linear, false);
    mm.rotation_motions.push(kPrim, 0, 1000, 1000, MotionType::Linear, false);
    mm.scale_motions.push(kPrim, 1000, 1000, 2000, 2000, 1000, MotionType::Linear, false);
    mm.z_motions.push(kPrim, 0, 1000, 1000, MotionType::Linear, false);
    mm.v3d.start(1000, 0, 0, 1000, MotionType::Linear, false);

    TasmoScene scene;
    set_frame(*w, 0, 16'400'000);  // 17 ms
    scene.update_after_vm(*w);
    const resources::Prim& p = mm.prims.get(kPrim);
    // 17 of 1000 ms have passed, and fractions are dropped: alpha is 200 * 0.017 = 3.4, so 3, and
    // x is 100 * 0.017 = 1.7, so 1. The scale starts at 1000 and therefore reads 1017.
    EXPECT_EQ(p.alpha, 3);
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.angle, 17);
    EXPECT_EQ(p.factor.x, 1017);
    EXPECT_EQ(p.z, 17);
    EXPECT_EQ(mm.v3d.current.x, 17);
}

TEST(TasmoScene, FrameLoopReachesTheUpdateThroughTheSceneInterface) {
    auto w = world_with_prim();
    w->motion_manager.move_motions.push(kPrim, 0, 0, 100, 100, 1000, MotionType::Linear, false);
    std::unique_ptr<Scene> scene = std::make_unique<TasmoScene>();
    set_frame_ms(*w, 250);
    scene->on_start(*w);
    scene->update_after_vm(*w);
    scene->on_late_update(*w);
    // 100 * 250 / 1000 = 25, so the start and late-update calls around the update must not advance
    // the motion a second time.
    EXPECT_EQ(w->motion_manager.prims.get(kPrim).x, 25);
}

TEST(TasmoScene, HoldingControlFinishesEveryNonReverseMotionInTheFirstFrame) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    mm.prims.add_child(0, 6);
    mm.move_motions.push(kPrim, 0, 0, 100, 100, 1000, MotionType::Linear, false);
    // The last argument marks this motion as reverse, which exempts it from skipping.
    mm.move_motions.push(6, 0, 0, 100, 100, 1000, MotionType::Linear, true);
    ASSERT_TRUE(mm.alpha_motions.push(kPrim, 0, 255, 1000, AlphaMotionType::Linear, false).ok());
    mm.v3d.start(10, 20, 30, 1000, MotionType::Accelerate, false);

    w->input.state = 1u << 1;  // Control held at the latch
    set_frame_ms(*w, 100);
    TasmoScene scene;
    scene.update_after_vm(*w);
    EXPECT_EQ(mm.prims.get(kPrim).x, 100);
    EXPECT_EQ(mm.prims.get(kPrim).alpha, 255);
    EXPECT_FALSE(mm.move_motions.test(kPrim));
    EXPECT_FALSE(mm.alpha_motions.test(kPrim));
    EXPECT_EQ(mm.v3d.current, (resources::motion_manager::V3dPoint{10, 20, 30}));
    // The reverse motion advanced by the frame's length instead.
    EXPECT_EQ(mm.prims.get(6).x, 10);
    EXPECT_TRUE(mm.move_motions.test(6));
}

TEST(TasmoScene, ControlPulseSkipsExactlyOneFrame) {
    auto w = world_with_prim();
    FakeText text;
    TasmoScene scene(text.hook());
    w->input.control_pulse = true;
    set_frame_ms(*w, 20);
    scene.update_after_vm(*w);
    // The update itself clears the pulse, so the second call below runs as a normal frame although
    // nothing reset the input.
    EXPECT_FALSE(w->input.control_pulse);
    scene.update_after_vm(*w);
    ASSERT_EQ(text.calls.size(), 2u);
    EXPECT_EQ(text.calls[0].delta, -20);
    EXPECT_TRUE(text.calls[0].skip);
    EXPECT_EQ(text.calls[1].delta, 20);
    EXPECT_FALSE(text.calls[1].skip);

    // A pulse with Control held is consumed too; Control alone keeps skipping.
    w->input.state = 1u << 1;
    w->input.control_pulse = true;
    scene.update_after_vm(*w);
    scene.update_after_vm(*w);
    EXPECT_EQ(text.calls[2].delta, -20);
    EXPECT_EQ(text.calls[3].delta, -20);
    // The deltas alone can't show this, because held Control would make both frames skip anyway. A
    // pulse left set would skip one more frame after Control is released.
    EXPECT_FALSE(w->input.control_pulse);
}

TEST(TasmoScene, TextWaitsEndingAreResumedBeforeAnyMotionAdvances) {
    auto w = world_with_prim();
    w->motion_manager.move_motions.push(kPrim, 0, 0, 1000, 0, 1000, MotionType::Linear, false);
    {
        // The inner block releases the globals before the scene runs, since the update reads the
        // typing value from them.
        auto g = script::lock_globals();
        // Three globals come before the two volatile ones, so index 3 is the first volatile one.
        g->init(3, 2);
        g->set(3, Variant::from_int(42));  // first volatile global: the typing value
    }
    FakeText text;
    text.answer = {4, 9};
    TasmoScene scene(text.hook());
    set_frame_ms(*w, 10);
    scene.update_after_vm(*w);
    ASSERT_EQ(text.calls.size(), 1u);
    EXPECT_EQ(text.calls[0].typing, 42);
    EXPECT_EQ(text.calls[0].delta, 10);
    // The motion covers 1000 units in 1000 ms, so x would already be 10 if motions ran before the
    // text step.
    EXPECT_EQ(text.calls[0].prim_x_at_call, 0);
    EXPECT_EQ(text.calls[0].requests_at_call, 0u);
    EXPECT_EQ(w->motion_manager.prims.get(kPrim).x, 10);
    const std::vector<script::VmRequest> expected{script::VmRequest::text_resume(4), script::VmRequest::text_resume(9)};
    EXPECT_EQ(std::vector<script::VmRequest>(w->requests.begin(), w->requests.end()), expected);

    // A typing global that is not an Int reads as 0.
    script::lock_globals()->set(3, Variant::from_float(2.5f));
    scene.update_after_vm(*w);
    EXPECT_EQ(text.calls[1].typing, 0);
    // With no globals at all the lookup has nothing to find and must still give 0. This also
    // leaves the shared globals empty for later tests.
    script::lock_globals()->init(0, 0);
    scene.update_after_vm(*w);
    EXPECT_EQ(text.calls[2].typing, 0);
}

TEST(TasmoScene, ZeroLengthFrameAdvancesMotionsByZero) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    mm.move_motions.push(kPrim, 0, 0, 100, 0, 1000, MotionType::Linear, false);
    TasmoScene scene;
    set_frame_ms(*w, 250);
    scene.update_after_vm(*w);
    // Clearing the attributes lets the last check see that the 0 ms update sets the changed bit
    // again, even though x stays at 25.
    mm.prims.get_mut(kPrim).attr = 0;
    set_frame(*w, 0, 999);  // below one microsecond: 0 ms
    scene.update_after_vm(*w);
    EXPECT_EQ(mm.prims.get(kPrim).x, 25);
    EXPECT_EQ(mm.move_motions.records[0].elapsed, 250);
    EXPECT_NE(mm.prims.get(kPrim).attr & resources::kPrimAttrChanged, 0u);
}

TEST(TasmoScene, FramesLongerThanTheDeltaRangeSaturateInsteadOfWrapping) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    mm.move_motions.push(kPrim, 0, 0, 100, 0, 300000, MotionType::Linear, false);
    FakeText text;
    TasmoScene scene(text.hook());
    // 2^32 + 10 ms: truncated to 32 bits this would be a 10 ms frame.
    set_frame_ms(*w, (uint64_t{1} << 32) + 10);
    scene.update_after_vm(*w);
    // A wrapped 10 ms frame would leave x at 0 and the motion still running, as 100 * 10 / 300000
    // is far below 1.
    EXPECT_EQ(mm.prims.get(kPrim).x, 100);
    EXPECT_FALSE(mm.move_motions.test(kPrim));
    // The text step gets the full 64-bit length, while motions get the saturated one. The shift
    // binds tighter than the bitwise or, so this is 2^32 + 10.
    EXPECT_EQ(text.calls[0].delta, int64_t{1} << 32 | 10);
}

TEST(TasmoScene, HoldingControlFinishesBothDissolvesInTheFirstFrame) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    mm.dissolve.start_color_out(1000, 2, mm.overlay_prim, mm.overlay_color_id, 0, 0, 640, 480);
    mm.dissolve2.mode = 2;  // the load transition fading away
    mm.dissolve2.duration = 600;
    w->input.state = 1u << 1;
    // Zero has no sign, so a negated delta can't tell the dissolves to skip here; the skip state
    // has to reach them separately.
    set_frame(*w, 0, 0);  // even a frame of 0 ms
    TasmoScene scene;
    scene.update_after_vm(*w);
    // A finished color-out holds at full alpha as Static instead of returning to None, whereas the
    // load transition ends at mode 0 and alpha 0.
    EXPECT_EQ(mm.dissolve.type, resources::motion_manager::DissolveType::Static);
    EXPECT_EQ(mm.dissolve.alpha, 1.0f);
    EXPECT_EQ(mm.dissolve2.mode, 0);
    EXPECT_EQ(mm.dissolve2.alpha, 0.0f);
}

TEST(TasmoScene, ZeroLengthFrameLeavesTheDissolves) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    mm.dissolve.start_color_out(1000, 2, mm.overlay_prim, mm.overlay_color_id, 0, 0, 640, 480);
    mm.dissolve2.start_load_transition();
    TasmoScene scene;
    set_frame(*w, 0, 500);
    scene.update_after_vm(*w);
    EXPECT_EQ(mm.dissolve.elapsed, 0u);
    EXPECT_EQ(mm.dissolve2.elapsed, 0u);
    set_frame_ms(*w, 250);
    scene.update_after_vm(*w);
    EXPECT_EQ(mm.dissolve.elapsed, 250u);
    EXPECT_FLOAT_EQ(mm.dissolve.alpha, 0.25f);
    EXPECT_EQ(mm.dissolve2.elapsed, 250u);
}

TEST(TasmoScene, SpriteAnimationsAndSnowAdvanceByTheAbsoluteDeltaWhenSkipping) {
    auto w = world_with_prim();
    auto& mm = w->motion_manager;
    using namespace resources::motion_manager;
    ASSERT_TRUE(start_anim(mm.anims, kPrim, 20, 100, AnimMode::Loop).ok());
    ASSERT_TRUE(add_anim_step(mm.anims, kPrim, 21, 100).ok());

    // A running snow system over the logical screen (1280 x 960 at scale 2: 640 x 480).
    w->window_width = 1280;
    w->window_height = 960;
    w->scale_factor = 2.0;
    SnowParams p;
    p.flake_w = 8;
    p.flake_h = 8;
    p.period_min = 1000;
    p.period_max = 1000;
    p.flake_count = 1;
    p.speed_x = 100;
    SeededSnowRandom rng(1);
    mm.snow[0].configure(p, 640, 480, rng);
    // The flake's position is set by hand after configure, so the result doesn't depend on the
    // random placement.
    mm.snow[0].flakes[0].x = 10;
    mm.snow[0].flakes[0].y = 10;
    mm.snow[0].start();

    w->input.state = 1u << 1;
    set_frame_ms(*w, 150);
    TasmoScene scene;
    scene.update_after_vm(*w);
    // Control makes the delta -150, but its size is what counts: 100 ms use up sprite 20 and 50 ms
    // come off sprite 21, leaving 50. The flake moves 100 * 0.15 = 15 px, from 10 to 25.
    EXPECT_EQ(mm.prims.get(kPrim).sprt, 21);
    EXPECT_EQ(mm.anims[0].time_left_ms, 50);
    EXPECT_FLOAT_EQ(mm.snow[0].flakes[0].x, 25.0f);
    EXPECT_FLOAT_EQ(mm.snow[0].flakes[0].y, 10.0f);

    // Area width 0 is the logical screen: a flake past 640 + 4 leaves and is put back in the area.
    mm.snow[0].flakes[0].x = 640;
    w->input.state = 0;
    set_frame_ms(*w, 50);
    scene.update_after_vm(*w);
    // Without the respawn it would sit at 645. A new place is anywhere in [-4, 644) and then steps
    // back 13 ms (1.3 px) so that it enters moving; the scene's generator is not seeded here.
    EXPECT_LT(mm.snow[0].flakes[0].x, 644.0f - 1.0f);
    EXPECT_GE(mm.snow[0].flakes[0].x, -4.0f - 1.3f - 0.01f);
}

TEST(TasmoScene, LipSyncFollowsTheMusicChannels) {
    auto backend = std::make_shared<testing::RecordingAudioBackend>();
    World w(backend);
    auto& mm = w.motion_manager;
    mm.prims.add_child(0, kPrim);
    using namespace resources::motion_manager;
    // The set listens to channel 2 and shows each of its three pictures for 50 ms.
    set_lip(mm.lips, kPrim, 2, LipFrame{100, 50}, LipFrame{101, 50}, LipFrame{102, 50});
    lip_sync(mm.lips, mm.prims, kPrim, true);
    TasmoScene scene;
    set_frame_ms(w, 60);

    scene.update_after_vm(w);  // channel 2 silent: the mouth stays closed
    EXPECT_EQ(mm.lips[0].elapsed, 0u);
    EXPECT_FALSE(mm.lips[0].speaking);

    backend->playing = {2};
    scene.update_after_vm(w);
    EXPECT_TRUE(mm.lips[0].speaking);
    // The 60 ms frame uses up the 50 ms of picture 100 and carries 10 ms into picture 101.
    EXPECT_EQ(mm.prims.get(kPrim).graph_id, 101);
    EXPECT_EQ(mm.lips[0].elapsed, 10u);

    // Channel 2 is still playing here, so it is the skip that closes the mouth.
    w.input.control_pulse = true;  // skipping closes the mouth
    scene.update_after_vm(w);
    EXPECT_EQ(mm.prims.get(kPrim).graph_id, 100);
    EXPECT_EQ(mm.lips[0].frame, 0);
}

TEST(TasmoScene, PartsMotionsRunOutWithTheFrameTime) {
    auto w = world_with_prim();
    auto& parts = w->motion_manager.parts;
    parts.add_motion(3, 1, 100);
    TasmoScene scene;
    set_frame_ms(*w, 40);
    scene.update_after_vm(*w);
    scene.update_after_vm(*w);
    EXPECT_TRUE(parts.motion_running(3));
    EXPECT_EQ(parts.motions[0].elapsed, 80u);
    scene.update_after_vm(*w);  // 120 >= 100: finished (the unloaded set draws nothing)
    EXPECT_FALSE(parts.motion_running(3));
}

TEST(TasmoScene, StandInTextStepResumesEveryWaitingSlot) {
    auto w = world_with_prim();
    // A scene built without a hook uses its own text step, which works directly on these slots.
    // Only slot 2 has both a pending notice and a thread, so it yields the one request; slot 5
    // just loses its notice, and slot 6 keeps its thread.
    auto& slots = w->motion_manager.text_manager.slots;
    slots[2].notify_pending = true;
    slots[2].notify_thread = 7;
    slots[5].notify_pending = true;  // no thread to wake
    slots[6].notify_thread = 3;      // not waiting
    TasmoScene scene;
    set_frame_ms(*w, 16);
    scene.update_after_vm(*w);
    EXPECT_EQ(std::vector<script::VmRequest>(w->requests.begin(), w->requests.end()),
              std::vector<script::VmRequest>{script::VmRequest::text_resume(7)});
    EXPECT_FALSE(slots[2].notify_pending);
    EXPECT_FALSE(slots[2].notify_thread.has_value());
    EXPECT_FALSE(slots[5].notify_pending);
    EXPECT_EQ(slots[6].notify_thread, 3u);
}

TEST(TasmoScene, FrameTraceLineFollowsTheSwitch) {
    auto w = world_with_prim();
    TasmoScene scene;
    set_frame(*w, 0, 16'400'000);
    utils::ScopedLogCapture cap;
    scene.trace_frames = false;
    scene.update_after_vm(*w);
    EXPECT_EQ(cap->count_containing("TasmoScene::update_after_vm"), 0u);
    scene.trace_frames = true;
    scene.update_after_vm(*w);
    EXPECT_TRUE(cap->contains(utils::LogLevel::Info, "lumo::trace", "TasmoScene::update_after_vm frame_duration=17"));
}

TEST(MusicPlayingStates, AskTheBackendForEachChannel) {
    auto backend = std::make_shared<testing::RecordingAudioBackend>();
    World w(backend);
    // Channel 4097 lies outside the four reported channels and must not show up as channel 1.
    backend->playing = {2, 4096 + 1};
    EXPECT_EQ(music_playing_states(w.bgm_player), (std::array<bool, 4>{false, false, true, false}));
}

TEST(LogicalScreenSize, DividesByTheIntegerScale) {
    World w;
    w.window_width = 1600;
    w.window_height = 900;
    struct Case {
        double scale;
        uint32_t w, h;
    };
    // The scale is cut to an integer first, so 2.5 divides by 2. Scales that give no positive
    // integer (0.5, 0, -3, NaN) divide by 1, and 1e300 becomes a divisor so large that both sides
    // come out as 0.
    const Case cases[] = {{1.0, 1600, 900}, {2.5, 800, 450}, {4.0, 400, 225}, {0.5, 1600, 900},
                          {0.0, 1600, 900}, {-3.0, 1600, 900}, {std::nan(""), 1600, 900}, {1e300, 0, 0}};
    for (const Case& c : cases) {
        w.scale_factor = c.scale;
        EXPECT_EQ(logical_screen_size(w), std::make_pair(c.w, c.h)) << c.scale;
    }
}

}  // namespace
}  // namespace lumo::subsystem

/*
 * Checks how Dissolve and Dissolve2 turn elapsed milliseconds into an alpha value and which state
 * each fade ends in. It also covers advance_dissolves, which drives both from one signed delta:
 * negative finishes, zero leaves them alone, positive advances. Most state is set directly on the
 * structs, and the mask tests use a fixture that writes a small pack into a temporary game folder,
 * so that start_mask reads through a real Vfs.
 */
#include "engine/subsystem/resources/motion_manager/dissolve.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// The state expected after one frame; a list of these describes a fade frame by frame.
struct Step {
    float alpha;
    DissolveType type;
};

// Advances by `ms` per frame and checks alpha and type after each frame.
void expect_steps(Dissolve& d, uint32_t ms, const std::vector<Step>& steps) {
    // Ticking continues from the elapsed time already in d, so the first entry describes the frame
    // after the current state, not the state itself.
    for (size_t i = 0; i < steps.size(); ++i) {
        d.tick(ms, false);
        EXPECT_FLOAT_EQ(d.alpha, steps[i].alpha) << "frame " << i;
        EXPECT_EQ(d.type, steps[i].type) << "frame " << i;
    }
}

TEST(Dissolve, ColouredFadeOutEndsStaticAndStaysCovered) {
    Dissolve d;
    Prim overlay;
    uint32_t colour = 0;
    // The rectangle goes into the caller's prim and the colour id into the caller's variable,
    // which is why start_color_in can later take just a duration.
    d.start_color_out(1000, 7, overlay, colour, 10, 20, 300, 200);
    EXPECT_EQ(d.type, DissolveType::ColoredFadeOut);
    EXPECT_EQ(colour, 7u);
    EXPECT_EQ(d.start_counter, 1u);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
    EXPECT_EQ(overlay.x, 10);
    EXPECT_EQ(overlay.y, 20);
    EXPECT_EQ(overlay.w, 300);
    EXPECT_EQ(overlay.h, 200);

    // Each frame adds 250 of 1000 ms, or 0.25. The fourth reaches the duration and turns the fade
    // into Static, and two more frames show that Static holds.
    expect_steps(d, 250,
                 {{0.25f, DissolveType::ColoredFadeOut},
                  {0.5f, DissolveType::ColoredFadeOut},
                  {0.75f, DissolveType::ColoredFadeOut},
                  {1.0f, DissolveType::Static},
                  {1.0f, DissolveType::Static},
                  {1.0f, DissolveType::Static}});
    EXPECT_TRUE(d.running());  // a covered screen still counts for DissolveWait
    // Finishing at once does not uncover a screen that is already Static.
    d.tick(kDissolveFinishNow, false);
    EXPECT_EQ(d.type, DissolveType::Static);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);

    // The fade-in keeps the colour and counts as a new dissolve.
    d.start_color_in(400);
    EXPECT_EQ(colour, 7u);
    EXPECT_EQ(d.start_counter, 2u);
    // A fade-in runs from 1 down: after 100 of 400 ms alpha is 1 - 0.25 = 0.75. It ends in None,
    // so nothing is left running.
    expect_steps(d, 100,
                 {{0.75f, DissolveType::ColoredFadeIn},
                  {0.5f, DissolveType::ColoredFadeIn},
                  {0.25f, DissolveType::ColoredFadeIn},
                  {0.0f, DissolveType::None}});
    EXPECT_FALSE(d.running());
}

TEST(Dissolve, AlphaByTypeAndEnd) {
    struct Case {
        DissolveType type;
        float mid;  // alpha at 25 of 100 ms
        DissolveType end_type;
        float end_alpha;
    };
    // The two fade-outs rise alike but end differently: the coloured one stays covered as Static
    // with alpha 1, while the mask one drops to None with alpha 0.
    const Case cases[] = {
        {DissolveType::ColoredFadeIn, 0.75f, DissolveType::None, 0.0f},
        {DissolveType::ColoredFadeOut, 0.25f, DissolveType::Static, 1.0f},
        {DissolveType::MaskFadeIn, 0.75f, DissolveType::None, 0.0f},
        {DissolveType::MaskFadeInOut, 0.75f, DissolveType::None, 0.0f},
        {DissolveType::MaskFadeOut, 0.25f, DissolveType::None, 0.0f},
    };
    for (const Case& c : cases) {
        Dissolve d;
        // Type and duration are set directly, which lets the mask types run without loading a
        // mask.
        d.type = c.type;
        d.duration = 100;
        d.tick(25, false);
        EXPECT_FLOAT_EQ(d.alpha, c.mid) << dissolve_type_name(c.type);
        // 25 + 75 lands exactly on the duration of 100, which already counts as the end.
        d.tick(75, false);
        EXPECT_EQ(d.type, c.end_type) << dissolve_type_name(c.type);
        EXPECT_FLOAT_EQ(d.alpha, c.end_alpha) << dissolve_type_name(c.type);
    }
}

TEST(Dissolve, IdleTypesOnlyPinAlpha) {
    Dissolve d;
    d.alpha = 0.4f;
    // A value that would become 105 if an idle type counted time.
    d.elapsed = 5;
    d.tick(100, false);
    EXPECT_EQ(d.type, DissolveType::None);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
    EXPECT_EQ(d.elapsed, 5u);

    d.type = DissolveType::Static;
    d.tick(100, false);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);
    EXPECT_EQ(d.elapsed, 5u);

    // A restored byte outside the enum advances nothing.
    d.type = static_cast<DissolveType>(9);
    // Neither 0 nor 1, so pinning alpha as None or Static does would show.
    d.alpha = 0.3f;
    d.tick(100, false);
    EXPECT_FLOAT_EQ(d.alpha, 0.3f);
    EXPECT_EQ(d.elapsed, 5u);
}

TEST(Dissolve, ElapsedSaturatesAndZeroDurationCountsAsOne) {
    Dissolve d;
    d.type = DissolveType::MaskFadeOut;
    d.duration = 0;
    d.tick(0, false);  // 0 >= max(0, 1) is false: still running, progress 0
    EXPECT_EQ(d.type, DissolveType::MaskFadeOut);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
    // Duration 0 is treated as 1, so a single millisecond completes the fade.
    d.tick(1, false);
    EXPECT_EQ(d.type, DissolveType::None);

    Dissolve e;
    e.type = DissolveType::ColoredFadeOut;
    e.duration = 300000;
    // Plain 32-bit addition would wrap to 0xF0, or 240, which is below 300000 and would leave the
    // fade running. Clamping at the maximum ends it.
    e.elapsed = 0xFFFFFFF0u;
    e.tick(0x100, false);
    EXPECT_EQ(e.elapsed, 0xFFFFFFFFu);
    EXPECT_EQ(e.type, DissolveType::Static);
}

TEST(Dissolve, TraceLineWhenMotionSwitchIsOn) {
    ScopedLogCapture cap;
    Dissolve d;
    // The second argument switches the trace line on. The count of one below shows that the tick
    // with false logs nothing.
    d.tick(17, true);
    d.tick(18, false);
    EXPECT_TRUE(cap->contains(LogLevel::Info, "lumo::trace", "tick_dissolve: elapsed_ms=17"));
    EXPECT_EQ(cap->count_containing("tick_dissolve"), 1u);
}

TEST(Dissolve2, LoadTransitionFadesUpThenAway) {
    Dissolve2 d;
    EXPECT_EQ(d.duration, 1u);
    d.start_load_transition();
    EXPECT_EQ(d.color_id, 1u);
    EXPECT_EQ(d.mode, 3);
    EXPECT_TRUE(d.chain);
    // Half of the transition's 600 ms gives alpha 0.5.
    d.advance(300);
    EXPECT_FLOAT_EQ(d.alpha, 0.5f);
    d.advance(300);  // end of mode 3: chained into mode 2 from 0
    EXPECT_EQ(d.mode, 2);
    EXPECT_FALSE(d.chain);
    EXPECT_EQ(d.elapsed, 0u);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);
    // Mode 2 falls from 1, so 150 of 600 ms gives 1 - 0.25 = 0.75. The 450 ms that follow complete
    // the 600 and lead to mode 0.
    d.advance(150);
    EXPECT_FLOAT_EQ(d.alpha, 0.75f);
    d.advance(450);
    EXPECT_EQ(d.mode, 0);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
    d.advance(100);
    EXPECT_EQ(d.mode, 0);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
}

TEST(Dissolve2, ModesWithoutChainAndOddModes) {
    Dissolve2 d;
    // With chain left false, the end of mode 3 leads to mode 1, which stays covered, and not to
    // the fade in mode 2.
    d.mode = 3;
    d.duration = 100;
    d.advance(100);
    EXPECT_EQ(d.mode, 1);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);
    d.chain = true;
    d.advance(50);  // covered: alpha pinned, chain dropped
    EXPECT_EQ(d.mode, 1);
    EXPECT_FALSE(d.chain);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);

    // An unknown mode is reset to 0 with alpha 0, unlike Dissolve, which leaves alpha as it was
    // for an unknown type.
    d.mode = 42;
    d.chain = true;
    d.alpha = 0.5f;
    d.advance(10);
    EXPECT_EQ(d.mode, 0);
    EXPECT_FALSE(d.chain);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
}

TEST(Dissolve2, FinishNowEndsTheModeEvenWithZeroDuration) {
    Dissolve2 d;
    d.mode = 2;
    d.duration = 0;
    d.alpha = 1.0f;
    d.advance(kDissolveFinishNow);
    EXPECT_EQ(d.mode, 0);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);

    Dissolve2 e;
    e.start_load_transition();
    // One call ends one mode. Nothing carries over into mode 2, so a second call is needed to
    // reach mode 0.
    e.advance(kDissolveFinishNow);  // mode 3 ends and hands over to mode 2
    EXPECT_EQ(e.mode, 2);
    EXPECT_EQ(e.elapsed, 0u);
    e.advance(kDissolveFinishNow);
    EXPECT_EQ(e.mode, 0);
}

TEST(AdvanceDissolves, SkipFinishesBothPositiveAdvancesZeroLeaves) {
    Dissolve d;
    Dissolve2 d2;
    Prim overlay;
    uint32_t colour = 0;

    // Skipping: a mask fade-in ends None, a coloured fade-out ends Static, the load transition's
    // current mode ends.
    d.type = DissolveType::MaskFadeIn;
    d.duration = 5000;
    d2.mode = 2;
    d2.duration = 600;
    // The sign alone asks for the skip; -16 here and -1 below both finish a fade thousands of
    // milliseconds long.
    advance_dissolves(d, d2, -16);
    EXPECT_EQ(d.type, DissolveType::None);
    EXPECT_FLOAT_EQ(d.alpha, 0.0f);
    EXPECT_EQ(d2.mode, 0);

    d.start_color_out(5000, 1, overlay, colour, 0, 0, 640, 480);
    advance_dissolves(d, d2, -1);
    EXPECT_EQ(d.type, DissolveType::Static);
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);

    d.start_color_in(1000);
    d2.start_load_transition();
    // Both fades have just been started, so an elapsed value of 0 in each shows that a zero delta
    // adds nothing.
    advance_dissolves(d, d2, 0);
    EXPECT_EQ(d.elapsed, 0u);
    EXPECT_EQ(d2.elapsed, 0u);
    advance_dissolves(d, d2, 250);
    EXPECT_EQ(d.elapsed, 250u);
    EXPECT_FLOAT_EQ(d.alpha, 0.75f);
    EXPECT_EQ(d2.elapsed, 250u);
    // The low 32 bits of this value are all zero, so plain truncation would advance nothing. The
    // clamped value ends the fade-in and moves the load transition from mode 3 to mode 2. The
    // int64_t is needed because a shift by 40 does not fit an int.
    advance_dissolves(d, d2, int64_t{1} << 40);  // saturates: both end
    EXPECT_EQ(d.type, DissolveType::None);
    EXPECT_EQ(d2.mode, 2);
}

// Gives each test its own temporary game folder with one pack and a Vfs over it. Members are
// destroyed in reverse order, so the Vfs goes before the folder it reads from; keep game_ declared
// first.
class MaskDissolve : public ::testing::Test {
protected:
    void SetUp() override {
        auto g = tools::GameFolder::temporary();
        ASSERT_TRUE(g.ok());
        game_ = std::make_unique<tools::GameFolder>(g.release_value());
        tools::PackWriter pack;
        // Four different values, so a swapped or scaled pixel shows up when the plane is compared.
        pack.add("fade.msk", tools::write_nvsg(tools::NvsgImage::mask(2, 2, std::vector<uint8_t>{0, 85, 170, 255})));
        // A valid image of the wrong kind: it can be read, but start_mask must reject it.
        pack.add("colour.hzc", tools::write_nvsg(tools::NvsgImage::from_rgba(1, 1, std::vector<uint8_t>{1, 2, 3, 4})));
        // The pack's name without its extension becomes the first part of the paths used below, as
        // in "mask\\fade.msk".
        ASSERT_TRUE(game_->write_pack("mask.bin", pack).ok());
        auto v = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game_->root()));
        ASSERT_TRUE(v.ok()) << v.error().to_string();
        vfs_ = std::make_unique<Vfs>(v.release_value());
    }

    std::unique_ptr<tools::GameFolder> game_;
    std::unique_ptr<Vfs> vfs_;
};

TEST_F(MaskDissolve, LoadsTheMaskAndStartsTheFade) {
    Dissolve d;
    GraphBuff mask;
    // A start value other than 0 shows that loading adds one to the counter and does not set it.
    mask.generation = 41;
    ASSERT_TRUE(d.start_mask(200, "mask\\fade.msk", true, mask, *vfs_).ok());
    EXPECT_EQ(d.type, DissolveType::MaskFadeInOut);
    // Alpha is already 1 before the first tick, so the fade starts from a fully covered screen.
    EXPECT_FLOAT_EQ(d.alpha, 1.0f);
    EXPECT_EQ(d.duration, 200u);
    EXPECT_EQ(d.start_counter, 1u);
    EXPECT_EQ(mask.generation, 42u);
    EXPECT_EQ(mask.kind, GraphSourceKind::Mask);
    EXPECT_EQ(mask.width, 2);
    auto plane = mask.alpha_plane();
    ASSERT_TRUE(plane.has_value());
    EXPECT_EQ(plane->alpha, (std::vector<uint8_t>{0, 85, 170, 255}));

    d.tick(50, false);
    EXPECT_FLOAT_EQ(d.alpha, 0.75f);
    // Restarting partway through begins again from 0 ms and loads the mask anew, which raises the
    // generation to 43. The flag chooses between MaskFadeInOut and MaskFadeIn.
    ASSERT_TRUE(d.start_mask(100, "mask\\fade.msk", false, mask, *vfs_).ok());
    EXPECT_EQ(d.type, DissolveType::MaskFadeIn);
    EXPECT_EQ(d.elapsed, 0u);
    EXPECT_EQ(mask.generation, 43u);
}

TEST_F(MaskDissolve, FailedReadOrDecodeChangesNothing) {
    Dissolve d;
    Prim overlay;
    uint32_t colour = 0;
    d.start_color_out(1000, 3, overlay, colour, 0, 0, 10, 10);
    d.tick(100, false);
    GraphBuff mask;
    ASSERT_TRUE(d.start_mask(200, "mask\\fade.msk", false, mask, *vfs_).ok());
    // Going back to a coloured fade with 100 ms elapsed gives d a state that a successful
    // start_mask would overwrite, so a partial change would be noticed.
    d.start_color_out(1000, 3, overlay, colour, 0, 0, 10, 10);
    d.tick(100, false);
    const Dissolve before = d;
    const uint64_t gen = mask.generation;

    // The first path fails because there is no such file, the second because the image is not a
    // mask. In both cases the fade and the earlier mask must survive.
    for (const char* path : {"mask\\missing.msk", "mask\\colour.hzc"}) {
        auto r = d.start_mask(200, path, false, mask, *vfs_);
        EXPECT_FALSE(r.ok()) << path;
        EXPECT_EQ(d.type, before.type) << path;
        EXPECT_EQ(d.elapsed, before.elapsed) << path;
        EXPECT_EQ(d.start_counter, before.start_counter) << path;
        EXPECT_EQ(mask.generation, gen) << path;
        EXPECT_EQ(mask.path, "mask\\fade.msk") << path;
    }
    auto r = d.start_mask(200, "mask\\colour.hzc", false, mask, *vfs_);
    EXPECT_NE(r.error().to_string().find("Unexpected texture type"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace lumo::subsystem::resources::motion_manager

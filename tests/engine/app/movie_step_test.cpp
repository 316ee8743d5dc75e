// The movie in the host step: the frame loop advances the movie player once per step, also while an
// engine dialog halts the VM, and the engine-state facts report the player's real state.
#include "engine/app.h"

#include "engine/app/nodwell_host.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "tests/engine/app/app_test_support.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::app {
namespace {

using test::build_test_app;
using test::TestAppOptions;
using tools::ScriptBuilder;
namespace vp = subsystem::resources::videoplayer;

// A stream that hands out one 2x2 picture per call, its first byte counting up, and never ends.
class CountingStream final : public vp::VideoStream {
public:
    // Each picture is 2 × 2 RGBA, 16 bytes all equal to the count of calls so far, so one byte of
    // the shown image tells how many pictures were pulled. The count would wrap after 255; the
    // test needs four.
    Result<std::optional<vp::MovieFrame>> next_frame() override {
        ++n_;
        return std::optional<vp::MovieFrame>(vp::MovieFrame{std::vector<uint8_t>(16, n_), 2, 2});
    }
    Result<bool> is_finished() override { return false; }
    void close() override {}
    void set_paused(bool) override {}
    const std::string& host_path() const override { return path_; }

private:
    uint8_t n_ = 0;
    std::string path_ = "/movie.mp4";
};

std::vector<uint8_t> idle_script() {
    ScriptBuilder b;
    b.title("Movie").globals(0, 1).entry("main");
    b.add_import("ConfigEtc", 0);
    b.func("main");
    b.label("loop");
    b.syscall("ThreadNext", {});
    b.jmp("loop");
    return b.build();
}

// Gives 0 when the movie graph has no image. The stream counts from 1, so 0 cannot be mistaken for
// a picture.
uint8_t shown_tag(App& app) {
    auto w = app.world()->read();
    const auto& g = w->motion_manager.graphs[vp::MOVIE_GRAPH_ID];
    return g.image ? g.image->pixels[0] : 0;
}

TEST(MovieStep, TheHostStepAdvancesTheMovieEvenWhileADialogHaltsTheGame) {
    auto game = build_test_app(idle_script(), TestAppOptions{});
    LUMO_REQUIRE_APP(game);
    App& app = *game.app;
    // The second half of the test depends on this dialog to halt the game.
    ASSERT_TRUE(app.builtin_quit_dialog());
    app.host_step(16);
    {
        // The block ends the write access before shown_tag takes its own read access.
        auto w = app.world()->write();
        w->video_player.set_opener(vp::VideoStreamOpener{
            [](const vp::VideoStreamConfig&) -> Result<std::unique_ptr<vp::VideoStream>> {
                return std::unique_ptr<vp::VideoStream>(std::make_unique<CountingStream>());
            },
            {}});
        vp::VideoStreamConfig config;
        config.mode = vp::MovieMode::ModalWithAudio;
        // start pulls a picture itself, which is why a frame is ready and the tag is 1 before
        // another step has run.
        ASSERT_TRUE(w->video_player.start(std::move(config), w->motion_manager).ok());
        const auto facts = nodwell_host::world_facts(*w);
        EXPECT_TRUE(facts.movie_playing);
        EXPECT_TRUE(facts.movie_loaded);
        EXPECT_TRUE(facts.movie_modal);
        EXPECT_TRUE(facts.movie_frame_ready);
    }
    EXPECT_EQ(shown_tag(app), 1) << "the start shows the first picture";
    app.host_step(16);
    EXPECT_EQ(shown_tag(app), 2);

    subsystem::components::syscalls::request_exit_dialog();
    app.host_step(16);
    app.host_step(16);
    ASSERT_TRUE(app.engine_dialog_open());
    // The tag was 2 before the request, and the two steps since pulled pictures 3 and 4, one each.
    EXPECT_EQ(shown_tag(app), 4) << "the movie goes on under the dialog";

    {
        auto w = app.world()->write();
        w->video_player.stop(w->motion_manager);
        const auto facts = nodwell_host::world_facts(*w);
        // Stopping clears all four facts at once, without waiting for a step.
        EXPECT_FALSE(facts.movie_playing || facts.movie_loaded || facts.movie_modal || facts.movie_frame_ready);
    }
}

}  // namespace
}  // namespace lumo::app

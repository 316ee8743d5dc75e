/*
 * Drives a VideoPlayer with scripted in-memory streams and checks what reaches the motion manager,
 * the player's flags and the log. A test fills a Script, hands the player an opener built on it,
 * then calls start and update; each stream takes its pictures from the Script and reports closes
 * and pauses back to it. The start already runs one update, so a one-picture movie can end or loop
 * before start returns. The last two tests use openings that finish on another thread, so they
 * poll with updates until a deadline. The Script is declared ahead of the player because streams
 * and opener hold references to it.
 */
#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/videoplayer/threaded/opening_stream.h"
#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace lumo::subsystem::resources::videoplayer {
namespace {

// The log target the expected warnings are matched against, together with their level and text.
constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer";
using motion_manager::MotionManager;

// What the fake streams did, shared with the test.
struct Script {
    // An entry without a value is a step on which the stream has no new picture. The first open
    // moves this queue into its stream, so a test that starts a second movie fills it again.
    std::deque<std::optional<MovieFrame>> frames;  // handed out one per next_frame
    // Read by the streams at each is_finished call, so it holds for streams that are already open.
    // When false, a drained stream keeps the movie playing without new pictures.
    bool finish_when_empty = true;
    // Counts successful opens; an open refused through fail_open is not included.
    int opened = 0;
    int reopened = 0;
    // Summed over the first stream and the reopened ones, so a looping test can check that each
    // old stream was closed.
    int closed = 0;
    std::vector<bool> paused;  // every set_paused, in order, of every stream
    std::vector<std::string> reopen_paths;
    bool fail_open = false;
    bool fail_reopen = false;
    int frames_per_run = -1;  // for reopened streams: how many frames each run has (-1: copy of `frames`)
    // Copied into each reopened stream, so the runs of a loop show the same pictures, unlike
    // frames, which is used up by one open.
    std::deque<std::optional<MovieFrame>> template_frames;
};

// Plays its own queue of frames and writes what the player did to it into the shared Script. The
// queue is private to one stream while the counters are common, which is how a test sees the
// effect of several runs together.
class FakeStream final : public VideoStream {
public:
    FakeStream(Script& s, std::deque<std::optional<MovieFrame>> frames) : s_(s), frames_(std::move(frames)) {}
    Result<std::optional<MovieFrame>> next_frame() override {
        // A drained queue gives no picture, not an error; whether that means the end is decided by
        // is_finished.
        if (frames_.empty()) return std::optional<MovieFrame>();
        auto f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }
    // True only once the queue is drained, so the update that takes the last picture can also end
    // the run. A trailing empty entry delays this by one step: with a picture and an empty entry,
    // the first next_frame leaves one entry and the stream is still unfinished.
    Result<bool> is_finished() override { return s_.finish_when_empty && frames_.empty(); }
    void close() override { ++s_.closed; }
    void set_paused(bool paused) override { s_.paused.push_back(paused); }
    // The path a looping movie is reopened with; a fixed value, so tests can recognise it in
    // reopen_paths and loop_request.
    const std::string& host_path() const override { return path_; }

private:
    Script& s_;
    std::deque<std::optional<MovieFrame>> frames_;
    std::string path_ = "/cache/g/op.mp4";
};

// Fills the four bytes of each pixel with the tag, so pixels[0] tells which picture the graph
// holds. The width is widened before multiplying so that the size is computed in size_t.
MovieFrame frame(uint32_t w, uint32_t h, uint8_t tag) {
    MovieFrame f{std::vector<uint8_t>(size_t{w} * h * 4, tag), w, h};
    return f;
}

// Builds the two functions the player needs: the first opens a movie by its requested path, the
// second reopens a host file for the next run of a loop. Both capture the Script by reference.
VideoStreamOpener fake_opener(Script& s) {
    return VideoStreamOpener{
        [&s](const VideoStreamConfig&) -> Result<std::unique_ptr<VideoStream>> {
            if (s.fail_open) return Error("no such movie");
            ++s.opened;
            return std::unique_ptr<VideoStream>(std::make_unique<FakeStream>(s, std::move(s.frames)));
        },
        [&s](const std::string& host_path, const VideoStreamConfig&) -> Result<std::unique_ptr<VideoStream>> {
            // Noted ahead of the failure check, so a refused reopen is listed too.
            s.reopen_paths.push_back(host_path);
            if (s.fail_reopen) return Error("gone");
            ++s.reopened;
            return std::unique_ptr<VideoStream>(std::make_unique<FakeStream>(s, s.template_frames));
        }};
}

VideoStreamConfig request(bool looping, bool prims, MovieMode mode = MovieMode::ModalWithAudio) {
    VideoStreamConfig c;
    c.path = "movie/op.mp4";
    c.width = 70000;  // truncated to 16 bits on the sprite: 4464
    c.height = 480;
    c.mode = mode;
    c.looping = looping;
    c.uses_prims = prims;
    return c;
}

// Whether the movie's graph is in the motion manager's list of released graphs, which separates a
// movie that was stopped from one that merely played out.
bool released(const MotionManager& mm) {
    return std::find(mm.released_graphs.begin(), mm.released_graphs.end(), MOVIE_GRAPH_ID) != mm.released_graphs.end();
}

// No opener is set here: update and stop have to return without touching a stream or releasing the
// graph when no movie was started.
TEST(VideoPlayer, UpdateBeforeAnyStartChangesNothing) {
    MotionManager mm;
    VideoPlayer player;
    player.update(mm);
    player.stop(mm);
    EXPECT_FALSE(player.playing || player.frame_shown || player.modal || player.has_stream());
    EXPECT_FALSE(released(mm)) << "nothing was shown, nothing to release";
}

// Sprites can refer to the movie picture by its graph number or by the alias -2, and both must be
// marked as changed when a picture arrives. The attributes are cleared first, so a flag seen
// afterwards was set by the start.
TEST(VideoPlayer, StartShowsTheFirstFrameAtOnceAndMarksTheSpritesThatShowIt) {
    MotionManager mm;
    // Script sprites showing graph 4063 and the alias -2, and one showing another graph.
    for (auto [id, graph] : {std::pair<int16_t, int16_t>{10, 4063}, {11, -2}, {12, 5}}) {
        mm.prims.set_type(id, PrimTypeSprt);
        mm.prims.get_mut(id).graph_id = graph;
        mm.prims.get_mut(id).attr = 0;
    }
    Script s;
    s.frames = {frame(64, 48, 9), std::nullopt};
    // Keeps the movie running after its single picture, so the flags below are those of a playing
    // movie.
    s.finish_when_empty = false;
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(false, false), mm).ok());
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.modal);
    EXPECT_TRUE(player.frame_shown);
    const GraphBuff& g = mm.graphs[MOVIE_GRAPH_ID];
    ASSERT_TRUE(g.image.has_value());
    EXPECT_EQ(g.width, 64);
    EXPECT_EQ(g.height, 48);
    EXPECT_NE(mm.prims.get(10).attr & kPrimAttrChanged, 0u);
    EXPECT_NE(mm.prims.get(11).attr & kPrimAttrChanged, 0u);
    EXPECT_EQ(mm.prims.get(12).attr & kPrimAttrChanged, 0u);
    EXPECT_EQ(mm.prims.get(MOVIE_PRIM_GROUP).type, PrimTypeNone) << "no prims without layer mode";
}

// Playing out and being stopped differ. At its natural end the movie hides and unlinks its prims
// and closes the stream, but frame_shown and the last picture stay and the graph is not released.
// The release comes with the next start, which stops the ended movie first.
TEST(VideoPlayer, LayerModeBuildsTheMoviePrimsAndTheEndHidesAndUnlinksThem) {
    MotionManager mm;
    Script s;
    s.frames = {frame(4, 2, 1), frame(4, 2, 2)};
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(false, true, MovieMode::LayerNoAudio), mm).ok());
    EXPECT_FALSE(player.modal);
    const Prim& group = mm.prims.get(MOVIE_PRIM_GROUP);
    const Prim& sprite = mm.prims.get(MOVIE_PRIM_SPRITE);
    EXPECT_EQ(group.type, PrimTypeGroup);
    EXPECT_EQ(group.parent, kPrimRoot);
    EXPECT_EQ(group.z, 0x7FFF);
    EXPECT_TRUE(group.draw);
    EXPECT_EQ(sprite.type, PrimTypeSprt);
    EXPECT_EQ(sprite.parent, MOVIE_PRIM_GROUP);
    EXPECT_EQ(sprite.graph_id, MOVIE_GRAPH_ALIAS);
    EXPECT_EQ(sprite.w, static_cast<int16_t>(70000));
    EXPECT_EQ(sprite.h, 480);
    EXPECT_EQ(sprite.alpha, 255);
    EXPECT_EQ(sprite.z, 0x7FFF);
    EXPECT_TRUE(sprite.draw);

    player.update(mm);  // the second frame, and the stream is done
    EXPECT_FALSE(player.playing);
    EXPECT_TRUE(player.frame_shown);
    EXPECT_FALSE(player.has_stream());
    EXPECT_EQ(s.closed, 1);
    EXPECT_FALSE(mm.prims.get(MOVIE_PRIM_GROUP).draw);
    EXPECT_FALSE(mm.prims.get(MOVIE_PRIM_SPRITE).draw);
    EXPECT_EQ(mm.prims.get(MOVIE_PRIM_GROUP).parent, kNoPrim);
    EXPECT_TRUE(mm.prims.children(kPrimRoot).empty());
    ASSERT_TRUE(mm.graphs[MOVIE_GRAPH_ID].image.has_value()) << "the last picture stays";
    EXPECT_EQ(mm.graphs[MOVIE_GRAPH_ID].image->pixels[0], 2);
    EXPECT_FALSE(released(mm));

    player.update(mm);  // after the end: nothing
    EXPECT_TRUE(player.frame_shown);

    // A later start links the prims again.
    s.frames = {frame(4, 2, 3)};
    // The third picture would otherwise end the movie inside the start, and the group would be
    // unlinked again before its parent is checked.
    s.finish_when_empty = false;
    ASSERT_TRUE(player.start(request(false, true), mm).ok());
    EXPECT_TRUE(released(mm)) << "the start stopped the ended movie first";
    EXPECT_EQ(mm.prims.get(MOVIE_PRIM_GROUP).parent, kPrimRoot);
}

// The running movie is stopped before the new one is opened, so a refused open does not leave the
// old movie on screen. The opener's error comes back unchanged, and the loop request and the prim
// use of the old movie are cleared.
TEST(VideoPlayer, AFailedStartStopsTheRunningMovieFirst) {
    MotionManager mm;
    Script s;
    s.frames = {frame(2, 2, 1)};
    s.finish_when_empty = false;
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(true, true), mm).ok());
    s.fail_open = true;
    auto failed = player.start(request(false, true), mm);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "no such movie");
    EXPECT_FALSE(player.playing || player.frame_shown || player.has_stream() || player.loop_request);
    EXPECT_EQ(s.closed, 1);
    EXPECT_TRUE(released(mm));
    EXPECT_EQ(mm.prims.get(MOVIE_PRIM_GROUP).parent, kNoPrim);
    EXPECT_FALSE(player.uses_prims);
}

TEST(VideoPlayer, AFrameGraph4063RejectsEndsTheMovieWithAWarning) {
    utils::ScopedLogCapture logs;
    MotionManager mm;
    Script s;
    // A 1x1 picture needs 4 bytes and this one has 3. The start still succeeds: the opening
    // worked, and the bad picture ends the movie with a warning instead.
    s.frames = {MovieFrame{std::vector<uint8_t>(3), 1, 1}};
    s.finish_when_empty = false;
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(false, false), mm).ok());
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(logs->count_containing("Movie: decode failed, ending the movie: "), 1u);
}

// With one picture per run, each update shows it and reaches the end, so it reopens at once. The
// start accounts for one reopening and the three updates for three more; the four old streams are
// closed by then, and stop closes the fifth, which is the current one.
TEST(VideoPlayer, ALoopingMovieReopensItsHostFileAtEveryEnd) {
    MotionManager mm;
    Script s;
    s.frames = {frame(2, 2, 1)};
    s.template_frames = {frame(2, 2, 2)};
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(true, true), mm).ok());
    EXPECT_EQ(s.reopened, 1) << "the first run ended in the start's update";
    for (int i = 0; i < 3; ++i) player.update(mm);
    EXPECT_EQ(s.reopened, 4);
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(s.reopen_paths.front(), "/cache/g/op.mp4");
    EXPECT_EQ(s.closed, 4) << "each old stream is closed";
    EXPECT_EQ(mm.prims.get(MOVIE_PRIM_GROUP).parent, kPrimRoot) << "the prims stay";
    player.stop(mm);
    EXPECT_FALSE(player.playing || player.frame_shown);
    EXPECT_EQ(s.closed, 5);
}

// A failed reopen ends the movie as if it had played out: the last picture stays shown and the
// prims are hidden, while the loop request is dropped so that later updates do not try again.
TEST(VideoPlayer, ALoopThatCannotReopenEndsWithAWarning) {
    utils::ScopedLogCapture logs;
    MotionManager mm;
    Script s;
    s.frames = {frame(2, 2, 1)};
    s.fail_reopen = true;
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(true, true), mm).ok());
    EXPECT_FALSE(player.playing);
    EXPECT_TRUE(player.frame_shown);
    EXPECT_FALSE(player.loop_request);
    EXPECT_TRUE(logs->contains(utils::LogLevel::Warn, kTarget, "Movie: cannot loop movie/op.mp4: gone"));
    EXPECT_FALSE(mm.prims.get(MOVIE_PRIM_SPRITE).draw);
}

// Runs without a picture are counted, and the loop ends at kMaxEmptyLoops of them. The first run
// comes from the open and not from a reopen, hence one reopening fewer than the limit.
TEST(VideoPlayer, ALoopWhoseRunsShowNothingEndsInsteadOfReopeningEveryFrame) {
    utils::ScopedLogCapture logs;
    MotionManager mm;
    Script s;  // every stream is empty and finished at once
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    ASSERT_TRUE(player.start(request(true, false), mm).ok());
    for (int i = 0; i < 10; ++i) player.update(mm);
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(s.reopened, static_cast<int>(kMaxEmptyLoops) - 1);
    EXPECT_TRUE(logs->contains(utils::LogLevel::Warn, kTarget,
                               fmt::format("Movie: cannot loop movie/op.mp4: no picture in {} runs in a row",
                                           kMaxEmptyLoops)));
}

// The host's pause reaches the running stream, and a stream opened while paused (a looping movie's
// next run) starts paused.
TEST(VideoPlayer, TheHostsPauseReachesTheStreamAndANewRunStartsPaused) {
    MotionManager mm;
    Script s;
    // The trailing empty entry carries the first run past the start's update, so the pause calls
    // below reach the first stream and the reopening happens in the explicit update.
    s.frames = {frame(4, 2, 1), std::nullopt};
    s.template_frames = {frame(4, 2, 2), std::nullopt};
    VideoPlayer player;
    player.set_opener(fake_opener(s));
    player.set_paused(true);  // no stream yet: nothing to tell
    ASSERT_TRUE(player.start(request(true, false), mm).ok());
    EXPECT_EQ(s.paused, (std::vector<bool>{true})) << "the new stream starts paused";
    player.set_paused(false);
    player.set_paused(false);  // no change: not repeated
    player.set_paused(true);
    player.update(mm);  // the run ends; the looping movie opens its next run, paused
    EXPECT_EQ(s.reopened, 1);
    // Four entries: the first stream's start, the resume, the pause, and the second stream's
    // start. The repeated resume adds none.
    EXPECT_EQ(s.paused, (std::vector<bool>{true, false, true, true}));
}

// The player tries a legacy movie's candidate paths itself: a file that is missing fails at once, a
// file found opens off the host's step, and when that opening fails a later update goes on with the
// MP4 of the same name; a looping movie then loops that file.
TEST(VideoPlayer, AnOpeningThatFailsOffTheStepFallsBackToTheMp4OnALaterUpdate) {
    utils::ScopedLogCapture logs;
    MotionManager mm;
    Script s;
    // The MP4 stream then stays open after its one picture, so the empty reopen function is not
    // needed.
    s.finish_when_empty = false;
    std::vector<std::string> tried;
    // The opening fails only once the test has seen the player wait for it.
    std::atomic<bool> may_fail{false};
    // Declared after the path list and the flag that the opener's functions capture by reference,
    // so it is destroyed before them.
    VideoPlayer player;
    player.set_opener(VideoStreamOpener{
        [&](const VideoStreamConfig& c) -> Result<std::unique_ptr<VideoStream>> {
            tried.push_back(c.path);
            // Only the WMV path opens on another thread; any other path gets a ready stream, which
            // is what the fallback should end up with.
            if (c.path == "movie/op.wmv")
                return threaded::OpeningVideoStream::start("/game/movie/op.wmv", [&may_fail](std::stop_token stop) -> Result<std::unique_ptr<VideoStream>> {
                    // Also ends on a stop request, so the opening can be given up even when the
                    // test fails before it sets the flag.
                    while (!may_fail.load() && !stop.stop_requested())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return Error("WMV decode: first picture: J-type");
                });
            return std::unique_ptr<VideoStream>(std::make_unique<FakeStream>(s, std::deque<std::optional<MovieFrame>>{frame(2, 2, 5)}));
        },
        {}});
    auto config = request(true, false);
    // The backslash checks that the opener is given the path with forward slashes, while the
    // warning below still quotes the original spelling.
    config.path = "movie\\op.wmv";
    ASSERT_TRUE(player.start(std::move(config), mm).ok());
    EXPECT_EQ(tried, (std::vector<std::string>{"movie/op.wmv"})) << "the found file is being opened";
    EXPECT_TRUE(player.playing);
    EXPECT_FALSE(player.frame_shown);
    player.update(mm);
    EXPECT_EQ(tried.size(), 1u) << "an update while the file opens waits for it";
    may_fail = true;
    // The failure arrives at an unknown moment, so updates are repeated until a picture shows. The
    // deadline turns a missing fallback into a failed check instead of an endless loop.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !player.frame_shown && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        player.update(mm);
    }
    EXPECT_EQ(tried, (std::vector<std::string>{"movie/op.wmv", "movie/op.mp4"}));
    EXPECT_TRUE(player.playing && player.frame_shown);
    EXPECT_EQ(mm.graphs[MOVIE_GRAPH_ID].image->pixels[0], 5);
    EXPECT_EQ(logs->count_containing(
                  "Movie: start failed for movie/op.wmv (orig movie\\op.wmv): WMV decode: first picture: J-type"),
              1u);
    ASSERT_TRUE(player.loop_request);
    // The loop request has moved on from the WMV to the file that opened, so a later run does not
    // go through the failing candidate again.
    EXPECT_EQ(player.loop_request->path, "movie/op.mp4");
    EXPECT_EQ(player.loop_request->host_path, "/cache/g/op.mp4") << "the loop reopens the file that played";
    player.stop(mm);
}

// When no candidate opens the movie ends as one that played out (the script's wait for its end goes
// on), and a looping one does not loop.
TEST(VideoPlayer, WhenNoCandidateOpensTheMovieEnds) {
    utils::ScopedLogCapture logs;
    MotionManager mm;
    VideoPlayer player;
    int opened = 0;
    player.set_opener(VideoStreamOpener{
        [&](const VideoStreamConfig& c) -> Result<std::unique_ptr<VideoStream>> {
            ++opened;
            // The second candidate is missing and fails at once, while the first one fails later,
            // from its thread; both kinds of failure lead to the same ending.
            if (c.path == "op.mp4") return Error("vfs.open_stream(op.mp4): file not found: op.mp4");
            return threaded::OpeningVideoStream::start("/game/op.mpg", [](std::stop_token) -> Result<std::unique_ptr<VideoStream>> {
                return Error("cannot start a movie thread");
            });
        },
        {}});
    auto config = request(true, true);
    config.path = "op.mpg";
    // The start counts as successful although neither candidate will open; the outcome is picked
    // up by the updates below.
    ASSERT_TRUE(player.start(std::move(config), mm).ok());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         player.playing && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        player.update(mm);
    }
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(player.playing || player.loop_request || player.has_stream());
    // Set although no picture came, so the state matches that of a movie that played to its end.
    EXPECT_TRUE(player.frame_shown);
    EXPECT_FALSE(mm.prims.get(MOVIE_PRIM_SPRITE).draw);
    // The warning names the first candidate's path but carries the error of the last one tried.
    EXPECT_TRUE(logs->contains(utils::LogLevel::Warn, kTarget,
                               "Movie: cannot play op.mpg: vfs.open_stream(op.mp4): file not found: op.mp4"));
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer

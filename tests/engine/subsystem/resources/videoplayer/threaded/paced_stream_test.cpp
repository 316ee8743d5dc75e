#include "engine/subsystem/resources/videoplayer/threaded/paced_stream.h"

#include "engine/audio_player/wav.h"
#include "engine/utils/logger.h"
#include "tests/support/movie_clips.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;

// A stream over a channel the test feeds (dropping its end is the picture thread's end), a picture
// worker that only waits for its stop, and a clock the test moves.
struct Rig {
    PictureSender frames;
    std::shared_ptr<std::atomic<bool>> worker_stopped = std::make_shared<std::atomic<bool>>(false);
    MovieAudioSender audio_tx;
    std::shared_ptr<testing::MovieAudioRecorder> audio = std::make_shared<testing::MovieAudioRecorder>();
    MovieClock::time_point now = MovieClock::now();
    std::unique_ptr<PacedVideoStream> stream;

    explicit Rig(bool with_audio) {
        auto [tx, rx] = make_channel<MoviePicture>(8);
        frames = std::move(tx);
        MovieThreads threads;
        threads.pictures = std::move(rx);
        threads.picture_worker = MovieWorker::start([stopped = worker_stopped](std::stop_token stop) {
                                     while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                     stopped->store(true);
                                 }).release_value();
        threads.pending_audio = PendingMovieAudio{std::nullopt, now, nullptr};
        if (with_audio) {
            auto [atx, arx] = make_channel<MovieAudioMessage>(1);
            audio_tx = std::move(atx);
            threads.pending_audio.receiver = std::move(arx);
        }
        stream = std::make_unique<PacedVideoStream>(std::move(threads), with_audio ? audio : nullptr, "/movie.mp4",
                                                    [this] { return now; });
    }
    // A 2x1 picture whose first byte tells which one it is.
    void send(int64_t time_us, uint8_t tag) {
        ASSERT_EQ(frames.try_send(MoviePicture{{tag, 0, 0, 255, tag, 0, 0, 255}, time_us, 2, 1}), SendStatus::Sent);
    }
    // The tag of the picture handed out, or -1 for none.
    int next() {
        auto f = stream->next_frame();
        EXPECT_TRUE(f.ok());
        if (!f.ok() || !f->has_value()) return -1;
        EXPECT_EQ((*f)->width, 2u);
        EXPECT_EQ((*f)->height, 1u);
        return (**f).rgba[0];
    }
};

TEST(PacedStream, HandsOutTheNewestDueFrameAndDropsOlderOnes) {
    Rig rig(false);
    for (uint8_t i = 0; i < 4; ++i) rig.send(i * 40000, i);  // 0, 40, 80, 120 ms
    EXPECT_EQ(rig.next(), 0) << "the call that starts the clock shows the first frame";
    EXPECT_EQ(rig.next(), -1);
    rig.now += 100ms;
    EXPECT_EQ(rig.next(), 2) << "80 ms is the newest due frame; 40 ms is dropped";
    rig.now += 10ms;
    EXPECT_EQ(rig.next(), -1) << "120 ms is not due at 110 ms";
    rig.now += 10ms;
    EXPECT_EQ(rig.next(), 3);
}

TEST(PacedStream, FirstFrameIsDueAtOnceWhateverItsTime) {
    Rig rig(false);
    rig.send(40000, 7);
    EXPECT_EQ(rig.next(), 7);
}

TEST(PacedStream, AFrameWithTheTimeOfTheLastShownIsDropped) {
    Rig rig(false);
    rig.send(0, 1);
    EXPECT_EQ(rig.next(), 1);
    rig.send(0, 2);
    EXPECT_EQ(rig.next(), -1);
    rig.send(40000, 3);
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 3);
}

TEST(PacedStream, FirstFrameWaitsForTheAudioAndStartsItInTheSameCall) {
    Rig rig(true);
    rig.send(0, 1);
    EXPECT_EQ(rig.next(), -1) << "the audio is still decoding";
    EXPECT_TRUE(rig.audio->calls().empty());
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(44100, 2, std::vector<int16_t>(8)));
    ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
    EXPECT_EQ(rig.next(), 1);
    EXPECT_EQ(rig.audio->calls(), (std::vector<std::string>{"load 8192 bytes=60", "play 8192 vol=1 pan=0 loop=0 fade=0"}));
    EXPECT_TRUE(rig.stream->audio_playing());
    rig.stream->close();
    EXPECT_EQ(rig.audio->calls().back(), "unload 8192");
    EXPECT_EQ(rig.audio->calls()[2], "stop 8192 fade=0");
    EXPECT_TRUE(rig.worker_stopped->load()) << "close stopped the picture thread and waited for it";
}

TEST(PacedStream, WithoutAudioOrAfterAFailedPlayCloseLeavesSound8192Alone) {
    for (bool fail : {false, true}) {
        Rig rig(true);
        rig.audio->fail_play = fail;
        ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{fail ? std::make_shared<const std::vector<uint8_t>>(
                                                                      audio_player::pcm_to_wav(8000, 1, {}))
                                                                : nullptr}),
                  SendStatus::Sent);
        rig.send(0, 1);
        EXPECT_EQ(rig.next(), 1);
        rig.stream->close();
        for (const auto& call : rig.audio->calls()) {
            EXPECT_EQ(call.find("stop"), std::string::npos) << call;
            EXPECT_EQ(call.find("unload"), std::string::npos) << call;
        }
    }
}

TEST(PacedStream, AudioThatNeverComesIsGivenUpAfterThreeSeconds) {
    Rig rig(true);
    rig.send(0, 1);
    rig.now += 2900ms;
    EXPECT_EQ(rig.next(), -1);
    rig.now += 200ms;
    EXPECT_EQ(rig.next(), 1);
    EXPECT_TRUE(rig.audio->calls().empty());
}

TEST(PacedStream, FinishesOnlyAfterTheQueueAndTheChannelAreDrained) {
    Rig rig(false);
    rig.send(0, 1);
    rig.send(40000, 2);
    EXPECT_EQ(rig.next(), 1);
    rig.send(80000, 3);
    rig.frames = PictureSender();  // the picture thread has ended
    EXPECT_FALSE(*rig.stream->is_finished()) << "a frame is still queued";
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 2);
    EXPECT_FALSE(*rig.stream->is_finished()) << "the third frame is still to be shown";
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 3);
    EXPECT_FALSE(*rig.stream->is_finished()) << "the last frame is shown for its duration";
}

// The movie is over when its last picture has been on screen for its duration (the step between the
// last two pictures) and its sound has played to its end, whichever is later.
TEST(PacedStream, TheLastPictureStaysForItsDurationAndTheSoundPlaysOut) {
    struct Case {
        const char* what;
        std::vector<int64_t> times_ms;
        int sound_ms;  // 0: no sound
        int end_ms;    // on the picture clock
    };
    const Case cases[] = {
        {"pictures only", {0, 40, 80}, 0, 120},
        {"a longer last step", {0, 40, 240}, 0, 440},
        {"a sound longer than the pictures", {0, 40, 80}, 250, 250},
        {"a sound shorter than the pictures", {0, 40, 80}, 60, 120},
        {"one picture", {0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.sound_ms > 0);
        if (c.sound_ms > 0) {
            const auto wav = std::make_shared<const std::vector<uint8_t>>(
                audio_player::pcm_to_wav(8000, 2, std::vector<int16_t>(size_t(c.sound_ms) * 8 * 2)));
            ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
        }
        for (int64_t t : c.times_ms) rig.send(t * 1000, static_cast<uint8_t>(t));
        rig.frames = PictureSender();
        const auto start = rig.now;
        int shown = -1;
        for (int ms = 0; ms < c.end_ms; ++ms) {
            rig.now = start + std::chrono::milliseconds(ms);
            if (int tag = rig.next(); tag >= 0) shown = tag;
            ASSERT_FALSE(*rig.stream->is_finished()) << "at " << ms << " ms";
        }
        rig.now = start + std::chrono::milliseconds(c.end_ms);
        if (int tag = rig.next(); tag >= 0) shown = tag;
        EXPECT_EQ(shown, static_cast<int>(c.times_ms.back())) << "the last picture was handed out";
        EXPECT_TRUE(*rig.stream->is_finished()) << "at " << c.end_ms << " ms";
    }
}

// The host may pull the movie's sound late (a slow first step): the picture clock starts from what
// the host has pulled of the sound, so the picture shown and the sound heard stay within a frame.
TEST(PacedStream, ThePictureClockRunsFromTheSoundsFirstPull) {
    Rig rig(true);
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(8000, 2, std::vector<int16_t>(8000 * 2)));
    ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
    rig.audio->set_played(0ms);  // the backend can tell; nothing pulled yet
    auto feed = [&, next_time = int64_t{0}]() mutable {
        while (rig.frames.try_send(MoviePicture{{uint8_t(next_time / 40), 0, 0, 255, 0, 0, 0, 255}, next_time * 1000, 2,
                                                1}) == SendStatus::Sent)
            next_time += 40;
    };
    feed();
    EXPECT_EQ(rig.next(), 0) << "the first picture is shown with the sound's start";
    rig.now += 300ms;
    feed();
    EXPECT_EQ(rig.next(), -1) << "no sound heard yet, so no picture is due";
    // The host pulls 20 ms of sound, and then at a steady pace.
    int64_t heard_ms = 20;
    rig.audio->set_played(std::chrono::milliseconds(heard_ms));
    int last_shown = 0;
    for (int step = 0; step < 40; ++step) {
        feed();
        if (int tag = rig.next(); tag >= 0) last_shown = tag;
        EXPECT_LE(std::abs(last_shown * 40 - heard_ms), 40) << "picture " << last_shown << " with " << heard_ms
                                                             << " ms of sound heard";
        rig.now += 16ms;
        heard_ms += 16;
        rig.audio->set_played(std::chrono::milliseconds(heard_ms));
    }
    EXPECT_GT(last_shown, 10);
}

// A host that never pulls the sound still sees the movie: the clock stops waiting after a second.
TEST(PacedStream, AHostThatPullsNoSoundStillSeesTheMoviePlay) {
    Rig rig(true);
    auto wav = std::make_shared<const std::vector<uint8_t>>(audio_player::pcm_to_wav(8000, 2, std::vector<int16_t>(8000 * 2)));
    ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
    rig.audio->set_played(0ms);
    rig.send(0, 0);
    rig.send(40000, 1);
    EXPECT_EQ(rig.next(), 0);
    rig.now += 900ms;
    EXPECT_EQ(rig.next(), -1);
    rig.now += 100ms;
    EXPECT_EQ(rig.next(), -1) << "the clock starts now";
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 1);
}

TEST(PacedStream, ADecoderThatEndsBeforeAnyFrameFinishesTheStream) {
    Rig rig(false);
    rig.frames = PictureSender();
    EXPECT_EQ(rig.next(), -1);
    EXPECT_TRUE(*rig.stream->is_finished());
}

// The host's pause stops the picture clock with the sound: after a long pause the movie goes on
// from the picture it showed, instead of jumping ahead by the pause.
TEST(PacedStream, TheClockStandsStillWhileTheHostHasPausedTheGame) {
    Rig rig(false);
    for (uint8_t i = 0; i < 4; ++i) rig.send(i * 40000, i);  // 0, 40, 80, 120 ms
    EXPECT_EQ(rig.next(), 0);
    rig.now += 30ms;
    rig.stream->set_paused(true);
    rig.now += 10s;
    EXPECT_EQ(rig.next(), -1) << "nothing is due while paused";
    rig.stream->set_paused(false);
    rig.now += 10ms;
    EXPECT_EQ(rig.next(), 1) << "40 ms of movie time have passed, not ten seconds";
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 2);
}

// The wait for the movie's sound counts only the time the game ran.
TEST(PacedStream, APauseDoesNotCountTowardsTheWaitForTheSound) {
    Rig rig(true);
    rig.send(0, 1);
    rig.stream->set_paused(true);
    rig.now += 10s;
    rig.stream->set_paused(false);
    rig.now += 1s;
    EXPECT_EQ(rig.next(), -1) << "one second of the three has passed";
    rig.now += 2100ms;
    EXPECT_EQ(rig.next(), 1);
}

// A picture thread that runs out of memory ends the movie, not the process: the stream finishes once
// the pictures sent before are shown, and says once why the pictures ended.
TEST(PacedStream, APictureThreadThatFailedEndsTheMovieWithOneWarnLine) {
    utils::ScopedLogCapture logs;
    auto [tx, rx] = make_channel<MoviePicture>(8);
    MovieThreads threads;
    threads.pictures = std::move(rx);
    threads.picture_worker = MovieWorker::start([tx = std::move(tx)](std::stop_token) mutable {
                                 tx.try_send(MoviePicture{{1, 2, 3, 4}, 0, 1, 1});
                                 throw std::bad_alloc();
                             }).release_value();
    threads.picture_worker.join();
    PacedVideoStream stream(std::move(threads), nullptr, "/movie.mpg");
    auto first = stream.next_frame();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_TRUE(*stream.is_finished());
    EXPECT_TRUE(*stream.is_finished());
    EXPECT_EQ(logs->count_containing("Movie pictures of /movie.mpg ended: the picture thread failed: out of memory"), 1u);
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

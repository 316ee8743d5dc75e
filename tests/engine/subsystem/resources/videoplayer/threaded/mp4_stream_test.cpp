/*
 * Drives an Mp4VideoStream with no real decoder, sound backend or passing time, and checks which
 * picture each next_frame call hands out. Pictures and the sound enter through channels that Rig
 * holds the sending ends of, the finished flag stands for the decoder's end, and the recorder logs
 * sound calls as text. Time moves only when a test adds to rig.now, so each result depends just on
 * what was sent and on that clock. A test sends first, then moves the clock, then asks for a
 * picture.
 */
#include "engine/subsystem/resources/videoplayer/threaded/mp4_stream.h"

#include "tests/support/movie_clips.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;
using h264::Mp4FrameMessage;

// A stream over a channel the test feeds, a finished flag the test raises and a clock it moves.
struct Rig {
    h264::FrameSender frames;
    h264::SharedFlag finished = std::make_shared<std::atomic<bool>>(false);
    h264::SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
    MovieAudioSender audio_tx;
    std::shared_ptr<testing::MovieAudioRecorder> audio = std::make_shared<testing::MovieAudioRecorder>();
    MovieClock::time_point now = MovieClock::now();
    std::unique_ptr<Mp4VideoStream> stream;

    explicit Rig(bool with_audio) {
        auto [tx, rx] = make_channel<Mp4FrameMessage>(8);
        frames = std::move(tx);
        // The default-constructed thread runs nothing, so only the test raises finished. Both
        // flags are shared with the handle, which lets a test see the stop that close asks for.
        auto decoder = std::make_unique<h264::DecoderHandle>(std::move(rx), stop, finished, std::thread(), 2, 1);
        PendingMovieAudio pending{std::nullopt, now, nullptr};
        if (with_audio) {
            auto [atx, arx] = make_channel<MovieAudioMessage>(1);
            audio_tx = std::move(atx);
            pending.receiver = std::move(arx);
        }
        // The clock lambda holds this, so a Rig must stay where it was built. The stream is
        // declared last and so destroyed first, while now still exists.
        stream = std::make_unique<Mp4VideoStream>(std::move(decoder), std::move(pending),
                                                  with_audio ? audio : nullptr, "/movie.mp4", [this] { return now; });
    }
    // A 2x1 picture whose first byte tells which one it is.
    void send(int64_t time_us, uint8_t tag) {
        ASSERT_EQ(frames.try_send(Mp4FrameMessage{{tag, 0, 0, 255, tag, 0, 0, 255}, time_us, 2, 1}), SendStatus::Sent);
    }
    // The tag of the picture handed out, or -1 for none.
    int next() {
        auto f = stream->next_frame();
        EXPECT_TRUE(f.ok());
        // Tags are 0 to 255, so -1 can't be mistaken for a picture.
        if (!f.ok() || !f->has_value()) return -1;
        EXPECT_EQ((*f)->width, 2u);
        EXPECT_EQ((*f)->height, 1u);
        return (**f).rgba[0];
    }
};

TEST(Mp4Stream, HandsOutTheNewestDueFrameAndDropsOlderOnes) {
    Rig rig(false);
    for (uint8_t i = 0; i < 4; ++i) rig.send(i * 40000, i);  // 0, 40, 80, 120 ms
    EXPECT_EQ(rig.next(), 0) << "the call that starts the clock shows the first frame";
    EXPECT_EQ(rig.next(), -1);
    // At 100 ms the pictures of 40 and 80 ms are both due, and one call uses up both.
    rig.now += 100ms;
    EXPECT_EQ(rig.next(), 2) << "80 ms is the newest due frame; 40 ms is dropped";
    rig.now += 10ms;
    EXPECT_EQ(rig.next(), -1) << "120 ms is not due at 110 ms";
    rig.now += 10ms;
    EXPECT_EQ(rig.next(), 3);
}

TEST(Mp4Stream, FirstFrameIsDueAtOnceWhateverItsTime) {
    Rig rig(false);
    rig.send(40000, 7);
    EXPECT_EQ(rig.next(), 7);
}

TEST(Mp4Stream, AFrameWithTheTimeOfTheLastShownIsDropped) {
    Rig rig(false);
    rig.send(0, 1);
    EXPECT_EQ(rig.next(), 1);
    // Its time, 0, is no later than that of the picture shown, so it is skipped although it is
    // due.
    rig.send(0, 2);
    EXPECT_EQ(rig.next(), -1);
    rig.send(40000, 3);
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 3);
}

TEST(Mp4Stream, FirstFrameWaitsForTheAudioAndStartsItInTheSameCall) {
    Rig rig(true);
    rig.send(0, 1);
    EXPECT_EQ(rig.next(), -1) << "the audio is still decoding";
    EXPECT_TRUE(rig.audio->calls().empty());
    // Eight 16-bit samples are 16 bytes, and with the 44-byte WAV header they make the 60 bytes in
    // the load call below.
    auto wav = std::make_shared<const std::vector<uint8_t>>(pcm_to_wav(std::vector<int16_t>(8), 2, 44100));
    ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{wav}), SendStatus::Sent);
    EXPECT_EQ(rig.next(), 1);
    EXPECT_EQ(rig.audio->calls(), (std::vector<std::string>{"load 8192 bytes=60", "play 8192 vol=1 pan=0 loop=0 fade=0"}));
    EXPECT_TRUE(rig.stream->audio_playing());
    rig.stream->close();
    EXPECT_EQ(rig.audio->calls().back(), "unload 8192");
    // Calls 0 and 1 are the load and the play, so the stop comes before the unload.
    EXPECT_EQ(rig.audio->calls()[2], "stop 8192 fade=0");
    EXPECT_TRUE(rig.stop->load());
}

TEST(Mp4Stream, WithoutAudioOrAfterAFailedPlayCloseLeavesSound8192Alone) {
    for (bool fail : {false, true}) {
        Rig rig(true);
        rig.audio->fail_play = fail;
        // A null message means the movie has no sound. The failing case needs a real WAV, though
        // an empty one, so that a play is tried at all.
        ASSERT_EQ(rig.audio_tx.try_send(MovieAudioMessage{fail ? std::make_shared<const std::vector<uint8_t>>(
                                                                      pcm_to_wav({}, 1, 8000))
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

TEST(Mp4Stream, AudioThatNeverComesIsGivenUpAfterThreeSeconds) {
    Rig rig(true);
    rig.send(0, 1);
    // The wait counts from the time given to the pending audio, not from the first next call: 2.9
    // s is still within it, 3.1 s is past it.
    rig.now += 2900ms;
    EXPECT_EQ(rig.next(), -1);
    rig.now += 200ms;
    EXPECT_EQ(rig.next(), 1);
    EXPECT_TRUE(rig.audio->calls().empty());
}

TEST(Mp4Stream, FinishesOnlyAfterTheQueueAndTheChannelAreDrained) {
    Rig rig(false);
    rig.send(0, 1);
    rig.send(40000, 2);
    EXPECT_EQ(rig.next(), 1);
    rig.finished->store(true);
    EXPECT_FALSE(*rig.stream->is_finished()) << "a frame is still queued";
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 2);
    rig.send(80000, 3);  // sent after the flag (as if raced): still shown before the end
    EXPECT_FALSE(*rig.stream->is_finished());
    rig.now += 40ms;
    EXPECT_EQ(rig.next(), 3);
    EXPECT_TRUE(*rig.stream->is_finished());
}

TEST(Mp4Stream, ADecoderThatEndsBeforeAnyFrameFinishesTheStream) {
    Rig rig(false);
    // The sending end stays open in the rig, so the flag alone tells the stream that no picture
    // will come.
    rig.finished->store(true);
    EXPECT_EQ(rig.next(), -1);
    EXPECT_TRUE(*rig.stream->is_finished());
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

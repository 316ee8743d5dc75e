// A movie opened off the host's step: the opening runs on a movie worker, the stream shows nothing
// until it is done, reports a failed opening, and closing or dropping it during the opening waits
// for the worker.
#include "engine/subsystem/resources/videoplayer/threaded/opening_stream.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

using namespace std::chrono_literals;

// A gate the opening waits at until the test opens it (or the stream's stop comes).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // True when released, false when stopped first.
    bool wait(const std::stop_token& stop) {
        std::stop_callback wake(stop, [this] {
            const std::lock_guard inner(mutex);
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open || stop.stop_requested(); });
        return open;
    }
};

class OneFrameStream final : public VideoStream {
public:
    explicit OneFrameStream(std::atomic<int>& paused, std::atomic<int>& closed) : paused_(paused), closed_(closed) {}
    Result<std::optional<MovieFrame>> next_frame() override {
        if (given_) return std::optional<MovieFrame>();
        given_ = true;
        return std::optional<MovieFrame>(MovieFrame{std::vector<uint8_t>(4, 7), 1, 1});
    }
    Result<bool> is_finished() override { return given_; }
    void close() override { closed_.fetch_add(1); }
    void set_paused(bool paused) override { paused_.fetch_add(paused ? 1 : 0); }
    const std::string& host_path() const override { return path_; }

private:
    std::atomic<int>& paused_;
    std::atomic<int>& closed_;
    bool given_ = false;
    std::string path_ = "/inner";
};

// Steps like a host until the stream is ready or failed (a generous bound for a loaded machine).
Result<bool> step_until_settled(VideoStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto ready = stream.ready();
        if (!ready || *ready || std::chrono::steady_clock::now() > deadline) return ready;
        std::this_thread::sleep_for(2ms);
    }
}

TEST(OpeningStream, TheOpeningRunsOnAWorkerAndTheStreamShowsNothingUntilItIsDone) {
    utils::ScopedLogCapture logs;
    Gate gate;
    std::atomic<int> paused{0}, closed{0};
    std::thread::id opened_on;
    auto stream = OpeningVideoStream::start("/game/op.wmv", [&](std::stop_token stop) -> Result<std::unique_ptr<VideoStream>> {
        opened_on = std::this_thread::get_id();
        if (!gate.wait(stop)) return Error("stopped");
        return std::unique_ptr<VideoStream>(std::make_unique<OneFrameStream>(paused, closed));
    });
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    VideoStream& s = **stream;
    EXPECT_EQ(s.host_path(), "/game/op.wmv");
    for (int step = 0; step < 3; ++step) {
        EXPECT_EQ(s.ready().value(), false);
        auto frame = s.next_frame();
        ASSERT_TRUE(frame.ok());
        EXPECT_FALSE(frame->has_value()) << "nothing is shown while the movie opens";
        EXPECT_EQ(s.is_finished().value(), false);
    }
    s.set_paused(true);  // the host pauses while the movie opens: the opened stream starts paused
    gate.release();
    ASSERT_EQ(step_until_settled(s).value(), true);
    EXPECT_NE(opened_on, std::this_thread::get_id()) << "the opening ran off the host's thread";
    EXPECT_EQ(paused.load(), 1);
    auto frame = s.next_frame();
    ASSERT_TRUE(frame.ok() && frame->has_value());
    EXPECT_EQ(frame->value().rgba[0], 7);
    EXPECT_TRUE(s.is_finished().value());
    s.close();
    EXPECT_EQ(closed.load(), 1) << "closing closes the opened stream";
    EXPECT_EQ(logs->count_containing("Movie: /game/op.wmv is open"), 1u);
}

TEST(OpeningStream, AFailedOpeningIsReportedAndTheStreamIsFinished) {
    auto stream = OpeningVideoStream::start("/game/op.wmv", [](std::stop_token) -> Result<std::unique_ptr<VideoStream>> {
        return Error("WMV decode: first picture: J-type");
    });
    ASSERT_TRUE(stream.ok());
    auto ready = step_until_settled(**stream);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().to_string(), "WMV decode: first picture: J-type");
    EXPECT_FALSE((*stream)->ready().ok()) << "the failure stays";
    EXPECT_FALSE((*stream)->next_frame().ok());
    EXPECT_TRUE((*stream)->is_finished().value());
    (*stream)->close();
}

// Closing or dropping the stream while the opening runs stops it and waits for the worker: nothing
// of the opening runs after.
TEST(OpeningStream, CloseOrDropDuringTheOpeningJoinsTheWorker) {
    for (const bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "close" : "drop");
        std::atomic<bool> started{false}, ended{false};
        std::atomic<int> paused{0}, closed{0};
        {
            auto stream = OpeningVideoStream::start("/game/op.wmv", [&](std::stop_token stop) -> Result<std::unique_ptr<VideoStream>> {
                started = true;
                Gate never;
                never.wait(stop);
                std::this_thread::sleep_for(20ms);  // an opening that does not stop at once
                ended = true;
                return std::unique_ptr<VideoStream>(std::make_unique<OneFrameStream>(paused, closed));
            });
            ASSERT_TRUE(stream.ok());
            while (!started) std::this_thread::sleep_for(1ms);
            if (close_first) {
                (*stream)->close();
                EXPECT_TRUE(ended.load()) << "close waited for the opening";
            }
        }
        EXPECT_TRUE(ended.load()) << "the drop waited for the opening";
        EXPECT_EQ(closed.load(), close_first ? 1 : 0) << "a stream opened during close is closed";
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded

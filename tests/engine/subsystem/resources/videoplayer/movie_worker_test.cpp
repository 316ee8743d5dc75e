// The movie threads' building blocks: the channel whose sender waits for room (moving each message
// once), and the worker that owns a thread, stops and joins it, and catches what its body throws.
#include "engine/subsystem/resources/videoplayer/channel.h"
#include "engine/subsystem/resources/videoplayer/movie_worker.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>

namespace lumo::subsystem::resources::videoplayer {
namespace {

using namespace std::chrono_literals;

// A message that cannot be copied: the channel hands it over by moving it, once.
using Picture = std::unique_ptr<int>;

TEST(MovieChannel, AFullChannelMakesTheSenderWaitUntilRoomStopOrReceiverGone) {
    enum class Release { Receive, Stop, DropReceiver };
    struct Case {
        Release release;
        SendStatus status;
    };
    for (const Case& c : {Case{Release::Receive, SendStatus::Sent}, Case{Release::Stop, SendStatus::Stopped},
                          Case{Release::DropReceiver, SendStatus::Disconnected}}) {
        auto [tx, rx] = make_channel<Picture>(1);
        std::stop_source stop;
        ASSERT_EQ(tx.send(std::make_unique<int>(1), stop.get_token()), SendStatus::Sent);
        EXPECT_EQ(tx.try_send(std::make_unique<int>(9)), SendStatus::Full);
        std::atomic<bool> returned{false};
        auto waiting = std::async(std::launch::async, [&, &tx = tx] {
            const SendStatus s = tx.send(std::make_unique<int>(2), stop.get_token());
            returned = true;
            return s;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load()) << "the sender waits while the channel is full";
        Picture first;
        switch (c.release) {
            case Release::Receive: first = std::move(std::get<Picture>(rx.try_recv())); break;
            case Release::Stop: stop.request_stop(); break;
            case Release::DropReceiver: rx = Receiver<Picture>(); break;
        }
        EXPECT_EQ(waiting.get(), c.status);
        if (c.release == Release::Receive) {
            EXPECT_EQ(*first, 1);
            EXPECT_EQ(*std::get<Picture>(rx.try_recv()), 2) << "the waiting message went in";
        }
    }
}

TEST(MovieChannel, AReceiverSeesEmptyThenClosedOnceEverySenderIsGone) {
    auto [tx, rx] = make_channel<Picture>(2);
    EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Empty);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(5)), SendStatus::Sent);
    tx = Sender<Picture>();
    EXPECT_EQ(*std::get<Picture>(rx.try_recv()), 5) << "queued messages outlive the sender";
    EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Closed);
}

TEST(MovieWorker, RunsOnA2MiBStackAndIsStoppedAndJoinedWhenReleased) {
    std::atomic<size_t> stack{0};
    std::atomic<bool> ended{false};
    {
        auto worker = MovieWorker::start([&](std::stop_token stop) {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                stack = size;
                pthread_attr_destroy(&attr);
            }
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            ended = true;
        });
        ASSERT_TRUE(worker.ok()) << worker.error().to_string();
        EXPECT_TRUE(worker->joinable());
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ended.load());
    }  // released: stop requested, thread joined
    EXPECT_TRUE(ended.load());
    // Exact in a process of its own, as ctest runs each test: glibc may give a new thread the larger
    // cached stack of an ended one when other tests ran threads before in the same process.
    EXPECT_EQ(stack.load(), kMovieThreadStackSize);
}

// Whatever the body throws ends only that thread: what the body owned (here its channel end) is
// dropped, so the stream sees the channel close, and a fixed text says why.
TEST(MovieWorker, AnExceptionEndsTheThreadDropsWhatItOwnedAndLeavesAFixedText) {
    struct Case {
        void (*fail)();
        const char* failure;
    };
    for (const Case& c : {Case{[] { throw std::bad_alloc(); }, "out of memory"},
                          Case{[] { throw 42; }, "unexpected exception"}, Case{[] {}, nullptr}}) {
        auto [tx, rx] = make_channel<Picture>(2);
        auto worker = MovieWorker::start([fail = c.fail, tx = std::move(tx)](std::stop_token) mutable {
            tx.try_send(std::make_unique<int>(7));
            fail();
            tx.try_send(std::make_unique<int>(8));
        });
        ASSERT_TRUE(worker.ok());
        worker->join();
        EXPECT_EQ(*std::get<Picture>(rx.try_recv()), 7);
        if (c.failure) {
            ASSERT_NE(worker->failure(), nullptr);
            EXPECT_STREQ(worker->failure(), c.failure);
            EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Closed);
        } else {
            EXPECT_EQ(worker->failure(), nullptr);
            EXPECT_EQ(*std::get<Picture>(rx.try_recv()), 8);
        }
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer

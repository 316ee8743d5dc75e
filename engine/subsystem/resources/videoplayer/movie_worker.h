// The one kind of thread a movie runs: a worker that its owner stops and joins. Every picture and
// audio thread of every movie family is one: it gets a stop token, runs on a 2 MiB stack, and is
// joined when its owner releases it, so no movie thread outlives its stream (nor the engine). At its
// root a guard catches every exception: the thread ends (dropping what its body owns, such as its
// channel end, which ends the movie's pictures or sound) and keeps a fixed text of what happened for
// its owner, without allocating, so that even running out of memory ends only that movie.
#pragma once

#include "engine/utils/error.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>
#include <stop_token>
#include <utility>

namespace lumo::subsystem::resources::videoplayer {

inline constexpr size_t kMovieThreadStackSize = size_t{2} << 20;

class MovieWorker {
public:
    MovieWorker() = default;
    MovieWorker(MovieWorker&& other) noexcept;
    MovieWorker& operator=(MovieWorker&& other) noexcept;
    MovieWorker(const MovieWorker&) = delete;
    MovieWorker& operator=(const MovieWorker&) = delete;
    // Requests the stop and joins.
    ~MovieWorker();

    // Starts `body(std::stop_token)` on a new thread that owns it.
    template <typename Body>
    static Result<MovieWorker> start(Body body) {
        return launch(std::make_unique<Task<Body>>(std::move(body)));
    }

    void request_stop();
    // Waits for the thread to end; nothing happens for a worker already joined (or never started).
    void join();
    bool joinable() const { return control_ != nullptr && joinable_; }
    // Null, or the fixed text of the exception that ended the body ("out of memory", "unexpected
    // exception").
    const char* failure() const;

    // The root of every movie thread: runs `body` and turns an exception into a failure text.
    template <typename Body>
    static void guard(Body&& body, std::atomic<const char*>& failure) noexcept {
        try {
            body();
        } catch (const std::bad_alloc&) {
            failure.store("out of memory");
        } catch (...) {
            failure.store("unexpected exception");
        }
    }

private:
    struct Control {
        std::stop_source stop;
        std::atomic<const char*> failure{nullptr};
    };
    struct TaskBase {
        virtual ~TaskBase() = default;
        virtual void run(std::stop_token stop) = 0;
        std::shared_ptr<Control> control;
    };
    template <typename Body>
    struct Task final : TaskBase {
        explicit Task(Body b) : body(std::move(b)) {}
        void run(std::stop_token stop) override { body(std::move(stop)); }
        Body body;
    };

    static Result<MovieWorker> launch(std::unique_ptr<TaskBase> task);
    static void* entry(void* task) noexcept;

    std::shared_ptr<Control> control_;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace lumo::subsystem::resources::videoplayer

/*
 * Starts, stops and joins one POSIX thread per worker. Worker and thread share a control block
 * with the stop source and the failure text, while the task itself passes to the thread once
 * creation has succeeded. Releasing a worker requests the stop before it joins, since a body that
 * was never told to stop could keep the join waiting.
 */
#include "engine/subsystem/resources/videoplayer/movie_worker.h"

#include <cstring>

#include "engine/utils/errno_text.h"
#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer {

MovieWorker::MovieWorker(MovieWorker&& other) noexcept
    : control_(std::move(other.control_)), thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

MovieWorker& MovieWorker::operator=(MovieWorker&& other) noexcept {
    if (this != &other) {
        // The old thread must be ended before its handle is overwritten; afterwards nothing could
        // join it.
        request_stop();
        join();
        control_ = std::move(other.control_);
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

MovieWorker::~MovieWorker() {
    request_stop();
    join();
}

void MovieWorker::request_stop() {
    if (control_) control_->stop.request_stop();
}

void MovieWorker::join() {
    if (!joinable()) return;
    // Cleared before either branch, so the destructor or a second call cannot join or detach the
    // same handle again.
    joinable_ = false;
    // A thread cannot wait for itself; its own release lets it run to its end instead.
    if (pthread_equal(thread_, pthread_self())) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

const char* MovieWorker::failure() const { return control_ ? control_->failure.load() : nullptr; }

Result<MovieWorker> MovieWorker::launch(std::unique_ptr<TaskBase> task) {
    MovieWorker worker;
    worker.control_ = std::make_shared<Control>();
    task->control = worker.control_;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kMovieThreadStackSize);
        if (rc == 0) rc = pthread_create(&worker.thread_, &attr, &MovieWorker::entry, task.get());
        pthread_attr_destroy(&attr);
    }
    // On failure the task is still owned here and is freed on return, and the worker, not yet
    // joinable, skips its join.
    if (rc != 0) return Error::format("cannot start a movie thread: {}", utils::errno_text(rc));
    (void)task.release();  // the thread owns it now
    worker.joinable_ = true;
    return worker;
}

void* MovieWorker::entry(void* raw) noexcept {
    std::unique_ptr<TaskBase> task(static_cast<TaskBase*>(raw));
    // A second owner keeps the failure slot alive past the task's destruction, even if the worker
    // is already gone.
    const std::shared_ptr<Control> control = task->control;
    guard([&] { task->run(control->stop.get_token()); }, control->failure);
    // What the body owns (channel ends, decoders, buffers) goes now, before the owner's join returns.
    task.reset();
    return nullptr;
}

}  // namespace lumo::subsystem::resources::videoplayer

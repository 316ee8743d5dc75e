/*
 * Runs an opening callback on a worker thread and forwards stream calls to the stream it yields.
 * The worker leaves its result in a mutex-guarded slot. `adopt`, which every call but `set_paused`
 * goes through, moves that result into `stream_` or `failed_` and later answers from there without
 * locking.
 */
#include "engine/subsystem/resources/videoplayer/threaded/opening_stream.h"

#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {
constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";
}  // namespace

Result<std::unique_ptr<VideoStream>> OpeningVideoStream::start(std::string host_path, Open open) {
    std::unique_ptr<OpeningVideoStream> stream(new OpeningVideoStream(std::move(host_path)));
    // The worker writes through this raw pointer, so the slot must outlive it; the destructor
    // joins before any member is destroyed.
    Slot* slot = stream->slot_.get();
    stream->worker_ = TRY(MovieWorker::start([slot, open = std::move(open), path = stream->host_path_](
                                                 std::stop_token stop) {
        if (stop.stop_requested()) return;
        auto opened = open(stop);
        if (opened) LOG_INFO(kTarget, "Movie: {} is open", path);
        // Locked only once `open` has returned, so `adopt` never waits for an opening in progress.
        const std::lock_guard lock(slot->mutex);
        slot->result.emplace(std::move(opened));
    }));
    return std::unique_ptr<VideoStream>(std::move(stream));
}

OpeningVideoStream::~OpeningVideoStream() {
    worker_.request_stop();
    worker_.join();
}

Result<bool> OpeningVideoStream::adopt() {
    if (stream_) return true;
    if (failed_) return *failed_;
    std::optional<Result<std::unique_ptr<VideoStream>>> result;
    {
        const std::lock_guard lock(slot_->mutex);
        result = std::move(slot_->result);
        // A moved-from optional still holds a value: without the reset, `adopt` after `close`,
        // when `stream_` is null again, would take the emptied result for a new one.
        slot_->result.reset();
    }
    if (!result) {
        // A worker that ended without a result failed at its root (out of memory).
        const char* why = worker_.failure();
        if (!why) return false;
        failed_ = Error::format("the opening thread failed: {}", why);
        return *failed_;
    }
    worker_.join();
    if (!*result) {
        failed_ = result->release_error();
        return *failed_;
    }
    stream_ = result->release_value();
    // A pause set during the opening was only recorded in `paused_`; it reaches the stream here.
    if (paused_) stream_->set_paused(true);
    return stream_->ready();
}

Result<bool> OpeningVideoStream::ready() { return adopt(); }

Result<std::optional<MovieFrame>> OpeningVideoStream::next_frame() {
    if (!TRY(adopt())) return std::optional<MovieFrame>();
    return stream_->next_frame();
}

// A failed opening has nothing to show: it is over.
Result<bool> OpeningVideoStream::is_finished() {
    auto opened = adopt();
    if (!opened) return true;
    if (!*opened) return false;
    return stream_->is_finished();
}

void OpeningVideoStream::close() {
    worker_.request_stop();
    worker_.join();
    (void)adopt();
    // The `adopt` after the join picks up a stream that finished opening unnoticed, so it too gets
    // closed.
    if (auto stream = std::move(stream_)) stream->close();
}

void OpeningVideoStream::set_paused(bool paused) {
    paused_ = paused;
    if (stream_) stream_->set_paused(paused);
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded

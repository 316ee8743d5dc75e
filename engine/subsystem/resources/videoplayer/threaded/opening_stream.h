// A movie being opened off the host's step. Opening a movie costs hundreds of milliseconds (copying a
// packed movie into the cache, probing the file, opening the decoder, decoding the first key picture
// to know it can be shown), so it runs on a movie worker: the host's step only posts the request and,
// on a later step, picks up the opened stream. Until then the stream shows nothing and is not
// finished; a failed opening is reported by `ready` so that the player can try the next file.
#pragma once

#include "engine/subsystem/resources/videoplayer/movie_worker.h"
#include "engine/subsystem/resources/videoplayer/video_stream.h"

#include <functional>
#include <mutex>

namespace lumo::subsystem::resources::videoplayer::threaded {

class OpeningVideoStream final : public VideoStream {
public:
    // The opening, run on the worker; its stop token is set when the stream is closed or dropped.
    using Open = std::function<Result<std::unique_ptr<VideoStream>>(std::stop_token)>;

    // Starts the worker. `host_path` is the device file being opened. Fails only when no thread can be
    // started.
    static Result<std::unique_ptr<VideoStream>> start(std::string host_path, Open open);
    // Joins the worker (an opening in progress is waited for), then drops the opened stream.
    ~OpeningVideoStream() override;

    Result<bool> ready() override;
    Result<std::optional<MovieFrame>> next_frame() override;
    Result<bool> is_finished() override;
    void close() override;
    void set_paused(bool paused) override;
    const std::string& host_path() const override { return host_path_; }

private:
    struct Slot {
        std::mutex mutex;
        std::optional<Result<std::unique_ptr<VideoStream>>> result;
    };
    explicit OpeningVideoStream(std::string host_path) : host_path_(std::move(host_path)) {}
    // Takes the worker's result once it is there: true once the opened stream is held.
    Result<bool> adopt();

    std::string host_path_;
    std::unique_ptr<Slot> slot_ = std::make_unique<Slot>();
    MovieWorker worker_;
    std::unique_ptr<VideoStream> stream_;
    std::optional<Error> failed_;
    bool paused_ = false;
};

}  // namespace lumo::subsystem::resources::videoplayer::threaded

/*
 * Runs one movie as a small state machine driven by the host step. Starting walks the candidate
 * paths until the opener returns a stream; updates then poll that stream for readiness, a due
 * picture and its end. A failed opening leads to the next candidate or to the end of the movie,
 * and an end leads to another run when a loop request is set. Pictures go into the movie graph,
 * which keeps the last one after a natural end until stop() releases it.
 */
#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/ascii.h"
#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer";

void build_movie_prims(PrimManager& prims, int32_t width, int32_t height) {
    prims.set_type(MOVIE_PRIM_GROUP, PrimTypeGroup);
    {
        PrimMut group = prims.borrow_mut(MOVIE_PRIM_GROUP);
        group->x = 0;
        group->y = 0;
        group->z = MOVIE_PRIM_Z;
        group->draw = true;
    }
    prims.set_type(MOVIE_PRIM_SPRITE, PrimTypeSprt);
    {
        PrimMut sprite = prims.borrow_mut(MOVIE_PRIM_SPRITE);
        sprite->graph_id = MOVIE_GRAPH_ALIAS;
        sprite->u = 0;
        sprite->v = 0;
        sprite->x = 0;
        sprite->y = 0;
        // The prim's size is narrowed to 16 bits, so a target size must stay within 32767 to
        // arrive unchanged.
        sprite->w = static_cast<int16_t>(width);
        sprite->h = static_cast<int16_t>(height);
        sprite->alpha = 255;
        sprite->blend = false;
        sprite->z = MOVIE_PRIM_Z;
        sprite->draw = true;
    }
    // The sprite joins its group before the group joins the root, so the pair enters the tree
    // complete.
    prims.add_child(MOVIE_PRIM_GROUP, MOVIE_PRIM_SPRITE);
    prims.add_child(kPrimRoot, MOVIE_PRIM_GROUP);
}

}  // namespace

VideoPlayer::VideoPlayer()
    : opener_{[](const VideoStreamConfig& c) { return VideoStream::open(c); },
              [](const std::string& host_path, const VideoStreamConfig& c) { return VideoStream::open_host(host_path, c); }} {}

VideoPlayer::~VideoPlayer() = default;

void reset_movie_prims(motion_manager::MotionManager& scene) {
    scene.prims.borrow_mut(MOVIE_PRIM_SPRITE)->draw = false;
    scene.prims.borrow_mut(MOVIE_PRIM_GROUP)->draw = false;
    scene.prims.unlink(MOVIE_PRIM_SPRITE);
    scene.prims.unlink(MOVIE_PRIM_GROUP);
}

// "op/Intro.WMV" gives "op/Intro.WMV" and then "op/Intro.mp4": the lowered copy serves the
// comparison alone and the results keep the script's case.
std::vector<std::string> movie_candidate_paths(std::string_view path) {
    static constexpr std::array<std::string_view, 9> kLegacy = {"wmv", "asf", "mpg", "mpeg", "m2v",
                                                                "ts",  "ps",  "vob", "dat"};
    const std::string lower = utils::ascii_lower(path);
    for (std::string_view ext : kLegacy) {
        // The dot is part of the comparison, so a name such as "hits" does not count as ending in
        // "ts". It also guarantees that the rfind below finds a dot.
        if (std::string_view(lower).ends_with("." + std::string(ext))) {
            const size_t dot = path.rfind('.');
            return {std::string(path), std::string(path.substr(0, dot)) + ".mp4"};
        }
    }
    return {std::string(path)};
}

std::string normalize_candidate(std::string_view path) {
    std::string out(path);
    // Slashes are turned before the prefix test, so ".\op\a.wmv" becomes "./op/a.wmv" and then
    // "op/a.wmv".
    for (char& ch : out)
        if (ch == '\\') ch = '/';
    if (out.starts_with("./")) out.erase(0, 2);
    return out;
}

Result<std::unique_ptr<VideoStream>> VideoPlayer::open_next_candidate() {
    std::optional<Error> last;
    while (next_candidate_ < candidates_.size()) {
        // The cursor moves on before the attempt, so no candidate is tried twice and a later call
        // from opening_failed() continues behind the one that failed.
        request_.path = candidates_[next_candidate_++];
        auto opened = opener_.open(request_);
        if (opened) return opened;
        LOG_DEBUG(kTarget, "Movie: start failed for {} (orig {}): {}", request_.path, requested_path_,
                  opened.error().to_string());
        last = opened.release_error();
    }
    if (last) return std::move(*last);
    // Reached when an earlier call has already used up the list.
    return Error("Movie: no candidate path");
}

VoidResult VideoPlayer::start(VideoStreamConfig config, motion_manager::MotionManager& scene) {
    // Must come first: stop() clears the request, the candidates and the loop request that are
    // filled in below.
    stop(scene);
    requested_path_ = config.path;
    candidates_.clear();
    for (const std::string& candidate : movie_candidate_paths(config.path))
        candidates_.push_back(normalize_candidate(candidate));
    next_candidate_ = 0;
    request_ = std::move(config);
    auto opened = open_next_candidate();
    if (!opened) {
        // Dropping the request lets go of the shared audio backend and the borrowed file system
        // pointer.
        request_ = VideoStreamConfig();
        return opened.release_error();
    }
    // While this is set, a failed opening moves on to the next candidate; once cleared, it counts
    // as a failed loop run.
    starting_ = true;
    playing = true;
    modal = request_.mode == MovieMode::ModalWithAudio;
    uses_prims = request_.uses_prims;
    if (request_.looping) {
        loop_request = MovieLoopRequest{request_.path, (*opened)->host_path(), request_.audio, request_.width, request_.height,
                                        request_.mode};
    } else {
        loop_request.reset();
    }
    stream_ = opened.release_value();
    // The pause belongs to the player and outlasts single movies, so each new stream has to be
    // told of it.
    if (paused_) stream_->set_paused(true);
    stream_showed_frame_ = false;
    empty_loops_ = 0;
    if (uses_prims) build_movie_prims(scene.prims, request_.width, request_.height);
    // A stream that is ready at once can show its first picture in this same step. A failure found
    // here is handled inside update() and start() still returns success.
    update(scene);
    return {};
}

void VideoPlayer::stop(motion_manager::MotionManager& scene) {
    // Taken before the flags are cleared. `frame_shown` stays true after a movie has ended by
    // itself, so a later stop() still releases the graph.
    const bool had_movie = playing || frame_shown || stream_ != nullptr;
    playing = false;
    frame_shown = false;
    modal = false;
    loop_request.reset();
    starting_ = false;
    candidates_.clear();
    request_ = VideoStreamConfig();
    if (auto stream = std::move(stream_)) stream->close();
    if (uses_prims) {
        reset_movie_prims(scene);
        uses_prims = false;
    }
    if (had_movie) scene.release_graph(MOVIE_GRAPH_ID);
}

void VideoPlayer::update(motion_manager::MotionManager& scene) {
    if (!playing) return;
    if (!stream_) {
        playing = false;
        modal = false;
        return;
    }
    auto ready = stream_->ready();
    if (!ready) {
        opening_failed(scene, ready.error());
        return;
    }
    if (!*ready) return;
    // The stream has opened, so the remaining candidates are no longer wanted.
    starting_ = false;
    auto frame = stream_->next_frame();
    if (!frame) {
        LOG_WARN(kTarget, "Movie: decode failed, ending the movie: {}", frame.error().to_string());
        end_movie(scene);
        return;
    }
    if (frame->has_value()) {
        MovieFrame& f = **frame;
        // The pixel buffer is moved into the graph, so the picture's bytes are gone from `f`
        // afterwards.
        auto loaded = scene.graphs[MOVIE_GRAPH_ID].load_from_buff(std::move(f.rgba), f.width, f.height, f.width,
                                                                   f.height, 0.0f, 0, 0);
        if (!loaded) {
            LOG_WARN(kTarget, "Movie: decode failed, ending the movie: {}", loaded.error().to_string());
            end_movie(scene);
            return;
        }
        // Sprites can name the picture by the graph's own number or by the alias, so the users of
        // both are marked.
        scene.prims.mark_graph_users_changed(MOVIE_GRAPH_ID);
        scene.prims.mark_graph_users_changed(MOVIE_GRAPH_ALIAS);
        frame_shown = true;
        stream_showed_frame_ = true;
    }
    // Asked after the picture is loaded, so one that arrives together with the end is still taken.
    // An error here counts as finished.
    auto finished = stream_->is_finished();
    if (!finished || *finished) end_movie(scene);
}

void VideoPlayer::set_paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (stream_) stream_->set_paused(paused);
}

void VideoPlayer::opening_failed(motion_manager::MotionManager& scene, const Error& error) {
    // The failed stream is closed and destroyed before another is opened. `error` belongs to the
    // caller's result, not to the stream, so it can still be logged.
    if (auto failed = std::move(stream_)) failed->close();
    if (starting_) {
        LOG_DEBUG(kTarget, "Movie: start failed for {} (orig {}): {}", request_.path, requested_path_,
                  error.to_string());
        auto next = open_next_candidate();
        if (next) {
            stream_ = next.release_value();
            if (paused_) stream_->set_paused(true);
            // The loop request was filled from the candidate that just failed; unless it follows
            // the new one, the next run would reopen the wrong file.
            if (loop_request) {
                loop_request->path = request_.path;
                loop_request->host_path = stream_->host_path();
            }
            return;
        }
        LOG_WARN(kTarget, "Movie: cannot play {}: {}", requested_path_, next.error().to_string());
    } else {
        LOG_WARN(kTarget, "Movie: cannot loop {}: {}", loop_request ? loop_request->path : request_.path,
                 error.to_string());
    }
    starting_ = false;
    // Cleared before end_movie(), which would otherwise try to reopen the movie.
    loop_request.reset();
    end_movie(scene);
}

void VideoPlayer::end_movie(motion_manager::MotionManager& scene) {
    if (loop_request) {
        // Three runs in a row without a picture count 1, 2, 3 and the third ends the movie; a
        // single run with a picture sets the count back to 0.
        empty_loops_ = stream_showed_frame_ ? 0 : empty_loops_ + 1;
        if (empty_loops_ >= kMaxEmptyLoops) {
            LOG_WARN(kTarget, "Movie: cannot loop {}: {}", loop_request->path,
                     fmt::format("no picture in {} runs in a row", empty_loops_));
        } else {
            // No file system is given, since the reopening goes straight to the host file. The
            // prims stay as they are, so `uses_prims` is not passed either.
            VideoStreamConfig config;
            config.path = loop_request->path;
            config.audio = loop_request->audio;
            config.width = loop_request->width;
            config.height = loop_request->height;
            config.mode = loop_request->mode;
            auto reopened = opener_.reopen(loop_request->host_path, config);
            if (reopened) {
                // The old stream is closed after the new one is in place. If reopening fails, it
                // is still in `stream_` and is closed at the end of this function.
                auto old = std::move(stream_);
                stream_ = reopened.release_value();
                if (paused_) stream_->set_paused(true);
                stream_showed_frame_ = false;
                if (old) old->close();
                return;
            }
            LOG_WARN(kTarget, "Movie: cannot loop {}: {}", loop_request->path, reopened.error().to_string());
        }
    }
    playing = false;
    modal = false;
    loop_request.reset();
    // Set even when no picture came, so that frame_shown also tells that the movie has ended.
    frame_shown = true;
    if (auto stream = std::move(stream_)) stream->close();
    if (uses_prims) reset_movie_prims(scene);
}

}  // namespace lumo::subsystem::resources::videoplayer

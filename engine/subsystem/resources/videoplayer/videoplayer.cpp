#include "engine/subsystem/resources/videoplayer/videoplayer.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"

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
        sprite->w = static_cast<int16_t>(width);
        sprite->h = static_cast<int16_t>(height);
        sprite->alpha = 255;
        sprite->blend = false;
        sprite->z = MOVIE_PRIM_Z;
        sprite->draw = true;
    }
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

VoidResult VideoPlayer::start(VideoStreamConfig config, motion_manager::MotionManager& scene) {
    stop(scene);
    auto opened = opener_.open(config);
    if (!opened) return opened.release_error();
    playing = true;
    modal = config.mode == MovieMode::ModalWithAudio;
    uses_prims = config.uses_prims;
    if (config.looping) {
        loop_request = MovieLoopRequest{config.path, (*opened)->host_path(), config.audio, config.width, config.height,
                                        config.mode};
    } else {
        loop_request.reset();
    }
    stream_ = opened.release_value();
    if (paused_) stream_->set_paused(true);
    stream_showed_frame_ = false;
    empty_loops_ = 0;
    if (uses_prims) build_movie_prims(scene.prims, config.width, config.height);
    update(scene);
    return {};
}

void VideoPlayer::stop(motion_manager::MotionManager& scene) {
    const bool had_movie = playing || frame_shown || stream_ != nullptr;
    playing = false;
    frame_shown = false;
    modal = false;
    loop_request.reset();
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
    auto frame = stream_->next_frame();
    if (!frame) {
        LOG_WARN(kTarget, "Movie: decode failed, ending the movie: {}", frame.error().to_string());
        end_movie(scene);
        return;
    }
    if (frame->has_value()) {
        MovieFrame& f = **frame;
        auto loaded = scene.graphs[MOVIE_GRAPH_ID].load_from_buff(std::move(f.rgba), f.width, f.height, f.width,
                                                                   f.height, 0.0f, 0, 0);
        if (!loaded) {
            LOG_WARN(kTarget, "Movie: decode failed, ending the movie: {}", loaded.error().to_string());
            end_movie(scene);
            return;
        }
        scene.prims.mark_graph_users_changed(MOVIE_GRAPH_ID);
        scene.prims.mark_graph_users_changed(MOVIE_GRAPH_ALIAS);
        frame_shown = true;
        stream_showed_frame_ = true;
    }
    auto finished = stream_->is_finished();
    if (!finished || *finished) end_movie(scene);
}

void VideoPlayer::set_paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (stream_) stream_->set_paused(paused);
}

void VideoPlayer::end_movie(motion_manager::MotionManager& scene) {
    if (loop_request) {
        empty_loops_ = stream_showed_frame_ ? 0 : empty_loops_ + 1;
        if (empty_loops_ >= kMaxEmptyLoops) {
            LOG_WARN(kTarget, "Movie: cannot loop {}: {}", loop_request->path,
                     fmt::format("no picture in {} runs in a row", empty_loops_));
        } else {
            VideoStreamConfig config;
            config.path = loop_request->path;
            config.audio = loop_request->audio;
            config.width = loop_request->width;
            config.height = loop_request->height;
            config.mode = loop_request->mode;
            auto reopened = opener_.reopen(loop_request->host_path, config);
            if (reopened) {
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
    frame_shown = true;
    if (auto stream = std::move(stream_)) stream->close();
    if (uses_prims) reset_movie_prims(scene);
}

}  // namespace lumo::subsystem::resources::videoplayer

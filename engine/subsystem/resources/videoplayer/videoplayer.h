// The movie player held by the World. It runs at most one movie: the movie syscalls start and stop
// it, the frame loop calls `update` once per host step, which copies the newest due picture into graph
// 4063 (marking the sprites that show it as changed), and loops or ends the movie when its stream is
// done. In layer mode it also shows the movie through a group prim 4095 under the root and a sprite
// prim 4094 with the renderer's movie alias graph -2. Every operation runs with the World write lock
// held.
#pragma once

#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/videoplayer/video_stream.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {
class MotionManager;
}

namespace lumo::subsystem::resources::videoplayer {

using resources::MOVIE_GRAPH_ID;
inline constexpr int16_t MOVIE_PRIM_GROUP = 4095;
inline constexpr int16_t MOVIE_PRIM_SPRITE = 4094;
inline constexpr int16_t MOVIE_GRAPH_ALIAS = -2;
inline constexpr int16_t MOVIE_PRIM_Z = 0x7FFF;

// What is needed to open a looping movie again.
struct MovieLoopRequest {
    std::string path;       // the game path
    std::string host_path;  // the device file the movie was opened from (reopened directly)
    std::shared_ptr<audio_player::AudioBackend> audio;
    int32_t width = 0;
    int32_t height = 0;
    MovieMode mode = MovieMode::LayerNoAudio;
};

// How the player opens movies: `open` a request (default `VideoStream::open`), `reopen` a looping
// movie from the device file it first played from (default `VideoStream::open_host`). The defaults
// return at once with a stream that opens on a movie worker (`VideoStream::ready`).
struct VideoStreamOpener {
    std::function<Result<std::unique_ptr<VideoStream>>(const VideoStreamConfig&)> open;
    std::function<Result<std::unique_ptr<VideoStream>>(const std::string& host_path, const VideoStreamConfig&)> reopen;
};

// A looping movie whose streams end this many times in a row without a picture is ended.
inline constexpr uint32_t kMaxEmptyLoops = 3;

// The paths tried for a script's movie path, in order: a legacy extension (wmv, asf, mpg, mpeg, m2v,
// ts, ps, vob, dat in any case) gives the path itself and then the path with ".mp4" in place of its
// extension; any other path is tried alone.
std::vector<std::string> movie_candidate_paths(std::string_view path);

// Backslashes become '/', and one leading "./" is removed.
std::string normalize_candidate(std::string_view path);

class VideoPlayer {
public:
    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    // Stops the current movie, then opens the new one: the config's path as the script gave it, tried as
    // each of its candidate paths (movie_candidate_paths, normalized) in turn. A candidate whose file
    // is missing fails at once and the next is tried; the first one found is opened off the host's
    // step, and when that opening fails (a file the engine cannot play) a later `update` goes on with
    // the next candidate, and the movie ends when none is left. On error (no candidate found) the
    // player stays stopped. The config's file system must outlive the movie's opening (the World's
    // does).
    VoidResult start(VideoStreamConfig config, motion_manager::MotionManager& scene);
    // Ends the current movie, if any: closes its stream, resets the movie prims, releases graph 4063.
    void stop(motion_manager::MotionManager& scene);
    // Advances the current movie by one host step; never fails.
    void update(motion_manager::MotionManager& scene);
    // The host paused or resumed the game: the movie's clock stops and goes on with it (movies started
    // while paused start paused).
    void set_paused(bool paused);

    bool playing = false;      // a movie runs
    bool frame_shown = false;  // graph 4063 holds a movie picture (or the movie has ended)
    bool modal = false;        // the running movie was started with its audio
    bool uses_prims = false;   // the movie is shown through prims 4095 and 4094
    std::optional<MovieLoopRequest> loop_request;

    bool has_stream() const { return stream_ != nullptr; }
    // Tests give their own opener (fake streams); the engine keeps the default.
    void set_opener(VideoStreamOpener opener) { opener_ = std::move(opener); }

private:
    void end_movie(motion_manager::MotionManager& scene);
    // Opens the next candidate path of the request whose file is found.
    Result<std::unique_ptr<VideoStream>> open_next_candidate();
    // The stream's opening failed: the next candidate, or the movie ends.
    void opening_failed(motion_manager::MotionManager& scene, const Error& error);

    std::unique_ptr<VideoStream> stream_;
    VideoStreamOpener opener_;
    bool stream_showed_frame_ = false;  // the current stream handed out a picture
    uint32_t empty_loops_ = 0;          // consecutive looping runs without a picture
    bool paused_ = false;
    // The request being started: its config (path set to the candidate tried), the path as the script
    // gave it, its candidate paths and the next one to try; `starting` until its first stream opened.
    VideoStreamConfig request_;
    std::string requested_path_;
    std::vector<std::string> candidates_;
    size_t next_candidate_ = 0;
    bool starting_ = false;
};

// Hides and unlinks prims 4094 and 4095.
void reset_movie_prims(motion_manager::MotionManager& scene);

}  // namespace lumo::subsystem::resources::videoplayer

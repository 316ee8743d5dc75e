// The movie player held by the World; only its flags for now, the player comes with the movie work.
#pragma once

namespace lumo::subsystem::resources::videoplayer {

struct VideoPlayer {
    bool playing = false;      // a movie runs
    bool frame_shown = false;  // a frame has been shown or the movie has ended
};

}  // namespace lumo::subsystem::resources::videoplayer

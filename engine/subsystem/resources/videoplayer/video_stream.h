// A movie request (`VideoStreamConfig`) and an opened movie as the player sees it (`VideoStream`): an
// owned object that hands out the newest due picture once per frame, tells when the movie is over and
// is closed when the player lets it go. The streams behind it and their decode threads live in
// threaded/.
#pragma once

#include "engine/audio_player/audio_player.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::subsystem::resources::videoplayer {

enum class MovieMode : uint8_t {
    ModalWithAudio = 0,  // the movie's audio plays through the audio engine; the movie is modal
    LayerNoAudio = 1,    // no audio
};

// "ModalWithAudio" / "LayerNoAudio".
std::string_view movie_mode_name(MovieMode mode);

struct VideoStreamConfig {
    std::string path;                                   // game-file path with '/' separators
    std::shared_ptr<audio_player::AudioBackend> audio;  // given only for ModalWithAudio
    const Vfs* vfs = nullptr;                           // borrowed for the call; null reads as empty
    int32_t width = 0;                                  // target size
    int32_t height = 0;
    MovieMode mode = MovieMode::LayerNoAudio;
    bool looping = false;     // reopen the movie whenever it ends
    bool uses_prims = false;  // show it through the movie prims 4095 and 4094
};

// One picture: RGBA rows top to bottom without padding.
struct MovieFrame {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

class VideoStream {
public:
    virtual ~VideoStream() = default;

    // Opens the movie of the request: finds a host file for it (a loose game file or a copy in the
    // movie cache) at once, then copies a packed movie, picks the decoder by its extension and starts
    // the decode threads on a movie worker (see `ready`). Fails at once when no file is found.
    static Result<std::unique_ptr<VideoStream>> open(const VideoStreamConfig& config);
    // Opens the movie from a device file found by an earlier `open` (a looping movie's next run);
    // the config's path and file system are not used.
    static Result<std::unique_ptr<VideoStream>> open_host(const std::string& host_path,
                                                          const VideoStreamConfig& config);

    // False while the movie is still being opened off the host's step (nothing to show yet); an error
    // when that opening failed (the stream then shows nothing and is finished).
    virtual Result<bool> ready() { return true; }
    // The newest picture that is due, or none. Never blocks.
    virtual Result<std::optional<MovieFrame>> next_frame() = 0;
    // True once every picture has been handed out and the decoder is done.
    virtual Result<bool> is_finished() = 0;
    // Stops the decode threads and waits for them (and stops the movie's sound, when it played); the
    // stream is gone after it.
    virtual void close() = 0;
    // While paused (the host paused the game, and with it the sound) the movie's clock stands still.
    virtual void set_paused(bool paused) = 0;
    // The host file the movie plays from (a looping movie reopens it).
    virtual const std::string& host_path() const = 0;
};

}  // namespace lumo::subsystem::resources::videoplayer

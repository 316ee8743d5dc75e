// Opening a movie: the request's game path becomes a device file (a loose game file, or a copy in the
// movie cache), the decoder family is picked by the file's extension, and the family's threads and
// stream are started: MP4 (H.264 with AAC), WMV (ASF with WMV2 and WMA) and MPEG (MPEG-1/2 with MPEG
// audio). Every family's pictures are paced by the same stream (paced_stream.h).
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"
#include "engine/subsystem/resources/videoplayer/video_stream.h"

#include <string>
#include <string_view>

namespace lumo::subsystem::resources::videoplayer::threaded {

enum class MovieFamily : uint8_t { Mp4, Wmv, Mpeg };

// By the extension of the file name (after its last '.', when that is not the first character), in
// ASCII lower case: wmv/asf WMV, mpg/mpeg/m2v/vob/dat/ts/ps MPEG, everything else MP4.
MovieFamily movie_family(std::string_view file_path);

// Where the movie's file is looked for and copied to.
struct MovieLocations {
    std::string game_root;   // the game folder (empty: no loose files)
    std::string cache_root;  // the movie cache's root folder
};
// The game root and the cache root of the running game.
MovieLocations current_movie_locations();

// Opens the movie of the request from its device file (see movie_family), starting its threads.
Result<std::unique_ptr<VideoStream>> open_host_movie(const std::string& host_path, const VideoStreamConfig& config,
                                                     h264::DecodeLayer& layer);

// The whole opening on the caller's thread: the device file, then open_host_movie.
Result<std::unique_ptr<VideoStream>> open_video_stream(const VideoStreamConfig& config, const MovieLocations& where,
                                                       h264::DecodeLayer& layer);

// The opening off the caller's thread: the device file is located at once (a missing movie fails
// here), the rest (a packed movie's copy, then open_host_movie) runs on a movie worker behind the
// returned stream (opening_stream.h). The config's file system is used only during the call.
Result<std::unique_ptr<VideoStream>> start_opening(const VideoStreamConfig& config, const MovieLocations& where,
                                                   h264::DecodeLayer& layer);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

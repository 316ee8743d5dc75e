// The audio thread of an MP4 movie: decodes the whole audio track with FFmpeg, builds one WAV file with
// the track's declared rate and channel count, and hands it (or "no audio") to the movie stream as the
// one message of the movie-audio channel.
#pragma once

#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "engine/utils/error.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace lumo::subsystem::resources::videoplayer::threaded {

// Upper bound of the decoded PCM bytes of one movie (about 25 minutes of 44.1 kHz stereo).
inline constexpr uint64_t kMoviePcmLimit = uint64_t{256} << 20;

// The movie's audio as a WAV file; none when the file has no decodable audio track. `cancelled`, when
// given, is asked between packets; once it answers true decoding stops with the error "cancelled".
Result<std::optional<std::vector<uint8_t>>> decode_mp4_audio(const std::string& path,
                                                             uint64_t pcm_limit = kMoviePcmLimit,
                                                             const std::function<bool()>& cancelled = {});

// The thread body: decode, log, send exactly one message, drop the sending end. When the stream lets
// go of its receiving end (the movie closed, or it stopped waiting for the audio) or the thread's stop
// is requested, the thread stops decoding and ends without a message or a log line.
void mp4_audio_thread(std::string path, MovieAudioSender sender, std::stop_token stop);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

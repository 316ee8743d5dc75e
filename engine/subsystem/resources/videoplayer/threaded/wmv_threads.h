// The threads of a WMV movie (an ASF file with WMV pictures and, usually, WMA sound). The picture
// thread decodes one picture at a time, converts it to RGBA at the movie's target size and sends it
// with its media object's time; the sound thread decodes the whole WMA track into one WAV file and
// hands it over on the movie-audio channel.
#pragma once

#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "na_wmv_player/api.h"

#include <string>

namespace lumo::subsystem::resources::videoplayer::threaded {

// The picture at tw x th RGBA (sizes of 0 count as 1) by nearest sample with the BT.601 limited-range
// integer conversion. False when the frame's planes are shorter than its size says.
bool yuv_frame_to_rgba(const wmv_decoder::YuvFrame& frame, uint32_t tw, uint32_t th, std::vector<uint8_t>& out);

// Thread body: ends at the end of the file, at the first error, when `stop` is raised or when the
// stream is gone; raises `finished` when it ends.
void wmv_video_thread(std::string path, h264::FrameSender frames, h264::SharedFlag stop, h264::SharedFlag finished,
                      uint32_t target_width, uint32_t target_height);

// Thread body: decodes the file's first WMA track whole and sends exactly one message.
void wmv_audio_thread(std::string path, MovieAudioSender sender);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

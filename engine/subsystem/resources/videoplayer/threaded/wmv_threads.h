// The threads of a WMV movie (an ASF file with WMV pictures and, usually, WMA sound). The picture
// thread decodes one picture at a time, converts it to RGBA at the movie's target size and sends it
// with its media object's time; the sound thread decodes the whole WMA track into one WAV file and
// hands it over on the movie-audio channel.
#pragma once

#include "engine/subsystem/resources/videoplayer/movie_picture.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_audio.h"
#include "na_wmv_player/api.h"

#include <optional>
#include <stop_token>
#include <string>

namespace lumo::subsystem::resources::videoplayer::threaded {

// The picture at tw x th RGBA (sizes of 0 count as 1) by nearest sample with the BT.601 limited-range
// integer conversion. False when the frame's planes are shorter than its size says.
bool yuv_frame_to_rgba(const wmv_decoder::YuvFrame& frame, uint32_t tw, uint32_t th, std::vector<uint8_t>& out);

// Puts the pictures of an ASF video stream, which the decoder hands out in decoding order, into
// display order. A reference picture (I, P or skipped) is held until the next one arrives or the
// stream ends; the B and BI pictures decoded in between pass straight through. The media objects'
// times of such a stream run in decoding order, so every picture shown takes the earliest time not
// yet given: the times shown are the objects' times in increasing order. A stream without B pictures
// keeps its order and times, each picture shown one decode later.
class WmvDisplayOrder {
public:
    // The next decoded picture; the picture now due for display, if any.
    std::optional<wmv_decoder::AsfVideoFrame> push(wmv_decoder::AsfVideoFrame decoded);
    // At the end of the stream: the reference picture still held, if any.
    std::optional<wmv_decoder::AsfVideoFrame> finish();

private:
    std::optional<wmv_decoder::AsfVideoFrame> held_;
    uint32_t next_time_ = 0;  // while a picture is held: the earliest time not yet given
};

// A picture stream the engine can show: its decoder and the first picture, decoded at the opening.
struct OpenedWmv {
    wmv_decoder::AsfWmv2Decoder decoder;
    std::optional<wmv_decoder::AsfVideoFrame> first;  // none for a stream without pictures
};

// Opens the file's picture stream on the caller's thread (the movie's opening) and decodes its first
// picture, so that a movie whose first key picture the engine cannot decode fails here and the
// caller can try another file. Failure: a warn line and the error "WMV decode: open failed: {}" (the
// file), "WMV decode: AsfWmv2Decoder::open failed: {}" or "WMV decode: first picture: {}" (the
// decoder error's debug form).
Result<OpenedWmv> open_wmv_pictures(const std::string& path);

// Thread body: sends the pictures of the opened stream in display order (WmvDisplayOrder). A picture
// the codec cannot decode is passed over with the pictures that depend on it (the last one shown
// stays on screen) and play goes on at the next key picture; the thread ends at the end of the file or
// at an error of the file's reading (each after showing the reference picture still held), at its
// stop or when the stream is gone.
void wmv_video_thread(OpenedWmv opened, PictureSender pictures, std::stop_token stop, uint32_t target_width,
                      uint32_t target_height);

// Thread body: decodes the file's first WMA track whole and sends exactly one message, unless its stop
// comes first (then it ends quietly).
void wmv_audio_thread(std::string path, MovieAudioSender sender, std::stop_token stop);

}  // namespace lumo::subsystem::resources::videoplayer::threaded

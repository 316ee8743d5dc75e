// lumo_media's MPEG runner: program streams, transport streams and raw MPEG-1/2 video, demuxed and
// decoded by na_mpeg2_decoder.
#pragma once

#include <cstdint>
#include <span>

#include "tools/lumo_media/media.h"

namespace lumo_media {

// An MPEG pack, transport packet or video start code at the start of the file.
bool is_mpeg(std::span<const uint8_t> head);
// Frame lines on standard output (planes packed at the display size in the stream's own chroma
// format), the streams on standard error; exit status 0, 1 on a decoding error, 2 on an open error.
int run_mpeg(const Options& options);

}  // namespace lumo_media

// Turns a decoded MPEG picture into 8-bit RGBA with the engine's one YUV conversion (MPEG-1/2 video is
// ITU-R BT.601, limited range).
#pragma once

#include <cstdint>
#include <span>

#include "na_mpeg2_decoder/video/decoder.h"

namespace na_mpeg2_decoder::convert {

// Writes width × height RGBA pixels, rows packed; `out` must hold width × height × 4 bytes (a
// shorter buffer is left untouched and false is returned).
bool picture_to_rgba(const video::MpegPicture& picture, std::span<uint8_t> out);

}  // namespace na_mpeg2_decoder::convert

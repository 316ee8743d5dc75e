// Turns a decoded MPEG picture into 8-bit RGBA with the engine's one YUV conversion (MPEG-1/2 video is
// ITU-R BT.601, limited range).
#pragma once

#include <cstdint>
#include <span>

#include "na_mpeg2_decoder/video/decoder.h"

namespace na_mpeg2_decoder::convert {

// Writes width × height RGBA pixels (the whole macroblocks), rows packed; `out` must hold width ×
// height × 4 bytes (a shorter buffer is left untouched and false is returned).
bool picture_to_rgba(const video::MpegPicture& picture, std::span<uint8_t> out);

// What the sequence shows of the picture (display_width × display_height, at least 1 and at most the
// picture) at target_width × target_height, scaled by nearest sample in the same pass; `out` must
// hold target_width × target_height × 4 bytes. False, out untouched, for a short buffer, a size of 0
// or planes shorter than the picture says.
bool picture_to_rgba(const video::MpegPicture& picture, uint32_t target_width, uint32_t target_height,
                     std::span<uint8_t> out);

}  // namespace na_mpeg2_decoder::convert

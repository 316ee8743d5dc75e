// Writing RGBA8 images as PNG files (frame dumps, golden-image tests).
//
// Pixels are width × height × 4 bytes, rows tight, top row first, straight alpha; the file keeps
// all four channels (8 bits each, no colour-space chunk).
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumo::utils {

// How hard the encoder works. Both are lossless. `Small` is zlib's default level with libpng's
// adaptive choice of row filter (five filters tried on every row); `Fast` is zlib's fastest level
// with one fixed row filter, for frames written while a game runs (a 1280 × 960 frame of the demo in
// about a sixth of the time, for a file about half as large again).
enum class PngEffort { Small, Fast };

// Encodes the image. Errors: a zero side, a side above 2^31 - 1, a pixel count that does not match
// the size ("png: {} bytes for a {}x{} image"), or libpng's own message.
Result<std::vector<uint8_t>> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                             PngEffort effort = PngEffort::Small);

// Encodes the image and writes it to `path` (replacing the file). Errors: encode_png_rgba's, or
// "png: cannot write {}: {}" with the system's reason.
VoidResult write_png_rgba(const std::string& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                          PngEffort effort = PngEffort::Small);

}  // namespace lumo::utils

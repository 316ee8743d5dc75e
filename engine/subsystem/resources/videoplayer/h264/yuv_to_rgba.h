// Planar YUV 4:2:0 to RGBA with the engine's one YUV conversion (BT.601 or BT.709 matrices, limited or
// full range, as the stream declares), chroma taken from the nearest sample of the half-size planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/utils/yuv_rgba.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

using lumo::utils::YuvMatrix;

struct YuvPlanes {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    ptrdiff_t y_stride = 0;
    ptrdiff_t u_stride = 0;
    ptrdiff_t v_stride = 0;
};

// Writes width x height RGBA pixels (alpha 255) into `out`, which holds exactly width x height x 4
// bytes; the planes hold width x height luma and (width+1)/2 x (height+1)/2 chroma samples.
void yuv420_to_rgba(const YuvPlanes& planes, uint32_t width, uint32_t height, YuvMatrix matrix, bool full_range,
                    std::span<uint8_t> out);

}  // namespace lumo::subsystem::resources::videoplayer::h264

/*
 * Converts one planar picture to RGBA row by row, with the coefficients chosen once for the whole
 * picture.
 */
#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

void yuv420_to_rgba(const YuvPlanes& planes, uint32_t width, uint32_t height, YuvMatrix matrix, bool full_range,
                    std::span<uint8_t> out) {
    // A buffer of any other size is left untouched, with no report to the caller. Widening to
    // size_t first keeps the product from wrapping at 32 bits.
    if (out.size() != size_t{width} * height * 4) return;
    const lumo::utils::YuvCoefficients c =
        lumo::utils::yuv_coefficients(matrix, full_range ? lumo::utils::YuvRange::Full : lumo::utils::YuvRange::Limited);
    // Two luma rows share one chroma row: rows 4 and 5 both read chroma row 2.
    for (uint32_t row = 0; row < height; ++row)
        lumo::utils::yuv_row_to_rgba(c, planes.y + static_cast<ptrdiff_t>(row) * planes.y_stride,
                                     planes.u + static_cast<ptrdiff_t>(row / 2) * planes.u_stride,
                                     planes.v + static_cast<ptrdiff_t>(row / 2) * planes.v_stride, width, 1,
                                     out.data() + size_t{row} * width * 4);
}

}  // namespace lumo::subsystem::resources::videoplayer::h264

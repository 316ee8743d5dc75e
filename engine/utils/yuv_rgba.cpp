#include "engine/utils/yuv_rgba.h"

#include "engine/utils/forbidden.h"

namespace lumo::utils {

void yuv_row_to_rgba(const YuvCoefficients& c, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t width,
                     unsigned chroma_shift, uint8_t* out) {
    for (size_t x = 0; x < width; ++x, out += 4) yuv_to_rgba(c, y[x], u[x >> chroma_shift], v[x >> chroma_shift], out);
}

}  // namespace lumo::utils

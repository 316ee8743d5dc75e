#include "engine/subsystem/resources/videoplayer/h264/yuv_to_rgba.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

namespace {

// Coefficients in 1/65536 units: luma gain, V to red, U and V to green, U to blue.
struct Coefficients {
    int32_t y_gain, y_offset, rv, gu, gv, bu;
};

constexpr Coefficients coefficients(YuvMatrix matrix, bool full_range) {
    // Limited range: Y in 16..235 (gain 255/219), chroma in 16..240 (gain 255/224).
    if (matrix == YuvMatrix::Bt709) {
        return full_range ? Coefficients{65536, 0, 103206, 12277, 30679, 121608}
                          : Coefficients{76309, 16, 117489, 13975, 34925, 138438};
    }
    return full_range ? Coefficients{65536, 0, 91881, 22554, 46802, 116130}
                      : Coefficients{76309, 16, 104597, 25675, 53279, 132201};
}

inline uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void yuv420_to_rgba(const YuvPlanes& planes, uint32_t width, uint32_t height, YuvMatrix matrix, bool full_range,
                    std::span<uint8_t> out) {
    if (out.size() != size_t{width} * height * 4) return;
    const Coefficients c = coefficients(matrix, full_range);
    uint8_t* dst = out.data();
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* y_row = planes.y + static_cast<ptrdiff_t>(row) * planes.y_stride;
        const uint8_t* u_row = planes.u + static_cast<ptrdiff_t>(row / 2) * planes.u_stride;
        const uint8_t* v_row = planes.v + static_cast<ptrdiff_t>(row / 2) * planes.v_stride;
        for (uint32_t col = 0; col < width; ++col) {
            const int32_t y = (static_cast<int32_t>(y_row[col]) - c.y_offset) * c.y_gain;
            const int32_t u = static_cast<int32_t>(u_row[col / 2]) - 128;
            const int32_t v = static_cast<int32_t>(v_row[col / 2]) - 128;
            constexpr int32_t kHalf = 1 << 15;
            dst[0] = clamp8((y + c.rv * v + kHalf) >> 16);
            dst[1] = clamp8((y - c.gu * u - c.gv * v + kHalf) >> 16);
            dst[2] = clamp8((y + c.bu * u + kHalf) >> 16);
            dst[3] = 255;
            dst += 4;
        }
    }
}

}  // namespace lumo::subsystem::resources::videoplayer::h264

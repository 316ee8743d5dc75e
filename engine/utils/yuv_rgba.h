// The one YUV to RGBA conversion of the engine's movie pictures (MPEG, WMV and H.264 alike): integer
// arithmetic in 1/256 units, R = (gain × (Y − offset) + 409 × (V − 128) + 128) >> 8 and so on for the
// BT.601 limited range, with the matrix and range each stream declares. A luma below the nominal black
// is not raised first: it darkens the pixel as its chroma allows, as the reference decoders show it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::utils {

enum class YuvMatrix : uint8_t { Bt601, Bt709 };
enum class YuvRange : uint8_t { Limited, Full };

// Luma gain and offset, V to red, U and V to green, U to blue, in 1/256 units.
struct YuvCoefficients {
    int32_t y_gain, y_offset, rv, gu, gv, bu;
};

constexpr YuvCoefficients yuv_coefficients(YuvMatrix matrix, YuvRange range) {
    // Limited range: Y in 16..235 (gain 255/219), chroma in 16..240 (gain 255/224).
    if (matrix == YuvMatrix::Bt709)
        return range == YuvRange::Full ? YuvCoefficients{256, 0, 403, 48, 120, 475} : YuvCoefficients{298, 16, 459, 55, 136, 541};
    return range == YuvRange::Full ? YuvCoefficients{256, 0, 359, 88, 183, 454} : YuvCoefficients{298, 16, 409, 100, 208, 516};
}

inline constexpr YuvCoefficients kBt601Limited = yuv_coefficients(YuvMatrix::Bt601, YuvRange::Limited);

// One pixel: R, G, B and 255.
inline void yuv_to_rgba(const YuvCoefficients& c, int32_t y, int32_t u, int32_t v, uint8_t* out) {
    const auto clamp = [](int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
    const int32_t l = c.y_gain * (y - c.y_offset) + 128, d = u - 128, e = v - 128;
    out[0] = clamp((l + c.rv * e) >> 8);
    out[1] = clamp((l - c.gu * d - c.gv * e) >> 8);
    out[2] = clamp((l + c.bu * d) >> 8);
    out[3] = 255;
}

// A row of `width` pixels (width × 4 bytes at `out`) whose chroma samples each cover 2^chroma_shift
// luma samples (0 or 1).
void yuv_row_to_rgba(const YuvCoefficients& c, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t width,
                     unsigned chroma_shift, uint8_t* out);

}  // namespace lumo::utils

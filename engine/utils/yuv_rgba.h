// The one YUV to RGBA conversion of the engine's movie pictures (MPEG, WMV and H.264 alike): integer
// arithmetic in 1/256 units, R = (gain × (Y − offset) + 409 × (V − 128) + 128) >> 8 and so on for the
// BT.601 limited range, with the matrix and range each stream declares. A luma below the nominal black
// is not raised first: it darkens the pixel as its chroma allows, as the reference decoders show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
// luma samples (0 or 1); vector code where the machine has it.
void yuv_row_to_rgba(const YuvCoefficients& c, const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t width,
                     unsigned chroma_shift, uint8_t* out);

// A decoded picture's planes as the conversion reads them: `width` × `height` luma samples shown from
// the top left of the luma plane (a crop when the plane is larger), chroma planes of `chroma_width` ×
// `chroma_height` samples, each covering 2^h_shift × 2^v_shift luma samples (shifts 0 or 1). A chroma
// position past the plane's last column or row takes that column or row.
struct YuvImage {
    std::span<const uint8_t> y, u, v;
    size_t y_stride = 0, u_stride = 0, v_stride = 0;
    uint32_t width = 0, height = 0;
    uint32_t chroma_width = 0, chroma_height = 0;
    unsigned h_shift = 1, v_shift = 1;
};

// The row step of the picture conversion: one sample at a time, or 16-bit vector lanes (SSE2 on every
// x86-64, AVX2 where the processor has it). Every kind gives the same bytes as `yuv_to_rgba`.
enum class YuvKernel : uint8_t { Plain, Sse2, Avx2, Best };
bool yuv_kernel_available(YuvKernel kind);

// The picture as RGBA at `target_width` × `target_height` in one pass: output pixel (x, y) shows
// source sample (x × width / target_width, y × height / target_height) by nearest sample, so at the
// picture's own size every sample shows as itself. `out` must hold target_width × target_height × 4
// bytes (rows packed). False, with nothing written, when a size is 0, a shift is above 1, a plane is
// shorter than the image says or `out` is too short.
bool yuv_image_to_rgba(const YuvCoefficients& c, const YuvImage& image, uint32_t target_width, uint32_t target_height,
                       std::span<uint8_t> out, YuvKernel kind = YuvKernel::Best);
// Its plain twin: every output pixel computed on its own from the formula above.
bool yuv_image_to_rgba_plain(const YuvCoefficients& c, const YuvImage& image, uint32_t target_width,
                             uint32_t target_height, std::span<uint8_t> out);

}  // namespace lumo::utils

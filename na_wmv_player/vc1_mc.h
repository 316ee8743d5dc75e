// VC-1 motion compensation of progressive pictures: bicubic and bilinear quarter-sample luma,
// bilinear eighth-sample chroma, the chroma vector derivation (with FASTUVMC), 4MV chroma, the
// average of an interpolated B macroblock and intensity compensation of a reference. References are
// read with edge replication (every coordinate clamped into the plane); writes outside the picture
// are skipped. Motion compensation never fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "na_wmv_player/api.h"
#include "na_wmv_player/decoder.h"
#include "na_wmv_player/vc1_picture_header.h"

namespace wmv_decoder::vc1 {

using decoder::MotionVector;

// A read-only plane: width × height samples with row stride `stride`. A view whose data is too
// short for it reads as empty.
struct SourcePlane {
    std::span<const uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool empty() const;
};

// The largest block the kernels below make, and the largest window of reference samples one needs
// (one sample before and two after in each direction).
constexpr unsigned kMaxBlock = 16;
constexpr unsigned kWindow = kMaxBlock + 3;
using WindowBuffer = std::array<uint8_t, kWindow * kWindow>;

// The w × h samples of a non-empty `src` from (x, y) (w and h at most kWindow): a pointer into the
// plane when they all lie inside it, else a copy in `buf` with every coordinate clamped into the
// plane (edge replication).
struct Window {
    const uint8_t* data;
    ptrdiff_t stride;
};
Window fetch_window(const SourcePlane& src, int64_t x, int64_t y, unsigned w, unsigned h, WindowBuffer& buf);

// The n × n bilinear prediction at integer position (x, y) with fractions (dx, dy) of 1/F
// (F = 4 for luma, 8 for chroma; WMV2's half samples are F = 2) and rounding control R:
// ((F-dx)(F-dy)·p00 + dx(F-dy)·p01 + (F-dx)dy·p10 + dx·dy·p11 + k) / F², k = 28 for chroma with
// R = 1, else F²/2 - R (32 for chroma with R = 0). An empty plane gives zeros. n is at most 16.
void interpolate_bilinear(const SourcePlane& src, int64_t x, int64_t y, int dx, int dy, int f, int rounding,
                          std::span<uint8_t> out, size_t out_stride, unsigned n);
// The n × n bicubic prediction at (x, y) with quarter fractions (fx, fy) (SMPTE 421M's filters).
void interpolate_bicubic(const SourcePlane& src, int64_t x, int64_t y, int fx, int fy, int rounding,
                         std::span<uint8_t> out, size_t out_stride, unsigned n);

// The interpolation kernels behind the two functions above, on a window that holds every sample
// they read (bilinear: n + 1 rows and columns from `src`; bicubic: one row and column before and
// two after the n × n block). The plain forms are the formulas sample by sample; the fast forms
// (SSE2 for n = 8 and 16, the plain forms otherwise) give the same bytes and are what decoding uses.
// `fx`/`fy` are 0..3, `dx`/`dy` 0..f-1 (f 2, 4 or 8); only the n × n output samples are written.
// Fractions of 0 or one half in both directions are plain averages of one, two or four samples,
// which the fast bilinear form takes sixteen samples at a time.
void bilinear_block_plain(const uint8_t* src, ptrdiff_t stride, int dx, int dy, int f, int rounding, uint8_t* out,
                          ptrdiff_t out_stride, unsigned n);
void bilinear_block(const uint8_t* src, ptrdiff_t stride, int dx, int dy, int f, int rounding, uint8_t* out,
                    ptrdiff_t out_stride, unsigned n);
void bicubic_block_plain(const uint8_t* src, ptrdiff_t stride, int fx, int fy, int rounding, uint8_t* out,
                         ptrdiff_t out_stride, unsigned n);
void bicubic_block(const uint8_t* src, ptrdiff_t stride, int fx, int fy, int rounding, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n);

// The n × n average (a + b + 1) >> 1 of two blocks into `out` (which may be `a`): the mean of the
// two predictions of an interpolated B macroblock, and WMV2's quarter positions. The fast form takes
// 8 or 16 samples at a time.
void average_block_plain(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, uint8_t* out,
                         ptrdiff_t out_stride, unsigned n);
void average_block(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride, uint8_t* out,
                   ptrdiff_t out_stride, unsigned n);

// The chroma vector component of a luma component: (v + ((v & 3) == 3)) >> 1, then with FASTUVMC an
// odd value moved one toward zero (away from zero for the second prediction of an interpolated B
// macroblock).
int32_t chroma_mv_component(int32_t v, bool fastuvmc, bool second);

struct McSettings {
    MvMode effective_mvmode = MvMode::OneMv;
    bool fastuvmc = false;
    uint8_t rounding = 0;  // the picture's rounding control
};

// The luma prediction of macroblock (row, col) (16 × 16, followed by its chroma) or, with `block`
// 0..3 given as an 8 × 8 block, of that luma block alone.
struct LumaTarget {
    uint32_t row = 0;
    uint32_t col = 0;
    bool single_block = false;
    unsigned block = 0;
    bool second = false;  // the second prediction of an interpolated B macroblock
};
void mc_luma(YuvFrame& frame, const YuvFrame& ref, const LumaTarget& t, MotionVector mv, const McSettings& s);
// The 8 × 8 U and V predictions of macroblock (row, col) from a luma vector.
void mc_chroma(YuvFrame& frame, const YuvFrame& ref, uint32_t row, uint32_t col, MotionVector luma_mv,
               const McSettings& s, bool second);
// The predictions of a 4MV macroblock: each non-intra luma block with its vector, and chroma from
// the median (4), median of three (3) or mean (2) of the non-intra vectors. Returns the chroma
// vector in chroma quarter samples, (0, 0) when fewer than two blocks are inter (chroma is then
// intra and left to the caller).
MotionVector mc_4mv(YuvFrame& frame, const YuvFrame& ref, uint32_t row, uint32_t col,
                    const std::array<MotionVector, 4>& mvs, const std::array<bool, 4>& intra, const McSettings& s);
// The chroma source vector of a 4MV macroblock from its inter block vectors (none for fewer than 2).
std::optional<MotionVector> chroma_source_mv_4mv(const std::array<MotionVector, 4>& mvs,
                                                 const std::array<bool, 4>& intra);
// The interpolated prediction of a B macroblock: the mean, rounded up, of the forward and the
// backward predictions.
void predict_inter_mb(YuvFrame& frame, const YuvFrame& forward_ref, const YuvFrame& backward_ref, uint32_t row,
                      uint32_t col, MotionVector forward, MotionVector backward, const McSettings& s);

// Intensity compensation tables for LUMSCALE and LUMSHIFT: luma and chroma sample maps.
struct IntensityLuts {
    std::array<uint8_t, 256> luma{};
    std::array<uint8_t, 256> chroma{};
};
IntensityLuts intensity_luts(uint8_t lumscale, uint8_t lumshift);
// Rewrites every sample of `picture` (a copy of a reference) through the tables.
void apply_intensity_compensation(YuvFrame& picture, uint8_t lumscale, uint8_t lumshift);

}  // namespace wmv_decoder::vc1

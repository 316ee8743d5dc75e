// The sample loops of the WMA v1/v2 decoder's reconstruction and synthesis: scaling the spectrum,
// mid/side stereo, windowing and overlap, and interleaving the channels. Each has a plain form, one
// element after the other, and a fast form that runs eight elements at a time (on AVX2 where the
// processor has it); both compute every element with the same single-precision operations in the same
// order, so they give the same bits.
#pragma once

#include <cstddef>

namespace wmv_decoder::wma::float_ops {

// Whether the processor runs AVX2: the fast forms then take it (without fused multiply-add, so the
// bits stay those of the plain forms).
bool has_avx2();

// out[i] = a[i] × b[i] × k
void scale(float* out, const float* a, const float* b, float k, size_t n);
void scale_plain(float* out, const float* a, const float* b, float k, size_t n);

// (a[i], b[i]) = (a[i] + b[i], a[i] − b[i])
void sum_difference(float* a, float* b, size_t n);
void sum_difference_plain(float* a, float* b, size_t n);

// out[i] += in[i] × w[i]
void multiply_add(float* out, const float* in, const float* w, size_t n);
void multiply_add_plain(float* out, const float* in, const float* w, size_t n);

// out[i] = in[i] × w[n − 1 − i] (the window read backwards)
void multiply_reversed(float* out, const float* in, const float* w, size_t n);
void multiply_reversed_plain(float* out, const float* in, const float* w, size_t n);

// out[i × 2] = left[i], out[i × 2 + 1] = right[i]
void interleave2(float* out, const float* left, const float* right, size_t n);
void interleave2_plain(float* out, const float* left, const float* right, size_t n);

}  // namespace wmv_decoder::wma::float_ops

// The inverse modified discrete cosine transform of the WMA decoders, in single precision as the
// streams were made for: y[n] = -scale × Σ X[k] cos(π/M (n + 1/2 + M/2)(k + 1/2)) for n < 2M, through
// an M/2-point complex FFT with precomputed twiddles. The half form yields the middle M of the 2M
// outputs. Sizes that are not powers of two take the sum as written (in double precision).
//
// The FFT has two forms that give the same bits: the plain one (`imdct_half_plain`) runs its radix-2
// stages one after the other, the fast one runs two stages per pass over the data in eight-wide vectors
// (on AVX2 when the processor has it). Every value goes through the same operations in the same order
// in both, so the fast form is the plain one's twin, not an approximation of it.
//
// The twiddle tables of each power-of-two size are built once per process and shared by every
// transform of that size; a transform owns only its work buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wmv_decoder::wma {

struct MdctTables;

class Mdct {
public:
    Mdct(size_t size, double scale);

    // input: size coefficients; output: size samples (y[M/2] .. y[3M/2 - 1]). The fastest form the
    // processor runs.
    void imdct_half(float* output, const float* input) const;
    // input: size coefficients; output: 2 × size samples.
    void imdct(float* output, const float* input) const;

    size_t size() const { return size_; }
    double scale() const { return scale_; }

private:
    friend void imdct_half_plain(const Mdct& mdct, float* output, const float* input);
    void imdct_half_direct(float* output, const float* input) const;

    std::shared_ptr<const MdctTables> tables_;
    mutable std::vector<float> re_, im_;  // the M/2-point work buffer, real and imaginary parts apart
    size_t size_ = 0;
    double scale_ = 1.0;
};

// The same transform through the radix-2 stages one at a time: the twin the fast form is checked
// against (same bits).
void imdct_half_plain(const Mdct& mdct, float* output, const float* input);

}  // namespace wmv_decoder::wma

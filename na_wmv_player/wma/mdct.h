// The inverse modified discrete cosine transform of the WMA decoders, in double precision inside:
// y[n] = -scale × Σ X[k] cos(π/M (n + 1/2 + M/2)(k + 1/2)) for n < 2M, through an M/2-point FFT with
// precomputed twiddles. The half form yields the middle M of the 2M outputs.
//
// The FFT has two forms that give the same bits: the plain one runs its radix-2 stages one after the
// other, the fast one runs two stages per pass over the data in four-wide vectors (on AVX2 when the
// processor has it). Every value goes through the same operations in the same order in both, so the
// fast form is the plain one's twin, not an approximation of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wmv_decoder::wma {

class Mdct {
public:
    Mdct(size_t size, double scale);

    enum class Kernel : uint8_t { Plain, Vector, Avx2 };

    // input: size coefficients; output: size samples (y[M/2] .. y[3M/2 - 1]). The fastest kernel the
    // processor runs.
    void imdct_half(float* output, const float* input) const;
    // The same with a chosen kernel (Avx2 falls back to Vector on a processor without it).
    void imdct_half(float* output, const float* input, Kernel kernel) const;
    static bool has_avx2();
    // input: size coefficients; output: 2 × size samples.
    void imdct(float* output, const float* input) const;

    size_t size() const { return size_; }
    double scale() const { return scale_; }

private:
    void imdct_half_direct(float* output, const float* input) const;
    void pre_rotate(const float* input) const;
    void post_rotate(float* output) const;
    void fft_plain() const;

    // Real and imaginary parts apart, and the FFT factors of each stage one after the other (stage u
    // uses u/2 of them), so the butterflies vectorise; re_/im_ are the M/2-point work buffer.
    std::vector<double> pre_re_, pre_im_, stage_re_, stage_im_;
    std::vector<uint32_t> bit_reversal_;
    mutable std::vector<double> re_, im_;
    size_t size_ = 0;
    double scale_ = 1.0;
    bool tables_ = false;
};

}  // namespace wmv_decoder::wma

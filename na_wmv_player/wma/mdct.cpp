#include "na_wmv_player/wma/mdct.h"

#include <cmath>
#include <numbers>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

Mdct::Mdct(size_t size, double scale) : size_(size), scale_(scale) {
    if (size < 2 || (size & (size - 1)) != 0) return;
    tables_ = true;
    const size_t n = size / 2;
    const double pi = std::numbers::pi;
    twiddles_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double theta = -pi * (static_cast<double>(i) + 0.125) / static_cast<double>(size);
        twiddles_[i] = {std::cos(theta), std::sin(theta)};
    }
    fft_twiddles_.resize(size / 4);
    for (size_t k = 0; k < size / 4; ++k) {
        double phi = -2.0 * pi * static_cast<double>(k) / static_cast<double>(n);
        fft_twiddles_[k] = {std::cos(phi), std::sin(phi)};
    }
    unsigned log2n = 0;
    while ((size_t{1} << log2n) < n) ++log2n;
    bit_reversal_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (unsigned b = 0; b < log2n; ++b)
            if (i & (size_t{1} << b)) r |= 1u << (log2n - 1 - b);
        bit_reversal_[i] = r;
    }
    scratch_.resize(n);
}

void Mdct::imdct_half(float* output, const float* input) const {
    if (!tables_) {
        imdct_half_direct(output, input);
        return;
    }
    const size_t m = size_;
    const size_t n = m / 2;
    std::complex<double>* z = scratch_.data();
    for (size_t i = 0; i < n; ++i) {
        double a = input[2 * i];
        double b = input[m - 1 - 2 * i];
        double c = twiddles_[i].real(), t = twiddles_[i].imag();
        z[bit_reversal_[i]] = {c * a - t * b, c * b + t * a};
    }
    for (size_t u = 2; u <= n; u <<= 1) {
        const size_t half = u / 2;
        const size_t step = n / u;
        for (size_t g = 0; g + u <= n; g += u) {
            for (size_t q = 0; q < half; ++q) {
                const std::complex<double> w = fft_twiddles_[q * step];
                const std::complex<double> p = z[g + q];
                const std::complex<double> zq = z[g + q + half];
                const std::complex<double> qv{zq.real() * w.real() - zq.imag() * w.imag(),
                                              zq.real() * w.imag() + zq.imag() * w.real()};
                z[g + q] = p + qv;
                z[g + q + half] = p - qv;
            }
        }
    }
    const double s = scale_;
    for (size_t i = 0; i < n; ++i) {
        double r = z[i].real(), mm = z[i].imag();
        double c = twiddles_[i].real(), t = twiddles_[i].imag();
        output[m - 1 - 2 * i] = static_cast<float>(s * (r * c - mm * t));
        output[2 * i] = static_cast<float>(-s * (r * t + mm * c));
    }
}

void Mdct::imdct_half_direct(float* output, const float* input) const {
    const size_t c = size_ / 2;
    if (c == 0) return;
    const size_t me = size_ & ~size_t{1};
    const double pi = std::numbers::pi;
    for (size_t i = 0; i < c; ++i) {
        double a = 0, b = 0;
        for (size_t j = 0; j < me; ++j) {
            double x = input[j];
            a += x * std::cos(static_cast<double>((2 * j + 1) * (2 * me - 2 * i - 1)) * pi / static_cast<double>(4 * me));
            b += x * std::cos(static_cast<double>((2 * j + 1) * (3 * me + 2 * i + 1)) * pi / static_cast<double>(4 * me));
        }
        output[i] = static_cast<float>(scale_ * a);
        output[c + i] = static_cast<float>(-scale_ * b);
    }
}

void Mdct::imdct(float* output, const float* input) const {
    const size_t m = size_;
    imdct_half(output + m / 2, input);
    for (size_t k = 0; k < m / 2; ++k) {
        output[k] = -output[m - 1 - k];
        output[2 * m - 1 - k] = output[m + k];
    }
}

}  // namespace wmv_decoder::wma

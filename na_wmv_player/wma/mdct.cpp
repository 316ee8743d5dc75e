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
    // Pre- and post-rotation: angle -π (i + 1/8) / M.
    pre_re_.resize(n);
    pre_im_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double theta = -pi * (static_cast<double>(i) + 0.125) / static_cast<double>(size);
        pre_re_[i] = std::cos(theta);
        pre_im_[i] = std::sin(theta);
    }
    // FFT factors e^(-2πik/n) for k < n/4 (M/4), stored per stage: stage u takes k = q × (n / u).
    for (size_t u = 2; u <= n; u <<= 1) {
        for (size_t q = 0; q < u / 2; ++q) {
            const double phi = -2.0 * pi * static_cast<double>(q * (n / u)) / static_cast<double>(n);
            stage_re_.push_back(std::cos(phi));
            stage_im_.push_back(std::sin(phi));
        }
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
    re_.resize(n);
    im_.resize(n);
}

void Mdct::imdct_half(float* output, const float* input) const {
    if (!tables_) {
        imdct_half_direct(output, input);
        return;
    }
    const size_t m = size_;
    const size_t n = m / 2;
    double* re = re_.data();
    double* im = im_.data();
    for (size_t i = 0; i < n; ++i) {
        const double a = input[2 * i];
        const double b = input[m - 1 - 2 * i];
        const double c = pre_re_[i], t = pre_im_[i];
        const uint32_t j = bit_reversal_[i];
        re[j] = c * a - t * b;
        im[j] = c * b + t * a;
    }
    const double* wr = stage_re_.data();
    const double* wi = stage_im_.data();
    for (size_t u = 2; u <= n; u <<= 1) {
        const size_t half = u / 2;
        for (size_t g = 0; g + u <= n; g += u) {
            double* pr = re + g;
            double* pi = im + g;
            double* qr = re + g + half;
            double* qi = im + g + half;
            for (size_t q = 0; q < half; ++q) {
                const double xr = qr[q] * wr[q] - qi[q] * wi[q];
                const double xi = qr[q] * wi[q] + qi[q] * wr[q];
                const double ar = pr[q], ai = pi[q];
                pr[q] = ar + xr;
                pi[q] = ai + xi;
                qr[q] = ar - xr;
                qi[q] = ai - xi;
            }
        }
        wr += half;
        wi += half;
    }
    const double s = scale_;
    for (size_t i = 0; i < n; ++i) {
        const double r = re[i], mm = im[i];
        const double c = pre_re_[i], t = pre_im_[i];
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

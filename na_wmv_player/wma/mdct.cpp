#include "na_wmv_player/wma/mdct.h"

#include <cmath>
#include <cstring>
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

namespace {

// Four doubles, loaded and stored at any alignment; the compiler splits them into two SSE2 halves
// where AVX is not enabled. The helpers taking and giving them are always inlined, so g++'s note on
// the calling convention of such vectors without AVX concerns no real call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef double Vec4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec4 load4(const double* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4(double* p, const Vec4& v) { std::memcpy(p, &v, sizeof v); }

// One butterfly of a stage: (p, q) becomes (p + q·w, p − q·w), each product and sum as the plain
// stage computes it.
template <typename T>
[[gnu::always_inline]] inline void butterfly(T& pr, T& pi, T& qr, T& qi, const T& wr, const T& wi) {
    const T xr = qr * wr - qi * wi;
    const T xi = qr * wi + qi * wr;
    const T ar = pr, ai = pi;
    pr = ar + xr;
    pi = ai + xi;
    qr = ar - xr;
    qi = ai - xi;
}

// The stages of an n-point FFT (n ≥ 4, a power of two) after bit reversal, stage u taking its u/2
// factors from offset u/2 − 1 of the tables. Stages 2 and 4 run together on each block of four;
// then stages u and 2u together, four butterflies of each at a time (u ≥ 8); a last odd stage alone.
[[gnu::always_inline]] inline void fft_stages(double* __restrict re, double* __restrict im, size_t n,
                                              const double* __restrict wr, const double* __restrict wi) {
    {
        const double a = wr[0], b = wi[0], c0 = wr[1], d0 = wi[1], c1 = wr[2], d1 = wi[2];
        for (size_t g = 0; g < n; g += 4) {
            double r0 = re[g], r1 = re[g + 1], r2 = re[g + 2], r3 = re[g + 3];
            double i0 = im[g], i1 = im[g + 1], i2 = im[g + 2], i3 = im[g + 3];
            butterfly(r0, i0, r1, i1, a, b);
            butterfly(r2, i2, r3, i3, a, b);
            butterfly(r0, i0, r2, i2, c0, d0);
            butterfly(r1, i1, r3, i3, c1, d1);
            re[g] = r0, re[g + 1] = r1, re[g + 2] = r2, re[g + 3] = r3;
            im[g] = i0, im[g + 1] = i1, im[g + 2] = i2, im[g + 3] = i3;
        }
    }
    size_t u = 8;
    for (; 2 * u <= n; u *= 4) {
        const size_t h = u / 2;
        const double* w1r = wr + h - 1;
        const double* w1i = wi + h - 1;
        const double* w2r = wr + u - 1;
        const double* w2i = wi + u - 1;
        for (size_t g = 0; g < n; g += 2 * u) {
            double* ar = re + g;
            double* ai = im + g;
            for (size_t q = 0; q < h; q += 4) {
                Vec4 Ar = load4(ar + q), Ai = load4(ai + q);
                Vec4 Br = load4(ar + h + q), Bi = load4(ai + h + q);
                Vec4 Cr = load4(ar + u + q), Ci = load4(ai + u + q);
                Vec4 Dr = load4(ar + u + h + q), Di = load4(ai + u + h + q);
                const Vec4 xr = load4(w1r + q), xi = load4(w1i + q);
                butterfly(Ar, Ai, Br, Bi, xr, xi);
                butterfly(Cr, Ci, Dr, Di, xr, xi);
                butterfly(Ar, Ai, Cr, Ci, load4(w2r + q), load4(w2i + q));
                butterfly(Br, Bi, Dr, Di, load4(w2r + h + q), load4(w2i + h + q));
                store4(ar + q, Ar), store4(ai + q, Ai);
                store4(ar + h + q, Br), store4(ai + h + q, Bi);
                store4(ar + u + q, Cr), store4(ai + u + q, Ci);
                store4(ar + u + h + q, Dr), store4(ai + u + h + q, Di);
            }
        }
    }
    if (u <= n) {
        const size_t h = u / 2;
        const double* w1r = wr + h - 1;
        const double* w1i = wi + h - 1;
        for (size_t g = 0; g < n; g += u) {
            for (size_t q = 0; q < h; q += 4) {
                Vec4 Ar = load4(re + g + q), Ai = load4(im + g + q);
                Vec4 Br = load4(re + g + h + q), Bi = load4(im + g + h + q);
                butterfly(Ar, Ai, Br, Bi, load4(w1r + q), load4(w1i + q));
                store4(re + g + q, Ar), store4(im + g + q, Ai);
                store4(re + g + h + q, Br), store4(im + g + h + q, Bi);
            }
        }
    }
}

// What the four-wide transform works on: the size, the rotation and stage factors, the work buffer.
struct Tables {
    size_t m;
    double scale;
    const double* pre_re;
    const double* pre_im;
    const double* stage_re;
    const double* stage_im;
    const uint32_t* bit_reversal;
    double* re;
    double* im;
};

// The pre-rotation, FFT and post-rotation of the half transform, four values at a time (m ≥ 32);
// each value is computed as Mdct's plain steps compute it.
[[gnu::always_inline]] inline void imdct_half_fast(const Tables& t, float* __restrict output,
                                                   const float* __restrict input) {
    const size_t m = t.m, n = m / 2;
    for (size_t i = 0; i < n; i += 4) {
        const Vec4 a = {input[2 * i], input[2 * i + 2], input[2 * i + 4], input[2 * i + 6]};
        const Vec4 b = {input[m - 1 - 2 * i], input[m - 3 - 2 * i], input[m - 5 - 2 * i], input[m - 7 - 2 * i]};
        const Vec4 c = load4(t.pre_re + i), s = load4(t.pre_im + i);
        const Vec4 r = c * a - s * b, q = c * b + s * a;
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t j = t.bit_reversal[i + k];
            t.re[j] = r[k];
            t.im[j] = q[k];
        }
    }
    fft_stages(t.re, t.im, n, t.stage_re, t.stage_im);
    const Vec4 scale = {t.scale, t.scale, t.scale, t.scale};
    const Vec4 negative = -scale;
    for (size_t i = 0; i < n; i += 4) {
        const Vec4 r = load4(t.re + i), q = load4(t.im + i);
        const Vec4 c = load4(t.pre_re + i), s = load4(t.pre_im + i);
        const Vec4 high = scale * (r * c - q * s);
        const Vec4 low = negative * (r * s + q * c);
        for (size_t k = 0; k < 4; ++k) {
            output[m - 1 - 2 * (i + k)] = static_cast<float>(high[k]);
            output[2 * (i + k)] = static_cast<float>(low[k]);
        }
    }
}

void imdct_half_vector(const Tables& t, float* output, const float* input) { imdct_half_fast(t, output, input); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] void imdct_half_avx2(const Tables& t, float* output, const float* input) {
    imdct_half_fast(t, output, input);
}
#endif

}  // namespace

bool Mdct::has_avx2() {
#if defined(__x86_64__)
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

void Mdct::pre_rotate(const float* input) const {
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
}

void Mdct::fft_plain() const {
    const size_t n = size_ / 2;
    double* re = re_.data();
    double* im = im_.data();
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
}

void Mdct::post_rotate(float* output) const {
    const size_t m = size_;
    const size_t n = m / 2;
    const double* re = re_.data();
    const double* im = im_.data();
    const double s = scale_;
    for (size_t i = 0; i < n; ++i) {
        const double r = re[i], mm = im[i];
        const double c = pre_re_[i], t = pre_im_[i];
        output[m - 1 - 2 * i] = static_cast<float>(s * (r * c - mm * t));
        output[2 * i] = static_cast<float>(-s * (r * t + mm * c));
    }
}

void Mdct::imdct_half(float* output, const float* input) const {
    imdct_half(output, input, has_avx2() ? Kernel::Avx2 : Kernel::Vector);
}

void Mdct::imdct_half(float* output, const float* input, Kernel kernel) const {
    if (!tables_) {
        imdct_half_direct(output, input);
        return;
    }
    // The four-wide passes need blocks of 16 and more.
    if (kernel == Kernel::Plain || size_ < 32) {
        pre_rotate(input);
        fft_plain();
        post_rotate(output);
        return;
    }
    const Tables t{size_, scale_, pre_re_.data(), pre_im_.data(), stage_re_.data(), stage_im_.data(),
                   bit_reversal_.data(), re_.data(), im_.data()};
#if defined(__x86_64__)
    if (kernel == Kernel::Avx2 && has_avx2()) {
        imdct_half_avx2(t, output, input);
        return;
    }
#endif
    imdct_half_vector(t, output, input);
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

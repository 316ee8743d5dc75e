#include "na_wmv_player/wma/mdct.h"

#include "na_wmv_player/wma/float_ops.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

// The twiddles of one power-of-two size M, real and imaginary parts apart: the pre- and post-rotation
// (M/2 of them) and the FFT factors of each stage one after the other (stage u uses u/2 of them), so
// the butterflies vectorise; and the bit-reversal permutation of the M/2-point FFT.
struct MdctTables {
    std::vector<float> pre_re, pre_im, stage_re, stage_im;
    std::vector<uint32_t> bit_reversal;

    explicit MdctTables(size_t size) {
        const size_t n = size / 2;
        const double pi = std::numbers::pi;
        // Pre- and post-rotation: angle -π (i + 1/8) / M.
        pre_re.resize(n);
        pre_im.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double theta = -pi * (static_cast<double>(i) + 0.125) / static_cast<double>(size);
            pre_re[i] = static_cast<float>(std::cos(theta));
            pre_im[i] = static_cast<float>(std::sin(theta));
        }
        // FFT factors e^(-2πik/n), stored per stage: stage u takes k = q × (n / u).
        for (size_t u = 2; u <= n; u <<= 1) {
            for (size_t q = 0; q < u / 2; ++q) {
                const double phi = -2.0 * pi * static_cast<double>(q * (n / u)) / static_cast<double>(n);
                stage_re.push_back(static_cast<float>(std::cos(phi)));
                stage_im.push_back(static_cast<float>(std::sin(phi)));
            }
        }
        unsigned log2n = 0;
        while ((size_t{1} << log2n) < n) ++log2n;
        bit_reversal.resize(n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t r = 0;
            for (unsigned b = 0; b < log2n; ++b)
                if (i & (size_t{1} << b)) r |= 1u << (log2n - 1 - b);
            bit_reversal[i] = r;
        }
    }
};

namespace {

// The tables of sizes up to 2^kSharedBits are built once and kept for the process; larger ones
// belong to their transform.
constexpr unsigned kSharedBits = 16;

std::shared_ptr<const MdctTables> tables_for(size_t size) {
    const unsigned bits = static_cast<unsigned>(std::countr_zero(size));
    if (bits > kSharedBits) return std::make_shared<const MdctTables>(size);
    static std::mutex mutex;
    static std::array<std::shared_ptr<const MdctTables>, kSharedBits + 1> shared;
    std::lock_guard lock(mutex);
    auto& t = shared[bits];
    if (!t) t = std::make_shared<const MdctTables>(size);
    return t;
}

// Eight floats, loaded and stored at any alignment; the compiler splits them into two SSE halves
// where AVX is not enabled. The helpers taking and giving them are always inlined, so g++'s note on
// the calling convention of such vectors without AVX concerns no real call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef float Vec8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec8 load8(const float* p) {
    Vec8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(float* p, const Vec8& v) { std::memcpy(p, &v, sizeof v); }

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

// The stages of an n-point FFT (n ≥ 16, a power of two) after bit reversal, stage u taking its u/2
// factors from offset u/2 − 1 of the tables. Stages 2 and 4 run together on each block of four, stage
// 8 alone; then stages u and 2u together, eight butterflies of each at a time (u ≥ 16); a last odd
// stage alone.
[[gnu::always_inline]] inline void fft_stages(float* __restrict re, float* __restrict im, size_t n,
                                              const float* __restrict wr, const float* __restrict wi) {
    {
        const float a = wr[0], b = wi[0], c0 = wr[1], d0 = wi[1], c1 = wr[2], d1 = wi[2];
        for (size_t g = 0; g < n; g += 4) {
            float r0 = re[g], r1 = re[g + 1], r2 = re[g + 2], r3 = re[g + 3];
            float i0 = im[g], i1 = im[g + 1], i2 = im[g + 2], i3 = im[g + 3];
            butterfly(r0, i0, r1, i1, a, b);
            butterfly(r2, i2, r3, i3, a, b);
            butterfly(r0, i0, r2, i2, c0, d0);
            butterfly(r1, i1, r3, i3, c1, d1);
            re[g] = r0, re[g + 1] = r1, re[g + 2] = r2, re[g + 3] = r3;
            im[g] = i0, im[g + 1] = i1, im[g + 2] = i2, im[g + 3] = i3;
        }
    }
    {
        const float* w3r = wr + 3;
        const float* w3i = wi + 3;
        for (size_t g = 0; g < n; g += 8)
            for (size_t q = 0; q < 4; ++q) butterfly(re[g + q], im[g + q], re[g + 4 + q], im[g + 4 + q], w3r[q], w3i[q]);
    }
    size_t u = 16;
    for (; 2 * u <= n; u *= 4) {
        const size_t h = u / 2;
        const float* w1r = wr + h - 1;
        const float* w1i = wi + h - 1;
        const float* w2r = wr + u - 1;
        const float* w2i = wi + u - 1;
        for (size_t g = 0; g < n; g += 2 * u) {
            float* ar = re + g;
            float* ai = im + g;
            for (size_t q = 0; q < h; q += 8) {
                Vec8 Ar = load8(ar + q), Ai = load8(ai + q);
                Vec8 Br = load8(ar + h + q), Bi = load8(ai + h + q);
                Vec8 Cr = load8(ar + u + q), Ci = load8(ai + u + q);
                Vec8 Dr = load8(ar + u + h + q), Di = load8(ai + u + h + q);
                const Vec8 xr = load8(w1r + q), xi = load8(w1i + q);
                butterfly(Ar, Ai, Br, Bi, xr, xi);
                butterfly(Cr, Ci, Dr, Di, xr, xi);
                butterfly(Ar, Ai, Cr, Ci, load8(w2r + q), load8(w2i + q));
                butterfly(Br, Bi, Dr, Di, load8(w2r + h + q), load8(w2i + h + q));
                store8(ar + q, Ar), store8(ai + q, Ai);
                store8(ar + h + q, Br), store8(ai + h + q, Bi);
                store8(ar + u + q, Cr), store8(ai + u + q, Ci);
                store8(ar + u + h + q, Dr), store8(ai + u + h + q, Di);
            }
        }
    }
    if (u <= n) {
        const size_t h = u / 2;
        const float* w1r = wr + h - 1;
        const float* w1i = wi + h - 1;
        for (size_t g = 0; g < n; g += u) {
            for (size_t q = 0; q < h; q += 8) {
                Vec8 Ar = load8(re + g + q), Ai = load8(im + g + q);
                Vec8 Br = load8(re + g + h + q), Bi = load8(im + g + h + q);
                butterfly(Ar, Ai, Br, Bi, load8(w1r + q), load8(w1i + q));
                store8(re + g + q, Ar), store8(im + g + q, Ai);
                store8(re + g + h + q, Br), store8(im + g + h + q, Bi);
            }
        }
    }
}

// What the eight-wide transform works on: the size, the scale, the tables, the work buffer.
struct Work {
    size_t m;
    float scale;
    const MdctTables* t;
    float* re;
    float* im;
};

// The pre-rotation, FFT and post-rotation of the half transform, eight values at a time (M ≥ 32);
// each value is computed as the plain steps compute it.
[[gnu::always_inline]] inline void imdct_half_fast(const Work& w, float* __restrict output, const float* __restrict input) {
    const size_t m = w.m, n = m / 2;
    const float* pre_re = w.t->pre_re.data();
    const float* pre_im = w.t->pre_im.data();
    const uint32_t* bit_reversal = w.t->bit_reversal.data();
    for (size_t i = 0; i < n; i += 8) {
        const float* hi = input + m - 1 - 2 * i;
        const Vec8 a = {input[2 * i],      input[2 * i + 2],  input[2 * i + 4],  input[2 * i + 6],
                        input[2 * i + 8],  input[2 * i + 10], input[2 * i + 12], input[2 * i + 14]};
        const Vec8 b = {hi[0], hi[-2], hi[-4], hi[-6], hi[-8], hi[-10], hi[-12], hi[-14]};
        const Vec8 c = load8(pre_re + i), s = load8(pre_im + i);
        const Vec8 r = c * a - s * b, q = c * b + s * a;
        for (size_t k = 0; k < 8; ++k) {
            const uint32_t j = bit_reversal[i + k];
            w.re[j] = r[k];
            w.im[j] = q[k];
        }
    }
    fft_stages(w.re, w.im, n, w.t->stage_re.data(), w.t->stage_im.data());
    const Vec8 scale = {w.scale, w.scale, w.scale, w.scale, w.scale, w.scale, w.scale, w.scale};
    const Vec8 negative = -scale;
    for (size_t i = 0; i < n; i += 8) {
        const Vec8 r = load8(w.re + i), q = load8(w.im + i);
        const Vec8 c = load8(pre_re + i), s = load8(pre_im + i);
        const Vec8 high = scale * (r * c - q * s);
        const Vec8 low = negative * (r * s + q * c);
        for (size_t k = 0; k < 8; ++k) {
            output[m - 1 - 2 * (i + k)] = high[k];
            output[2 * (i + k)] = low[k];
        }
    }
}

void imdct_half_vector(const Work& w, float* output, const float* input) { imdct_half_fast(w, output, input); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] void imdct_half_avx2(const Work& w, float* output, const float* input) {
    imdct_half_fast(w, output, input);
}
#endif

}  // namespace

Mdct::Mdct(size_t size, double scale) : size_(size), scale_(scale) {
    if (size < 2 || (size & (size - 1)) != 0) return;
    tables_ = tables_for(size);
    re_.resize(size / 2);
    im_.resize(size / 2);
}

void imdct_half_plain(const Mdct& mdct, float* output, const float* input) {
    if (!mdct.tables_) {
        mdct.imdct_half_direct(output, input);
        return;
    }
    const MdctTables& t = *mdct.tables_;
    const size_t m = mdct.size_;
    const size_t n = m / 2;
    float* re = mdct.re_.data();
    float* im = mdct.im_.data();
    for (size_t i = 0; i < n; ++i) {
        const float a = input[2 * i];
        const float b = input[m - 1 - 2 * i];
        const float c = t.pre_re[i], s = t.pre_im[i];
        const uint32_t j = t.bit_reversal[i];
        re[j] = c * a - s * b;
        im[j] = c * b + s * a;
    }
    const float* wr = t.stage_re.data();
    const float* wi = t.stage_im.data();
    for (size_t u = 2; u <= n; u <<= 1) {
        const size_t half = u / 2;
        for (size_t g = 0; g + u <= n; g += u) {
            float* pr = re + g;
            float* pi = im + g;
            float* qr = re + g + half;
            float* qi = im + g + half;
            for (size_t q = 0; q < half; ++q) {
                const float xr = qr[q] * wr[q] - qi[q] * wi[q];
                const float xi = qr[q] * wi[q] + qi[q] * wr[q];
                const float ar = pr[q], ai = pi[q];
                pr[q] = ar + xr;
                pi[q] = ai + xi;
                qr[q] = ar - xr;
                qi[q] = ai - xi;
            }
        }
        wr += half;
        wi += half;
    }
    const float s = static_cast<float>(mdct.scale_);
    for (size_t i = 0; i < n; ++i) {
        const float r = re[i], q = im[i];
        const float c = t.pre_re[i], w = t.pre_im[i];
        output[m - 1 - 2 * i] = s * (r * c - q * w);
        output[2 * i] = -s * (r * w + q * c);
    }
}

void Mdct::imdct_half(float* output, const float* input) const {
    // The eight-wide passes need blocks of 32 and more.
    if (!tables_ || size_ < 32) {
        imdct_half_plain(*this, output, input);
        return;
    }
    const Work w{size_, static_cast<float>(scale_), tables_.get(), re_.data(), im_.data()};
#if defined(__x86_64__)
    if (float_ops::has_avx2()) {
        imdct_half_avx2(w, output, input);
        return;
    }
#endif
    imdct_half_vector(w, output, input);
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

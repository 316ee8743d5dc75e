/*
 * Checks the inverse MDCT in two ways: against a cosine sum evaluated in double precision, within
 * a tolerance, and bit for bit against the plain form of the half transform. M coefficients give
 * 2M outputs from imdct, and imdct_half returns the middle M of them. The random generators have
 * fixed seeds, so a failure can be repeated.
 */
#include "na_wmv_player/wma/mdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace {

using wmv_decoder::wma::Mdct;

// The transform's definition, evaluated directly.
std::vector<double> direct_imdct(const std::vector<float>& x, double scale) {
    const size_t m = x.size();
    std::vector<double> y(2 * m);
    for (size_t n = 0; n < 2 * m; ++n) {
        double s = 0;
        for (size_t k = 0; k < m; ++k)
            s += x[k] * std::cos(std::numbers::pi / static_cast<double>(m) * (static_cast<double>(n) + 0.5 + m / 2.0) *
                                 (static_cast<double>(k) + 0.5));
        y[n] = -scale * s;
    }
    return y;
}

TEST(WmaMdct, FastTransformMatchesTheDefinition) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t m : {2, 4, 8, 64, 256, 2048, 6}) {
        std::vector<float> x(m);
        for (auto& v : x) v = dist(rng);
        const double scale = 1.0 / 32768.0 * 1000.0;
        Mdct mdct(m, scale);
        auto ref = direct_imdct(x, scale);
        std::vector<float> full(2 * m), half(m);
        mdct.imdct(full.data(), x.data());
        mdct.imdct_half(half.data(), x.data());
        double peak = 0;
        for (double v : ref) peak = std::max(peak, std::abs(v));
        // Float rounding error grows with the output level, so the tolerance follows the
        // reference's peak.
        for (size_t n = 0; n < 2 * m; ++n) ASSERT_NEAR(full[n], ref[n], 1e-6 * peak + 1e-9) << "M " << m << " n " << n;
        // For M = 8, half[0] is checked against ref[4] and half[7] against ref[11].
        for (size_t n = 0; n < m; ++n) ASSERT_NEAR(half[n], ref[m / 2 + n], 1e-6 * peak + 1e-9) << "M " << m << " n " << n;
        // Odd symmetry in the first half, even in the second.
        for (size_t k = 0; k < m / 2; ++k) {
            // The mirrored halves must match exactly, without a tolerance: for M = 8, full[0] is
            // -full[7] and full[15] is full[8].
            ASSERT_EQ(full[k], -full[m - 1 - k]);
            ASSERT_EQ(full[2 * m - 1 - k], full[m + k]);
        }
    }
}

// The fast form is the plain form's twin: the same bits for every size the decoders use, on random
// spectra, sparse ones (zeros of both signs) and loud ones; nothing is written past the M outputs.
TEST(WmaMdct, FastFormGivesThePlainFormsBits) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t m = 16; m <= 8192; m *= 2) {
        const Mdct mdct(m, 1.0 / 32768.0 * 3.0);
        for (int round = 0; round < 6; ++round) {
            std::vector<float> x(m);
            for (auto& v : x) {
                v = dist(rng) * (round == 2 ? 30000.0f : 1.0f);
                // Rounds 3 to 5 zero about three quarters of the inputs.
                if (round >= 3 && rng() % 4 != 0) v = rng() % 2 ? 0.0f : -0.0f;
            }
            std::vector<float> plain(m + 8, 7.0f), fast(m + 8, 7.0f);
            wmv_decoder::wma::imdct_half_plain(mdct, plain.data(), x.data());
            mdct.imdct_half(fast.data(), x.data());
            // Comparing bytes also tells 0.0 from -0.0, which == would not.
            ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)), 0) << "M " << m << " round " << round;
            // The byte comparison alone would pass if both forms overran with equal values.
            for (size_t i = m; i < m + 8; ++i) ASSERT_EQ(fast[i], 7.0f) << "guard";
        }
    }
}

}  // namespace

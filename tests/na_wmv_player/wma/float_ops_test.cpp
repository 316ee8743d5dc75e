#include "na_wmv_player/wma/float_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace wmv_decoder::wma;

// Random floats of every magnitude the decoder meets (and zeros of both signs), with guard values
// after the n used ones that neither form may touch.
struct Buffers {
    static constexpr size_t kGuard = 9;
    std::vector<float> fast, plain;
    Buffers(std::mt19937& rng, size_t n) : fast(n + kGuard), plain(n + kGuard) {
        std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-30, 30);
        for (size_t i = 0; i < n; ++i) fast[i] = rng() % 16 == 0 ? (rng() % 2 ? 0.0f : -0.0f) : std::ldexp(mantissa(rng), exponent(rng));
        for (size_t i = n; i < fast.size(); ++i) fast[i] = 12345.0f;
        plain = fast;
    }
    bool same() const { return std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)) == 0; }
};

// Each fast loop against its plain twin on random data, for every length up to a few vectors
// (the tails after the last whole vector included) and the block sizes the decoder uses.
TEST(WmaFloatOps, FastLoopsGiveThePlainLoopsBits) {
    std::mt19937 rng(21);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {64, 128, 256, 512, 1024, 2048}) lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        Buffers a(rng, n), b(rng, n), w(rng, n), out(rng, 2 * n);
        const float k = std::ldexp(1.0f + float(rng() % 1000) / 1000.0f, int(rng() % 20) - 10);

        float_ops::scale(out.fast.data(), a.fast.data(), b.fast.data(), k, n);
        float_ops::scale_plain(out.plain.data(), a.plain.data(), b.plain.data(), k, n);
        EXPECT_TRUE(out.same()) << "scale";

        float_ops::multiply_add(out.fast.data(), a.fast.data(), w.fast.data(), n);
        float_ops::multiply_add_plain(out.plain.data(), a.plain.data(), w.plain.data(), n);
        EXPECT_TRUE(out.same()) << "multiply_add";

        float_ops::multiply_reversed(out.fast.data(), b.fast.data(), w.fast.data(), n);
        float_ops::multiply_reversed_plain(out.plain.data(), b.plain.data(), w.plain.data(), n);
        EXPECT_TRUE(out.same()) << "multiply_reversed";

        float_ops::interleave2(out.fast.data(), a.fast.data(), b.fast.data(), n);
        float_ops::interleave2_plain(out.plain.data(), a.plain.data(), b.plain.data(), n);
        EXPECT_TRUE(out.same()) << "interleave2";

        float_ops::sum_difference(a.fast.data(), b.fast.data(), n);
        float_ops::sum_difference_plain(a.plain.data(), b.plain.data(), n);
        EXPECT_TRUE(a.same() && b.same()) << "sum_difference";
    }
}

}  // namespace

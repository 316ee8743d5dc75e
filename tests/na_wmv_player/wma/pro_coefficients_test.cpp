#include "na_wmv_player/wma/pro_coefficients.h"

#include "na_wmv_player/wma/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace wmv_decoder::wma;

Vlc code(const int8_t* lengths, const uint16_t* symbols, size_t count, int offset) {
    return vlc_from_lengths(9, count, lengths, {symbols, 2, 2}, offset).value();
}

// The fast form is the plain form's twin: on both run-level tables, every subframe length, vector
// counts sent or not, and random data of three densities (which the codes read as every kind of
// code, escapes and damaged ones included), cut so that the data also ends inside a subframe, both
// store the same bits, leave the reader at the same position and fail with the same message.
TEST(WmaProCoefficients, FastFormMatchesThePlainForm) {
    using namespace tables;
    const Vlc vec4 = code(kProVec4Lengths, kProVec4Symbols, 127, -1);
    const Vlc vec2 = code(kProVec2Lengths, kProVec2Symbols, 137, -1);
    const Vlc vec1 = code(kProVec1Lengths, kProVec1Symbols, 101, 0);
    const Vlc coef0 = code(kProCoef0Lengths, kProCoef0Symbols, 272, 0);
    const Vlc coef1 = code(kProCoef1Lengths, kProCoef1Symbols, 244, 0);
    std::mt19937 rng(9);
    for (int round = 0; round < 600; ++round) {
        const bool table1 = round % 2 == 1;
        const ProCoefficientCodes codes{&vec4, &vec2, &vec1, table1 ? &coef1 : &coef0, table1 ? kProCoef1Run : kProCoef0Run,
                                        table1 ? kProCoef1Level : kProCoef0Level, table1 ? 243 : 271};
        const size_t len = size_t{64} << (rng() % 7);
        const bool transmit = rng() % 2 == 0;
        const size_t num_vec = transmit ? 4 * (rng() % (len / 4 + 1)) : len;
        std::vector<uint8_t> bytes(len / 2 + rng() % 64);
        for (auto& b : bytes) {
            uint32_t v = rng();
            if (round % 3 >= 1) v &= rng();
            if (round % 3 == 2) v &= rng();
            b = static_cast<uint8_t>(v);
        }
        std::vector<float> plain(len + 8, 0.0f), fast(len + 8, 0.0f);
        BitReader plain_reader = reader_over(bytes), fast_reader = reader_over(bytes);
        const auto p = decode_pro_coefficients_plain(plain_reader, codes, plain.data(), len, num_vec, transmit);
        const auto f = decode_pro_coefficients(fast_reader, codes, fast.data(), len, num_vec, transmit);
        ASSERT_EQ(f.is_error(), p.is_error()) << "round " << round;
        if (p.is_error()) {
            ASSERT_EQ(f.error().message(), p.error().message()) << "round " << round;
        }
        ASSERT_EQ(fast_reader.position(), plain_reader.position()) << "round " << round;
        ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)), 0) << "round " << round;
    }
}

}  // namespace

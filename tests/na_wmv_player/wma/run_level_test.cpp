/*
 * Runs decode_run_level and decode_run_level_plain over the same bit streams and requires
 * identical results. For each coefficient set the test builds one VLC and random run and level
 * arrays, then packs a fresh stream per round and decodes it twice, with separate readers and
 * zeroed outputs. One fixed-seed generator drives every choice, so a failing set and round can be
 * repeated, but adding or removing a draw changes all later streams.
 */
#include "na_wmv_player/wma/run_level.h"

#include "na_wmv_player/wma/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace wmv_decoder::wma;

// Bits written most significant first.
struct Bits {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    void put(uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0; ++used) {
            if (used / 8 >= bytes.size()) bytes.push_back(0);
            // The OR relies on the new byte being zero; bit 0 of a byte is 0x80, so put(5, 3) on
            // an empty Bits gives 0xA0.
            if ((v >> i) & 1) bytes[used / 8] |= static_cast<uint8_t>(0x80 >> (used % 8));
        }
    }
};

// The fast form is the plain form's twin: on every coefficient table, streams of real codes (runs,
// escapes, the end code, patterns without a code) and plain random bytes, cut at random lengths so
// the data also ends inside a block, both store the same bits, reach the same index and leave the
// reader at the same position.
TEST(WmaRunLevel, FastFormMatchesThePlainForm) {
    std::mt19937 rng(5);
    for (size_t set_index = 0; set_index < 6; ++set_index) {
        const auto& set = tables::kCoefficientSets[set_index];
        auto vlc = vlc_from_codes(9, set.count, {set.lengths, 1, 1}, {set.codes, 4, 4});
        ASSERT_TRUE(vlc.ok()) << vlc.error().to_string();
        std::vector<uint16_t> run(set.count);
        std::vector<float> level(set.count);
        for (size_t i = 0; i < set.count; ++i) {
            run[i] = static_cast<uint16_t>(rng() % 9);
            level[i] = static_cast<float>(1 + rng() % 40);
        }
        const RunLevelTable table{&vlc.value(), run.data(), level.data()};
        for (int round = 0; round < 60; ++round) {
            const unsigned block_bits = 7 + static_cast<unsigned>(rng() % 5);
            const unsigned block_len = 1u << block_bits;
            // Between three quarters of the block and all of it: for block_len 128, count is 97 to
            // 128.
            const unsigned count = block_len - static_cast<unsigned>(rng() % (block_len / 4));
            const unsigned coef_bits = 9 + static_cast<unsigned>(rng() % 5);
            const unsigned run_bits = 9 + static_cast<unsigned>(rng() % 3);
            Bits b;
            if (round % 4 == 3) {
                for (int i = 0; i < 600; ++i) b.put(rng() & 0xFF, 8);
            } else {
                for (unsigned k = 0; k < count; ++k) {
                    const unsigned pick = static_cast<unsigned>(rng() % 100);
                    size_t symbol = pick < 3 ? 0 : 2 + rng() % (set.count - 2);
                    // Only even rounds can contain symbol 1, which ends the stream early; rounds
                    // with round % 4 == 1 run to count codes.
                    if (pick == 3 && round % 2 == 0) symbol = 1;
                    b.put(set.codes[symbol], set.lengths[symbol]);
                    if (symbol == 1) break;
                    // put writes just the low coef_bits of the 32-bit draw, so no mask is needed.
                    if (symbol == 0) b.put(rng(), coef_bits), b.put(rng() % 8, run_bits);
                    b.put(rng() & 1, 1);
                }
            }
            // Every third round drops up to half of the bytes, usually leaving the last code
            // incomplete.
            const size_t size = b.bytes.size() - (round % 3 == 0 ? rng() % (b.bytes.size() / 2 + 1) : 0);
            const std::span<const uint8_t> data(b.bytes.data(), size);
            std::vector<float> plain(block_len + 8, 0.0f), fast(block_len + 8, 0.0f);
            BitReader plain_reader = reader_over(data), fast_reader = reader_over(data);
            const uint64_t plain_end = decode_run_level_plain(plain_reader, table, plain.data(), block_len, count, coef_bits, run_bits);
            const uint64_t fast_end = decode_run_level(fast_reader, table, fast.data(), block_len, count, coef_bits, run_bits);
            ASSERT_EQ(fast_end, plain_end) << "set " << set_index << " round " << round;
            ASSERT_EQ(fast_reader.position(), plain_reader.position()) << "set " << set_index << " round " << round;
            // Comparing bytes tells -0.0 from 0.0, and the 8 floats past block_len are included,
            // so a stray write by one form shows up there.
            ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)), 0)
                << "set " << set_index << " round " << round;
        }
    }
}

}  // namespace

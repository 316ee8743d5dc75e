/*
 * Turns run-level codes into signed coefficients in two interchangeable loops over one running
 * index. The fast loop takes a whole coefficient out of one 64-bit look and advances the reader
 * once for it, then passes its index to the bit-by-bit loop, which finishes the block near the end
 * of the data. Both loops mask the write position but return the unmasked index, so a run that
 * overshoots still shows in the result.
 */
#include "na_wmv_player/wma/run_level.h"

#include <bit>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

namespace {

// The plain loop from coefficient index i on.
uint64_t run_level_from(BitReader& gb, const RunLevelTable& t, float* out, unsigned block_len, unsigned count,
                        unsigned coef_bits, unsigned run_bits, uint64_t i) {
    // The mask keeps a store inside the block even when a run carries i past it: with a length of
    // 2048, index 2050 lands on 2.
    const unsigned mask = block_len - 1;
    while (i < count) {
        const int code = t.vlc->read(gb, 3);
        if (code == 1) break;
        if (code >= 2) {
            i += t.run[code];
            const bool positive = gb.read_bit();
            const float v = t.level[code];
            out[i & mask] = positive ? v : -v;
        } else {
            // Code 0 and the -1 of an unassigned pattern both come here. The order is level, run,
            // sign.
            const uint32_t lv = gb.read(coef_bits);
            i += gb.read(run_bits);
            const bool positive = gb.read_bit();
            const float v = static_cast<float>(lv);
            out[i & mask] = positive ? v : -v;
        }
        ++i;
    }
    return i;
}

// The value with its sign bit set when `sign_bit` is 0 (a sign bit of 1 means positive).
[[gnu::always_inline]] inline float with_sign(float v, uint64_t sign_bit) {
    // Flipping bit 31 negates without a branch, and turns a zero level into -0.0 just as `-v` does
    // in the plain loop.
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ (static_cast<uint32_t>(sign_bit ^ 1) << 31));
}

}  // namespace

uint64_t decode_run_level_plain(BitReader& gb, const RunLevelTable& t, float* out, unsigned block_len, unsigned count,
                                unsigned coef_bits, unsigned run_bits) {
    return run_level_from(gb, t, out, block_len, count, coef_bits, run_bits, 0);
}

uint64_t decode_run_level(BitReader& gb, const RunLevelTable& t, float* out, unsigned block_len, unsigned count,
                          unsigned coef_bits, unsigned run_bits) {
    const int root_bits = t.vlc->bits();
    // One load holds at least 57 bits: the three table levels, an escape and a sign must fit.
    if (root_bits <= 0 || 3 * static_cast<unsigned>(root_bits) + coef_bits + run_bits + 1 > 57)
        return decode_run_level_plain(gb, t, out, block_len, count, coef_bits, run_bits);
    const Vlc& vlc = *t.vlc;
    const uint64_t end = gb.end_bit();
    const unsigned mask = block_len - 1;
    uint64_t i = 0;
    while (i < count && gb.position() + 64 <= end) {
        uint64_t w = gb.look();
        unsigned used = 0;
        // The next k bits of the load (k < 64; none for k = 0).
        auto take = [&](unsigned k) {
            // Two shifts, because a single shift by 64 would be undefined for k = 0.
            const uint64_t v = (w >> 1) >> (63 - k);
            w <<= k;
            used += k;
            return v;
        };
        unsigned code_bits = 0;
        const int code = vlc.lookup(w, code_bits).symbol;
        take(code_bits);
        if (code == 1) {
            // The end code is consumed too, so the reader stops at the same bit as in the plain
            // loop.
            gb.skip(used);
            return i;
        }
        if (code >= 2) {
            i += t.run[code];
            out[i & mask] = with_sign(t.level[code], take(1));
        } else {
            const float v = static_cast<float>(take(coef_bits));
            i += take(run_bits);
            out[i & mask] = with_sign(v, take(1));
        }
        ++i;
        gb.skip(used);
    }
    return run_level_from(gb, t, out, block_len, count, coef_bits, run_bits, i);
}

}  // namespace wmv_decoder::wma

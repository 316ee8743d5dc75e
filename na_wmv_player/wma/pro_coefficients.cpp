/*
 * Decodes one block of spectral coefficients from the bit stream in two phases that share a write
 * index: groups of four magnitudes for up to `nvec` positions, then run-level codes for the rest
 * up to `len`. Both public entry points run the same template; the fast form first tries to decode
 * from a 64-bit window and drops to symbol-by-symbol reads when that cannot finish the code. The
 * run-level phase writes nonzero values only, so positions it skips keep what the buffer held on
 * entry.
 */
#include "na_wmv_player/wma/pro_coefficients.h"

#include <bit>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

namespace {

constexpr int kVecDepth = 2;
constexpr int kRunLevelDepth = 3;

DecoderError invalid(const char* m) { return DecoderError::invalid_data(m); }

size_t floor_log2(uint64_t v) { return v ? static_cast<size_t>(std::bit_width(v) - 1) : 0; }

// The 64 bits from the reader's position, when all of them lie before its end bit.
[[gnu::always_inline]] inline bool load_window(const BitReader& gb, uint64_t& w) {
    if (gb.position() + 64 > gb.end_bit()) return false;
    w = gb.look();
    return true;
}

// The value with its sign bit set when `sign_bit` is 0 (a sign bit of 1 means positive).
[[gnu::always_inline]] inline float with_sign(float v, uint64_t sign_bit) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ (static_cast<uint32_t>(sign_bit ^ 1) << 31));
}

// `nvec` must not exceed `len`, and `coeffs` must hold `len` floats. After an error, the values
// already decoded stay in `coeffs`.
template <bool Fast>
VoidDecodeResult decode(BitReader& gb, const ProCoefficientCodes& k, float* coeffs, size_t len, size_t nvec,
                        bool transmit_num_vec) {
    size_t cur = 0, zeros = 0;
    bool rl_mode = false;
    // With `len` 2048 the limit is 8, so the ninth zero in a row sets `rl_mode`; below 256 the
    // limit is 0 and the first zero does.
    const size_t zero_limit = len >> 8;
    if (nvec >= 4) {
        const Vlc::Entry* vec4_table = k.vec4->table().data();
        const unsigned vec4_shift = 64 - static_cast<unsigned>(k.vec4->bits());
        // `rl_mode` is tested only between groups, so a group is always finished, and
        // `transmit_num_vec` overrides it. With `nvec` 10, groups start at 0 and 4, and positions
        // 8 and 9 are left to the run-level phase.
        while ((transmit_num_vec || !rl_mode) && cur + 3 < nvec) {
            if constexpr (Fast) {
                uint64_t w;
                if (load_window(gb, w)) {
                    const Vlc::Entry e = vec4_table[w >> vec4_shift];
                    // Nothing has been consumed yet, so when this test fails the slower reads
                    // below start again from the same bit.
                    if (e.length > 0 && e.symbol >= 0) {
                        unsigned used = static_cast<unsigned>(e.length);
                        w <<= used;
                        for (int i = 0; i < 4; ++i) {
                            // The symbol packs four 4-bit magnitudes, first one highest: 0x1203
                            // gives 1, 2, 0, 3 and takes three sign bits, as zeros have none.
                            const unsigned v = (static_cast<unsigned>(e.symbol) >> (12 - 4 * i)) & 15;
                            if (v != 0) {
                                coeffs[cur] = with_sign(static_cast<float>(v), w >> 63);
                                w <<= 1;
                                ++used;
                                zeros = 0;
                            } else {
                                coeffs[cur] = 0.0f;
                                if (++zeros > zero_limit) rl_mode = true;
                            }
                            ++cur;
                        }
                        gb.skip(used);
                        continue;
                    }
                }
            }
            float vals[4];
            const int idx = k.vec4->read(gb, kVecDepth);
            if (idx >= 0) {
                vals[0] = static_cast<float>((idx >> 12) & 15);
                vals[1] = static_cast<float>((idx >> 8) & 15);
                vals[2] = static_cast<float>((idx >> 4) & 15);
                vals[3] = static_cast<float>(idx & 15);
            } else {
                // A negative index means no packed group of four: the values come as two pairs,
                // and a pair that is negative too comes as two single values.
                for (int i = 0; i < 4; i += 2) {
                    const int idx2 = k.vec2->read(gb, kVecDepth);
                    if (idx2 >= 0) {
                        vals[i] = static_cast<float>((idx2 >> 4) & 15);
                        vals[i + 1] = static_cast<float>(idx2 & 15);
                    } else {
                        for (int j = 0; j < 2; ++j) {
                            const int v = k.vec1->read(gb, kVecDepth);
                            if (v < 0) return invalid("WMA Pro vec1 VLC");
                            uint64_t m = static_cast<uint64_t>(v);
                            // 100 is an escape, to which the explicitly coded remainder is added.
                            if (v == 100) m += read_large_value(gb);
                            vals[i + j] = static_cast<float>(m);
                        }
                    }
                }
            }
            // Sign bits follow all four magnitudes in the stream, which is why the magnitudes are
            // held in `vals` first.
            for (int i = 0; i < 4; ++i) {
                if (vals[i] != 0.0f) {
                    coeffs[cur] = gb.read_bit() ? vals[i] : -vals[i];
                    zeros = 0;
                } else {
                    coeffs[cur] = 0.0f;
                    if (++zeros > zero_limit) rl_mode = true;
                }
                ++cur;
            }
        }
    }
    // Bits needed to hold `len - 1`: 11 for `len` 2048.
    const unsigned esc_len = len > 1 ? static_cast<unsigned>(floor_log2(len - 1) + 1) : 0;
    const Vlc::Entry* rl_table = k.run_level->table().data();
    const unsigned rl_shift = 64 - static_cast<unsigned>(k.run_level->bits());
    while (cur < len) {
        if constexpr (Fast) {
            uint64_t w;
            if (load_window(gb, w)) {
                const Vlc::Entry e = rl_table[w >> rl_shift];
                // Symbols 0 (escape) and 1 (end) and those above `max_symbol` go to the slower
                // path; the upper bound also keeps the `run` and `level` lookups in range.
                if (e.length > 0 && e.symbol >= 2 && e.symbol <= k.max_symbol) {
                    cur += k.run[e.symbol];
                    // A run that reaches the end has no level to store, so its sign bit is not
                    // read, just as in the slower path.
                    if (cur >= len) {
                        gb.skip(static_cast<unsigned>(e.length));
                        break;
                    }
                    w <<= e.length;
                    coeffs[cur] = with_sign(k.level[e.symbol], w >> 63);
                    gb.skip(static_cast<unsigned>(e.length) + 1);
                    ++cur;
                    continue;
                }
            }
        }
        const int sym = k.run_level->read(gb, kRunLevelDepth);
        if (sym == 1) break;
        if (sym >= 2) {
            if (sym > k.max_symbol) return invalid("WMA Pro coefficient VLC index");
            cur += k.run[sym];
            if (cur >= len) break;
            coeffs[cur] = gb.read_bit() ? k.level[sym] : -k.level[sym];
        } else {
            // An escape holds the level, then a skip prefix, then the sign. Prefix 0 skips
            // nothing, 10 adds two bits for a skip of 1 to 4, 110 adds `esc_len` bits for 4 or
            // more, and 111 is rejected.
            const float lv = static_cast<float>(read_large_value(gb));
            size_t skip = 0;
            if (gb.read_bit()) {
                if (!gb.read_bit()) {
                    skip = size_t{gb.read(2)} + 1;
                } else if (!gb.read_bit()) {
                    skip = size_t{gb.read(esc_len)} + 4;
                } else {
                    return invalid("WMA Pro broken coefficient escape");
                }
            }
            cur += skip;
            if (cur >= len) break;
            coeffs[cur] = gb.read_bit() ? lv : -lv;
        }
        ++cur;
    }
    // A run may end exactly at `len` but not beyond: from 2045 with `len` 2048, a run of 3 passes
    // and a run of 5 fails.
    if (cur > len) return invalid("WMA Pro spectral RLE overflow");
    return {};
}

}  // namespace

VoidDecodeResult decode_pro_coefficients(BitReader& gb, const ProCoefficientCodes& codes, float* coeffs, size_t len,
                                         size_t num_vec, bool transmit_num_vec) {
    return decode<true>(gb, codes, coeffs, len, num_vec, transmit_num_vec);
}

VoidDecodeResult decode_pro_coefficients_plain(BitReader& gb, const ProCoefficientCodes& codes, float* coeffs,
                                               size_t len, size_t num_vec, bool transmit_num_vec) {
    return decode<false>(gb, codes, coeffs, len, num_vec, transmit_num_vec);
}

}  // namespace wmv_decoder::wma

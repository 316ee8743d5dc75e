// The media decoders' variable-length-code tables: a multi-level lookup table built from a list of
// (code, length, symbol), read through the engine's bit reader. The first level looks at `bits` bits;
// a code longer than that continues in a sub-table under its first bits, as wide as its longest
// remaining code (at most `bits`), so a code of up to 3 × bits bits takes at most three looks.
//
// Two reads, for the two ways the decoders treat a bit pattern without a code and the end of data:
// `read` takes the bits of the levels it passed (a code's own length when it finds one) and lets the
// zeros past the end complete a code; `read_before_end` also refuses a code the data ends inside.
#pragma once

#include "engine/utils/bit_reader.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace lumo::utils {

// One code: its bits right-aligned (the first bit the most significant of `length`), its symbol.
struct VlcCode {
    uint32_t code = 0;
    uint8_t length = 0;
    int16_t symbol = 0;
};

class Vlc {
public:
    // A level's entry: a code ending in this level (length > 0: the bits it takes here), a sub-table
    // (length < 0: minus its width; symbol: where it starts) or no code (length 0, symbol -1).
    struct Entry {
        int16_t symbol = -1;
        int16_t length = 0;
    };
    static constexpr int kMaxDepth = 3;

    // An empty table: every pattern is no code.
    Vlc() : table_(2), bits_(1), shift_(63) {}
    // The table of `codes` with a first level of `bits` (1 to 16) bits. Codes of length 0 are no
    // codes; a code longer than 3 × bits or 32 bits, wider than its length, or overlapping another
    // (one a prefix of the other) is refused, as is a table too large for the entries to address.
    static Result<Vlc> build(unsigned bits, std::span<const VlcCode> codes);

    // The symbol of the next code, taking its bits; or -1 for a pattern without a code, taking the
    // bits of the levels passed before the one it ends in. At most `max_depth` levels are looked at:
    // a code that needs more gives its last sub-table's start, having taken the levels before it.
    int read(BitReader& r, int max_depth = kMaxDepth) const {
        const uint64_t w = r.look();
        const Entry e = table_[w >> shift_];
        if (e.length >= 0) [[likely]] {
            r.skip(static_cast<unsigned>(e.length));
            return e.symbol;
        }
        return read_levels(r, w, e, max_depth);
    }
    // The same, except that a code the data ends inside is no code either: -1, with its bits taken
    // (as far as the reader's slack lets them go).
    int read_before_end(BitReader& r) const {
        const uint64_t w = r.look();
        const Entry e = table_[w >> shift_];
        const unsigned used = static_cast<unsigned>(e.length);
        if (e.length > 0 && used <= r.bits_left()) [[likely]] {
            r.skip(used);
            return e.symbol;
        }
        return read_levels_before_end(r, w, e);
    }

    // The entry the 64-bit look `w` ends in and, in `used`, the bits `read` would take for it: the
    // walk of `read` without the reader, for decoders that keep the look in a register.
    Entry lookup(uint64_t w, unsigned& used, int max_depth = kMaxDepth) const {
        const Entry e = table_[w >> shift_];
        if (e.length >= 0) [[likely]] {
            used = static_cast<unsigned>(e.length);
            return e;
        }
        return lookup_levels(w, e, used, max_depth);
    }

    unsigned bits() const { return bits_; }
    // All levels, the first at 0 (2^bits entries).
    const std::vector<Entry>& table() const { return table_; }

private:
    int read_levels(BitReader& r, uint64_t w, Entry e, int max_depth) const;
    int read_levels_before_end(BitReader& r, uint64_t w, Entry e) const;
    // The entry under the first level's sub-table entry `e` of the look `w`, at most `max_depth`
    // levels deep, and in `used` the bits of the code (or of the levels passed, for no code).
    Entry lookup_levels(uint64_t w, Entry e, unsigned& used, int max_depth) const;
    Result<int> build_level(std::span<const VlcCode> codes, unsigned width, unsigned consumed);

    std::vector<Entry> table_;
    unsigned bits_;
    unsigned shift_;  // 64 - bits_: the first level's index is the look shifted right by this
};

}  // namespace lumo::utils

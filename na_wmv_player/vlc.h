// The macroblock layer's bits (the engine's bit reader, stopping at the end of the picture) and the
// direct-lookup decoder for short codes.
#pragma once

#include "engine/utils/bit_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::vlc {

// The picture's bits: the position stops at the end of the data.
using BitReader = lumo::utils::BitReader;
// A reader over `data` from bit `bit_offset` (at most its end).
inline BitReader reader_at(std::span<const uint8_t> data, uint64_t bit_offset) {
    BitReader r(data);
    r.set_position(bit_offset);
    return r;
}

struct VlcEntry {
    int32_t symbol = std::numeric_limits<int32_t>::min();
    uint8_t length = 0;  // 0: no code reaches this entry
};

struct VlcItem {
    uint32_t code;
    uint32_t length;
    int32_t symbol;
};

// A table of 2^bits entries indexed by the next `bits` bits.
class VlcTable {
public:
    VlcTable(std::span<const VlcItem> items, unsigned bits);
    // The symbol of the next code, consuming its length; none (nothing consumed) for an invalid code.
    // Reads go through a small first-level table over the leading bits, whose entries are final or
    // lead to the rest of the entries under that prefix, so that long tables stay in the cache.
    std::optional<int32_t> read(BitReader& r) const {
        const uint32_t index = r.peek(bits_);
        const Level1& l = level1_[index >> rest_bits_];
        const VlcEntry& e = l.sub < 0 ? l.entry : level2_[static_cast<uint32_t>(l.sub) + (index & rest_mask_)];
        if (e.length == 0) return std::nullopt;
        r.skip(e.length);
        return e.symbol;
    }
    unsigned bits() const { return bits_; }
    // The whole table of 2^bits entries the two levels are made from (its plain form).
    const std::vector<VlcEntry>& entries() const { return entries_; }

private:
    static constexpr unsigned kLevel1Bits = 8;
    struct Level1 {
        VlcEntry entry;    // when every entry under the prefix is this one
        int32_t sub = -1;  // else where they start in level2_
    };
    std::vector<VlcEntry> entries_;
    std::vector<Level1> level1_;
    std::vector<VlcEntry> level2_;
    unsigned bits_ = 0;
    unsigned rest_bits_ = 0;
    uint32_t rest_mask_ = 0;
};

}  // namespace wmv_decoder::vlc

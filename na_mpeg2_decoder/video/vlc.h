// The MPEG video bits (the engine's bit reader) and multi-level variable-length-code lookup tables.
#pragma once

#include "engine/utils/bit_reader.h"

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace na_mpeg2_decoder::video {

// The video bits: zeros past the end of the data, the position running up to one 64-bit look past
// it, so that `bits_left_signed` tells how far a read overran.
using BitReader = lumo::utils::BitReader;
inline BitReader reader_over(std::span<const uint8_t> data) { return BitReader(data, lumo::utils::Slack::word); }

// A lookup-table VLC decoder: first level indexed by `bits` bits, longer codes in sub-tables.
class Vlc {
public:
    struct Entry {
        int16_t symbol = -1;  // or sub-table start
        int8_t length = 0;    // > 0 code length; < 0 minus the sub-table width; 0 invalid
    };

    // Entries with length 0, above 32, or a code wider than its length are skipped. Without
    // symbols the symbol is the entry's index.
    Vlc(unsigned bits, std::span<const uint8_t> lengths, std::span<const uint32_t> codes,
        std::optional<std::span<const int16_t>> symbols = std::nullopt);

    // The symbol of the next code, or -1 for an invalid code (nothing skipped then). Two levels
    // are looked up, which covers every MPEG table.
    int read(BitReader& br) const {
        const Entry e = table_[br.peek(bits_)];
        if (e.length > 0) {
            br.skip(static_cast<unsigned>(e.length));
            return e.symbol;
        }
        if (e.length == 0) return -1;
        const unsigned width = static_cast<unsigned>(-e.length);
        const Entry s = table_[static_cast<size_t>(e.symbol) + (br.peek(bits_ + width) & ((1u << width) - 1))];
        if (s.length <= 0) return -1;
        br.skip(bits_ + static_cast<unsigned>(s.length));
        return s.symbol;
    }

    unsigned bits() const { return bits_; }
    const std::vector<Entry>& table() const { return table_; }

private:
    struct Code {
        uint8_t length;
        uint32_t code;
        int16_t symbol;
    };
    size_t build(const std::vector<Code>& codes, unsigned width);

    unsigned bits_;
    std::vector<Entry> table_;
};

}  // namespace na_mpeg2_decoder::video

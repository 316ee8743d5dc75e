// The WMA variable-length code reader: a multi-level lookup table built from explicit (code, length)
// pairs or from code lengths in canonical order. A pattern without a code reads as -1.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/wma/bitstream.h"

#include <cstdint>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

// One code while a table is built: the code left-aligned (its first bit is bit 31).
struct VlcCode {
    uint32_t code = 0;
    uint16_t symbol = 0;
    uint8_t length = 0;
};

// A table given as bytes: element i lies at byte i × stride and is `width` bytes wide, little-endian.
struct VlcTableData {
    const void* data = nullptr;
    int stride = 0;
    int width = 0;
};

// The element at byte offset index × stride: width 1, 2 or 4 bytes unsigned little-endian, else 0.
uint32_t read_table_entry(const void* table, size_t index, int stride, int width);

class Vlc {
public:
    struct Entry {
        int32_t symbol = 0;  // holds 16-bit symbols (as signed values) and sub-table starts
        int32_t length = 0;
    };

    // `count` codes with their lengths (1-byte elements) and codes (1, 2 or 4 bytes); without a
    // symbol table the symbol of code i is i.
    static DecodeResult<Vlc> create(int bits, size_t count, VlcTableData lengths, VlcTableData codes,
                                    VlcTableData symbols = {}, int flags = 0);
    // Signed code lengths in canonical code order (0: no code, negative: code space reserved with no
    // symbol); `symbol_offset` is added to every symbol.
    static DecodeResult<Vlc> from_lengths(int bits, size_t count, const int8_t* lengths, VlcTableData symbols,
                                          int symbol_offset, int flags = 0);

    // The symbol of the next code, or -1 (nothing consumed past the levels passed) for a pattern
    // without a code. `max_depth` 2 stops after the second level.
    int read(BitReader& reader, int max_depth) const {
        uint32_t index = reader.peek(static_cast<unsigned>(bits_));
        Entry e = table_[index];
        if (e.length >= 0) {
            reader.skip(static_cast<unsigned>(e.length));
            return e.symbol;
        }
        return read_slow(reader, max_depth, e);
    }

    int bits() const { return bits_; }
    const std::vector<Entry>& table() const { return table_; }

private:
    int read_slow(BitReader& reader, int max_depth, Entry e) const;
    DecodeResult<int> build_table(int level_bits, std::span<VlcCode> codes);

    std::vector<Entry> table_;
    int bits_ = 0;
    int table_size_ = 0;
    int table_allocated_ = 0;
};

}  // namespace wmv_decoder::wma

// The WMA code tables: the engine's VLC tables, built from the WMA table data, either explicit
// (length, code) pairs or code lengths in canonical order. A pattern without a code reads as -1.
#pragma once

#include "engine/utils/vlc.h"
#include "na_wmv_player/api.h"
#include "na_wmv_player/wma/bitstream.h"

#include <cstdint>

namespace wmv_decoder::wma {

using Vlc = lumo::utils::Vlc;

// A table given as bytes: element i lies at byte i × stride and is `width` bytes wide, little-endian.
struct VlcTableData {
    const void* data = nullptr;
    int stride = 0;
    int width = 0;
};

// The element at byte offset index × stride: width 1, 2 or 4 bytes unsigned little-endian, else 0.
uint32_t read_table_entry(const void* table, size_t index, int stride, int width);

// `count` codes with their lengths (1-byte elements) and codes (1, 2 or 4 bytes); without a symbol
// table the symbol of code i is i. Symbols are 16-bit, read as signed values.
DecodeResult<Vlc> vlc_from_codes(int bits, size_t count, VlcTableData lengths, VlcTableData codes,
                                 VlcTableData symbols = {});
// Signed code lengths in canonical code order (0: no code, negative: code space reserved with no
// symbol); `symbol_offset` is added to every symbol.
DecodeResult<Vlc> vlc_from_lengths(int bits, size_t count, const int8_t* lengths, VlcTableData symbols,
                                   int symbol_offset);

}  // namespace wmv_decoder::wma

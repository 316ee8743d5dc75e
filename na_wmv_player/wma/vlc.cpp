/*
 * Converts two layouts of code table into one list of code, length and symbol for the engine's
 * table builder. Explicit codes are copied after a range check, while canonical codes come from a
 * left-aligned counter that each length advances. Both forms refuse lengths beyond three lookups
 * of `bits` bits and report malformed data as an error instead of building from it.
 */
#include "na_wmv_player/wma/vlc.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

uint32_t read_table_entry(const void* table, size_t index, int stride, int width) {
    const auto* p = static_cast<const uint8_t*>(table) + index * static_cast<size_t>(stride);
    switch (width) {
    case 1: return p[0];
    // Assembled byte by byte, so neither the alignment of the table nor the byte order of the host
    // matters.
    case 2: return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    case 4: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    default: return 0;
    }
}

namespace {

DecodeResult<Vlc> build(int bits, const std::vector<lumo::utils::VlcCode>& list) {
    // A negative width becomes 0 here instead of a huge unsigned number.
    auto vlc = Vlc::build(static_cast<unsigned>(std::max(bits, 0)), list);
    if (vlc.is_error()) return DecoderError::invalid_data(vlc.error().message());
    return vlc.release_value();
}

// The 16-bit symbol as the table holds it.
int16_t symbol16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

}  // namespace

DecodeResult<Vlc> vlc_from_codes(int bits, size_t count, VlcTableData lengths, VlcTableData codes,
                                 VlcTableData symbols) {
    // 9 bits allow codes of up to 27 bits; from 11 bits on, the limit is 32.
    const int len_max = std::min(3 * bits, 32);
    std::vector<lumo::utils::VlcCode> list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t len = read_table_entry(lengths.data, i, lengths.stride, lengths.width);
        if (len == 0) continue;
        if (static_cast<int>(len) > len_max) return DecoderError::invalid_data(fmt::format("Too long VLC ({})", len));
        const uint32_t code = read_table_entry(codes.data, i, codes.stride, codes.width);
        // A 3-bit code must be 0 to 7. The length test comes first because a shift by 32 would be
        // undefined.
        if (len < 32 && code >= (1u << len))
            return DecoderError::invalid_data(fmt::format("Invalid code {:x} for {}", code, i));
        const uint32_t symbol =
            symbols.data ? read_table_entry(symbols.data, i, symbols.stride, symbols.width) : static_cast<uint32_t>(i);
        list.push_back({code, static_cast<uint8_t>(len), symbol16(symbol)});
    }
    return build(bits, list);
}

DecodeResult<Vlc> vlc_from_lengths(int bits, size_t count, const int8_t* lengths, VlcTableData symbols,
                                   int symbol_offset) {
    const int len_max = std::min(3 * bits, 32);
    std::vector<lumo::utils::VlcCode> list;
    list.reserve(count);
    uint64_t code = 0;  // the next canonical code, left-aligned in 32 bits
    for (size_t i = 0; i < count; ++i) {
        const int len = lengths[i];
        if (len == 0) continue;
        const int l = len < 0 ? -len : len;
        // A code of length l may start only where the lower 32 − l bits are zero: after a single
        // length of 2 the counter is 0x40000000, so a length of 1 is refused.
        if (l > len_max || (l < 32 && (code & ((uint64_t{1} << (32 - l)) - 1)) != 0))
            return DecoderError::invalid_data(fmt::format("Invalid VLC (length {})", l));
        if (len > 0) {
            const uint32_t sym =
                symbols.data ? read_table_entry(symbols.data, i, symbols.stride, symbols.width) : static_cast<uint32_t>(i);
            list.push_back({static_cast<uint32_t>(code >> (32 - l)), static_cast<uint8_t>(l),
                            symbol16(sym + static_cast<uint32_t>(symbol_offset))});
        }
        // Lengths 1, 2, 2 give the codes 0, 10, 11 and leave the counter at exactly 2^32, a full
        // tree. Negative lengths advance it as well.
        code += uint64_t{1} << (32 - l);
        if (code > (uint64_t{1} << 32)) return DecoderError::invalid_data("Overdetermined VLC tree");
    }
    return build(bits, list);
}

}  // namespace wmv_decoder::wma

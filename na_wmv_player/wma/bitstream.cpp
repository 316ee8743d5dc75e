/*
 * Adds the WMA reads to the shared bit reader, with size errors returned as decode errors and the
 * caller's reader advanced past what was read.
 */
#include "na_wmv_player/wma/bitstream.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

DecodeResult<BitReader> reader_over_bits(std::span<const uint8_t> data, size_t size_bits) {
    auto r = BitReader::first_bits(data, size_bits, lumo::utils::Slack::byte);
    if (!r) return DecoderError::invalid_data("bitstream size exceeds buffer");
    return *r;
}

DecodeResult<uint32_t> read_bits(BitReader& reader, unsigned n) {
    if (n > 32) return DecoderError::invalid_data("get_bits > 32");
    return reader.read(n);
}

// The prefix counts toward the bits used: a 16-bit value takes 18 bits in all, a 31-bit one 34.
uint32_t read_large_value(BitReader& reader) {
    unsigned width = 8;
    if (reader.read_bit()) {
        width = 16;
        if (reader.read_bit()) width = reader.read_bit() ? 31 : 24;
    }
    return reader.read(width);
}

std::vector<uint8_t> BitReservoir::append_bits(BitReader& reader, size_t n) {
    std::vector<uint8_t> out((n + 7) / 8);
    size_t whole = n / 8;
    for (size_t i = 0; i < whole; ++i) out[i] = static_cast<uint8_t>(reader.read(8));
    unsigned r = static_cast<unsigned>(n % 8);
    // For n = 13 one whole byte is read, then 5 bits shifted up by 3.
    if (r) out[whole] = static_cast<uint8_t>(reader.read(r) << (8 - r));
    return out;
}

}  // namespace wmv_decoder::wma

#include "na_wmv_player/wma/bitstream.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

DecodeResult<BitReader> BitReader::create(std::span<const uint8_t> data, size_t size_bits) {
    if (size_bits / 8 > data.size() || (size_bits / 8 == data.size() && size_bits % 8 != 0))
        return DecoderError::invalid_data("bitstream size exceeds buffer");
    return BitReader(data, size_bits);
}

// Bit by bit near the end: only the bits before the end bit are taken, the rest read as zeros.
uint32_t BitReader::peek_slow(unsigned n) const {
    if (n == 0) return 0;
    uint64_t value = 0;
    size_t p = position_;
    unsigned taken = 0;
    while (taken < n && p < end_bit_) {
        unsigned in_byte = 8 - static_cast<unsigned>(p & 7);
        unsigned want = n - taken;
        size_t before_end = end_bit_ - p;
        unsigned k = in_byte;
        if (want < k) k = want;
        if (before_end < k) k = static_cast<unsigned>(before_end);
        uint32_t byte = data_[p >> 3];
        uint32_t chunk = (byte >> (in_byte - k)) & ((1u << k) - 1);
        value = (value << k) | chunk;
        taken += k;
        p += k;
    }
    value <<= (n - taken);
    return static_cast<uint32_t>(value);
}

DecodeResult<uint32_t> BitReader::read_bits(unsigned n) {
    if (n > 32) return DecoderError::invalid_data("get_bits > 32");
    return bits(n);
}

int32_t BitReader::read_signed6() {
    uint32_t v = bits(6);
    return v >= 32 ? static_cast<int32_t>(v) - 64 : static_cast<int32_t>(v);
}

uint32_t BitReader::read_large_value() {
    unsigned width = 8;
    if (bit()) {
        width = 16;
        if (bit()) width = bit() ? 31 : 24;
    }
    return bits(width);
}

std::vector<uint8_t> BitReservoir::append_bits(BitReader& reader, size_t n) {
    std::vector<uint8_t> out((n + 7) / 8);
    size_t whole = n / 8;
    for (size_t i = 0; i < whole; ++i) out[i] = static_cast<uint8_t>(reader.bits(8));
    unsigned r = static_cast<unsigned>(n % 8);
    if (r) out[whole] = static_cast<uint8_t>(reader.bits(r) << (8 - r));
    return out;
}

}  // namespace wmv_decoder::wma

// The WMA bit reader: most significant bit first over a borrowed byte slice. Running out of data is
// never an error here: bits at or past the end read as zero and the position stops 8 bits past the
// end, so the decoders check overruns themselves where the format says so.
#pragma once

#include "na_wmv_player/api.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

class BitReader {
public:
    // A reader over the first `size_bits` bits of `data`; more bits than the bytes hold is refused.
    static DecodeResult<BitReader> create(std::span<const uint8_t> data, size_t size_bits);
    // A reader over all of `data`.
    explicit BitReader(std::span<const uint8_t> data)
        : data_(data), end_bit_(data.size() * 8), limit_(saturating_add(end_bit_, 8)) {}

    // The next n bits (n ≤ 32); 0 without moving for n = 0.
    DecodeResult<uint32_t> read_bits(unsigned n);
    // The same for widths the caller knows to be at most 32.
    uint32_t bits(unsigned n) {
        uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool bit() { return bits(1) != 0; }
    // The next n bits (n ≤ 32) without moving.
    uint32_t peek(unsigned n) const {
        // Fast path: eight whole bytes before the end bit.
        if (n != 0 && position_ + 64 <= end_bit_) {
            uint64_t w;
            std::memcpy(&w, data_.data() + (position_ >> 3), sizeof w);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            w <<= (position_ & 7);
            return static_cast<uint32_t>(w >> (64 - n));
        }
        return peek_slow(n);
    }
    void skip(uint64_t n) { position_ = std::min<uint64_t>(limit_, saturating_add(position_, n)); }
    // 6 bits as a two's-complement value, -32 to 31.
    int32_t read_signed6();
    // A width prefix (0: 8, 10: 16, 110: 24, 111: 31 bits) and then a value of that width.
    uint32_t read_large_value();

    size_t position() const { return position_; }
    void set_position(size_t p) { position_ = std::min(p, limit_); }
    size_t end_bit() const { return end_bit_; }
    // Bits from the position to the end bit, never below 0.
    size_t bits_left() const { return position_ < end_bit_ ? end_bit_ - position_ : 0; }
    std::span<const uint8_t> data() const { return data_; }

private:
    uint32_t peek_slow(unsigned n) const;
    BitReader(std::span<const uint8_t> data, size_t end_bit)
        : data_(data), end_bit_(end_bit), limit_(saturating_add(end_bit, 8)) {}
    static size_t saturating_add(size_t a, uint64_t b) {
        return b > SIZE_MAX - a ? SIZE_MAX : a + static_cast<size_t>(b);
    }

    std::span<const uint8_t> data_;
    size_t end_bit_ = 0;
    size_t limit_ = 0;
    size_t position_ = 0;
};

struct BitReservoir {
    // The next n bits of the reader packed into ceil(n / 8) bytes from the most significant bit,
    // a final partial byte padded with zeros at the bottom.
    static std::vector<uint8_t> append_bits(BitReader& reader, size_t n);
};

}  // namespace wmv_decoder::wma

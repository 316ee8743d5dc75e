// The MPEG video bit reader and multi-level variable-length-code lookup tables.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace na_mpeg2_decoder::video {

// Reads a byte slice most significant bit first. Bits past the end read as 0, so reading never
// fails; `bits_left` tells the caller how much real data remains.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> data)
        : data_(data), size_bits_(data.size() * 8), whole_bits_(data.size() >= 8 ? (data.size() - 7) * 8 : 0) {}

    // The next n bits (n <= 57) without moving.
    uint64_t peek(unsigned n) const {
        if (n == 0) return 0;
        return window() >> (64 - n);
    }
    void skip(unsigned n) {
        size_t next = pos_ + n;
        pos_ = next < pos_ ? SIZE_MAX : next;
    }
    uint32_t read(unsigned n) {
        uint32_t v = static_cast<uint32_t>(peek(n));
        skip(n);
        return v;
    }
    bool read_bit() { return read(1) != 0; }
    // Signed two's-complement field of n bits.
    int32_t read_signed(unsigned n) {
        uint32_t v = read(n);
        return static_cast<int32_t>(v << (32 - n)) >> (32 - n);
    }
    size_t position() const { return pos_; }
    // 64 bits from the position, left-aligned: at least the first 57 are the stream's (zeros past
    // its end).
    uint64_t look() const { return window(); }
    int64_t bits_left() const { return static_cast<int64_t>(size_bits_) - static_cast<int64_t>(std::min(pos_, size_bits_ + 64)); }

private:
    // 64 bits from the bit position, left-aligned, zeros past the end. Before the last 8 bytes the
    // window is one unaligned load (a single comparison); window_near_end is its byte-by-byte twin.
    uint64_t window() const {
        if (pos_ < whole_bits_) [[likely]] {
            uint64_t v;
            std::memcpy(&v, data_.data() + (pos_ >> 3), 8);
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
            return v << (pos_ & 7);
        }
        return window_near_end();
    }
    uint64_t window_near_end() const {
        if (pos_ >= size_bits_) return 0;
        const size_t byte = pos_ >> 3;
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < data_.size() ? data_[byte + i] : 0);
        return v << (pos_ & 7);
    }

    std::span<const uint8_t> data_;
    size_t size_bits_;
    size_t whole_bits_;  // positions below this have 8 whole bytes from their byte on
    size_t pos_ = 0;
};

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

// The macroblock layer's MSB-first bit reader and the direct-lookup decoder for short codes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::vlc {

// A non-owning reader over one picture's bytes, most significant bit first. Reads past the end give
// no value (read_bits) or zeros (peek); the position never passes the end.
class BitReader {
public:
    BitReader() = default;
    explicit BitReader(std::span<const uint8_t> data, uint64_t bit_offset = 0)
        : data_(data), size_bits_(uint64_t{data.size()} * 8), pos_(std::min(bit_offset, size_bits_)) {}

    // n (at most 32) bits as an unsigned value; none when the data ends first (the bits that were
    // there stay consumed). Reading 0 bits gives 0.
    std::optional<uint32_t> read_bits(unsigned n) {
        if (n == 0) return 0u;
        if (bits_left() < n) {
            pos_ = size_bits_;
            return std::nullopt;
        }
        const uint32_t v = peek(n);
        pos_ += n;
        return v;
    }
    std::optional<uint32_t> read_bit() { return read_bits(1); }
    // One bit, 0 past the end.
    uint32_t bit_or_zero() {
        if (pos_ >= size_bits_) return 0;
        const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }
    // n bits, zeros past the end; consumes what there is.
    uint32_t bits_or_zero(unsigned n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // The next n (at most 32) bits without consuming them; zeros past the end.
    uint32_t peek(unsigned n) const {
        if (n == 0) return 0;
        const uint64_t at = pos_ >> 3;
        if (at + 8 <= data_.size()) {
            // Eight whole bytes ahead: one big-endian load (n + 7 <= 39 bits are used).
            uint64_t word;
            std::memcpy(&word, data_.data() + at, 8);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
            return static_cast<uint32_t>((word << (pos_ & 7)) >> (64 - n));
        }
        return peek_near_end(n);
    }
    // The same bits byte by byte, zeros past the end: the slow twin of peek.
    uint32_t peek_near_end(unsigned n) const {
        if (n == 0) return 0;
        uint64_t window = 0;
        const uint64_t byte = pos_ >> 3;
        for (unsigned i = 0; i < 5; ++i) {
            window <<= 8;
            if (byte + i < data_.size()) window |= data_[byte + i];
        }
        const unsigned shift = 40 - static_cast<unsigned>(pos_ & 7) - n;
        return static_cast<uint32_t>((window >> shift) & ((uint64_t{1} << n) - 1));
    }
    void skip(uint64_t n) { pos_ = n > bits_left() ? size_bits_ : pos_ + n; }
    uint64_t position() const { return pos_; }
    uint64_t bits_left() const { return size_bits_ - pos_; }
    bool at_end() const { return pos_ >= size_bits_; }

private:
    std::span<const uint8_t> data_;
    uint64_t size_bits_ = 0;
    uint64_t pos_ = 0;
};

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

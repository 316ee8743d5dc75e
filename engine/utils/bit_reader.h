// The media decoders' bit reader: most significant bit first over a borrowed byte slice. It owns the
// end-of-data rules the decoders need, chosen when a reader is made: where the data ends (an end bit
// that may lie inside a byte; bits from it on read as zero even where bytes exist) and how far the
// position may run past that end (the slack: 0, 8 or 64 bits). Reading never fails: bits at or past
// the end bit read as zero, and a caller that must know asks bits_left, bits_left_signed or try_read.
//
// Every read goes through `look`, the 64 bits at the position: one unaligned big-endian load while
// eight whole bytes before the end bit lie ahead, else `look_plain`, its byte-by-byte twin.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace lumo::utils {

// How far the position may run past the end bit: not at all (it stops at the end), a byte, or a
// whole 64-bit look.
enum class Slack : uint8_t { none = 0, byte = 8, word = 64 };

class BitReader {
public:
    BitReader() = default;
    // A reader over all of `data`.
    explicit BitReader(std::span<const uint8_t> data, Slack slack = Slack::none)
        : BitReader(data, data.size() * 8, slack) {}
    // A reader over the first `end_bit` bits of `data`; none when the bytes hold fewer bits.
    static std::optional<BitReader> first_bits(std::span<const uint8_t> data, uint64_t end_bit,
                                               Slack slack = Slack::none) {
        if (end_bit > data.size() * 8) return std::nullopt;
        return BitReader(data, end_bit, slack);
    }

    // The 64 bits from the position, left-aligned; bits at or past the end bit are zeros. The low
    // (position mod 8) bits are always zero: at least the first 57 bits are the stream's.
    uint64_t look() const {
        if (pos_ < fast_end_) [[likely]] {
            uint64_t w;
            std::memcpy(&w, data_.data() + (pos_ >> 3), sizeof w);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            return w << (pos_ & 7);
        }
        return look_plain();
    }
    // The same 64 bits gathered byte by byte: the plain twin of look.
    uint64_t look_plain() const {
        uint64_t w = 0;
        const uint64_t first = pos_ >> 3;
        for (uint64_t i = 0; i < 8; ++i) {
            const uint64_t at = first + i;
            uint64_t byte = 0;
            if (at * 8 + 8 <= end_bit_) {
                byte = data_[at];
            } else if (at * 8 < end_bit_) {  // the byte of the end bit: its bits from the end bit on are zeros
                byte = data_[at] & (0xFF00u >> (end_bit_ - at * 8));
            }
            w = (w << 8) | byte;
        }
        return w << (pos_ & 7);
    }

    // The next n bits (n <= 32) without moving.
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>((look() >> 1) >> (63 - n)); }
    // Moves on n bits, at most to the end bit plus the slack.
    void skip(uint64_t n) { pos_ = n > limit_ - pos_ ? limit_ : pos_ + n; }
    // The next n bits (n <= 32), zeros past the end.
    uint32_t read(unsigned n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    uint32_t read_bit() { return read(1); }
    // n bits (1 <= n <= 32) as a two's-complement value.
    int32_t read_signed(unsigned n) {
        const uint32_t v = read(n);
        return static_cast<int32_t>(v << (32 - n)) >> (32 - n);
    }
    // The next n bits (n <= 32) when all of them lie before the end bit; else none, the position
    // moving on as read would.
    std::optional<uint32_t> try_read(unsigned n) {
        if (n > bits_left()) {
            skip(n);
            return std::nullopt;
        }
        const uint32_t v = peek(n);
        pos_ += n;  // within the end bit, so within the limit
        return v;
    }

    uint64_t position() const { return pos_; }
    void set_position(uint64_t p) { pos_ = p < limit_ ? p : limit_; }
    uint64_t end_bit() const { return end_bit_; }
    // Bits from the position to the end bit, 0 at or past it.
    uint64_t bits_left() const { return pos_ < end_bit_ ? end_bit_ - pos_ : 0; }
    // The end bit less the position: negative past the end, never below minus the slack.
    int64_t bits_left_signed() const { return static_cast<int64_t>(end_bit_) - static_cast<int64_t>(pos_); }
    bool at_end() const { return pos_ >= end_bit_; }
    std::span<const uint8_t> data() const { return data_; }

private:
    BitReader(std::span<const uint8_t> data, uint64_t end_bit, Slack slack)
        : data_(data),
          end_bit_(end_bit),
          limit_(end_bit + static_cast<uint64_t>(slack)),
          fast_end_(end_bit >= 64 ? ((end_bit >> 3) - 7) * 8 : 0) {}

    std::span<const uint8_t> data_;
    uint64_t end_bit_ = 0;
    uint64_t limit_ = 0;     // the position never passes this
    uint64_t fast_end_ = 0;  // positions below this have eight whole bytes before the end bit from their byte on
    uint64_t pos_ = 0;
};

}  // namespace lumo::utils

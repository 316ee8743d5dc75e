// Little-endian readers over a byte span, and the checked big-endian read font files need.
//
// ByteReader is sticky: a read past the end yields zeros and sets a flag that stays set, so a parser
// reads a whole record and checks `ok()` once. The free functions `read_le*` are the checked,
// position-based form for formats addressed by offsets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace lumo::utils {

namespace detail {

// The value of sizeof(T) bytes at `pos`, in either byte order; nullopt when [pos, pos + sizeof(T)) is
// not inside `data`.
template <typename T, bool kBigEndian>
std::optional<T> read_ordered(std::span<const uint8_t> data, uint64_t pos) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (pos > data.size() || data.size() - pos < sizeof(T)) return std::nullopt;
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
              std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        const size_t shift = kBigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
        v |= static_cast<U>(static_cast<U>(data[pos + i]) << shift);
    }
    return std::bit_cast<T>(v);
}

}  // namespace detail

// Reads a little-endian value at `pos`; nullopt when [pos, pos + sizeof(T)) is not inside `data`.
template <typename T>
std::optional<T> read_le(std::span<const uint8_t> data, uint64_t pos) {
    return detail::read_ordered<T, false>(data, pos);
}

// Reads a big-endian value at `pos` (the byte order of font files); nullopt as for `read_le`.
template <typename T>
std::optional<T> read_be(std::span<const uint8_t> data, uint64_t pos) {
    return detail::read_ordered<T, true>(data, pos);
}

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {
        if (pos_ > data_.size()) { pos_ = data_.size(); error_ = true; }
    }

    bool ok() const { return !error_; }
    bool error() const { return error_; }
    size_t pos() const { return pos_; }
    size_t size() const { return data_.size(); }
    size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ >= data_.size(); }
    std::span<const uint8_t> data() const { return data_; }

    // Moves to an absolute position; past the end sets the error flag and stays at the end.
    void seek(uint64_t pos) {
        if (pos > data_.size()) { error_ = true; pos_ = data_.size(); return; }
        pos_ = static_cast<size_t>(pos);
    }
    void skip(uint64_t n) {
        if (n > remaining()) { error_ = true; pos_ = data_.size(); return; }
        pos_ += static_cast<size_t>(n);
    }

    uint8_t u8() { return read<uint8_t>(); }
    int8_t i8() { return read<int8_t>(); }
    uint16_t u16() { return read<uint16_t>(); }
    int16_t i16() { return read<int16_t>(); }
    uint32_t u32() { return read<uint32_t>(); }
    int32_t i32() { return read<int32_t>(); }
    uint64_t u64() { return read<uint64_t>(); }
    int64_t i64() { return read<int64_t>(); }
    float f32() { return read<float>(); }
    double f64() { return read<double>(); }

    // The next n bytes; an empty span (and the error flag) when fewer remain.
    std::span<const uint8_t> bytes(uint64_t n) {
        if (n > remaining()) { error_ = true; pos_ = data_.size(); return {}; }
        auto out = data_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return out;
    }

    template <typename T>
    T read() {
        auto v = read_le<T>(data_, pos_);
        if (!v) { error_ = true; pos_ = data_.size(); return T{}; }
        pos_ += sizeof(T);
        return *v;
    }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool error_ = false;
};

// Little-endian writer into a growing byte vector (tools, saved records and tests use it).
template <typename Vec>
class ByteWriterT {
public:
    explicit ByteWriterT(Vec& out) : out_(out) {}
    template <typename T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                  std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
        U v = std::bit_cast<U>(value);
        for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u8(uint8_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i8(int8_t v) { put(v); }
    void i16(int16_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void i64(int64_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    // Overwrites a u32 at an earlier position (for back-patched offsets).
    void patch_u32(size_t pos, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) out_[pos + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    size_t size() const { return out_.size(); }

private:
    Vec& out_;
};

}  // namespace lumo::utils

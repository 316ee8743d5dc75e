// The binary record encoding of saved records, and the trailer chunk that frames an encoded record at
// the end of a file.
//
// Encoding: fields in declaration order with no names, alignment or padding; integers and floats
// little-endian at their natural width; bool one byte 0 or 1; a u64 element count before every
// string (UTF-8 bytes), byte vector and sequence; a u32 variant index before an enumeration's
// fields; one byte 0 (absent) or 1 (present, then the value) for an optional value. Every record
// begins with its version number; each record's codec checks it.
//
// `RecordWriter` appends fields (or only counts them, so an encoder can measure a record first and
// allocate once). It never writes what a reader would refuse: strings that are not UTF-8 are written
// with U+FFFD in place of their malformed bytes, and nesting past the depth limit fails the writer
// (sticky, like the reader). `RecordReader` is sticky: the first failure is kept, later reads give zeros, empty
// strings and false, and the decoder checks `ok()` (or `finish()`) once per record. Every count is
// checked against the bytes left and against the reader's cap before anything is allocated, and
// `reserve_hint` bounds what a decoder reserves ahead of the elements it actually reads.
//
// Trailer chunk: payload, u32 payload length, four magic bytes, at the very end of a file.
#pragma once

#include "engine/utils/utf8.h"

#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::utils {


// Deepest nesting of self-containing values (script tables) that writers and readers accept.
inline constexpr uint32_t kRecordMaxDepth = 256;

// The text with every malformed UTF-8 sequence replaced by U+FFFD (valid text comes back unchanged).
std::string repair_utf8(std::string_view bytes);

class RecordWriter {
public:
    // Appends to `out`.
    explicit RecordWriter(std::vector<uint8_t>& out) : out_(&out) {}
    // Counts the bytes that would be written, storing nothing (`size()` gives the count).
    static RecordWriter measuring() { return RecordWriter(); }

    bool ok() const { return !error_.has_value(); }
    // The first failure, or success.
    VoidResult result() const;
    // Fails the writer; the first failure stays.
    void fail(std::string message);
    // Nesting guard for recursive values: false (and the writer failed) past `kRecordMaxDepth`; every
    // successful `enter` is matched by one `leave`.
    bool enter();
    void leave() {
        if (depth_ > 0) --depth_;
    }

    // Bytes written (or counted) by this writer.
    uint64_t size() const { return size_; }

    void u8(uint8_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void i16(int16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i64(int64_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }

    // The u64 element count of a sequence (its elements follow, written by the caller).
    void count(uint64_t n) { u64(n); }
    // A string: u64 byte length, then the UTF-8 bytes (malformed sequences become U+FFFD).
    void string(std::string_view s);
    // A byte vector: u64 length, then the bytes.
    void byte_vec(std::span<const uint8_t> bytes);
    // Bytes with no count (fixed arrays).
    void raw(std::span<const uint8_t> bytes);
    // A sequence of u32: u64 count, then the words (one copy, for large bit sets).
    void u32_seq(std::span<const uint32_t> words);
    // An enumeration's variant index.
    void variant_tag(uint32_t index) { u32(index); }
    // An optional value's tag; the value follows when present.
    void option_tag(bool present) { u8(present ? 1 : 0); }

private:
    RecordWriter() = default;

    template <typename T>
    void put(T value);

    std::vector<uint8_t>* out_ = nullptr;
    uint64_t size_ = 0;
    uint32_t depth_ = 0;
    std::optional<Error> error_;
};

// Limits a reader enforces on top of the input's own length.
struct RecordLimits {
    // Largest element count (or string length) accepted before a sequence.
    uint64_t max_count = uint64_t{1} << 26;
    // Deepest nesting of self-containing values (script tables) accepted.
    uint32_t max_depth = kRecordMaxDepth;
};

enum class RecordErrorKind : int {
    EndOfInput = 1,
    InvalidBool,
    InvalidUtf8,
    InvalidTag,
    InvalidVariant,
    CountTooLarge,
    TooDeep,
    TrailingBytes,
    Custom,
};

class RecordReader {
public:
    // At most this many bytes are reserved ahead of decoded elements for one sequence.
    static constexpr uint64_t kReserveBytes = uint64_t{1} << 20;

    explicit RecordReader(std::span<const uint8_t> data, RecordLimits limits = {}) : data_(data), limits_(limits) {}

    bool ok() const { return !error_.has_value(); }
    uint64_t pos() const { return pos_; }
    uint64_t remaining() const { return data_.size() - pos_; }
    const RecordLimits& limits() const { return limits_; }

    uint8_t u8() { return take<uint8_t>(); }
    uint16_t u16() { return take<uint16_t>(); }
    int16_t i16() { return take<int16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    int32_t i32() { return take<int32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    int64_t i64() { return take<int64_t>(); }
    float f32() { return take<float>(); }
    double f64() { return take<double>(); }
    // One byte that must be 0 or 1.
    bool boolean();

    // A sequence's u64 element count. Fails (and gives 0) when the count is above the cap or when
    // `count * min_element_bytes` is more than the bytes left, so the caller may size from it.
    uint64_t count(uint64_t min_element_bytes);
    // A string: u64 length, then UTF-8 bytes.
    std::string string();
    // A byte vector: u64 length, then the bytes.
    std::vector<uint8_t> byte_vec();
    // A sequence of u32 written by `RecordWriter::u32_seq`.
    std::vector<uint32_t> u32_seq();
    // `n` bytes with no count (fixed arrays); empty on failure.
    std::span<const uint8_t> raw(uint64_t n);
    // An enumeration's variant index, which must be below `variant_count`; `type_name` names the
    // enumeration in the error.
    uint32_t variant_tag(uint32_t variant_count, std::string_view type_name);
    // An optional value's tag: true when a value follows.
    bool option_tag();

    // Elements a decoder should reserve for a sequence of `count` elements of `element_size` bytes in
    // memory: at most `kReserveBytes` worth, however large the count.
    static uint64_t reserve_hint(uint64_t count, uint64_t element_size);

    // Nesting guard for recursive values: `enter` fails the reader (and returns false) past the depth
    // limit; every successful `enter` is matched by one `leave`.
    bool enter();
    void leave() {
        if (depth_ > 0) --depth_;
    }

    // Fails the reader with a message of the caller's own (a record's own check); the first failure
    // stays.
    void fail(RecordErrorKind kind, std::string message);

    // Fails the reader when bytes are left; returns the reader's result.
    VoidResult finish();
    // The first failure (an Error whose code is the `RecordErrorKind`), or success.
    VoidResult result() const;

private:
    template <typename T>
    T take();

    std::span<const uint8_t> data_;
    RecordLimits limits_;
    uint64_t pos_ = 0;
    uint32_t depth_ = 0;
    std::optional<Error> error_;
};

// ---- trailer chunk

inline constexpr uint64_t kTrailerMaxPayload = uint64_t{64} << 20;

// Appends payload, u32 payload length and the four magic bytes to `buffer`. Errors: "payload too
// large: {} bytes (max {})" above `max`, "payload length overflow" above 32 bits.
VoidResult append_trailer_chunk(std::vector<uint8_t>& buffer, std::span<const uint8_t> payload,
                                std::string_view magic, uint64_t max);
// The same for a payload already written at the end of `buffer`, from `start` on: appends its length
// and the magic (nothing on an error, with the same messages).
VoidResult close_trailer_chunk(std::vector<uint8_t>& buffer, size_t start, std::string_view magic, uint64_t max);
// The bytes a trailer chunk adds after its payload.
inline constexpr size_t kTrailerFrameBytes = 8;

// The payload framed at the end of `bytes`, nothing when the data is 7 bytes or shorter or does not
// end with the magic. Errors: "chunk length {} exceeds max {}", "chunk is truncated: file={} need={}
// payload_len={}".
Result<std::optional<std::span<const uint8_t>>> find_trailer_chunk(std::span<const uint8_t> bytes,
                                                                   std::string_view magic, uint64_t max);

}  // namespace lumo::utils

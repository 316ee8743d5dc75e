/*
 * Turns values into little-endian bytes and back, and frames a block of bytes at the end of a
 * buffer. The writer adds to `size_` before it looks at `out_`, so a measuring pass and a writing
 * pass over the same values count alike. The reader moves `pos_` forward only after a successful
 * read, and a failure moves it to the end of the data. Both keep their first error in `error_` and
 * count open nested values in `depth_`. The trailer functions use neither class: they put length
 * and magic behind the payload, so the search works from the last byte backwards.
 */
#include "engine/utils/record_codec.h"

#include "engine/utils/byte_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

// Replaces byte by byte, unlike `utf8_lossy`: E2 82 41 gives two U+FFFD and then "A", where
// `utf8_lossy` gives one U+FFFD for E2 82.
std::string repair_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        // The longest valid sequence starting here, else one byte replaced.
        size_t n = 0;
        // Four bytes are the longest UTF-8 sequence, so a wider window is not needed. A window may
        // also hold several short characters, such as "abcd", which are then copied together.
        for (size_t len = std::min<size_t>(4, s.size() - i); len >= 1; --len) {
            if (is_valid_utf8(s.substr(i, len))) {
                n = len;
                break;
            }
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// ---- writer

VoidResult RecordWriter::result() const {
    if (error_) return *error_;
    return {};
}

// Records the error only. `put` and the bulk writes do not look at `error_`, so bytes may still be
// appended after a failure, and the caller must ask `ok()` or `result()` before using the buffer.
void RecordWriter::fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
}

bool RecordWriter::enter() {
    if (error_) return false;
    // With a limit of 256 the 256th open level is accepted and the 257th fails. A refused `enter`
    // leaves `depth_` as it was, so it must not be paired with a `leave`.
    if (depth_ >= kRecordMaxDepth) {
        fail(fmt::format("values nest deeper than {} levels", kRecordMaxDepth));
        return false;
    }
    ++depth_;
    return true;
}

template <typename T>
void RecordWriter::put(T value) {
    size_ += sizeof(T);
    if (!out_) return;
    ByteWriterT<std::vector<uint8_t>>(*out_).put(value);
}

// The header's inline field methods call `put` from other translation units, while its body is
// only here, so each type they use has to be instantiated or linking fails.
template void RecordWriter::put<uint8_t>(uint8_t);
template void RecordWriter::put<uint16_t>(uint16_t);
template void RecordWriter::put<int16_t>(int16_t);
template void RecordWriter::put<uint32_t>(uint32_t);
template void RecordWriter::put<int32_t>(int32_t);
template void RecordWriter::put<uint64_t>(uint64_t);
template void RecordWriter::put<int64_t>(int64_t);
template void RecordWriter::put<float>(float);
template void RecordWriter::put<double>(double);

void RecordWriter::string(std::string_view s) {
    if (!is_valid_utf8(s)) {
        // The repaired text is valid, so the inner call goes straight to writing. The length is
        // then that of the repaired text: a lone FF byte is written as length 3 and three bytes.
        std::string repaired = repair_utf8(s);
        string(repaired);
        return;
    }
    u64(s.size());
    size_ += s.size();
    if (out_) out_->insert(out_->end(), s.begin(), s.end());
}

void RecordWriter::byte_vec(std::span<const uint8_t> bytes) {
    u64(bytes.size());
    raw(bytes);
}

void RecordWriter::raw(std::span<const uint8_t> bytes) {
    size_ += bytes.size();
    if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
}

void RecordWriter::u32_seq(std::span<const uint32_t> words) {
    u64(words.size());
    size_ += words.size() * 4;
    if (!out_) return;
    size_t at = out_->size();
    out_->resize(at + words.size() * 4);
    // Taken after the resize, which may move the vector's storage.
    uint8_t* p = out_->data() + at;
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (!words.empty()) std::memcpy(p, words.data(), words.size() * 4);
    } else {
        for (uint32_t w : words) {
            // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
            for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(w >> (8 * i));
        }
    }
}

// ---- reader

template <typename T>
T RecordReader::take() {
    if (error_) return T{};
    auto v = read_le<T>(data_, pos_);
    if (!v) {
        fail(RecordErrorKind::EndOfInput,
             fmt::format("unexpected end of input: {} bytes needed at offset {}, {} left", sizeof(T), pos_, remaining()));
        return T{};
    }
    pos_ += sizeof(T);
    return *v;
}

template uint8_t RecordReader::take<uint8_t>();
template uint16_t RecordReader::take<uint16_t>();
template int16_t RecordReader::take<int16_t>();
template uint32_t RecordReader::take<uint32_t>();
template int32_t RecordReader::take<int32_t>();
template uint64_t RecordReader::take<uint64_t>();
template int64_t RecordReader::take<int64_t>();
template float RecordReader::take<float>();
template double RecordReader::take<double>();

void RecordReader::fail(RecordErrorKind kind, std::string message) {
    if (error_) return;
    error_ = Error(std::move(message), static_cast<int>(kind));
    // With the position at the end, `remaining()` is 0 from here on. Callers build their message
    // before this call, so the offsets in it are still those of the failure.
    pos_ = data_.size();
}

bool RecordReader::boolean() {
    uint64_t at = pos_;
    uint8_t b = u8();
    // After a failed read `b` is 0, so this gives false and the end-of-input error stays.
    if (b > 1) {
        fail(RecordErrorKind::InvalidBool, fmt::format("invalid bool byte {} at offset {} (expected 0 or 1)", b, at));
        return false;
    }
    return b == 1;
}

uint64_t RecordReader::count(uint64_t min_element_bytes) {
    uint64_t at = pos_;
    uint64_t n = u64();
    if (error_) return 0;
    if (n > limits_.max_count) {
        fail(RecordErrorKind::CountTooLarge,
             fmt::format("count {} at offset {} is above the limit of {}", n, at, limits_.max_count));
        return 0;
    }
    // n <= max_count (well below 2^32 in practice) keeps the product from overflowing unless the
    // element size is absurd; check in a way that cannot overflow anyway.
    if (min_element_bytes > 0 && n > remaining() / min_element_bytes) {
        // Dividing rounds down: with 10 bytes left and 4 per element, 10 / 4 = 2, so a count of 3
        // is refused. A minimum of 0 skips this check and leaves only the cap.
        fail(RecordErrorKind::EndOfInput,
             fmt::format("unexpected end of input: count {} at offset {} needs at least {} bytes per element, {} left",
                         n, at, min_element_bytes, remaining()));
        return 0;
    }
    return n;
}

std::string RecordReader::string() {
    uint64_t at = pos_;
    uint64_t n = count(1);
    if (error_) return {};
    // `count(1)` has already shown that `n` bytes are left, so the subspan stays within the data.
    auto bytes = data_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) {
        fail(RecordErrorKind::InvalidUtf8, fmt::format("string of {} bytes at offset {} is not valid UTF-8", n, at));
        return {};
    }
    pos_ += n;
    return std::string(text);
}

std::vector<uint8_t> RecordReader::byte_vec() {
    uint64_t n = count(1);
    // No error check is needed in between: after a failed count `raw` returns an empty span, and
    // the vector comes out empty.
    auto bytes = raw(n);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint32_t> RecordReader::u32_seq() {
    uint64_t n = count(4);
    // The product cannot overflow, as `count(4)` accepted `n` only up to a quarter of the bytes
    // left.
    auto bytes = raw(n * 4);
    if (error_) return {};
    std::vector<uint32_t> out(static_cast<size_t>(n));
    if constexpr (std::endian::native == std::endian::little) {
        if (n > 0) std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        for (size_t i = 0; i < out.size(); ++i) out[i] = *read_le<uint32_t>(bytes, i * 4);
    }
    return out;
}

// The span points into the reader's input and is valid only as long as that buffer is.
std::span<const uint8_t> RecordReader::raw(uint64_t n) {
    if (error_) return {};
    if (n > remaining()) {
        fail(RecordErrorKind::EndOfInput,
             fmt::format("unexpected end of input: {} bytes needed at offset {}, {} left", n, pos_, remaining()));
        return {};
    }
    auto out = data_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
    pos_ += n;
    return out;
}

uint32_t RecordReader::variant_tag(uint32_t variant_count, std::string_view type_name) {
    uint64_t at = pos_;
    uint32_t tag = u32();
    if (error_) return 0;
    if (tag >= variant_count) {
        fail(RecordErrorKind::InvalidVariant,
             fmt::format("invalid variant index {} of {} at offset {} (expected 0 <= i < {})", tag, type_name, at,
                         variant_count));
        // 0 is also a legal index, so a decoder can tell this failure from the first variant only
        // by `ok()`.
        return 0;
    }
    return tag;
}

bool RecordReader::option_tag() {
    uint64_t at = pos_;
    uint8_t tag = u8();
    if (tag > 1) {
        fail(RecordErrorKind::InvalidTag, fmt::format("invalid option tag {} at offset {} (expected 0 or 1)", tag, at));
        return false;
    }
    return tag == 1;
}

uint64_t RecordReader::reserve_hint(uint64_t count, uint64_t element_size) {
    // For 100000 elements of 24 bytes this gives 1048576 / 24 = 43690. The `max` keeps an element
    // size of 0 from dividing by zero.
    return std::min(count, kReserveBytes / std::max<uint64_t>(element_size, 1));
}

bool RecordReader::enter() {
    if (error_) return false;
    if (depth_ >= limits_.max_depth) {
        fail(RecordErrorKind::TooDeep, fmt::format("values nest deeper than {} levels at offset {}", limits_.max_depth, pos_));
        return false;
    }
    ++depth_;
    return true;
}

VoidResult RecordReader::finish() {
    // An earlier failure is returned as it is; unread bytes count only when all reads succeeded.
    if (!error_ && pos_ != data_.size())
        fail(RecordErrorKind::TrailingBytes,
             fmt::format("trailing bytes: {} bytes left after the record at offset {}", data_.size() - pos_, pos_));
    return result();
}

VoidResult RecordReader::result() const {
    if (error_) return *error_;
    return {};
}

// ---- trailer chunk

namespace {
// Runs before anything is appended, so a refused payload leaves the buffer unchanged. The 32-bit
// check matters when `max` itself is above that range.
VoidResult check_trailer(size_t payload, std::string_view magic, uint64_t max) {
    if (magic.size() != 4) return Error::format("trailer magic must be 4 bytes, not {}", magic.size());
    if (payload > max) return Error::format("payload too large: {} bytes (max {})", payload, max);
    if (payload > std::numeric_limits<uint32_t>::max()) return Error("payload length overflow");
    return {};
}

void put_trailer_frame(std::vector<uint8_t>& buffer, size_t payload, std::string_view magic) {
    ByteWriterT<std::vector<uint8_t>>(buffer).u32(static_cast<uint32_t>(payload));
    buffer.insert(buffer.end(), magic.begin(), magic.end());
}
}  // namespace

VoidResult append_trailer_chunk(std::vector<uint8_t>& buffer, std::span<const uint8_t> payload, std::string_view magic,
                                uint64_t max) {
    TRY(check_trailer(payload.size(), magic, max));
    // This may move the buffer's storage, so `payload` must not be a view into `buffer`.
    buffer.reserve(buffer.size() + payload.size() + kTrailerFrameBytes);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    put_trailer_frame(buffer, payload.size(), magic);
    return {};
}

VoidResult close_trailer_chunk(std::vector<uint8_t>& buffer, size_t start, std::string_view magic, uint64_t max) {
    // A `start` past the end counts as an empty payload; the plain subtraction would wrap to a
    // huge size.
    const size_t payload = start <= buffer.size() ? buffer.size() - start : 0;
    TRY(check_trailer(payload, magic, max));
    put_trailer_frame(buffer, payload, magic);
    return {};
}

Result<std::optional<std::span<const uint8_t>>> find_trailer_chunk(std::span<const uint8_t> bytes,
                                                                   std::string_view magic, uint64_t max) {
    using Found = std::optional<std::span<const uint8_t>>;
    if (magic.size() != 4) return Error::format("trailer magic must be 4 bytes, not {}", magic.size());
    if (bytes.size() <= 7) return Found{};
    if (std::memcmp(bytes.data() + bytes.size() - 4, magic.data(), 4) != 0) return Found{};
    // The length sits just before the magic. It is widened to 64 bits so that adding 8 below
    // cannot wrap.
    uint64_t n = *read_le<uint32_t>(bytes, bytes.size() - 8);
    if (n > max) return Error::format("chunk length {} exceeds max {}", n, max);
    uint64_t need = n + 8;
    if (bytes.size() < need)
        return Error::format("chunk is truncated: file={} need={} payload_len={}", bytes.size(), need, n);
    // With 30 bytes and a length of 10, `need` is 18 and the payload is bytes 12 to 21. A length
    // of 0 gives a present but empty span, distinct from no chunk.
    return Found{bytes.subspan(static_cast<size_t>(bytes.size() - need), static_cast<size_t>(n))};
}

}  // namespace lumo::utils

// The search for MPEG start codes (00 00 01 followed by a value byte), shared by the demuxer and the
// video decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace na_mpeg2_decoder {

inline constexpr size_t kNoStartCode = static_cast<size_t>(-1);

// The first offset >= from of a 00 00 01 prefix whose value byte is within the n bytes; kNoStartCode
// when there is none.
inline size_t find_start_code(const uint8_t* b, size_t n, size_t from) {
    size_t i = from;
    while (i + 4 <= n) {
        const void* hit = std::memchr(b + i + 2, 0x01, n - 1 - (i + 2));
        if (!hit) return kNoStartCode;
        const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
        if (b[one - 1] == 0 && b[one - 2] == 0) return one - 2;
        i = one - 1;
    }
    return kNoStartCode;
}

}  // namespace na_mpeg2_decoder

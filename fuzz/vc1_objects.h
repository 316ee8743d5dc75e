// The input layout shared by the VC-1 stream targets: after a target's own header, a series of media
// objects, each a 3-byte little-endian length whose top bit is the key-frame flag, followed by that
// many bytes (a length past the end takes what is left).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumo_fuzz {

// Calls `decode(object, key_frame)` for every object of `in` from `pos` on.
template <typename F>
void for_each_vc1_object(std::span<const uint8_t> in, size_t pos, F&& decode) {
    while (pos + 3 <= in.size()) {
        const uint32_t word = uint32_t{in[pos]} | uint32_t{in[pos + 1]} << 8 | uint32_t{in[pos + 2]} << 16;
        pos += 3;
        const size_t len = std::min<size_t>(word & 0x7fffff, in.size() - pos);
        decode(in.subspan(pos, len), (word & 0x800000) != 0);
        pos += len;
    }
}

// A little-endian u16 at `pos`.
inline uint32_t vc1_u16(std::span<const uint8_t> in, size_t pos) { return in[pos] | uint32_t{in[pos + 1]} << 8; }

}  // namespace lumo_fuzz

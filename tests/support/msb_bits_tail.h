// Bit fields laid out so that the data ends exactly after the last one, for tests of readers that
// must notice the end of the data inside a field.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/support/msb_bits.h"

namespace lumo::testing {

// The fields of `w` preceded by enough zero bits to fill the first byte: the bytes and the bit
// offset of the first field.
inline std::pair<std::vector<uint8_t>, uint64_t> ending_exactly(const MsbBits& w) {
    const unsigned pad = (8 - w.used % 8) % 8;
    MsbBits out;
    out.put(0, pad);
    for (unsigned i = 0; i < w.used; ++i) out.bit((w.bytes[i / 8] >> (7 - i % 8)) & 1);
    return {out.bytes, pad};
}

}  // namespace lumo::testing

// Packs bit fields most significant bit first, as the video bitstreams carry them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lumo::testing {

struct BitWriter {
    std::vector<uint8_t> bytes;
    uint64_t used = 0;

    // The low `n` bits of `value`, most significant first.
    BitWriter& put(uint32_t value, unsigned n) {
        for (int b = static_cast<int>(n) - 1; b >= 0; --b) {
            if (used % 8 == 0) bytes.push_back(0);
            if ((value >> b) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
            ++used;
        }
        return *this;
    }

    // The fields written so far, placed so that the data ends right after the last one: the
    // bytes and the bit offset of the first field.
    std::pair<std::vector<uint8_t>, uint64_t> ending_exactly() const {
        const uint64_t pad = (8 - used % 8) % 8;
        BitWriter out;
        out.put(0, static_cast<unsigned>(pad));
        for (uint64_t i = 0; i < used; ++i) out.put((bytes[i / 8] >> (7 - i % 8)) & 1, 1);
        return {out.bytes, pad};
    }
};

}  // namespace lumo::testing

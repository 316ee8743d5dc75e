// Writes bit fields most significant bit first, as VC-1 headers and bitplanes are coded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lumo::testing {

struct MsbBits {
    std::vector<uint8_t> bytes;
    unsigned used = 0;

    // The low `n` bits of `value`, highest first.
    MsbBits& put(uint32_t value, unsigned n) {
        for (int b = static_cast<int>(n) - 1; b >= 0; --b) bit((value >> b) & 1);
        return *this;
    }
    // A string of '0' and '1'; any other character (a space between fields) is skipped.
    MsbBits& put(std::string_view digits) {
        for (char c : digits)
            if (c == '0' || c == '1') bit(c == '1');
        return *this;
    }
    MsbBits& bit(bool on) {
        if (used % 8 == 0) bytes.push_back(0);
        if (on) bytes.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
        ++used;
        return *this;
    }
};

}  // namespace lumo::testing

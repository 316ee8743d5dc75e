/*
 * Turns text or integer lists into byte vectors, one byte per item, adding no terminator or
 * length.
 */
#include "tests/support/bytes.h"

namespace lumo::testing {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size());
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

}  // namespace lumo::testing
